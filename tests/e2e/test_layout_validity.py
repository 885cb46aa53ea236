"""Valid layouts of awkward meshes end to end: a generated mesh with the
islands real meshes have (islands that fold over themselves, a face inside
another face of its island, slivers thinner than a raster row, zero-area
faces and zero-area islands), and a bowtie face among small squares,
streamed through the engine with the example engine package, packed into
the unit box with margin 0, a margin below one raster row, a pixel margin
and a margin of 0.005, and every final UV checked by exact geometry
(layout_checks): all islands placed, inside the box, congruent at one scale,
and at least the margin apart. A plain margin holds at the islands' packing
scale (the layout is scaled to the box afterwards); a pixel margin holds in
the final UVs."""

import json
import math
import random
import re
import resource

import pytest

from engine_packages import (
    EXAMPLES, INVALID_INPUT, INVALID_ISLANDS, ONE_HEAP, OUTSIDE_TARGET_BOX, QUIET_PARAMS, SUCCESS, UNIT_BOX,
    peak_address_space, report_of, run_example_package, run_package, write_package,
)
from layout_checks import (
    HOST_ORDERS, check_layout, common_scale, f32, folded_strip, host_placed_islands, measure_layout, placed_islands,
)
from tgrx_host import ERROR, ISLANDS, LOG, OUT_ISLANDS, EngineInput, Face, run_engine
# The example package's default precision: raster rows per UV unit.
PRECISION = 500
ROW = 1.0 / PRECISION



class MeshBuilder:
    """Faces of islands with shared corners: a corner of one island at one
    UV point is one vertex, as in a host's mesh."""

    def __init__(self):
        self.faces = []
        self._vertex_ids = {}
        self._island = 0

    def next_island(self):
        self._island += 1

    def face(self, *uvs):
        ids = []
        for uv in uvs:
            key = (self._island, uv)
            ids.append(self._vertex_ids.setdefault(key, len(self._vertex_ids)))
        self.faces.append(Face(len(self.faces), list(uvs), ids))


def folded(mesh, u, v, size):
    for face in folded_strip(u, v, size):
        mesh.face(*face)


def face_in_face(mesh, u, v, size):
    mesh.face((u, v), (u + size, v), (u + size, v + size), (u, v + size))
    mesh.face((u, v), (u + 0.7 * size, v + 0.2 * size), (u + 0.3 * size, v + 0.6 * size))


def sliver(mesh, u, v, size):
    """A quad with a needle 0.05 rows thick along the line of its bottom edge."""
    mesh.face((u, v), (u + size, v), (u + size, v + size / 2), (u, v + size / 2))
    mesh.face((u + size, v), (u + 2.5 * size, v), (u + 1.75 * size, v + 0.05 * ROW))


def zero_area_faces(mesh, u, v, size):
    """A quad with zero-area faces sticking out to the right and upwards."""
    mesh.face((u, v), (u + size, v), (u + size, v + size / 2), (u, v + size / 2))
    mesh.face((u + size, v), (u + 2 * size, v), (u + 1.5 * size, v))
    mesh.face((u, v + size / 2), (u, v + size), (u, v + 0.75 * size))


def zero_area_line(mesh, u, v, size):
    points = [(u + size * i / 6, v + size * i / 12) for i in range(7)]
    for i in range(0, 6, 2):
        mesh.face(points[i], points[i + 1], points[i + 2])


def quad(mesh, u, v, size):
    mesh.face((u, v), (u + size, v), (u + size, v + size * 0.7), (u, v + size * 0.7))


