"""The example OBJ host: its reader of OBJ files (outside input: every
malformed file ends with a clear error naming the line), its writer (only
texture coordinates change), its command line, and the round trip through
the engine."""

import random
import subprocess
import sys
from pathlib import Path

import pytest

from tgrx_host import engine_path

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
sys.path.insert(0, str(EXAMPLES))

import pack_obj  # noqa: E402
from obj_uv import MAX_FACE_CORNERS, ObjError, read_obj, write_obj  # noqa: E402

TRIANGLE = "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 0 1\n"


@pytest.mark.parametrize(
    "text, message",
    [
        ("v 0 0\n", "line 1: a position needs 3 coordinates"),
        ("v 0 0 zero\n", "line 1: coordinate 'zero' is not a number"),
        ("v 0 0 nan\n", "line 1: coordinate 'nan' is not a number"),
        ("v 0 0 1e39\n", "line 1: coordinate '1e39' is out of range"),
        ("vt\n", "line 1: a texture coordinate has 1 to 3 values"),
        ("vt 0 0 0 0\n", "line 1: a texture coordinate has 1 to 3 values"),
        ("vt 0 inf\n", "line 1: texture coordinate 'inf' is not a number"),
        (TRIANGLE + "f 1/1 2/2\n", "line 7: a face needs at least 3 corners"),
        (TRIANGLE + "f 1/1 2/2 3\n", "line 7: a face mixes corners with and without texture coordinates"),
        (TRIANGLE + "f 1/1 2/2 0/3\n", "line 7: position index 0 (indices start at 1)"),
        (TRIANGLE + "f 1/1 2/2 4/3\n", "line 7: position index 4 is not defined"),
        (TRIANGLE + "f 1/1 2/2 3/4\n", "line 7: texture coordinate index 4 is not defined"),
        (TRIANGLE + "f -4/1 2/2 3/3\n", "line 7: position index -4 reaches before the first position"),
        (TRIANGLE + "f 1/1 2/2 3/-9\n", "line 7: texture coordinate index -9 reaches before the first"),
        (TRIANGLE + "f 1/1 2/2 3/x\n", "line 7: texture coordinate index 'x' is not an integer"),
        (TRIANGLE + "f 1/1 2/2 99999999999/3\n", "line 7: position index '99999999999' is not an integer"),
        (TRIANGLE + "f 1/1/1/1 2/2 3/3\n", "line 7: corner '1/1/1/1' has more than 3 indices"),
        (TRIANGLE + "f 1/1/ 2/2 3/3\n", "line 7: normal index '' is not an integer"),
        (TRIANGLE + "f 1/1 2/2 \\\n 3/3\n", "line 7: line continuations are not supported"),
        # A face index pointing past the end is caught once the file is read.
        ("f 1/1 2/2 3/3\n" + TRIANGLE, None),
        ("f 1/1 2/2 5/3\n" + TRIANGLE, "line 1: position index 5 is not defined"),
        # Bytes that are not text, in a line that is read.
        (b"v 0 0 \xff\n", "line 1: coordinate '\\udcff' is not a number"),
    ],
)
def test_malformed_files_end_with_an_error_naming_the_line(text, message):
    data = text.encode() if isinstance(text, str) else text
    if message is None:
        read_obj(data)
        return
    with pytest.raises(ObjError) as error:
        read_obj(data)
    assert str(error.value).startswith(message)


def test_mutated_files_read_or_fail_cleanly_and_write_back_unchanged():
    # Random edits of the example mesh (fixed seed): the reader either reads
    # a file or refuses it with ObjError, never another error; a file it
    # reads is written back byte for byte when no coordinate moves.
    base = (EXAMPLES / "example_mesh.obj").read_bytes()
    pieces = [b"f", b"v", b"vt", b"/", b"-", b"0", b"-1", b"99", b"1e400", b"nan", b" ", b"\n", b"\r", b"\\", b"#"]
    rng = random.Random(15)
    read = 0
    for _ in range(400):
        data = bytearray(base)
        for _ in range(rng.randint(1, 6)):
            at = rng.randrange(len(data) + 1)
            choice = rng.random()
            if choice < 0.4:
                data[at:at] = rng.choice(pieces)
            elif choice < 0.7:
                del data[at : at + rng.randint(1, 20)]
            else:
                data[at : at + 1] = bytes([rng.randrange(256)])
        try:
            mesh = read_obj(bytes(data))
        except ObjError:
            continue
        read += 1
        assert write_obj(mesh, {}) == bytes(data)
    assert 0 < read < 400


