"""Checks of a packed layout as a user sees it, from the OutIslands message
the engine sent and the faces the host streamed: every UV inside the box, no
two islands overlapping, the margin kept between them, and every island
congruent to its input (the same shape up to rotation, mirroring and one
scale common to all islands).

The measure is exact geometry on the final UVs, the same as the C++ tests'
(tests/placement/exact_geometry.hpp): an island is the union of its faces
(faces of one island may overlap each other), each face split into
triangles by ear clipping; a triangle without area stands for its edges, so
zero-area faces and islands count where they lie. The gap of two islands is
the distance between their faces, or minus the depth of the deepest overlap
of two of their triangles (the shortest move along a separating axis that
parts them). Triangles are paired through a grid over their bounds, so a
layout of a few thousand islands checks in seconds."""

from __future__ import annotations

import math
import struct
from collections import defaultdict
from dataclasses import dataclass, field

# Float rounding of final UVs: what a check allows beyond the exact figure.
TOLERANCE = 1e-6
# Coordinates cross the wire as 32-bit floats: a residual of a congruent
# island may reach a few units of the last place of its coordinates.
FLOAT_EPSILON = 1.1920929e-07
# Pairs nearer than the margin plus this much (or twice the margin) are
# measured, so that the smallest gap is known even when all keep the margin.
GAP_SEARCH_SLACK = 1e-3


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


def f32(x: float) -> float:
    """x rounded to single precision (to nearest, ties to even)."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


# The orders in which a host may add the three terms of one coordinate of a
# transformed UV, a u + b v + c.
HOST_ORDERS = ("products first", "translation first")


def host_placed_islands(out_body: dict, faces_by_id: dict, order: str = HOST_ORDERS[0]) -> list:
    """The islands of one OutIslands message (sent with transforms and
    vertices) as a host places them that applies each island's float matrix
    to its input UVs in single precision: every product and sum rounded to
    float, the terms added in the order given. faces_by_id maps a host face
    id to its input corner UVs, which must be floats already."""
    islands = []
    flags = out_body.get("flags", [0] * len(out_body["ids"]))
    for island_id, flag, vertices, m in zip(out_body["ids"], flags, out_body["vertices"], out_body["transforms"]):
        assert m[6] == 0 and m[7] == 0 and m[8] == 1, f"island {island_id}: the matrix is not affine: {m}"

        def row(a, b, c, u, v):
            au, bv = f32(a * u), f32(b * v)
            if order == HOST_ORDERS[0]:
                return f32(f32(au + bv) + c)
            return f32(f32(au + c) + bv)

        faces = []
        for face in vertices["faces"]:
            before = faces_by_id[face]
            assert all(f32(u) == u and f32(v) == v for u, v in before), "input UVs must be floats"
            after = [(row(m[0], m[1], m[2], u, v), row(m[3], m[4], m[5], u, v)) for u, v in before]
            faces.append((before, after))
        islands.append(PlacedIsland(island_id, flag, faces))
    return islands


def folded_strip(u, v, size) -> list:
    """The faces of an island that folds over itself: six quads out along
    u, then four back over them (wound the other way), climbing by a third
    of the strip's height per quad."""
    h = size / 5
    columns = [(u + size * i / 6, v, v + h) for i in range(7)]
    columns += [(u + size - size * j / 6, v + h * j / 3, v + h + h * j / 3) for j in range(1, 5)]
    return [[(a[0], a[1]), (b[0], b[1]), (b[0], b[2]), (a[0], a[2])] for a, b in zip(columns, columns[1:])]


# ---------------------------------------------------------------- pieces


def cross(o, a, b) -> float:
    """Twice the signed area of (o, a, b): positive counter-clockwise."""
    return (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0])


def signed_area(polygon) -> float:
    return 0.5 * sum(a[0] * b[1] - b[0] * a[1] for a, b in zip(polygon, polygon[1:] + polygon[:1]))


class Piece:
    """A triangle, counter-clockwise when it has area, with its bounds."""

    __slots__ = ("p", "bounds", "solid")

    def __init__(self, a, b, c):
        area = cross(a, b, c)
        self.p = (a, c, b) if area < 0 else (a, b, c)
        self.solid = area != 0
        xs = (a[0], b[0], c[0])
        ys = (a[1], b[1], c[1])
        self.bounds = (min(xs), min(ys), max(xs), max(ys))


def segments_cross(a, b, c, d) -> bool:
    """Whether the segments a-b and c-d cross at a point inside both."""
    d1, d2, d3, d4 = cross(c, d, a), cross(c, d, b), cross(a, b, c), cross(a, b, d)
    return ((d1 > 0 > d2) or (d1 < 0 < d2)) and ((d3 > 0 > d4) or (d3 < 0 < d4))


