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

import pytest

from engine_packages import (
    OUTSIDE_TARGET_BOX, QUIET_PARAMS, SUCCESS, UNIT_BOX, report_of, run_example_package, write_package,
)
from layout_checks import check_layout, common_scale, folded_strip, measure_layout, placed_islands
from tgrx_host import ISLANDS, OUT_ISLANDS, EngineInput, Face, run_engine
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

TWO_CLUSTERS = """
    import json
    import tgrx_core as t

    def run(cx):
        params = t.PackParams()
        params.margin = cx.params["margin"]
        task = t.PackTask(0, params)
        for cluster, group in enumerate(("thin", "plain")):
            stage_params = t.StageParams()
            stage_params.rotation_enable = True
            stage_params.rotation_step = 90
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
        dict(QUIET_PARAMS, __engine_package_path=write_package(tmp_path, TWO_CLUSTERS), margin=margin)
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

