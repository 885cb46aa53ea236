"""Checks of a packed layout as a user sees it, from the OutIslands message
the engine sent and the faces the host streamed: every island inside its box,
no two islands overlapping, the margin kept between them, and every island
congruent to its input (the same shape up to rotation, mirroring and one
scale common to all islands).

The geometry is plain Python: faces are split into triangles (fans: the
faces of the test meshes are convex) and triangles are clipped against each
other."""

from __future__ import annotations

import math
from dataclasses import dataclass

# Coordinates cross the wire as 32-bit floats.
COORD_TOLERANCE = 1e-5


@dataclass
class PlacedIsland:
    island_id: int
    flags: int
    faces: list  # (input corner UVs, output corner UVs) per face


def placed_islands(out_body: dict, faces_by_id: dict) -> list:
    """The islands of one OutIslands message (sent with vertices), with the
    input UVs of their faces; faces_by_id maps a host face id to its input
    corner UVs."""
    islands = []
    flags = out_body.get("flags", [0] * len(out_body["ids"]))
    for island_id, flag, vertices in zip(out_body["ids"], flags, out_body["vertices"]):
        uvs = iter(vertices["uvs"])
        faces = []
        for face in vertices["faces"]:
            before = faces_by_id[face]
            after = [next(uvs) for _ in before]
            faces.append((before, after))
        assert next(uvs, None) is None, f"island {island_id} carries more corners than its faces"
        islands.append(PlacedIsland(island_id, flag, faces))
    return islands


def signed_area(polygon) -> float:
    return 0.5 * sum(a[0] * b[1] - b[0] * a[1] for a, b in zip(polygon, polygon[1:] + polygon[:1]))


def triangles(polygon) -> list:
    """A fan of counter-clockwise triangles (degenerate ones dropped)."""
    result = []
    for i in range(1, len(polygon) - 1):
        triangle = [polygon[0], polygon[i], polygon[i + 1]]
        area = signed_area(triangle)
        if abs(area) > 1e-14:
            result.append(triangle if area > 0 else triangle[::-1])
    return result


def clip(subject, convex) -> list:
    """The part of subject inside the counter-clockwise convex polygon."""
    output = list(subject)
    for a, b in zip(convex, convex[1:] + convex[:1]):
        if not output:
            break
        inside = lambda p: (b[0] - a[0]) * (p[1] - a[1]) - (b[1] - a[1]) * (p[0] - a[0]) >= 0  # noqa: E731
        source, output = output, []
        for p, q in zip(source, source[1:] + source[:1]):
            if inside(q):
                if not inside(p):
                    output.append(intersection(p, q, a, b))
                output.append(q)
            elif inside(p):
                output.append(intersection(p, q, a, b))
    return output


def intersection(p, q, a, b):
    d1 = (q[0] - p[0], q[1] - p[1])
    d2 = (b[0] - a[0], b[1] - a[1])
    denominator = d1[0] * d2[1] - d1[1] * d2[0]
    if denominator == 0:
        return q
    t = ((a[0] - p[0]) * d2[1] - (a[1] - p[1]) * d2[0]) / denominator
    return (p[0] + t * d1[0], p[1] + t * d1[1])


def segment_distance(p, a, b) -> float:
    dx, dy = b[0] - a[0], b[1] - a[1]
    length = dx * dx + dy * dy
    t = 0.0 if length == 0 else max(0.0, min(1.0, ((p[0] - a[0]) * dx + (p[1] - a[1]) * dy) / length))
    return math.hypot(p[0] - a[0] - t * dx, p[1] - a[1] - t * dy)


def bounds(points) -> tuple:
    us = [p[0] for p in points]
    vs = [p[1] for p in points]
    return min(us), min(vs), max(us), max(vs)


def island_points(island: PlacedIsland) -> list:
    return [p for _, after in island.faces for p in after]


def overlap_area(a: PlacedIsland, b: PlacedIsland) -> float:
    total = 0.0
    for _, face_a in a.faces:
        for _, face_b in b.faces:
            for ta in triangles(face_a):
                for tb in triangles(face_b):
                    piece = clip(ta, tb)
                    if len(piece) >= 3:
                        total += abs(signed_area(piece))
    return total


def distance(a: PlacedIsland, b: PlacedIsland) -> float:
    """Smallest distance between the outlines of two islands that do not
    overlap: vertex to edge, both ways."""
    best = math.inf
    for x, y in ((a, b), (b, a)):
        for _, face_x in x.faces:
            for _, face_y in y.faces:
                for p in face_x:
                    for q, r in zip(face_y, face_y[1:] + face_y[:1]):
                        best = min(best, segment_distance(p, q, r))
    return best