def crosses_itself(ring) -> bool:
    """Whether two edges of the ring that are not neighbours cross."""
    n = len(ring)
    return any(
        segments_cross(ring[i], ring[(i + 1) % n], ring[j], ring[(j + 1) % n])
        for i in range(n)
        for j in range(i + 2, n)
        if not (i == 0 and j == n - 1)
    )


def winding_pieces(ring) -> list:
    """The pieces of a face whose outline crosses itself: what its edges
    enclose whichever way they wind (non-zero winding), cut into vertical
    slabs at its corners and crossings, within each slab the spans between
    edges that wind round as trapezoids; and its edges as segments, so that
    lobes without area count too."""
    n = len(ring)
    edges = [(ring[i], ring[(i + 1) % n]) for i in range(n)]
    pieces = [Piece(a, b, b) for a, b in edges]
    xs = {a[0] for a, _ in edges}
    for i, (a, b) in enumerate(edges):
        for c, d in edges[i + 1 :]:
            if segments_cross(a, b, c, d):
                da = cross(c, d, a)
                xs.add(a[0] + da / (da - cross(c, d, b)) * (b[0] - a[0]))
    xs = sorted(xs)
    for x0, x1 in zip(xs, xs[1:]):
        spanning = []
        for a, b in edges:
            if min(a[0], b[0]) > x0 or max(a[0], b[0]) < x1:
                continue
            at = lambda x, a=a, b=b: a[1] + (x - a[0]) / (b[0] - a[0]) * (b[1] - a[1])
            spanning.append((at(x0), at(x1), 1 if a[0] < b[0] else -1))
        spanning.sort(key=lambda e: e[0] + e[1])
        winding = 0
        for (l0, l1, turn), (h0, h1, _) in zip(spanning, spanning[1:]):
            winding += turn
            if winding == 0:
                continue
            p0, p1, p2, p3 = (x0, l0), (x1, l1), (x1, h1), (x0, h0)
            pieces.extend(Piece(*t) for t in ((p0, p1, p2), (p0, p2, p3)) if cross(*t) != 0)
    return pieces


def face_pieces(corners) -> list:
    """A face (corners in order; any orientation, may be concave, have
    repeated or collinear corners, cross itself, or have no area) as pieces:
    ear clipping, where a corner without turn is cut off as a piece of its
    own so that spikes and zero-area faces keep their edges; a face whose
    outline crosses itself as its winding pieces. A face without an ear left
    at some point has the rest covered by a fan."""
    ring = []
    for p in corners:
        p = (float(p[0]), float(p[1]))
        if not ring or ring[-1] != p:
            ring.append(p)
    while len(ring) > 1 and ring[-1] == ring[0]:
        ring.pop()
    if len(ring) <= 2:
        return [Piece(ring[0], ring[-1], ring[-1])] if ring else []
    if crosses_itself(ring):
        return winding_pieces(ring)
    if signed_area(ring) < 0:
        ring.reverse()
    pieces = []
    while len(ring) > 3:
        n = len(ring)
        for k in range(n):
            p0, p1, p2 = ring[k - 1], ring[k], ring[(k + 1) % n]
            turn = cross(p0, p1, p2)
            if turn < 0:
                continue
            if turn > 0 and any(
                q not in (p0, p1, p2) and cross(p0, p1, q) >= 0 and cross(p1, p2, q) >= 0 and cross(p2, p0, q) >= 0
                for m, q in enumerate(ring)
                if m not in (k, (k + 1) % n, (k - 1) % n)
            ):
                continue
            pieces.append(Piece(p0, p1, p2))
            del ring[k]
            break
        else:
            pieces.extend(Piece(ring[0], ring[i], ring[i + 1]) for i in range(1, len(ring) - 1))
            return pieces
    pieces.append(Piece(*ring))
    return pieces


def point_segment_distance(p, a, b) -> float:
    dx, dy = b[0] - a[0], b[1] - a[1]
    length = dx * dx + dy * dy
    t = 0.0 if length == 0 else max(0.0, min(1.0, ((p[0] - a[0]) * dx + (p[1] - a[1]) * dy) / length))
    return math.hypot(p[0] - a[0] - t * dx, p[1] - a[1] - t * dy)


def _on_segment(p, a, b) -> bool:
    return min(a[0], b[0]) <= p[0] <= max(a[0], b[0]) and min(a[1], b[1]) <= p[1] <= max(a[1], b[1])


def segments_meet(a, b, c, d) -> bool:
    d1, d2, d3, d4 = cross(c, d, a), cross(c, d, b), cross(a, b, c), cross(a, b, d)
    if ((d1 > 0 > d2) or (d1 < 0 < d2)) and ((d3 > 0 > d4) or (d3 < 0 < d4)):
        return True
    return (
        (d1 == 0 and _on_segment(a, c, d))
        or (d2 == 0 and _on_segment(b, c, d))
        or (d3 == 0 and _on_segment(c, a, b))
        or (d4 == 0 and _on_segment(d, a, b))
    )


