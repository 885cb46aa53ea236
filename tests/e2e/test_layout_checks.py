"""The layout checks that the packing tests rely on catch what they are for:
overlap, a margin not kept, an island outside its box, a distorted island
and islands scaled differently; and they measure exactly: gaps and overlap
depths of known shapes, zero-area islands, folded islands apart from
themselves, concave faces, and the grid's pairs against every pair."""

import math
import random

import pytest

from layout_checks import PlacedIsland, check_layout, distance, folded_strip, measure_layout


def rect(u0, v0, u1, v1):
    return [(u0, v0), (u1, v0), (u1, v1), (u0, v1)]


def square(u, v, size):
    return rect(u, v, u + size, v + size)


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


def faces_island(island_id, faces):
    """An island placed where its input lies."""
    return PlacedIsland(island_id, 0, [(face, face) for face in faces])


def line_at(v):
    """Three collinear triangles from (0, v) to (0.6, v): no area at all."""
    return [[(0.2 * i, v), (0.2 * i + 0.1, v), (0.2 * i + 0.2, v)] for i in range(3)]


# A 0.3 square whose corner at (0, 0.3) runs out to (0, 0.8) and straight
# back: the spike has no width, and only its corners show where it reaches.
SPIKE_FACE = [(0.0, 0.0), (0.3, 0.0), (0.3, 0.3), (0.0, 0.3), (0.0, 0.8), (0.0, 0.3)]

# A 0.3 square with a 0.1 x 0.2 notch from the top, as one concave face.
U_FACE = [(0.0, 0.0), (0.3, 0.0), (0.3, 0.3), (0.2, 0.3), (0.2, 0.1), (0.1, 0.1), (0.1, 0.3), (0.0, 0.3)]


@pytest.mark.parametrize(
    "faces_a, faces_b, gap",
    [
        ([rect(0, 0, 0.2, 0.2)], [rect(0.23, 0.05, 0.4, 0.3)], 0.03),
        ([rect(0, 0, 0.2, 0.2)], [rect(0.23, 0.24, 0.4, 0.4)], 0.05),
        ([rect(0, 0, 0.2, 0.2)], [rect(0.2, 0.1, 0.4, 0.4)], 0.0),
        ([rect(0, 0, 0.2, 0.2)], [rect(0.18, 0.0, 0.38, 0.2)], -0.02),
        # The shortest way out of the large triangle: down or left by 0.12.
        ([[(0, 0), (1, 0), (0, 1)]], [[(0.1, 0.1), (0.12, 0.1), (0.1, 0.12)]], -0.12),
        # A fan of the U would cover its notch.
        ([U_FACE], [rect(0.12, 0.15, 0.18, 0.25)], 0.02),
        # A bowtie covers its lobes, left and right, not the notches between
        # them above and below their crossing.
        ([[(0.0, 0.0), (0.4, 0.4), (0.4, 0.0), (0.0, 0.4)]], [rect(0.17, 0.3, 0.23, 0.36)], 0.07 / math.sqrt(2)),
        (line_at(0.3), [rect(0.1, 0.0, 0.2, 0.25)], 0.05),
        (line_at(0.25), [rect(0.1, 0.0, 0.2, 0.25)], 0.0),
        (line_at(0.1), [rect(0.1, 0.0, 0.2, 0.25)], -0.1),
        (line_at(0.1), [[(0.3, 0.0), (0.3, 0.1), (0.3, 0.2)]], -0.1),
        (line_at(0.1), [[(0.7, 0.1), (0.8, 0.1), (0.9, 0.1)]], 0.1),
        # The spike passes through the square: moving it 0.02 to the side parts them.
        ([SPIKE_FACE], [rect(-0.02, 0.6, 0.1, 0.7)], -0.02),
        ([SPIKE_FACE[3:] + SPIKE_FACE[:3]], [rect(-0.02, 0.6, 0.1, 0.7)], -0.02),
        ([SPIKE_FACE], [rect(-0.2, 0.75, -0.1, 0.85)], 0.1),
    ],
    ids=[
        "apart along u",
        "apart diagonally",
        "touching",
        "overlapping by 0.02",
        "triangle inside a triangle",
        "square in a concave notch",
        "square in a bowtie's notch",
        "zero-area island apart",
        "zero-area island on an edge",
        "zero-area island across",
        "two lines crossing",
        "two lines end to end",
        "a spike through a square",
        "a spike through a square, the ring starting at its root",
        "a spike's tip beside a square",
    ],
)
def test_the_gap_of_known_shapes(faces_a, faces_b, gap):
    a, b = faces_island(0, faces_a), faces_island(1, faces_b)
    assert distance(a, b) == pytest.approx(gap, abs=1e-9)
    assert distance(b, a) == pytest.approx(gap, abs=1e-9)
    # Pairs nearer than twice the margin are measured.
    report = measure_layout([a, b], (-1.0, -1.0, 2.0, 2.0), 0.1)
    assert report.min_gap == pytest.approx(gap, abs=1e-9)


def test_a_spike_is_measured_by_its_corners():
    # The spike's tip leaves the box, though the square it comes from does not.
    spiky = faces_island(0, [[(u + 0.1, v + 0.1) for u, v in SPIKE_FACE]])
    with pytest.raises(AssertionError, match="leaves the box by 0.09999"):
        check_layout([spiky], (0.0, 0.0, 0.8, 0.8), 0.01)
    # The tip reaches into an island beside the square.
    beside = faces_island(1, [rect(0.0, 0.85, 0.3, 0.95)])
    with pytest.raises(AssertionError, match="overlap by"):
        check_layout([spiky, beside], (0.0, 0.0, 1.0, 1.0), 0.01)


def test_a_folded_island_is_not_measured_against_itself():
    strip = faces_island(0, folded_strip(0.1, 0.1, 0.5))
    far = faces_island(1, [rect(0.1, 0.8, 0.2, 0.9)])
    check_layout([strip, far], (0.0, 0.0, 1.0, 1.0), 0.01)
    # A square laid 0.01 into the strip from below, under its folded part.
    under = faces_island(1, [rect(0.4, 0.0, 0.44, 0.11)])
    with pytest.raises(AssertionError, match="overlap by"):
        check_layout([strip, under], (0.0, 0.0, 1.0, 1.0), 0.0)
    assert measure_layout([strip, under], (0.0, 0.0, 1.0, 1.0), 0.0).min_gap == pytest.approx(-0.01, abs=1e-9)


def test_the_grid_finds_the_pairs_of_a_check_of_every_pair():
    rng = random.Random(7)
    islands = []
    for i in range(150):
        u, v = rng.random() * 0.7, rng.random() * 0.7
        w, h = 0.005 + 0.03 * rng.random(), 0.005 + 0.03 * rng.random()
        face = [(u, v), (u + w, v), (u, v + h)] if i % 3 == 0 else rect(u, v, u + w, v + h)
        islands.append(faces_island(i, [face]))
    margin = 0.01
    report = measure_layout(islands, (0.0, 0.0, 1.0, 1.0), margin)
    below, smallest = [], math.inf
    for i, a in enumerate(islands):
        for b in islands[i + 1 :]:
            gap = distance(a, b)
            smallest = min(smallest, gap)
            if gap < margin - 1e-6:
                below.append((gap, a.island_id, b.island_id))
    assert len([pair for pair in below if pair[0] < -1e-6]) > 10, "the scatter has overlaps"
    assert sorted(below) == report.below_margin
    assert report.min_gap == smallest
    assert report.outside == []