def similarity_fit(pairs) -> tuple:
    """The best fit q = s R p + t over rotations and mirrored rotations:
    (scale, largest residual)."""
    best = None
    for mirror in (1.0, -1.0):
        ps = [(mirror * p[0], p[1]) for p, _ in pairs]
        qs = [q for _, q in pairs]
        cp = (sum(p[0] for p in ps) / len(ps), sum(p[1] for p in ps) / len(ps))
        cq = (sum(q[0] for q in qs) / len(qs), sum(q[1] for q in qs) / len(qs))
        a = b = norm = 0.0
        for p, q in zip(ps, qs):
            px, py = p[0] - cp[0], p[1] - cp[1]
            qx, qy = q[0] - cq[0], q[1] - cq[1]
            a += px * qx + py * qy
            b += px * qy - py * qx
            norm += px * px + py * py
        length = math.hypot(a, b)
        if length == 0.0 or norm == 0.0:
            # No rotation of this handedness correlates at all.
            continue
        scale = length / norm
        cos, sin = a / length, b / length
        residual = 0.0
        for p, q in zip(ps, qs):
            px, py = p[0] - cp[0], p[1] - cp[1]
            x = cq[0] + scale * (cos * px - sin * py)
            y = cq[1] + scale * (sin * px + cos * py)
            residual = max(residual, math.hypot(x - q[0], y - q[1]))
        if best is None or residual < best[1]:
            best = (scale, residual)
    assert best is not None, "an island without extent"
    return best


def check_layout(islands: list, box: tuple, margin: float, margin_follows_scale: bool = False) -> None:
    """Asserts what a user sees of a packed layout in one box (u0, v0, u1,
    v1): every UV inside the box (allowing the margin), no overlap, the
    margin kept between islands, each island congruent to its input under one
    common scale.

    margin_follows_scale: the islands were packed at their own size and the
    whole layout, margins included, was then shrunk to fit the box (the
    standard policy does so when the layout overflows), so the margin kept is
    the margin times that common scale."""
    assert islands, "no island was placed"
    scale = common_scale(islands)
    if margin_follows_scale:
        margin *= min(1.0, scale)
    u0, v0, u1, v1 = box
    slack = margin + COORD_TOLERANCE
    for island in islands:
        lo_u, lo_v, hi_u, hi_v = bounds(island_points(island))
        assert u0 - slack <= lo_u and hi_u <= u1 + slack, f"island {island.island_id} leaves the box in u"
        assert v0 - slack <= lo_v and hi_v <= v1 + slack, f"island {island.island_id} leaves the box in v"

    boxes = [bounds(island_points(island)) for island in islands]
    for i, a in enumerate(islands):
        for j in range(i + 1, len(islands)):
            b = islands[j]
            ba, bb = boxes[i], boxes[j]
            reach = margin - COORD_TOLERANCE
            if ba[0] > bb[2] + reach or bb[0] > ba[2] + reach or ba[1] > bb[3] + reach or bb[1] > ba[3] + reach:
                continue
            area = overlap_area(a, b)
            assert area <= 1e-9, f"islands {a.island_id} and {b.island_id} overlap by {area}"
            if margin > 0:
                # Shapes are rastered conservatively: the full margin, less
                # the rounding of single-precision coordinates.
                gap = distance(a, b)
                assert gap >= margin * 0.99 - COORD_TOLERANCE, (
                    f"islands {a.island_id} and {b.island_id} are {gap} apart, margin {margin}"
                )



def common_scale(islands: list) -> float:
    """The one scale that maps every island onto its input up to a rotation,
    flip and offset; asserts that each island is congruent to its input and
    that they share the scale."""
    scales = []
    for island in islands:
        pairs = [(p, q) for before, after in island.faces for p, q in zip(before, after)]
        scale, residual = similarity_fit(pairs)
        size = max(bounds([q for _, q in pairs])[2:]) - min(bounds([q for _, q in pairs])[:2])
        assert residual <= 1e-4 * max(size, 1.0) + COORD_TOLERANCE, (
            f"island {island.island_id} is not congruent to its input (residual {residual})"
        )
        scales.append(scale)
    assert max(scales) - min(scales) <= 1e-3 * max(scales), f"islands were scaled differently: {scales}"
    return sum(scales) / len(scales)