def segment_distance(a, b, c, d) -> float:
    if segments_meet(a, b, c, d):
        return 0.0
    return min(
        point_segment_distance(a, c, d),
        point_segment_distance(b, c, d),
        point_segment_distance(c, a, b),
        point_segment_distance(d, a, b),
    )


def _strictly_inside(p, piece: Piece) -> bool:
    a, b, c = piece.p
    return piece.solid and cross(a, b, p) > 0 and cross(b, c, p) > 0 and cross(c, a, p) > 0


def _axes(piece: Piece) -> list:
    """Edge normals, and for a piece without area its direction too."""
    axes, longest, along = [], 0.0, None
    for i in range(3):
        a, b = piece.p[i], piece.p[(i + 1) % 3]
        dx, dy = b[0] - a[0], b[1] - a[1]
        length = math.hypot(dx, dy)
        if length == 0:
            continue
        axes.append((-dy / length, dx / length))
        if length > longest:
            longest, along = length, (dx / length, dy / length)
    if not piece.solid and along is not None:
        axes.append(along)
    return axes


def penetration_depth(a: Piece, b: Piece) -> float:
    """The shortest move along a separating axis of either piece that parts
    two meeting pieces (for convex pieces, the shortest move at all)."""
    depth = math.inf
    for nx, ny in _axes(a) + _axes(b):
        pa = [x * nx + y * ny for x, y in a.p]
        pb = [x * nx + y * ny for x, y in b.p]
        depth = min(depth, max(pa) - min(pb), max(pb) - min(pa))
    return max(depth, 0.0) if math.isfinite(depth) else 0.0


def piece_gap(a: Piece, b: Piece) -> float:
    """Distance of two pieces when apart, minus their penetration depth when
    they overlap, 0 when they touch."""
    distance = math.inf
    for i in range(3):
        for j in range(3):
            distance = min(distance, segment_distance(a.p[i], a.p[(i + 1) % 3], b.p[j], b.p[(j + 1) % 3]))
            if distance == 0:
                return -penetration_depth(a, b)
    if _strictly_inside(a.p[0], b) or _strictly_inside(b.p[0], a):
        return -penetration_depth(a, b)
    return distance


def bounds_distance(a, b) -> float:
    dx = max(0.0, a[0] - b[2], b[0] - a[2])
    dy = max(0.0, a[1] - b[3], b[1] - a[3])
    return math.hypot(dx, dy)


def island_pieces(island: PlacedIsland) -> list:
    return [piece for _, after in island.faces for piece in face_pieces(after)]


def distance(a: PlacedIsland, b: PlacedIsland) -> float:
    """The gap between two islands' faces (negative: they overlap)."""
    best = math.inf
    pieces_b = island_pieces(b)
    for p in island_pieces(a):
        for q in pieces_b:
            near = bounds_distance(p.bounds, q.bounds)
            # Once an overlap is found only pieces that meet can be deeper.
            if near > 0 and near >= best:
                continue
            best = min(best, piece_gap(p, q))
    return best


# ---------------------------------------------------------------- congruence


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


def congruence(island: PlacedIsland) -> tuple:
    """(scale, residual, allowed residual) of the island against its input."""
    pairs = [(p, q) for before, after in island.faces for p, q in zip(before, after)]
    scale, residual = similarity_fit(pairs)
    magnitude = max(max(abs(q[0]), abs(q[1]), scale * abs(p[0]), scale * abs(p[1])) for p, q in pairs)
    return scale, residual, TOLERANCE + 4 * FLOAT_EPSILON * magnitude


def input_radius(island: PlacedIsland) -> float:
    """The largest distance of an input corner from the corners' centroid."""
    points = [p for before, _ in island.faces for p in before]
    cu = sum(p[0] for p in points) / len(points)
    cv = sum(p[1] for p in points) / len(points)
    return max(math.hypot(p[0] - cu, p[1] - cv) for p in points)


def common_scale(islands: list) -> float:
    """The one scale that maps every island onto its input up to a rotation,
    flip and offset; asserts that each island is congruent to its input and
    that they share the scale, within 1e-4 of it and what the rounding of
    float UVs lets an island's scale be known to (its allowed residual over
    its radius: small islands far from the origin know theirs coarsely)."""
    fits = []
    for island in islands:
        scale, residual, allowed = congruence(island)
        assert residual <= allowed, f"island {island.island_id} is not congruent to its input (residual {residual})"
        radius = input_radius(island)
        fits.append((scale, allowed / radius if radius > 0 else math.inf))
    best = min(fits, key=lambda fit: fit[1])
    for scale, slack in fits:
        assert abs(scale - best[0]) <= 1e-4 * best[0] + slack + best[1], (
            f"islands were scaled differently: {[fit[0] for fit in fits]}"
        )
    return sum(fit[0] for fit in fits) / len(fits)


