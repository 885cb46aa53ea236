"""Valid layouts of awkward meshes end to end: a generated mesh with the
islands real meshes have (islands that fold over themselves, a face inside
another face of its island, slivers thinner than a raster row, zero-area
faces and zero-area islands) streamed through the engine with the example
engine package, packed into the unit box with margin 0, a margin below one
raster row and a pixel margin, and every final UV checked by exact geometry
(layout_checks): all islands placed, inside the box, congruent at one scale,
and at least the margin apart. A plain margin holds at the islands' packing
scale (the layout is scaled to the box afterwards); a pixel margin holds in
the final UVs."""

import random

import pytest

from engine_packages import OUTSIDE_TARGET_BOX, SUCCESS, UNIT_BOX, report_of, run_example_package
from layout_checks import check_layout, folded_strip, placed_islands
from tgrx_host import ISLANDS, OUT_ISLANDS, EngineInput, Face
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


@pytest.mark.usefixtures("requires_packing")
@pytest.mark.parametrize(
    "params, margin, follows_scale",
    [
        case("margin 0", {"margin": 0.0}, 0.0, True),
        case("margin below one row", {"margin": 0.5 * ROW}, 0.5 * ROW, True),
        case("pixel margin 4 at 1024", {"pixel_margin": 4, "texture_size": 1024}, 4 / 1024, False),
    ],
)
def test_awkward_islands_are_packed_validly(params, margin, follows_scale):
    stream = awkward_mesh()
    run = run_example_package(stream, dict(params, precision=PRECISION), timeout=120)
    assert run.returncode == SUCCESS, f"{run.stderr}\n{report_of(run)}"
    [built] = run.of_type(ISLANDS)
    [out] = run.of_type(OUT_ISLANDS)
    assert report_of(run)["placed"] == len(built["faces"]), report_of(run)
    islands = placed_islands(out, {face.face_id: face.uvs for face in stream.faces})
    assert [island.island_id for island in islands if island.flags & OUTSIDE_TARGET_BOX] == []
    check_layout(islands, UNIT_BOX, margin, margin_follows_scale=follows_scale)