def test_a_face_larger_than_the_bound_is_refused():
    corners = MAX_FACE_CORNERS + 1
    text = TRIANGLE + "f " + " ".join("1/1" for _ in range(corners)) + "\n"
    with pytest.raises(ObjError, match=f"more than {MAX_FACE_CORNERS} corners"):
        read_obj(text.encode())


def test_the_reader_takes_every_corner_form_and_leaves_other_lines_alone():
    text = (
        "# comment\r\n"
        "mtllib scene.mtl\r\n"
        "v 0 0 0\r\nv 1 0 0\r\nv 1 1 0\r\nv 0 1 0 1.0\r\n"
        "vt 0 0\r\nvt 1 0 0\r\nvt 1 1\r\nvt 0.5\r\n"
        "vn 0 0 1\r\n"
        "g quad\r\nusemtl red\r\ns off\r\n"
        "f 1/1/1 2/2/1 3/3/1 4/4/1 # a quad\r\n"
        "f -4/-4 -3/-3 -2/-2\r\n"
        "f 1//1 2//1 3//1\r\n"
        "f 1 2 3 4\r\n"
        "l 1 2\r\n"
        "curv 0 1 1 2\r\n"
    )
    mesh = read_obj(text.encode())
    assert len(mesh.positions) == 4 and len(mesh.uvs) == 4
    assert [[(c.position, c.uv) for c in f.corners] for f in mesh.uv_faces] == [
        [(0, 0), (1, 1), (2, 2), (3, 3)],
        [(0, 0), (1, 1), (2, 2)],
    ]
    assert mesh.plain_faces == 2 and mesh.corner_count == 7
    assert (mesh.uvs[3].u, mesh.uvs[3].v, mesh.uvs[1].rest) == (0.5, 0.0, "0")
    # Unchanged coordinates leave the file byte for byte as it was.
    assert write_obj(mesh, {}) == text.encode()


def test_the_writer_changes_only_texture_coordinates():
    text = TRIANGLE + "vt 0.5 0.5\nf 1/1 2/2 3/3\nf 3/3 2/2 1/4\n# end"
    mesh = read_obj(text.encode())
    # Face 0 moves; face 1 keeps its corners, two of them shared with face 0.
    written = write_obj(mesh, {0: [(0.25, 0.25), (0.75, 0.25), (0.25, 0.75)]}).decode().split("\n")
    original = text.split("\n")
    assert written[:7] == original[:3] + ["vt 0.25 0.25", "vt 0.75 0.25", "vt 0.25 0.75", "vt 0.5 0.5"]
    # The first face to use a vt line keeps it; face 1's corners on the two
    # shared lines get new vt lines at the end (absolute indices) with their
    # old values.
    assert written[7] == original[7]
    assert written[8] == "f 3/5 2/6 1/4"
    assert written[9] == original[9]
    assert written[10:] == ["vt 0 1", "vt 1 0", ""]


def test_the_writer_keeps_a_comment_that_touches_a_rewritten_corner():
    text = TRIANGLE + "vt 0.5 0.5\nf 1/1 2/2 3/3\nf 3/3 2/2 1/3#shared\n"
    mesh = read_obj(text.encode())
    written = write_obj(mesh, {0: [(0.25, 0.25), (0.75, 0.25), (0.25, 0.75)]}).decode().split("\n")
    assert written[8] == "f 3/5 2/6 1/5#shared"


def test_the_writer_keeps_the_third_value_and_the_line_endings():
    text = "v 0 0 0\r\nv 1 0 0\r\nv 0 1 0\r\nvt 0 0 7\r\nvt 1 0\r\nvt 0 1\r\nf 1/1 2/2 3/3\r\n"
    mesh = read_obj(text.encode())
    written = write_obj(mesh, {0: [(0.5, 0.0), (1.0, 0.0), (0.0, 1.0)]})
    assert written == text.replace("vt 0 0 7", "vt 0.5 0 7").encode()