# ---------------------------------------------------------------- the layout


@dataclass
class LayoutReport:
    margin: float
    # (gap, island id, island id) of every pair nearer than the margin, worst first
    below_margin: list = field(default_factory=list)
    # smallest gap of the pairs measured; negative: the deepest overlap
    min_gap: float = math.inf
    # (distance, island id) of islands with a UV outside the box
    outside: list = field(default_factory=list)

    @property
    def overlaps(self) -> list:
        return [pair for pair in self.below_margin if pair[0] < -TOLERANCE]

    def summary(self) -> str:
        return (
            f"margin {self.margin}: {len(self.overlaps)} overlapping pairs, {len(self.below_margin)} pairs below "
            f"the margin, smallest gap {self.min_gap}, worst {self.below_margin[:5]}; "
            f"{len(self.outside)} outside the box, worst {sorted(self.outside, reverse=True)[:3]}"
        )


def measure_layout(islands: list, box, margin: float) -> LayoutReport:
    """Gaps between islands, and UVs outside the box (u0, v0, u1, v1): every
    corner of an island in one box, when a list of boxes is given."""
    report = LayoutReport(margin)
    boxes = box if isinstance(box, list) else [box]
    for island in islands:
        worst = min(
            max(max(u0 - u, u - u1, v0 - v, v - v1) for _, after in island.faces for u, v in after)
            for u0, v0, u1, v1 in boxes
        )
        if worst > TOLERANCE:
            report.outside.append((worst, island.island_id))

    reach = max(margin, 0.0) + max(margin, GAP_SEARCH_SLACK)
    entries = []  # (piece, island index)
    for index, island in enumerate(islands):
        entries.extend((piece, index) for piece in island_pieces(island))
    if not entries:
        return report
    extents = sorted(max(p.bounds[2] - p.bounds[0], p.bounds[3] - p.bounds[1]) for p, _ in entries)
    cell = max(extents[len(extents) // 2], reach, 1e-9) * 2.0
    grid = defaultdict(list)
    half = reach / 2.0
    for k, (piece, _) in enumerate(entries):
        x0, y0, x1, y1 = piece.bounds
        for i in range(math.floor((x0 - half) / cell), math.floor((x1 + half) / cell) + 1):
            for j in range(math.floor((y0 - half) / cell), math.floor((y1 + half) / cell) + 1):
                grid[(i, j)].append(k)

    gaps = {}
    for (i, j), members in grid.items():
        for m, ka in enumerate(members):
            pa, ia = entries[ka]
            for kb in members[m + 1 :]:
                pb, ib = entries[kb]
                if ia == ib:
                    continue
                # Each pair once: in the cell of the lower left corner of
                # the overlap of their grown bounds.
                corner_x = max(pa.bounds[0], pb.bounds[0]) - half
                corner_y = max(pa.bounds[1], pb.bounds[1]) - half
                if (math.floor(corner_x / cell), math.floor(corner_y / cell)) != (i, j):
                    continue
                near = bounds_distance(pa.bounds, pb.bounds)
                key = (min(ia, ib), max(ia, ib))
                best = gaps.get(key, math.inf)
                if near > reach or (near > 0 and near >= best):
                    continue
                gaps[key] = min(best, piece_gap(pa, pb))
    for (ia, ib), gap in gaps.items():
        report.min_gap = min(report.min_gap, gap)
        if gap < margin - TOLERANCE:
            report.below_margin.append((gap, islands[ia].island_id, islands[ib].island_id))
    report.below_margin.sort()
    return report


def check_layout(islands: list, box, margin: float, margin_follows_scale: bool = False) -> LayoutReport:
    """Asserts what a user sees of a packed layout in one box (u0, v0, u1,
    v1), or in a list of boxes: every UV inside the box (all of an island's
    in one of them), no overlap, the margin kept between islands, each
    island congruent to its input under one common scale.

    margin_follows_scale: the islands were packed at their own size and the
    whole layout, margins included, was then scaled to fit the box (the
    standard policy does so), so the margin kept is the margin times that
    common scale."""
    assert islands, "no island was placed"
    scale = common_scale(islands)
    if margin_follows_scale:
        margin *= scale
    report = measure_layout(islands, box, margin)
    for worst, island_id in report.outside:
        assert False, f"island {island_id} leaves the box by {worst}: {report.summary()}"
    for gap, a, b in report.overlaps:
        assert False, f"islands {a} and {b} overlap by {-gap}: {report.summary()}"
    for gap, a, b in report.below_margin:
        assert False, f"islands {a} and {b} are {gap} apart, margin {margin}: {report.summary()}"
    return report
