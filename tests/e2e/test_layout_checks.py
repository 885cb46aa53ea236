"""The layout checks that the packing tests rely on catch what they are for:
overlap, a margin not kept, an island outside its box, a distorted island
and islands scaled differently."""

import math

import pytest

from layout_checks import PlacedIsland, check_layout


def square(u, v, size):
    return [(u, v), (u + size, v), (u + size, v + size), (u, v + size)]


def island(island_id, before, after):
    return PlacedIsland(island_id, 0, [(before, after)])


def turned(points, angle, dx, dy, mirror=False):
    c, s = math.cos(angle), math.sin(angle)
    out = []
    for x, y in points:
        x = -x if mirror else x
        out.append((c * x - s * y + dx, s * x + c * y + dy))
    return out


INPUT_A = square(0.0, 0.0, 0.25)
INPUT_B = [(0.0, 0.0), (0.5, 0.0), (0.5, 0.25), (0.0, 0.25)]


def scaled(points, factor, du, dv, factor_v=None):
    return [(factor * u + du, (factor_v or factor) * v + dv) for u, v in points]


def good_layout():
    # Both islands scaled by 1.5, one turned by 90 degrees and mirrored.
    a = island(0, INPUT_A, scaled(INPUT_A, 1.5, 0.01, 0.01))
    b = island(1, INPUT_B, turned(scaled(INPUT_B, 1.5, 0.0, 0.0), math.pi / 2, 1.0, 0.85, mirror=True))
    return [a, b]


def test_a_good_layout_passes():
    check_layout(good_layout(), (0.0, 0.0, 1.0, 1.0), 0.01)


@pytest.mark.parametrize(
    "change, message",
    [
        ("overlap", "overlap"),
        ("margin", "apart"),
        ("outside", "leaves the box"),
        ("distorted", "not congruent"),
        ("scaled", "scaled differently"),
    ],
)
def test_faults_are_caught(change, message):
    a, b = good_layout()
    if change == "overlap":
        b = island(1, INPUT_B, [(u - 0.5, v) for u, v in b.faces[0][1]])
    elif change == "margin":
        # 0.005 apart where 0.01 is asked.
        a = island(0, INPUT_A, scaled(INPUT_A, 1.5, 0.01, 0.12))
        b = island(1, INPUT_B, scaled(INPUT_B, 1.5, 0.01, 0.5))
    elif change == "outside":
        a = island(0, INPUT_A, scaled(INPUT_A, 1.5, 0.7, 0.01))
    elif change == "distorted":
        a = island(0, INPUT_A, scaled(INPUT_A, 1.5, 0.01, 0.01, factor_v=2.5))
    elif change == "scaled":
        a = island(0, INPUT_A, scaled(INPUT_A, 1.0, 0.01, 0.01))
    with pytest.raises(AssertionError, match=message):
        check_layout([a, b], (0.0, 0.0, 1.0, 1.0), 0.01)