def awkward_mesh() -> EngineInput:
    rng = random.Random(26)
    mesh = MeshBuilder()
    shapes = (
        [(folded, 0.3)] * 3
        + [(face_in_face, 0.12)] * 2
        + [(sliver, 0.1)] * 3
        + [(zero_area_faces, 0.1)] * 2
        + [(zero_area_line, 0.15)] * 3
        + [(quad, 0.03 + 0.07 * rng.random()) for _ in range(10)]
    )
    for k, (shape, size) in enumerate(shapes):
        mesh.next_island()
        shape(mesh, 0.4 * (k % 8), 0.4 * (k // 8), size)
    return EngineInput(faces=mesh.faces, face_values=[0] * len(mesh.faces), groups=["all"])


def case(name, params, margin, follows_scale):
    return pytest.param(params, margin, follows_scale, id=name)


def bowtie_mesh() -> EngineInput:
    """One face whose edges cross, its two lobes wound opposite ways so that
    their signed areas cancel, and three small squares."""
    mesh = MeshBuilder()
    mesh.face((0.0, 0.0), (0.2, 0.2), (0.2, 0.0), (0.0, 0.2))
    for k in range(3):
        mesh.next_island()
        u = 0.4 + 0.1 * k
        mesh.face((u, 0.0), (u + 0.04, 0.0), (u + 0.04, 0.04), (u, 0.04))
    return EngineInput(faces=mesh.faces, face_values=[0] * len(mesh.faces), groups=["all"])


@pytest.mark.usefixtures("requires_packing")
@pytest.mark.parametrize("mesh", [awkward_mesh, bowtie_mesh], ids=["awkward", "bowtie"])
@pytest.mark.parametrize(
    "params, margin, follows_scale",
    [
        case("margin 0", {"margin": 0.0}, 0.0, True),
        case("margin below one row", {"margin": 0.5 * ROW}, 0.5 * ROW, True),
        case("pixel margin 4 at 1024", {"pixel_margin": 4, "texture_size": 1024}, 4 / 1024, False),
        case("margin 0.005", {"margin": 0.005}, 0.005, True),
    ],
)
def test_awkward_islands_are_packed_validly(mesh, params, margin, follows_scale):
    stream = mesh()
    run = run_example_package(stream, dict(params, precision=PRECISION), timeout=120)
    assert run.returncode == SUCCESS, f"{run.stderr}\n{report_of(run)}"
    [built] = run.of_type(ISLANDS)
    [out] = run.of_type(OUT_ISLANDS)
    assert report_of(run)["placed"] == len(built["faces"]), report_of(run)
    islands = placed_islands(out, {face.face_id: face.uvs for face in stream.faces})
    assert [island.island_id for island in islands if island.flags & OUTSIDE_TARGET_BOX] == []
    check_layout(islands, UNIT_BOX, margin, margin_follows_scale=follows_scale)


@pytest.mark.usefixtures("requires_packing")
@pytest.mark.parametrize("side", [1.0, 100.0, 300.0, 1000.0])
def test_a_needle_is_packed_in_boxes_of_any_size(side):
    """An island 0.3 long and 1e-6 wide has almost no area: filling a large
    box with it by area would take a scale at which it spans the box many
    times over, beyond what a raster holds (INVALID_ISLANDS from a side of
    300 on). It is packed, inside the box, at every size."""
    stream = EngineInput(faces=[Face(0, [(0.0, 0.0), (0.3, 0.0), (0.3, 1e-6), (0.0, 1e-6)], [0, 1, 2, 3])],
                         face_values=[0], groups=["all"])
    run = run_example_package(stream, {"boxes": [[0.0, 0.0, side, side]]}, timeout=120)
    assert run.returncode == SUCCESS, f"{run.stderr}\n{report_of(run)}"
    [out] = run.of_type(OUT_ISLANDS)
    islands = placed_islands(out, {face.face_id: face.uvs for face in stream.faces})
    assert [island.island_id for island in islands if island.flags & OUTSIDE_TARGET_BOX] == []
    check_layout(islands, (0.0, 0.0, side, side), 0.0)


# ---------------------------------------------------------------- two clusters in one box, repeated
#
# The search across texel-density clusters draws each cluster's pre-scale at
# random, so one input gives a different search in every run; a pack that
# failed at some scales only ended 2 to 4 runs in 30 with INVALID_ISLANDS.
# Every run must end the same: all islands placed, the layout valid, each
# cluster at one scale.

# A package of one stage per island group, each a texel-density cluster of
# its own, into the unit box: the groups (default "thin" and "plain"), the
# margin and the scale mode (default MAX_SCALE) from the parameters.
STAGE_PER_GROUP = """
    import json
    import tgrx_core as t

    def run(cx):
        params = t.PackParams()
        params.margin = cx.params["margin"]
        task = t.PackTask(0, params)
        for cluster, group in enumerate(cx.params.get("groups", ("thin", "plain"))):
            stage_params = t.StageParams()
            stage_params.rotation_enable = True
            stage_params.rotation_step = 90
            stage_params.scale_mode = getattr(t.ScaleMode, cx.params.get("scale_mode", "MAX_SCALE"))
            target = t.StdStageTarget()
            target.append(t.Box.unit_box())
            stage = t.Stage()
            stage.input_islands = [getattr(cx, group)]
            stage.params = stage_params
            stage.target = target
            stage.tdensity_cluster_id = cluster
            task.add_stage(stage)
        t.packer.run_task(task, t.PackRunConfig())
        result = task.result
        placed = result.islands or t.IslandSet()
        if t.solution_available(result.ret_code):
            t.packer.send_out_islands([placed], send_transform=True, send_vertices=True)
        invalid = result.invalid_islands or t.IslandSet()
        t.packer.send_json(json.dumps({"ret_code": result.ret_code.name, "placed": len(placed),
                                       "invalid": len(invalid)}))
        return result.ret_code
    """


def star(mesh, cx, cy, r):
    """A five-pointed star: a fan of ten triangles."""
    points = []
    for k in range(10):
        radius = r if k % 2 == 0 else 0.45 * r
        angle = math.pi / 2 + k * math.pi / 5
        points.append((cx + radius * math.cos(angle), cy + radius * math.sin(angle)))
    for k in range(10):
        mesh.face((cx, cy), points[k], points[(k + 1) % 10])


def strip(mesh, u, v, width, height):
    mesh.face((u, v), (u + width / 2, v), (u + width / 2, v + height), (u, v + height))
    mesh.face((u + width / 2, v), (u + width, v), (u + width, v + height), (u + width / 2, v + height))


def ell(mesh, u, v, size):
    t = size / 3
    mesh.face((u, v), (u + size, v), (u + size, v + t), (u, v + t))
    mesh.face((u, v + t), (u + t, v + t), (u + t, v + size), (u, v + size))


def two_cluster_mesh():
    """Group 0 ("thin"): strips 2.5e-6 thick, L shapes and stars; group 1
    ("plain"): larger L shapes and stars. At the smallest pre-scale the
    stars are finer than the offset grid."""
    mesh = MeshBuilder()
    groups = []

    def add(group, shape, *args):
        mesh.next_island()
        before = len(mesh.faces)
        shape(mesh, *args)
        groups.extend([group] * (len(mesh.faces) - before))

    for k in range(2):
        add(0, strip, 0.3 * k, 0.0, 0.2, 2.5e-6)
    for k in range(4):
        add(0, ell, 0.3 * k, 0.3, 0.08)
        add(0, star, 0.3 * k + 0.1, 0.6, 0.05)
        add(1, ell, 0.3 * k, 1.0, 0.1)
        add(1, star, 0.3 * k + 0.1, 1.3, 0.05)
    return EngineInput(faces=mesh.faces, face_values=[g << 16 for g in groups], groups=["thin", "plain"])


# Worker threads of each run.
RUN_THREADS = [1, 2, 8] * 2
RUN_IDS = [f"run {k + 1} at {n} threads" for k, n in enumerate(RUN_THREADS)]


@pytest.mark.usefixtures("requires_packing")
@pytest.mark.parametrize("threads", RUN_THREADS, ids=RUN_IDS)
def test_two_clusters_in_one_box_end_the_same_in_every_run(tmp_path, threads):
    margin = 0.002
    stream = two_cluster_mesh()
    stream.params = json.dumps(
        dict(QUIET_PARAMS, __engine_package_path=write_package(tmp_path, STAGE_PER_GROUP), margin=margin)
    )
    run = run_engine(["-o", "1", "-E", "-p", "-t", str(threads)], stdin=stream.encode(), timeout=120)
    [built] = run.of_type(ISLANDS)
    assert report_of(run) == {"ret_code": "SUCCESS", "placed": len(built["faces"]), "invalid": 0}, run.stderr
    assert run.returncode == SUCCESS
    [out] = run.of_type(OUT_ISLANDS)
    faces = {face.face_id: face.uvs for face in stream.faces}
    group_of_face = {face.face_id: value >> 16 for face, value in zip(stream.faces, stream.face_values)}
    islands = placed_islands(out, faces)
    clusters = [[], []]
    for island, vertices in zip(islands, out["vertices"]):
        clusters[group_of_face[vertices["faces"][0]]].append(island)
    for cluster in clusters:
        common_scale(cluster)
    report = measure_layout(islands, UNIT_BOX, margin)
    assert not report.outside and not report.below_margin, report.summary()



# ---------------------------------------------------------------- faces that run out and straight back
#
# A face whose outline goes out along a line and straight back (a spike) has
# no width there: packed as the union of its lobes, its spike ended outside
# the box and across other islands. Every corner of every face must end in
# the box with the margin kept, at every setting.

# A square of 3 units whose corner at (0, 3) runs out to (0, 8) and back. In
# units of 1/32, every corner is a float also at 1e5.
SPIKE = [(0, 0), (3, 0), (3, 3), (0, 3), (0, 8), (0, 3)]
UNIT = 1 / 32


def spiky(mesh, u, v):
    mesh.face(*[(f32(u + UNIT * x), f32(v + UNIT * y)) for x, y in SPIKE])


def square(mesh, u, v, side=3 * UNIT):
    mesh.face(*[(f32(u + x), f32(v + y)) for x, y in ((0, 0), (side, 0), (side, side), (0, side))])


def spiky_mesh(at=0.0) -> EngineInput:
    """Four spiky faces and twelve squares of their size, islands apart,
    moved by at along both axes."""
    mesh = MeshBuilder()
    for k in range(16):
        mesh.next_island()
        (spiky if k < 4 else square)(mesh, at + 0.5 * (k % 4), at + 0.5 * (k // 4))
    return EngineInput(faces=mesh.faces, face_values=[0] * len(mesh.faces), groups=["all"])


def spike_in_a_grid() -> EngineInput:
    """One island: a 20 x 20 grid of quads whose corner quad runs out into a
    spike (a face of five corners, the spike's root repeated), and a square."""
    mesh = MeshBuilder()
    n, step = 20, 1 / 64
    for i in range(n):
        for j in range(n):
            u, v = i * step, j * step
            corners = [(u, v), (u + step, v), (u + step, v + step), (u, v + step)]
            if i == 0 and j == n - 1:
                corners += [(u, v + step + 0.25), (u, v + step)]
            mesh.face(*corners)
    mesh.next_island()
    square(mesh, 0.5, 0.0)
    return EngineInput(faces=mesh.faces, face_values=[0] * len(mesh.faces), groups=["all"])


TILES = [(k, 0.0, k + 1.0, 1.0) for k in range(64)]


@pytest.mark.usefixtures("requires_packing")
@pytest.mark.parametrize(
    "mesh, params, box, margin, follows_scale",
    [
        pytest.param(spiky_mesh, {}, UNIT_BOX, 0.003, True, id="defaults"),
        pytest.param(spiky_mesh, {"rotation_step": 1}, UNIT_BOX, 0.003, True, id="every degree, flipped too"),
        pytest.param(spiky_mesh, {"rotation_step": 45, "flipping": False}, UNIT_BOX, 0.003, True, id="45 degrees"),
        pytest.param(spiky_mesh, {"pixel_margin": 4, "texture_size": 1024}, UNIT_BOX, 4 / 1024, False,
                     id="pixel margin"),
        pytest.param(spiky_mesh, {"boxes": [[0, 0, 0.5, 1], [0.5, 0, 1, 1]]}, [(0, 0, 0.5, 1), (0.5, 0, 1, 1)],
                     0.003, False, id="two boxes"),
        pytest.param(spiky_mesh, {"scale_mode": "fixed_scale"}, UNIT_BOX, 0.003, False, id="fixed scale"),
        pytest.param(spiky_mesh, {"tiles": {"box": [0, 0, 1, 1], "step": [1, 0]}}, TILES, 0.003, False, id="tiles"),
        pytest.param(lambda: spiky_mesh(1e5), {}, UNIT_BOX, 0.003, True, id="at 1e5"),
        pytest.param(spike_in_a_grid, {}, UNIT_BOX, 0.003, True, id="in a grid of quads"),
    ],
)
def test_every_corner_of_a_spike_takes_room(mesh, params, box, margin, follows_scale):
    stream = mesh()
    run = run_example_package(stream, dict(params, precision=PRECISION), timeout=300)
    assert run.returncode == SUCCESS, f"{run.stderr}\n{report_of(run)}"
    [built] = run.of_type(ISLANDS)
    assert report_of(run)["placed"] == len(built["faces"]), report_of(run)
    [out] = run.of_type(OUT_ISLANDS)
    islands = placed_islands(out, {face.face_id: face.uvs for face in stream.faces})
    check_layout(islands, box, margin, margin_follows_scale=follows_scale)


# ---------------------------------------------------------------- far from the origin
#
# Packing shapes grow by what single precision may move a corner where the
# island comes from and where it lands, so that islands keep the margin as
# a host sees them: the engine's UVs, and the island's float matrix applied
# to its float UVs in single precision (each way of adding the terms). Far
# from the origin that must be enough, and no more than it takes: islands at
# 1e5 fit where they fit at the origin.

FAR = 1e5
SIDE = 10 / 128
# How much of the scale at the origin the far islands keep. At its own size
# an island keeps it; scaled to the box by a factor only known once packed,
# each product of the host's rounds by up to 2^-24 of its value, some 0.006
# UV at 1e5, and the squares, each grown by the 0.03 that such roundings add
# up to, fit at 0.57 of the scale (0.47 when packing shapes grew by 2^-21 of
# the island's coordinates).
FAR_SCALE_KEPT = {True: 0.55, False: 1.0}


def squares_mesh(at: float, count: int = 30, side: float = SIDE, turned: bool = False) -> EngineInput:
    """count squares (turned by 45 degrees) of side `side`, a quarter unit
    apart, moved by at along both axes; every corner a float."""
    mesh = MeshBuilder()
    for k in range(count):
        mesh.next_island()
        u, v = at + 0.25 * (k % 6), at + 0.25 * (k // 6)
        if turned:
            h = side / 2
            mesh.face(*[(f32(u + x), f32(v + y)) for x, y in ((h, 0), (2 * h, h), (h, 2 * h), (0, h))])
        else:
            square(mesh, u, v, side)
    return EngineInput(faces=mesh.faces, face_values=[0] * len(mesh.faces), groups=["all"])


def packed_far(stream: EngineInput, params: dict):
    """(report, OutIslands body) of the example package's pack."""
    run = run_example_package(stream, params, timeout=300)
    report = report_of(run)
    assert run.returncode == SUCCESS, f"{run.stderr}\n{report}"
    [built] = run.of_type(ISLANDS)
    assert report["placed"] == len(built["faces"]), report
    [out] = run.of_type(OUT_ISLANDS)
    return report, out


def check_as_hosts_see_it(stream, out, box, margin, follows_scale) -> float:
    """Checks the engine's UVs and the host's in both orders; the common scale."""
    faces = {face.face_id: face.uvs for face in stream.faces}
    layouts = [placed_islands(out, faces)] + [host_placed_islands(out, faces, order) for order in HOST_ORDERS]
    for islands in layouts:
        check_layout(islands, box, margin, margin_follows_scale=follows_scale)
    return common_scale(layouts[0])


@pytest.mark.usefixtures("requires_packing")
@pytest.mark.parametrize("at", [FAR, -FAR], ids=["at 1e5", "at -1e5"])
@pytest.mark.parametrize(
    "params, follows_scale",
    [({}, True), ({"scale_mode": "fixed_scale"}, False)],
    ids=["scaled to the box", "fixed scale"],
)
def test_far_islands_keep_the_margin_and_their_room(at, params, follows_scale):
    # 30 squares that fill a fifth of the box: at the origin and far out
    # alike they all fit, at nearly the same scale.
    margin = 0.005
    params = dict(params, margin=margin, precision=PRECISION)
    near = squares_mesh(0.0)
    far = squares_mesh(at)
    scales = []
    for stream in (near, far):
        report, out = packed_far(stream, params)
        scales.append(check_as_hosts_see_it(stream, out, UNIT_BOX, margin, follows_scale))
    assert scales[1] >= FAR_SCALE_KEPT[follows_scale] * scales[0], scales


@pytest.mark.usefixtures("requires_packing")
@pytest.mark.parametrize(
    "params, box",
    [
        ({"boxes": [[FAR, FAR, FAR + 1, FAR + 1]]}, (FAR, FAR, FAR + 1, FAR + 1)),
        ({"boxes": [[1e4, 1e4, 1e4 + 1, 1e4 + 1]]}, (1e4, 1e4, 1e4 + 1, 1e4 + 1)),
        ({"tiles": {"box": [1e4, 0, 1e4 + 1, 1], "step": [1, 0]}}, [(1e4 + k, 0, 1e4 + k + 1, 1) for k in range(64)]),
    ],
    ids=["a box at 1e5", "a box at 1e4", "tiles from 1e4"],
)
def test_islands_keep_the_margin_in_far_boxes(params, box):
    margin = 0.005
    stream = squares_mesh(0.0, count=10, side=0.25, turned=True)
    _, out = packed_far(stream, dict(params, margin=margin, precision=PRECISION))
    check_as_hosts_see_it(stream, out, box, margin, follows_scale="boxes" in params)




@pytest.mark.usefixtures("requires_packing")
@pytest.mark.parametrize("at", [0.0, FAR], ids=["at the origin", "at 1e5"])
def test_far_islands_find_a_margin(tmp_path, at):
    stream = squares_mesh(at)
    package = write_package(tmp_path, STAGE_PER_GROUP)
    stream.params = json.dumps(dict(QUIET_PARAMS, __engine_package_path=package, margin=0.005, groups=["all"],
                                    scale_mode="FIXED_SCALE_MAX_MARGIN"))
    run = run_engine(["-o", "1", "-E", "-p"], stdin=stream.encode(), timeout=300)
    assert report_of(run) == {"ret_code": "SUCCESS", "placed": 30, "invalid": 0}, run.stderr
    [out] = run.of_type(OUT_ISLANDS)
    check_as_hosts_see_it(stream, out, UNIT_BOX, 0.0, False)


# ---------------------------------------------------------------- islands floats cannot hold
#
# The engine package moves the islands in double, where the host's float UVs
# could not hold them: 300 L islands 0.004 across moved to 1e9 (floats lie 64
# apart there) ran for minutes and ended FATAL_ERROR; they are refused at
# once with INVALID_INPUT, named as the task's invalid islands, and the host
# is told why. Islands that floats hold where they are moved (0.02 across at
# 1e5, where floats lie 2^-7 apart) are packed.

# Moves every input island (or with cx.params["every"] = n, every n-th one,
# the others staying where they are) by cx.params["offset"] on both axes and
# packs the islands into the unit box; reports the code, the placed and
# invalid islands, and whether the invalid ones are moved ones.
MOVED_FAR = """
    import json
    import tgrx_core as t

    def run(cx):
        d = cx.params["offset"]
        every = cx.params.get("every", 1)
        packed = t.IslandSet()
        moved = t.IslandSet()
        for k, island in enumerate(cx.all):
            if k % every == 0:
                island = island.offset(d, d)
                moved.append(island)
            packed.append(island)
        task = t.PackTask(0, t.PackParams())
        stage_params = t.StageParams()
        stage_params.rotation_enable = True
        stage_params.rotation_step = 90
        target = t.StdStageTarget()
        target.append(t.Box.unit_box())
        stage = t.Stage()
        stage.input_islands = [packed]
        stage.params = stage_params
        stage.target = target
        task.add_stage(stage)
        t.packer.run_task(task, t.PackRunConfig())
        result = task.result
        invalid = list(result.invalid_islands or t.IslandSet())
        t.packer.send_json(json.dumps({"ret_code": result.ret_code.name, "placed": len(result.islands or []),
                                       "invalid": len(invalid), "moved": set(invalid) <= set(moved)}))
        return result.ret_code
    """


def ell_islands(count: int, size: float) -> EngineInput:
    """count L islands of side `size`, 1.5 sides apart."""
    mesh = MeshBuilder()
    for k in range(count):
        mesh.next_island()
        u, v, h = 1.5 * size * (k % 20), 1.5 * size * (k // 20), size / 2
        mesh.face((u, v), (u + size, v), (u + size, v + h), (u + h, v + h), (u + h, v + size), (u, v + size))
    return EngineInput(faces=mesh.faces, face_values=[0] * len(mesh.faces), groups=["all"])


@pytest.mark.usefixtures("requires_packing")
@pytest.mark.parametrize(
    "size, offset, refused",
    [(0.004, 1e9, True), (0.004, -1e9, True), (0.004, 1e5, True), (0.02, 1e5, False)],
    ids=["0.004 moved to 1e9", "0.004 moved to -1e9", "0.004 moved to 1e5", "0.02 moved to 1e5"],
)
def test_islands_moved_where_floats_cannot_hold_them_are_refused(tmp_path, size, offset, refused):
    run = run_package(tmp_path, MOVED_FAR, dict(QUIET_PARAMS, offset=offset), stream=ell_islands(300, size),
                      switches=("-p",), timeout=120)
    errors = [frame["text"] for frame in run.of_type(LOG) if frame["type"] == ERROR]
    if not refused:
        assert report_of(run) == {"ret_code": "SUCCESS", "placed": 300, "invalid": 0, "moved": True}, run.stderr
        assert errors == []
        return
    assert report_of(run) == {"ret_code": "INVALID_INPUT", "placed": 0, "invalid": 300, "moved": True}, run.stderr
    assert run.returncode == INVALID_INPUT
    # The span and where it lies as the moved corners are in double.
    spacing = "64" if abs(offset) == 1e9 else "0.0078125"
    assert len(errors) == 1 and re.fullmatch(
        r"The task 0 did not run: stage 1 of 1: 300 island\(s\) lie where single precision cannot hold them "
        rf"\(one spans 0\.004\d* at [-+.\de]+, where floats lie {re.escape(spacing)} apart\)", errors[0]), errors


# Moved further still, to infinity, to no number or so far that double
# itself collapses them (0.004 at 3e38, and at 1e16, where doubles lie 2
# apart), the islands are still named as the task's invalid islands, with
# INVALID_ISLANDS as before, and now the host is told why as well, where
# before it heard nothing: how many, which is the first, where it lies and
# what the pack found. Those moved alone are named: collapsed at 1e16 or
# 1e20, every other island was packed with the others, all at a scale
# (1.3e-10) that left the box empty, and reported SUCCESS.
@pytest.mark.usefixtures("requires_packing")
@pytest.mark.parametrize(
    "offset, every, where",
    [(math.inf, 1, r"lies at inf: \S.*"), (-math.inf, 1, r"lies at -inf: \S.*"),
     (math.nan, 1, r"has a corner that is not a number: \S.*"), (3e38, 1, r"lies at 3e\+38: \S.*"),
     (1e16, 2, re.escape("lies at 1e+16: Double precision collapses the island: a span of 0.004 is 0 at 1e+16, "
                         "where doubles lie 2 apart")),
     (1e20, 2, re.escape("lies at 1e+20: Double precision collapses the island: a span of 0.004 is 0 at 1e+20, "
                         "where doubles lie 16384 apart"))],
    ids=["moved to inf", "moved to -inf", "moved to nan", "moved to 3e38", "every other moved to 1e16",
         "every other moved to 1e20"],
)
def test_islands_moved_where_no_pack_can_place_them_are_told_why(tmp_path, offset, every, where):
    run = run_package(tmp_path, MOVED_FAR, dict(QUIET_PARAMS, offset=offset, every=every),
                      stream=ell_islands(300, 0.004), switches=("-p",), timeout=120)
    moved = 300 // every
    assert report_of(run) == {"ret_code": "INVALID_ISLANDS", "placed": 0, "invalid": moved, "moved": True}, \
        run.stderr
    assert run.returncode == INVALID_ISLANDS
    errors = [frame["text"] for frame in run.of_type(LOG) if frame["type"] == ERROR]
    said = rf"The task 0 found invalid islands: stage 1 of 1: {moved} island\(s\) cannot be packed; the first, of " \
           rf"input island \d+, {where}"
    assert len(errors) == 1 and re.fullmatch(said, errors[0]), errors
    assert run.stderr == errors[0] + "\n"


# ---------------------------------------------------------------- islands floats hold, collapsed far out
#
# Islands of the input stream at 1e9, where floats lie 64 apart, collapse to
# a point each, and are held: packed, each takes the room single precision
# may move it by where it lands, and the margin holds as hosts see it. That
# room, not their faces, sets the scale they are packed at: sized by their
# faces, a lone one ended INVALID_ISLANDS ("Polygon coordinate cannot be
# offset"), and half of 1,192 quads took minutes and gigabytes. They pack in
# the address space of the pack without them and 256 MB more.


def near_and_far_mesh(near: int, far: int) -> EngineInput:
    """near squares at the origin and far ones at 1e9, a quarter unit apart
    (floats: the far ones collapse to one point)."""
    mesh = MeshBuilder()
    for k in range(near + far):
        mesh.next_island()
        at = 0.0 if k < near else 1e9
        square(mesh, at + 0.25 * (k % 6), at + 0.25 * (k // 6))
    return EngineInput(faces=mesh.faces, face_values=[0] * len(mesh.faces), groups=["all"])


@pytest.mark.usefixtures("requires_packing")
@pytest.mark.parametrize("near, far", [(0, 1), (30, 30)], ids=["one island at 1e9", "30 at the origin, 30 at 1e9"])
def test_islands_collapsed_at_1e9_are_packed_in_the_memory_of_a_small_pack(near, far):
    margin = 0.005
    params = dict(QUIET_PARAMS, __engine_package_path=str(EXAMPLES / "example_engine.py"), margin=margin,
                  precision=PRECISION)
    small = near_and_far_mesh(max(near, 1), 0)
    small.params = json.dumps(params)
    start, sanitized = peak_address_space(small.encode(), ("-p",))
    if sanitized:
        pytest.skip("AddressSanitizer reserves more address space than the limit leaves")
    stream = near_and_far_mesh(near, far)
    stream.params = json.dumps(params)
    limit = start + (256 << 20)
    run = run_engine(["-o", "1", "-E", "-p"], stdin=stream.encode(), env=ONE_HEAP, timeout=120,
                     limits={resource.RLIMIT_AS: (limit, limit)})
    report = report_of(run)
    assert run.returncode == SUCCESS, f"{run.stderr}\n{report}"
    assert report["placed"] == near + far, report
    [out] = run.of_type(OUT_ISLANDS)
    faces = {face.face_id: face.uvs for face in stream.faces}
    layouts = [placed_islands(out, faces)] + [host_placed_islands(out, faces, order) for order in HOST_ORDERS]
    for islands in layouts:
        # A point has no scale of its own: the squares at the origin give it.
        squares = [island for island in islands if island.island_id < near]
        kept = margin * common_scale(squares) if squares else 0.0
        layout = measure_layout(islands, UNIT_BOX, kept)
        assert not layout.outside and not layout.below_margin, layout.summary()


# ---------------------------------------------------------------- a box that adds no room
#
# A box that lies inside the boxes before it (the same box twice too) adds no
# room and is left out: the layout is the one box's, its margin scaled with
# the islands as in one box.


@pytest.mark.usefixtures("requires_packing")
@pytest.mark.parametrize(
    "boxes",
    [[[0, 0, 1, 1], [0, 0, 1, 1]], [[0, 0, 1, 1], [0.25, 0.25, 0.75, 0.75]]],
    ids=["the same box twice", "a box inside the first"],
)
def test_a_box_that_adds_no_room_is_left_out(boxes):
    margin = 0.01
    stream = squares_mesh(0.0, count=4, side=1.0)
    _, one = packed_far(stream, {"margin": margin, "boxes": boxes[:1]})
    _, both = packed_far(stream, {"margin": margin, "boxes": boxes})
    assert both["transforms"] == one["transforms"]
    islands = placed_islands(both, {face.face_id: face.uvs for face in stream.faces})
    report = check_layout(islands, UNIT_BOX, margin, margin_follows_scale=True)
    # The gap is the margin at the islands' scale, about a half here.
    assert report.min_gap < 0.6 * margin