# ---------------------------------------------------------------- the host


def host(*args, cwd=None):
    return subprocess.run(
        [sys.executable, str(EXAMPLES / "pack_obj.py"), *map(str, args), "--engine", engine_path()],
        capture_output=True,
        text=True,
        cwd=cwd,
    )


@pytest.mark.parametrize(
    "content, options, status, message",
    [
        (None, [], 66, "cannot read"),
        (TRIANGLE + "f 1/1 2/2 9/3\n", [], 65, "line 7: position index 9 is not defined"),
        ("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", [], 65, "no face has texture coordinates"),
        (TRIANGLE + "f 1/1 2/2 3/3\n", ["--margin", "wide"], 64, "invalid float value: 'wide'"),
        (TRIANGLE + "f 1/1 2/2 3/3\n", ["--device", "cpu"], 64, "'cpu' is not ID=on or ID=off"),
        (TRIANGLE + "f 1/1 2/2 3/3\n", ["--threads", "-1"], 64, "--threads must not be negative"),
        (TRIANGLE + "f 1/1 2/2 3/3\n", ["--search-time", "0"], 64, "--search-time must be at least 1"),
        (TRIANGLE + "f 1/1 2/2 3/3\n", ["--tiles", "0", "0", "1", "1", "0.5", "0"], 64, "the steps must be integers"),
        # Values the engine package refuses: INVALID_INPUT, with its reason.
        (TRIANGLE + "f 1/1 2/2 3/3\n", ["--margin", "0.5"], 7, 'Invalid parameter "margin": Invalid value'),
        (TRIANGLE + "f 1/1 2/2 3/3\n", ["--box", "0", "0", "0.01", "1"], 7, "Target box dimensions must be larger"),
    ],
)
def test_bad_files_and_options_end_with_a_clear_message(tmp_path, content, options, status, message):
    mesh = tmp_path / "mesh.obj"
    if content is not None:
        mesh.write_text(content)
    result = host(mesh, *options)
    assert result.returncode == status, result.stderr
    assert message in result.stderr
    assert "Traceback" not in result.stderr


def test_without_the_packing_switch_the_example_package_fails():
    # An operation started without -p has no pack manager: the package's
    # task ends with FATAL_ERROR. The example host always packs, so this
    # drives the engine as pack_obj.py does, without -p.
    mesh = read_obj((TRIANGLE + "f 1/1 2/2 3/3\n").encode())
    params = {"__engine_package_path": str(EXAMPLES / "example_engine.py"), "__sys_path": [], "__device_settings": []}
    stream = pack_obj.engine_stream(mesh, params).encode()
    result = subprocess.run([engine_path(), "-o", "1", "-E"], input=stream + b"fin", capture_output=True)
    assert result.returncode == 1


@pytest.mark.usefixtures("requires_packing")
def test_the_example_mesh_round_trip(tmp_path):
    source = EXAMPLES / "example_mesh.obj"
    output = tmp_path / "packed.obj"
    svg = tmp_path / "packed.svg"
    result = host(source, "-o", output, "--svg", svg)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("11 islands packed, 0 not packed; ") and lines[0].endswith("; SUCCESS")
    assert lines[1:] == [f"packed mesh: {output}", f"layout picture: {svg}"]

    before = source.read_text().split("\n")
    after = output.read_text().split("\n")
    assert len(after) == len(before)
    changed = [(a, b) for a, b in zip(before, after) if a != b]
    assert changed and all(a.startswith("vt ") and b.startswith("vt ") for a, b in changed)
    # The ground quad has no texture coordinates and is still there.
    assert any(line.startswith("f ") and "/" not in line for line in after)
    picture = svg.read_text()
    assert picture.startswith("<svg") and picture.count("<polygon") == 1 + 24


def test_the_shipped_example_mesh_is_the_generators():
    generated = subprocess.run(
        [sys.executable, str(EXAMPLES / "make_example_mesh.py"), "/dev/stdout"], capture_output=True, check=True
    )
    assert generated.stdout == (EXAMPLES / "example_mesh.obj").read_bytes()
