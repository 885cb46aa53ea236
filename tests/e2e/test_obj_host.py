"""The example OBJ host: its reader of OBJ files (outside input: every
malformed file ends with a clear error naming the line), its writer (only
texture coordinates change), its command line, the round trip through the
engine, and the host as a user runs it: on a terminal, with Ctrl-C, killed."""

import colorsys
import fcntl
import math
import os
import pty
import random
import re
import resource
import select
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import termios
import time
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import pytest

from layout_checks import PlacedIsland, check_layout, common_scale, measure_layout, signed_area
from tgrx_host import engine_path

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
sys.path.insert(0, str(EXAMPLES))

import numpy as np  # noqa: E402
import obj_uv  # noqa: E402
import pyclipper  # noqa: E402
import obj_host  # noqa: E402
from obj_uv import MAX_FACE_CORNERS, ObjError, read_obj, write_obj  # noqa: E402

TRIANGLE = "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 0 1\n"
# The UTF-8 byte-order mark.
BOM = b"\xef\xbb\xbf"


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
    # reads is written back byte for byte when no coordinate moves. The bulk
    # reading accepts no file the line by line reading refuses, and reads
    # the same mesh from every file it accepts.
    base = (EXAMPLES / "example_mesh.obj").read_bytes()
    pieces = [b"f", b"v", b"vt", b"/", b"//", b"-", b"0", b"-1", b"99", b"1e400", b"nan", b" ", b"\t", b"\n", b"\r",
              b"\\", b"#", b"e", b".", b"1"]
    rng = random.Random(15)
    read = 0
    bulk = 0
    for attempt in range(600):
        data = bytearray(base)
        for _ in range(rng.randint(1, 1 if attempt % 2 else 6)):
            at = rng.randrange(len(data) + 1)
            choice = rng.random()
            if choice < 0.4:
                data[at:at] = rng.choice(pieces)
            elif choice < 0.7:
                del data[at : at + rng.randint(1, 20)]
            else:
                data[at : at + 1] = bytes([rng.randrange(256)])
        in_bulk = obj_uv._read_bulk(bytes(data))
        try:
            mesh = read_obj(bytes(data))
        except ObjError:
            assert in_bulk is None
            continue
        read += 1
        reference = obj_uv._read_by_line(bytes(data))
        assert same_mesh(mesh, reference)
        if in_bulk is not None:
            bulk += 1
            assert same_mesh(in_bulk, reference)
        assert write_obj(mesh, {}) == bytes(data)
    assert 0 < bulk < read < 600


def same_mesh(a, b) -> bool:
    return (
        a.data == b.data
        and a.plain_faces == b.plain_faces
        and all(
            np.array_equal(getattr(a, name), getattr(b, name))
            for name in ("starts", "positions", "uv", "uv_line", "uv_plain", "face_line", "face_start",
                         "corner_position", "corner_uv")
        )
        and np.array_equal(a.uv_w, b.uv_w, equal_nan=True)
    )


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
    assert len(mesh.positions) == 4 and len(mesh.uv) == 4
    assert [mesh.face_corners(f) for f in range(mesh.face_count)] == [
        [(0, 0), (1, 1), (2, 2), (3, 3)],
        [(0, 0), (1, 1), (2, 2)],
    ]
    assert mesh.plain_faces == 2 and mesh.corner_count == 7
    assert (mesh.uv[3, 0], mesh.uv[3, 1], mesh.uv_rest(1)) == (0.5, 0.0, "0")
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
    # shared lines get new vt lines with their old values, just before it.
    assert written[7] == original[7]
    assert written[8:] == ["vt 0 1", "vt 1 0", "f 3/5 2/6 1/4", original[9]]


OBJECTS = """o a
v 0 0 0
v 1 0 0
v 0 1 0
v 1 1 0
vt 0 0
vt 1 0
vt 0 1
vt 1 1
f 1/1 2/2 3/3
f 2/2 4/4 3/3
l 1/1 2/2
o b
v 5 5 0
v 6 5 0
v 5 6 0
vt 5 5
vt 6 5
vt 5 6
f 5/5 6/6 7/7
f 5/-3 6/-2 7/-1
  l 5/5 6/6
l 5/-3 7/-1 # back
"""


def named_texture_coordinates(text: str) -> list:
    """(keyword, the values of the vt line each corner names) of every face
    and l line, read as a reader that resolves indices as it reads: each
    index must name a vt line defined before it."""
    values, statements = [], []
    for line in text.splitlines():
        words = line.split("#")[0].split()
        if words and words[0] == "vt":
            values.append(tuple(float(word) for word in words[1:]))
        elif words and words[0] in ("f", "l"):
            named = []
            for word in words[1:]:
                index = int(word.split("/")[1])
                index = len(values) + index if index < 0 else index - 1
                assert 0 <= index < len(values), (line, text)
                named.append(values[index])
            statements.append((words[0], named))
    return statements


@pytest.mark.parametrize("text", [OBJECTS, OBJECTS.replace("f 5/-3 6/-2 7/-1", "f 5/5 6/6 7/7")],
                         ids=["negative indices", "positive indices"])
def test_new_texture_coordinates_come_before_the_faces_that_use_them(text):
    # Two objects, each with its vt lines before its faces: the second face
    # of the first moves away from the vt lines it shares with the first
    # face. A reader that resolves indices as it reads finds every one
    # defined, and every statement after the new lines still names the
    # coordinates it named (the second object's lines moved down).
    mesh = read_obj(text.encode())
    new = mesh.corner_uvs().copy()
    new[3:6] += 10
    written = write_obj(mesh, new).decode()
    for keyword, named in named_texture_coordinates(written):
        if keyword == "l":
            assert named in ([(0, 0), (1, 0)], [(5, 5), (6, 5)], [(5, 5), (5, 6)]), written
    assert np.array_equal(read_obj(written.encode()).corner_uvs(), new)
    assert "  l 5/" in written and written.endswith(" # back\n")


def test_the_writer_keeps_a_comment_that_touches_a_rewritten_corner():
    text = TRIANGLE + "vt 0.5 0.5\nf 1/1 2/2 3/3\nf 3/3 2/2 1/3#shared\n"
    mesh = read_obj(text.encode())
    written = write_obj(mesh, {0: [(0.25, 0.25), (0.75, 0.25), (0.25, 0.75)]}).decode().split("\n")
    assert written[10] == "f 3/5 2/6 1/5#shared"


def test_the_writer_keeps_the_third_value_and_the_line_endings():
    text = "v 0 0 0\r\nv 1 0 0\r\nv 0 1 0\r\nvt 0 0 7\r\nvt 1 0\r\nvt 0 1\r\nf 1/1 2/2 3/3\r\n"
    mesh = read_obj(text.encode())
    written = write_obj(mesh, {0: [(0.5, 0.0), (1.0, 0.0), (0.0, 1.0)]})
    assert written == text.replace("vt 0 0 7", "vt 0.5 0 7").encode()


QUADS_ON_SHARED_LINES = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n{vt}f 1/1 2/2 3/3 4/4\nf 1/1 2/2 3/3 4/4\n"


@pytest.mark.parametrize(
    "vt, moves, lines",
    [
        # Two quads on the four vt lines: the second moves apart, onto
        # four new lines that keep the third values.
        ("vt 0 0 0.25\nvt 1 0 0.25\nvt 1 1 0.75\nvt 0 1 0.75\n", {1: [(10, 10), (11, 10), (11, 11), (10, 11)]}, 4),
        # Two corners moved to one place from lines with other third values
        # (or none) need a line each; those that agree in all values share one.
        ("vt 0 0 0.25\nvt 1 0 0.75\nvt 1 1\nvt 0 1 0.75\n", {1: [(5, 5), (5, 5), (5, 5), (6, 6)]}, 4),
        ("vt 0 0 0.75\nvt 1 0 0.75\nvt 1 1 0.25\nvt 0 1\n", {1: [(5, 5), (5, 5), (6, 6), (6, 6)]}, 3),
        ("vt 0 0 0.5\r\nvt 1 0 5e-1 # half\nvt 1 1 .5\nvt 0 1 0.50\n", {1: [(5, 5)] * 4}, 1),
    ],
    ids=["moved apart", "one place, other third values", "one place, some alike", "alike, written otherwise"],
)
def test_new_texture_coordinates_keep_the_third_value_of_their_line(vt, moves, lines):
    text = QUADS_ON_SHARED_LINES.format(vt=vt)
    mesh = read_obj(text.encode())
    written = write_obj(mesh, moves).decode()
    before, after = named_texture_coordinates(text), named_texture_coordinates(written)
    # Each corner: the new u and v where it moved, every other value of the
    # line it named before.
    wanted = [[(*moves[face][k], *old[2:]) if face in moves else old for k, old in enumerate(named)]
              for face, (_, named) in enumerate(before)]
    assert [named for _, named in after] == wanted, written
    assert written.count("vt ") == 4 + lines, written


@pytest.mark.usefixtures("requires_packing")
@pytest.mark.parametrize("bom, newline", [(True, "\n"), (False, "\r\n"), (True, "\r\n")],
                         ids=["byte-order mark", "CRLF", "both"])
def test_files_with_a_byte_order_mark_or_crlf_pack_and_keep_their_form(tmp_path, bom, newline):
    # Two islands on the same vt lines (one UV layout for two parts of the
    # mesh): packed apart, the second gets vt lines of its own before it,
    # which end as the file's lines do; the mark stays where it was.
    text = ("v 0 0 0\nv 1 0 0\nv 0 1 0\nv 5 5 5\nv 6 5 5\nv 5 6 5\nvt 0 0\nvt 1 0\nvt 0 1\n"
            "f 1/1 2/2 3/3\nf 4/1 5/2 6/3\n")
    mesh = tmp_path / "mesh.obj"
    mesh.write_bytes((BOM if bom else b"") + text.replace("\n", newline).encode())
    result = host(mesh)
    assert result.returncode == 0, result.stderr
    written = (tmp_path / "mesh_packed.obj").read_bytes()
    assert written.startswith(BOM) == bom
    lines = written[3 if bom else 0 :].decode().split(newline)
    assert lines[-1] == "" and not any("\n" in line or "\r" in line for line in lines)
    original = text.split("\n")[:-1]
    assert len(lines) == len(original) + 3 + 1
    assert lines[:6] == original[:6] and lines[9] == "f 1/1 2/2 3/3" and lines[13] == "f 4/4 5/5 6/6"
    faces = packed_islands(tmp_path / "mesh_packed.obj")
    assert len(faces) == 2 and all(((0 <= f) & (f <= 1)).all() for f in faces)


def test_the_writer_keeps_a_comment_after_a_rewritten_texture_coordinate():
    text = "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0 # corner\nvt 1 0 7\t#x\r\nvt 0 1#top\nf 1/1 2/2 3/3\n"
    mesh = read_obj(text.encode())
    written = write_obj(mesh, {0: [(0.5, 0.25), (1.5, 0.0), (0.0, 2.0)]}).decode()
    assert written == text.replace("vt 0 0 #", "vt 0.5 0.25 #").replace("vt 1 0 7", "vt 1.5 0 7").replace(
        "vt 0 1#", "vt 0 2#")


# ---------------------------------------------------------------- the host


def host_command(*args, engine=True) -> list:
    """The command line of pack_obj.py with args, on the engine under test."""
    command = [sys.executable, str(EXAMPLES / "pack_obj.py"), *map(str, args)]
    return command + (["--engine", engine_path()] if engine else [])


def host(*args, cwd=None, engine=True):
    return subprocess.run(host_command(*args, engine=engine), capture_output=True, text=True, cwd=cwd)


def quads_mesh(corners) -> str:
    """An OBJ mesh of separate quad islands, one face each: corners gives
    each island's four UV corners."""
    positions, uvs, faces = [], [], []
    for i, quad_uvs in enumerate(corners):
        for (x, y), (u, v) in zip(((0, 0), (1, 0), (1, 1), (0, 1)), quad_uvs):
            positions.append(f"v {2 * i + x} {y} 0")
            uvs.append(f"vt {u:.9g} {v:.9g}")
        k = 4 * i + 1
        faces.append(f"f {k}/{k} {k + 1}/{k + 1} {k + 2}/{k + 2} {k + 3}/{k + 3}")
    return "\n".join(positions + uvs + faces) + "\n"


def squares_corners(count: int, turned: float = 0.0, seed: int = 3) -> list:
    """The corners of count squares of side 0.5 scattered over four units,
    each turned by the given angle (degrees)."""
    rng = random.Random(seed)
    c, s = math.cos(math.radians(turned)), math.sin(math.radians(turned))
    islands = []
    for _ in range(count):
        u, v = rng.uniform(0, 4), rng.uniform(0, 4)
        islands.append([(round(u + 0.5 * (c * x - s * y), 6), round(v + 0.5 * (s * x + c * y), 6))
                        for x, y in ((0, 0), (1, 0), (1, 1), (0, 1))])
    return islands


def squares_mesh(count: int, turned: float = 0.0, seed: int = 3) -> str:
    """count separate square islands (squares_corners), one quad face each."""
    return quads_mesh(squares_corners(count, turned, seed))


TRIANGLE_FACE = TRIANGLE + "f 1/1 2/2 3/3\n"


@pytest.mark.parametrize(
    "content, options, status, message",
    [
        (None, [], 66, "cannot read"),
        (TRIANGLE + "f 1/1 2/2 9/3\n", [], 65, "line 7: position index 9 is not defined"),
        ("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", [], 65, "no face has texture coordinates"),
        # Files that are no OBJ: binary, or text of another kind or encoding.
        (b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\xff", [], 65, "mesh.obj: is no text OBJ file: it holds a PNG image"),
        pytest.param(bytes(range(256)) * 4 + b"\\\n", [], 65, "mesh.obj: is no text OBJ file: it holds binary data",
                     id="binary data"),
        pytest.param(TRIANGLE_FACE.encode("utf-16"), [], 65,
                     "mesh.obj: is UTF-16 text, not a text OBJ file in UTF-8 or ASCII: save it as UTF-8", id="UTF-16"),
        pytest.param(TRIANGLE_FACE.encode("utf-16-le"), [], 65, "mesh.obj: is UTF-16 text",
                     id="UTF-16 without a byte-order mark"),
        ("Dear artist,\nthis is a letter.\n", [], 65, "holds no OBJ faces"),
        # Texture coordinates never laid out: nothing to pack.
        ("v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvt 0 0\nvt 0 0\nf 1/1 2/2 3/3\nf 1/1 3/3 2/2\n", [], 65,
         "mesh.obj: no face with texture coordinates has any area in UV (each lies on a line or a point): there is "
         "nothing to pack; are its texture coordinates laid out?"),
        (TRIANGLE_FACE, ["--flip", "--no-flipping"], 64, "argument --no-flipping: not allowed with argument --flip"),
        (TRIANGLE_FACE, ["--margin", "wide"], 64, "invalid float value: 'wide'"),
        (TRIANGLE_FACE, ["--device", "cpu"], 64, "'cpu' is not ID=on or ID=off"),
        (TRIANGLE_FACE, ["--svg", "x.svg", "--no-svg"], 64, "argument --no-svg: not allowed with argument --svg"),
        (TRIANGLE_FACE, ["--threads", "-1"], 64, "--threads must be from 0 to 4096 (got -1)"),
        (TRIANGLE_FACE, ["--search-time", "0"], 64, "--search-time must be more than 0 and at most 3600 seconds"),
        (TRIANGLE_FACE, ["--search-time", "-2.5"], 64, "--search-time must be more than 0"),
        (TRIANGLE_FACE, ["--search-time", "nan"], 64, "--search-time must be more than 0"),
        (TRIANGLE_FACE, ["--search-time", "inf"], 64, "--search-time must be more than 0"),
        (TRIANGLE_FACE, ["--tiles", "0", "0", "1", "1", "0.5", "0"], 64, "the steps must be integers"),
        # Out-of-range values name the range, before the engine runs.
        (TRIANGLE_FACE, ["--margin", "0.5"], 64, "--margin must be from 0 to 0.2 (got 0.5)"),
        (TRIANGLE_FACE, ["--margin", "nan"], 64, "--margin must be from 0 to 0.2 (got nan)"),
        (TRIANGLE_FACE, ["--precision", "5"], 64, "--precision must be from 10 to 10000 (got 5)"),
        (TRIANGLE_FACE, ["--pixel-margin", "300"], 64, "--pixel-margin must be from 0 to 256 (got 300)"),
        (TRIANGLE_FACE, ["--texture-size", "8"], 64, "--texture-size must be from 16 to 32768 (got 8)"),
        (TRIANGLE_FACE, ["--rotation-step", "270"], 64, "--rotation-step must be from 0 to 180 degrees (got 270)"),
        (TRIANGLE_FACE, ["--box", "1", "1", "0", "0"], 64, "--box 1 1 0 0: the corners are reversed"),
        (TRIANGLE_FACE, ["--box", "0", "0", "0.01", "1"], 64, "--box 0 0 0.01 1: each side must be at least 0.05"),
        (TRIANGLE_FACE, ["--tiles", "0", "1", "1", "0", "1", "0"], 64, "--tiles 0 1 1 0: the corners are reversed"),
        # Ranges the engine needs: steps it takes as 32-bit integers, and
        # coordinates it sends back in single precision.
        (TRIANGLE_FACE, ["--tiles", "0", "0", "1", "1", "1000000000000", "0"], 64,
         "--tiles: each step must be from -1000 to 1000 tiles (got 1e+12 0)"),
        (TRIANGLE_FACE, ["--box", "0", "0", "1e6", "1"], 64, "--box 0 0 1e+06 1: each corner must be within -1000"),
        # A UV the engine cannot take once the mesh is brought to the
        # target's size: one face 1e30 long beside a unit triangle, whose
        # raster would not end, or a face so far from the others that single
        # precision loses its shape.
        (TRIANGLE + "vt 1e30 0\nf 1/1 2/4 3/3\nf 1/1 2/2 3/3\n", [], 65,
         "line 8: a face 1.41e+15 times the target's size once the mesh is brought to it (the faces' total area "
         "made the target's): at precision 500 its raster would take 7.07e+17 rows, more than the 8388608"),
        (TRIANGLE + "vt 1e30 1e30\nvt 1.0000001e30 1e30\nvt 1e30 1.0000001e30\nf 1/1 2/2 3/3\nf 1/4 2/5 3/6\n",
         [], 65, "line 11: a face 1.4e+07 times the target's size away from it once the mesh is brought to it (the "
         "faces' total area made the target's): single precision, which the engine takes, moves its corners there "
         "by up to 0.23 (16.3% of its size; the layout holds coordinates to 3.1e-05)"),
        # Device ids the engine does not have.
        (TRIANGLE_FACE, ["--device", "gpu0=on"], 64, "--device gpu0: the engine has no such device (its devices: cpu"),
    ],
)
def test_bad_files_and_options_end_with_a_clear_message(tmp_path, content, options, status, message):
    mesh = tmp_path / "mesh.obj"
    if content is not None:
        mesh.write_bytes(content if isinstance(content, bytes) else content.encode())
    result = host(mesh, *options)
    assert result.returncode == status, result.stderr
    assert message in result.stderr
    assert "Traceback" not in result.stderr
    assert not (tmp_path / "mesh_packed.obj").exists() and not (tmp_path / "mesh_packed.svg").exists()


def small_faces_mesh(small: float, count: int = 20, seed: int = 4) -> tuple:
    """(OBJ text, faces of each island): count squares of side 0.18
    scattered over the unit square, each of two triangles; the first, in
    the middle, of four faces, one a triangle `small` across at a corner.
    Its faces have the same total area as the unit square, so the host
    brings the mesh to the target's size nearly unchanged."""
    rng = random.Random(seed)
    uvs, faces, islands = [], [], []

    def corner(u, v) -> int:
        uvs.append((u, v))
        return len(uvs)

    for i in range(count):
        u, v = (0.41, 0.41) if i == 0 else (rng.uniform(0, 0.82), rng.uniform(0, 0.82))
        a, b, c, d = corner(u, v), corner(u + 0.18, v), corner(u + 0.18, v + 0.18), corner(u, v + 0.18)
        first = len(faces)
        if i == 0:
            e = corner(u + 0.18 - small, v + 0.18)
            tip = corner(u + 0.18 - small / 2, v + 0.18 + small)
            faces += [(a, b, c), (a, c, e), (a, e, d), (c, tip, e)]
        else:
            faces += [(a, b, c), (a, c, d)]
        islands.append(list(range(first, len(faces))))
    text = "".join(f"v {u:.9g} {v:.9g} 0\n" for u, v in uvs) + "".join(f"vt {u:.9g} {v:.9g}\n" for u, v in uvs)
    text += "".join("f " + " ".join(f"{k}/{k}" for k in face) + "\n" for face in faces)
    return text, islands


def host_layout(text: str, packed: Path, islands: list, options: list) -> list:
    """The islands as the host packed them: the faces' UVs as the host
    streamed them (the mesh brought to the target's size) and as written."""
    mesh = read_obj(text.encode())
    streamed = obj_host.CommonScale(mesh, obj_host.package_params(obj_host.parse_args(["m.obj", *options]))).uv
    after = read_obj(packed.read_bytes()).corner_uvs()
    placed = []
    for number, faces in enumerate(islands):
        pairs = []
        for face in faces:
            a, b = mesh.face_start[face], mesh.face_start[face + 1]
            pairs.append(([tuple(streamed[t]) for t in mesh.corner_uv[a:b]], [tuple(q) for q in after[a:b]]))
        placed.append(PlacedIsland(number, 0, pairs))
    return placed


@pytest.mark.usefixtures("requires_packing")
@pytest.mark.parametrize(
    "small, box",
    [(1.4e-6, None), (1e-5, (9, 0, 10, 1)), (1e-4, (100, 100, 101, 101))],
    ids=["a micro-triangle in the middle", "a UDIM tile", "a box far out"],
)
def test_good_meshes_pack_in_every_box_the_options_allow(tmp_path, small, box):
    # Faces that single precision rounds by a few per cent of their own
    # size, among large ones: rounding the layout never shows.
    text, islands = small_faces_mesh(small)
    mesh = tmp_path / "mesh.obj"
    mesh.write_text(text)
    options = ["--box", *map(str, box)] if box else []
    result = host(mesh, *options)
    assert result.returncode == 0, result.stderr
    placed = host_layout(text, tmp_path / "mesh_packed.obj", islands, options)
    check_layout(placed, box or (0, 0, 1, 1), 0.003, margin_follows_scale=True)


def spiky_mesh() -> tuple:
    """(OBJ text, faces of each island): four squares whose corner runs out
    into a spike and straight back (the spike's root repeated in the face),
    and twelve plain squares."""
    uvs, faces, islands = [], [], []
    for k in range(16):
        u, v = 0.5 * (k % 4), 0.5 * (k // 4)
        first = len(uvs) + 1
        uvs += [(u, v), (u + 0.1, v), (u + 0.1, v + 0.1), (u, v + 0.1)]
        corners = [first, first + 1, first + 2, first + 3]
        if k < 4:
            uvs.append((u, v + 0.3))
            corners += [first + 4, first + 3]
        islands.append([len(faces)])
        faces.append(corners)
    text = "".join(f"v {u:.9g} {v:.9g} 0\n" for u, v in uvs) + "".join(f"vt {u:.9g} {v:.9g}\n" for u, v in uvs)
    text += "".join("f " + " ".join(f"{k}/{k}" for k in face) + "\n" for face in faces)
    return text, islands


@pytest.mark.usefixtures("requires_packing")
def test_every_corner_of_a_spike_is_written_inside_the_box(tmp_path):
    text, islands = spiky_mesh()
    mesh = tmp_path / "mesh.obj"
    mesh.write_text(text)
    result = host(mesh)
    assert result.returncode == 0, result.stderr
    placed = host_layout(text, tmp_path / "mesh_packed.obj", islands, [])
    check_layout(placed, (0, 0, 1, 1), 0.003, margin_follows_scale=True)


def thin_zigzag_mesh(large: bool) -> tuple:
    """(OBJ text, faces of each island): a square of side 0.1 and, sharing
    its upper right corner, a strip along a zigzag of 50 steep teeth, each
    0.005 wide and 0.1 high, whose upper side lies 4 x 2^-24 above its lower
    side: thinner across than the engine's grid of 2^-24. Beside them 20
    squares of side 0.04, and with `large` one of side 0.8, which keeps the
    faces' total area near the box's: bringing the mesh to the box's size
    (by a factor of 1.2) leaves the strip about that thin."""
    uvs = [(0.3, 0.3), (0.4, 0.3), (0.4, 0.4), (0.3, 0.4)]
    lower = [(0.4 + 0.005 * k, 0.4 + 0.1 * (k % 2)) for k in range(51)]
    uvs += lower[1:] + [(u, v + 4 * 2.0**-24) for u, v in reversed(lower)]
    faces = [[1, 2, 3, 4], [3, *range(5, len(uvs) + 1)]]
    islands = [[0, 1]]
    squares = [(0.05 * k, 0.9, 0.04) for k in range(20)] + ([(2.0, 0.0, 0.8)] if large else [])
    for u, v, side in squares:
        islands.append([len(faces)])
        faces.append(list(range(len(uvs) + 1, len(uvs) + 5)))
        uvs += [(u, v), (u + side, v), (u + side, v + side), (u, v + side)]
    text = "".join(f"v {u:.9g} {v:.9g} 0\n" for u, v in uvs) + "".join(f"vt {u:.17g} {v:.17g}\n" for u, v in uvs)
    text += "".join("f " + " ".join(f"{k}/{k}" for k in face) + "\n" for face in faces)
    return text, islands


@pytest.mark.usefixtures("requires_packing")
@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("keep_scale", [True, False], ids=["keep scale", "brought to the box"])
def test_a_strip_thinner_than_the_grid_takes_room(tmp_path, keep_scale, threads):
    # Its union kept none of the strip, which was packed without room: it
    # overlapped the squares and left the box, and the pack said SUCCESS.
    text, islands = thin_zigzag_mesh(large=not keep_scale)
    mesh = tmp_path / "mesh.obj"
    mesh.write_text(text)
    options = ["--keep-scale", "--margin", "0.003"] if keep_scale else []
    result = host(mesh, "--threads", threads, *options)
    assert result.returncode == 0, result.stderr
    placed = host_layout(text, tmp_path / "mesh_packed.obj", islands, options)
    check_layout(placed, (0, 0, 1, 1), 0.003, margin_follows_scale=not keep_scale)


def test_an_unwritable_output_is_reported_before_packing(tmp_path):
    mesh = tmp_path / "mesh.obj"
    mesh.write_text(TRIANGLE_FACE)
    # Names that a written file would replace (a device, for the whole
    # machine) or that would take the data and never end (a pipe).
    os.mkfifo(tmp_path / "pipe")
    listening = socket.socket(socket.AF_UNIX)
    listening.bind(str(tmp_path / "socket"))
    (tmp_path / "null.obj").symlink_to(os.devnull)
    # No engine to run: the host stops at the output, before it needs one.
    for options, message in (
        (["-o", tmp_path / "missing" / "out.obj"], "no directory"),
        (["-o", tmp_path], "it is a directory"),
        (["--svg", tmp_path / "missing" / "out.svg"], "no directory"),
        (["-o", tmp_path / "pipe"], "it is a named pipe; name a regular file"),
        (["--svg", tmp_path / "pipe"], "it is a named pipe; name a regular file"),
        (["-o", tmp_path / "socket"], "it is a socket; name a regular file"),
        (["-o", tmp_path / "null.obj"], f"it is a device (through a link to {os.devnull}); name a regular file"),
    ):
        result = host(mesh, *options, "--engine", tmp_path / "no-engine", engine=False)
        assert result.returncode == 66, result.stderr
        assert f"cannot write {tmp_path}" in result.stderr and message in result.stderr
    listening.close()
    assert stat.S_ISFIFO(os.stat(tmp_path / "pipe").st_mode) and not (tmp_path / "mesh_packed.svg").exists()


@pytest.mark.usefixtures("requires_packing")
def test_a_link_is_written_through_to_its_target(tmp_path):
    # The links stay links, their targets get the packed mesh and the
    # picture; a link whose target is not there yet makes it.
    mesh = tmp_path / "mesh.obj"
    mesh.write_text(squares_mesh(4))
    (tmp_path / "dest").mkdir()
    (tmp_path / "dest" / "target.obj").write_text("old\n")
    (tmp_path / "lnk.obj").symlink_to(Path("dest") / "target.obj")
    (tmp_path / "lnk.svg").symlink_to(tmp_path / "dest" / "new.svg")
    result = host(mesh, "-o", tmp_path / "lnk.obj", "--svg", tmp_path / "lnk.svg")
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "lnk.obj").is_symlink() and (tmp_path / "lnk.svg").is_symlink()
    assert len(packed_islands(tmp_path / "dest" / "target.obj")) == 4
    assert (tmp_path / "dest" / "new.svg").read_text().startswith("<svg")
    assert sorted(p.name for p in (tmp_path / "dest").iterdir()) == ["new.svg", "target.obj"]
    assert f"packed mesh: {tmp_path / 'lnk.obj'}" in result.stdout.splitlines()


def test_a_failed_run_writes_and_announces_nothing(tmp_path):
    mesh = tmp_path / "mesh.obj"
    mesh.write_text(TRIANGLE_FACE)
    # Without a packing device the engine cannot pack; the artist reads why
    # in words, not the engine's name for it.
    result = host(mesh, "--device", "cpu=off")
    assert result.returncode == 5, result.stderr
    assert result.stdout.splitlines() == [
        result.stdout.splitlines()[0]
    ] and result.stdout.rstrip().endswith("nothing written")
    assert ("not packed: no device left to pack with: cpu switched off with --device, and the engine has no other "
            "that can pack (--list-devices shows them); ") in result.stdout
    assert "NO_SIUTABLE_DEVICE" not in result.stdout + result.stderr
    assert "svg" not in result.stdout and "packed mesh" not in result.stdout
    assert not (tmp_path / "mesh_packed.obj").exists() and not (tmp_path / "mesh_packed.svg").exists()


def test_the_devices_are_listed():
    result = host("--list-devices")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[0].split("\t")[0] == "cpu"


def recording_engine(tmp_path: Path) -> Path:
    """An engine that writes its arguments, one run a line, to calls.txt
    beside itself, then runs as the engine under test."""
    script = tmp_path / "engine.sh"
    script.write_text(f'#!/bin/sh\necho "$@" >> "{tmp_path}/calls.txt"\nexec "{os.path.realpath(engine_path())}" "$@"\n')
    script.chmod(0o755)
    return script


@pytest.mark.usefixtures("requires_packing")
def test_the_engine_looks_for_vulkan_devices_where_they_can_be_named(tmp_path):
    # The engine lists and uses Vulkan GPUs only with -v: the device list
    # and the check of --device names take it; a pack takes it only when a
    # device is switched on that the engine has only with it (and then the
    # Vulkan GPUs it finds are used), never otherwise.
    mesh = tmp_path / "mesh.obj"
    mesh.write_text(TRIANGLE_FACE)
    engine = recording_engine(tmp_path)
    for options in (["--list-devices"], [mesh, "--device", "cpu=on"], [mesh]):
        result = host(*options, "--engine", engine, engine=False)
        assert result.returncode == 0, result.stderr
    calls = [line.split() for line in (tmp_path / "calls.txt").read_text().splitlines()]
    operations = [(call[call.index("-o") + 1], "-v" in call) for call in calls]
    assert operations == [("0", True), ("0", True), ("0", False), ("1", False), ("1", False)]


@pytest.mark.parametrize(
    "options, warning",
    [
        (["--box", "0", "0", "0.6", "1", "--box", "0.5", "0", "1", "1"],
         "warning: --box 0 0 0.6 1 and --box 0.5 0 1 1 overlap (rarely meant: the overlap belongs to both)"),
        (["--box", "0", "0", "0.5", "1", "--box", "0.5", "0", "1", "1"], None),  # touching only
        # A box inside those before it adds no room: the engine leaves it out.
        (["--box", "0", "0", "1", "1", "--box", "0", "0", "1", "1"],
         "warning: --box 0 0 1 1 lies inside the boxes before it and is left out (it adds no room)"),
        (["--box", "0", "0", "0.5", "1", "--box", "0.5", "0", "1", "1", "--box", "0.2", "0.2", "0.8", "0.8"],
         "warning: --box 0.2 0.2 0.8 0.8 lies inside the boxes before it and is left out (it adds no room)"),
        (["--box", "0.25", "0.25", "0.75", "0.75", "--box", "0", "0", "1", "1"],
         "warning: --box 0.25 0.25 0.75 0.75 and --box 0 0 1 1 overlap (rarely meant: the overlap belongs to both)"),
        (["--margin", "0.01", "--pixel-margin", "4"], "warning: --margin 0.01 is ignored: --pixel-margin 4 sets the gap"),
        (["--margin", "0.01", "--pixel-margin", "0"], None),
        (["--texture-size", "2048"],
         "warning: --texture-size 2048 is ignored: it sizes the pixels of --pixel-margin, which is not given"),
        (["--texture-size", "2048", "--pixel-margin", "4"], None),
    ],
)
def test_options_that_are_rarely_meant_are_taken_with_a_warning(tmp_path, options, warning):
    mesh = tmp_path / "mesh.obj"
    mesh.write_text(TRIANGLE_FACE)
    # The warnings come before anything is read or run.
    result = host(mesh, *options, "--engine", tmp_path / "no-engine", engine=False)
    assert result.returncode == 69, result.stderr
    lines = result.stderr.splitlines()
    assert lines[:-1] == ([f"pack_obj.py: {warning}"] if warning else [])
    assert lines[-1].startswith("pack_obj.py: cannot start the engine")


def test_a_missing_engine_says_how_to_name_it(tmp_path):
    mesh = tmp_path / "mesh.obj"
    mesh.write_text(TRIANGLE_FACE)
    result = host(mesh, "--engine", tmp_path / "no-engine", engine=False)
    assert result.returncode == 69, result.stderr
    assert result.stderr == (f"pack_obj.py: cannot start the engine {tmp_path / 'no-engine'}: No such file or "
                             "directory (name it with --engine or $TGRX_ENGINE; scripts/setup.sh build builds "
                             "build/engine/engine)\n")


@pytest.mark.usefixtures("requires_packing")
@pytest.mark.parametrize(
    "options, packed, why",
    [
        (["--pixel-margin", "256", "--texture-size", "16"], 0,
         "why: the gap between islands is 16 in the layout (--pixel-margin 256 of --texture-size 16), 16 times the "
         "side of the box: with half of it on every side no island fits; lower --pixel-margin or raise "
         "--texture-size"),
        (["--margin", "0.2", "--box", "0", "0", "0.05", "0.05", "--box", "1", "1", "1.05", "1.05"], 0,
         "why: the gap between islands is 0.2 in the layout (--margin 0.2, kept in the layout with several boxes or "
         "tiles), 4 times the side of any box: with half of it on every side no island fits; lower --margin"),
        (["--pixel-margin", "40", "--texture-size", "64"], 0,
         "why: 12 islands kept 0.625 apart (--pixel-margin 40 of --texture-size 64) need at least 3.68 of area (a "
         "disc that wide each), more than the 1 of the target; lower --pixel-margin or raise --texture-size"),
        # What the islands cover is the sum of their own areas: the squares
        # overlap in the file, where together they cover 2.76.
        (["--keep-scale", "--box", "0", "0", "1.2", "1.2"], 4,
         "why: the islands keep their size (--keep-scale) and cover 3 together, more than the 1.44 of the "
         "target; give a larger target, or leave out --keep-scale"),
        (["--keep-scale", "--box", "0", "0", "1.7", "1.7"], 9,
         "why: the islands keep their size (--keep-scale) and cover 3 together, more than the 2.89 of the "
         "target; give a larger target, or leave out --keep-scale"),
        (["--keep-scale", "--box", "0", "0", "2", "2"], 9,
         "why: the islands keep their size (--keep-scale) and cover 3 together, 75% of the 4 of the target: with "
         "the margin between them not all found a place; give a larger target, lower --margin, or leave out "
         "--keep-scale"),
        # One island larger than the box, which no density explains.
        (["--keep-scale", "--box", "0", "0", "0.45", "0.45"], 0,
         "why: 12 islands keep their size (--keep-scale) and fit no box with the margin (0.003) at any orientation "
         "the rotation allows (--rotation-step 90 from their principal axis): the largest takes 0.5 x 0.5, larger "
         "than the box (0.45 x 0.45); their faces are on lines 97 | 98 | 99 | 100 | 101 (and 7 "
         "more islands) of SQUARES; give a larger box, lower --margin, allow more rotation, or leave out "
         "--keep-scale"),
        # As large as the larger box: the margin makes them too large.
        (["--keep-scale", "--box", "0", "0", "0.5", "0.5", "--box", "1", "0", "1.2", "0.2"], 0,
         "why: 12 islands keep their size (--keep-scale) and fit no box with the margin (0.003) at any orientation "
         "the rotation allows (--rotation-step 90 from their principal axis): the largest takes 0.5 x 0.5, with the "
         "margin 0.503 x 0.503, where the largest box is 0.5 x 0.5; their faces are on lines 97 | 98 | 99 | 100 | "
         "101 (and 7 more islands) of SQUARES; give a larger box, lower --margin, allow more rotation, or leave out "
         "--keep-scale"),
    ],
    ids=["a gap wider than the box", "a gap wider than the boxes", "a gap too wide for all", "islands too large",
         "islands larger than the box, smaller than their union", "islands that do not fit with the margin",
         "islands larger than the box", "islands as large as the larger box"],
)
def test_islands_without_a_place_are_explained_and_drawn(tmp_path, options, packed, why):
    mesh = tmp_path / "squares.obj"
    mesh.write_text(squares_mesh(12))
    why = why.replace("SQUARES", str(mesh))
    result = host(mesh, *options)
    assert result.returncode == 2, result.stderr
    lines = result.stdout.splitlines()
    assert lines[1] == why and lines[-1] == f"layout picture: {tmp_path / 'squares_packed.svg'}", lines
    assert (tmp_path / "squares_packed.obj").exists() == (packed > 0)
    # The picture: what was placed, and the rest in red beside the target.
    picture = (tmp_path / "squares_packed.svg").read_text()
    assert picture.count('<g class="not-packed"') == 12 - packed and picture.count("<g fill=") == packed
    # Said whole, wrapped to the drawing's width.
    assert why.replace("&", "&amp;") in " ".join(picture_texts(picture))
    assert picture_width(picture) <= 850


@pytest.mark.usefixtures("requires_packing")
def test_a_lump_larger_than_the_box_is_named_as_one_stack(tmp_path):
    # Islands that overlap by chance in one lump 4 x 0.6, two of them alone
    # larger than the box, and four small islands apart: kept as stacks,
    # the lump finds no place for its size, which the why-line says of it
    # whole (not of the two alone), counting its islands as the summary does.
    lump = [[(u, 0), (u + 0.2, 0), (u + 0.2, 0.4), (u, 0.4)] for u in np.arange(39) / 10]
    lump += [[(u, 0), (u + 0.6, 0), (u + 0.6, 0.6), (u, 0.6)] for u in (0, 3.4)]
    apart = [[(u, 5), (u + 0.1, 5), (u + 0.1, 5.1), (u, 5.1)] for u in (10, 11, 12, 13)]
    mesh = tmp_path / "lump.obj"
    mesh.write_text(quads_mesh(lump + apart))
    result = host(mesh, "--keep-scale", "--keep-stacks", "--box", "0", "0", "0.5", "0.5")
    assert result.returncode == 2, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("4 islands packed, 41 not packed; "), lines
    faces = f"their faces are on lines 361-401 of {mesh}"
    why = [line for line in lines if line.startswith("why: ")]
    assert len(why) == 1 and re.fullmatch(
        r"why: 41 islands, in 1 stack, keep their size \(--keep-scale\) and fit no box with the margin \(0\.003\) "
        r"at any orientation the rotation allows \(--rotation-step 90 from their principal axis\): the stack takes "
        rf"(4 x 0\.6|0\.6 x 4), larger than the box \(0\.5 x 0\.5\); {re.escape(faces)}; give a larger box, "
        r"lower --margin, allow more rotation, or leave out --keep-scale", why[0]), why
    said = " ".join(picture_texts((tmp_path / "lump_packed.svg").read_text()))
    assert "41 islands not packed, in 1 stack (drawn in red in the picture); their faces are on lines 361-401 of " \
           "lump.obj" in said, said


@pytest.mark.usefixtures("requires_packing")
def test_islands_not_packed_are_named_and_alone_in_red(tmp_path):
    # Twelve squares that keep their size, nine of which fit the box.
    mesh = tmp_path / "squares.obj"
    mesh.write_text(squares_mesh(12))
    result = host(mesh, "--keep-scale", "--box", "0", "0", "2", "2", "-v")
    assert result.returncode == 2, result.stderr
    named = [line for line in result.stdout.splitlines() if " not packed (drawn in red in the picture); " in line]
    lines = re.fullmatch(rf"3 islands not packed \(drawn in red in the picture\); their faces are on lines (\d+) "
                         rf"\| (\d+) \| (\d+) of {re.escape(str(mesh))}", named[0] if named else "")
    assert lines, result.stdout
    picture = (tmp_path / "squares_packed.svg").read_text()
    titles = re.findall(r'<g class="not-packed"[^>]*><title>not packed: lines (\d+)</title>', picture)
    assert sorted(titles) == sorted(lines.groups())
    # Red is theirs alone, and a legend says what it means.
    hues = [360 * colorsys.rgb_to_hls(*(int(colour[k : k + 2], 16) / 255 for k in (0, 2, 4)))[0]
            for colour in re.findall(r'<g fill="#([0-9a-f]{6})"', picture)]
    assert len(hues) == 9 and all(29.5 <= hue <= 330.5 for hue in hues), hues
    assert ">not packed: drawn in red, set aside beside the target</text>" in picture
    plain_svg(picture)
    assert "3 islands not packed (drawn in red in the picture); their faces are on lines " in picture


def plain_svg(picture: str) -> None:
    """Asserts that a picture holds only what every SVG renderer draws:
    well-formed XML, colours as #rrggbb, no CSS 3 colours or paint order
    (which renderers outside browsers draw black, or not at all)."""
    root = ElementTree.fromstring(picture)
    for element in root.iter():
        for name in ("fill", "stroke"):
            value = element.get(name)
            assert value is None or re.fullmatch(r"#[0-9a-f]{6}", value), (element.tag, name, value)
        assert "paint-order" not in element.attrib and "style" not in element.attrib, element.attrib


@pytest.mark.usefixtures("requires_packing")
@pytest.mark.parametrize("stacked", [False, True], ids=["islands", "stacks"])
def test_islands_without_a_place_are_set_aside_beside_the_box(tmp_path, stacked):
    # Twelve squares (or stacks of two) that keep their size, nine of which
    # fit the box: the other three move to the box's right, where they lie
    # on nothing, apart, each as it was (a stack as a whole). Squares apart
    # from one another, so that only a stack's stack.
    corners = [[(0.6 * (i % 4) + x, 0.6 * (i // 4) + y) for x, y in ((0, 0), (0.5, 0), (0.5, 0.5), (0, 0.5))]
               for i in range(12)]
    if stacked:
        corners = [square for square in corners for _ in range(2)]
    text = quads_mesh(corners)
    mesh = tmp_path / "squares.obj"
    mesh.write_text(text)
    options = ["--keep-scale", "--box", "0", "0", "2", "2"] + (["--keep-stacks"] if stacked else [])
    result = host(mesh, *options)
    assert result.returncode == 2, result.stderr
    per_unit = 2 if stacked else 1
    units = [list(range(per_unit * i, per_unit * (i + 1))) for i in range(12)]
    placed = host_layout(text, tmp_path / "squares_packed.obj", units, options)
    inside = [unit for unit in placed if all(u <= 2 + 1e-6 for _, after in unit.faces for u, _ in after)]
    aside = [unit for unit in placed if unit not in inside]
    assert len(inside) == 9 and len(aside) == 3, result.stdout
    check_layout(inside, (0, 0, 2, 2), 0.003)
    # Moved, not turned or scaled; beside the box, apart from one another.
    assert common_scale(aside) == pytest.approx(1.0, abs=1e-6)
    for unit in aside:
        assert min(u for _, after in unit.faces for u, _ in after) >= 2.0 + 0.003
        assert all(after[1][0] - after[0][0] == pytest.approx(before[1][0] - before[0][0], abs=1e-6)
                   for before, after in unit.faces)
    report = measure_layout(aside, (2, 0, 100, 100), 0.003)
    assert report.below_margin == [] and report.outside == [], report.summary()
    picture = (tmp_path / "squares_packed.svg").read_text()
    assert picture.count('<g class="not-packed"') == 3
    # Counted in islands, a stack by its islands, alike in every line.
    left = 3 * per_unit
    assert result.stdout.startswith(f"{12 * per_unit - left} islands packed, {left} not packed; "), result.stdout
    said = f"{left} islands not packed{', in 3 stacks' if stacked else ''} (drawn in red in the picture); "
    assert said in " ".join(picture_texts(picture)), picture_texts(picture)


@pytest.mark.usefixtures("requires_packing")
def test_many_islands_set_aside_lie_in_a_block_shaped_like_the_box(tmp_path):
    # 300 squares of side 0.05 that keep their size, of which a box of side
    # 0.25 holds a few: the rest lie beside it in a block about as wide as
    # it is tall, not in one column many times the box's height.
    corners = [[(0.06 * (i % 20) + x, 0.06 * (i // 20) + y) for x, y in ((0, 0), (0.05, 0), (0.05, 0.05), (0, 0.05))]
               for i in range(300)]
    mesh = tmp_path / "squares.obj"
    mesh.write_text(quads_mesh(corners))
    result = host(mesh, "--keep-scale", "--box", "0", "0", "0.25", "0.25")
    assert result.returncode == 2, result.stderr
    aside = [face for face in packed_islands(tmp_path / "squares_packed.obj") if face[:, 0].min() > 0.25]
    assert len(aside) > 250
    corners = np.concatenate(aside)
    width, height = corners.max(axis=0) - corners.min(axis=0)
    assert 0.6 < height / width < 1.6, (width, height)
    assert corners[:, 1].min() == pytest.approx(0, abs=1e-6) and corners[:, 0].min() >= 0.25 + 0.003


@pytest.mark.usefixtures("requires_packing")
def test_islands_overlapping_by_chance_are_said_to_pack_as_one_lump(tmp_path):
    # A fresh unwrap whose islands overlap by chance: with --keep-stacks
    # they are one stack, packed as they lie; the summary says so.
    corners = [[(0.3 * i + x, 0.1 * (i % 2) + y) for x, y in ((0, 0), (0.5, 0), (0.5, 0.5), (0, 0.5))]
               for i in range(6)]
    corners.append([(20 + x, y) for x, y in ((0, 0), (0.5, 0), (0.5, 0.5), (0, 0.5))])
    mesh = tmp_path / "unwrap.obj"
    mesh.write_text(quads_mesh(corners))
    result = host(mesh, "--keep-stacks")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[1:3] == [
        "stacks: 6 islands in 1 stack, the largest of 6; 1 island alone",
        "warning: one stack holds 6 of the 7 islands, which overlap in the input: --keep-stacks packs them as one "
        "lump, as they lie there; unless they are stacked on purpose (mirrored halves, repeated parts), leave out "
        "--keep-stacks"], lines
    assert lines[2] in " ".join(picture_texts((tmp_path / "unwrap_packed.svg").read_text()))
    # Apart, nothing is stacked.
    corners[:6] = [[(2 * i + u, v) for u, v in square] for i, square in enumerate(corners[:6])]
    mesh.write_text(quads_mesh(corners))
    result = host(mesh, "--keep-stacks", "-v")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[2] == "stacks: none (no islands overlap in the input): every island packed alone"
    assert "engine: No islands overlap: each packs alone" in result.stderr


@pytest.mark.usefixtures("requires_packing")
def test_boxes_far_apart_are_drawn_large_with_their_coordinates(tmp_path):
    mesh = tmp_path / "squares.obj"
    mesh.write_text(squares_mesh(12))
    result = host(mesh, "--box", "0", "0", "1", "1", "--box", "30", "5", "31", "6")
    assert result.returncode == 0, result.stderr
    picture = (tmp_path / "squares_packed.svg").read_text()
    boxes = []
    for part in picture.split('<polygon points="')[1:]:
        if 'fill="#f4f4f4"' in part:
            points = [tuple(map(float, point.split(","))) for point in part.split('"')[0].split()]
            boxes.append((min(x for x, _ in points), min(y for _, y in points), max(x for x, _ in points),
                          max(y for _, y in points)))
    assert len(boxes) == 2 and all(b[2] - b[0] >= 200 for b in boxes), boxes
    labels = re.findall(r">([^<]*)</text>", picture)
    assert "0, 0 to 1, 1" in labels and "30, 5 to 31, 6" in labels
    # Each island is drawn in its box; the labels over the islands.
    for group in picture.split("<g fill=")[1:]:
        for face in group.split('<polygon points="')[1:]:
            points = [tuple(map(float, point.split(","))) for point in face.split('"')[0].split()]
            assert any(all(b[0] - 0.5 <= x <= b[2] + 0.5 and b[1] - 0.5 <= y <= b[3] + 0.5 for x, y in points)
                       for b in boxes), face
    assert picture.rindex("<polygon") < picture.index("0, 0 to 1, 1")


@pytest.mark.usefixtures("requires_packing")
def test_the_fill_of_boxes_one_inside_the_other_counts_their_overlap_once(tmp_path):
    mesh = tmp_path / "squares.obj"
    mesh.write_text(squares_mesh(21))
    result = host(mesh, "--box", "0", "0", "1", "1", "--box", "0.25", "0.25", "0.75", "0.75")
    assert result.returncode == 0, result.stderr
    # The boxes together cover the unit square.
    covered = union_area(packed_islands(tmp_path / "squares_packed.obj"))
    assert covered_percent(result.stdout) == pytest.approx(100 * covered, abs=0.06)


@pytest.mark.usefixtures("requires_packing")
@pytest.mark.parametrize(
    "scale, options, hint",
    [
        (0.001, ["--keep-scale"], "lower --margin, which --keep-scale takes in the file's UV units, or leave out "
                                  "--keep-scale"),
        (1.0, ["--margin", "0.08"], "lower --margin"),
        (1.0, ["--pixel-margin", "12", "--texture-size", "256"], "lower --pixel-margin or raise --texture-size"),
        (1.0, [], None),
    ],
    ids=["islands kept smaller than the margin", "a margin as wide as the islands", "a pixel margin as wide",
         "a margin narrower than the islands"],
)
def test_a_margin_that_takes_most_of_the_room_is_pointed_out(tmp_path, scale, options, hint):
    mesh = tmp_path / "squares.obj"
    mesh.write_text(quads_mesh([[(u * scale, v * scale) for u, v in square]
                                for square in squares_corners(100)]))
    result = host(mesh, *options)
    assert result.returncode == 0, result.stderr
    hints = [line for line in result.stdout.splitlines() if line.startswith("hint: ")]
    if hint is None:
        assert hints == []
    else:
        assert len(hints) == 1 and re.fullmatch(
            r"hint: the margin takes \d+% of the room the islands need: the gap between them \([0-9.e-]+ in the "
            r"layout\) is [0-9.e+]+ times their typical size \([0-9.e-]+ across\), so they cover little of the "
            rf"target; {re.escape(hint)}", hints[0]), hints
        assert hints[0] in " ".join(picture_texts((tmp_path / "squares_packed.svg").read_text()))


@pytest.mark.usefixtures("requires_packing")
def test_faces_without_texture_coordinates_are_counted(tmp_path):
    text = TRIANGLE_FACE + "v 2 0 0\nv 3 0 0\nv 2 1 0\nf 4 5 6\nf 4/ 5/ 6/\n"
    mesh = tmp_path / "mesh.obj"
    mesh.write_text(text)
    result = host(mesh)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("1 island packed, 0 not packed; ")
    assert result.stdout.splitlines()[1] == "2 faces without texture coordinates, left as they are"
    assert (tmp_path / "mesh_packed.obj").read_text().endswith("f 4 5 6\nf 4/ 5/ 6/\n")
    assert "2 faces without texture coordinates" in (tmp_path / "mesh_packed.svg").read_text()


@pytest.mark.parametrize("engine", ["/bin/true", "/bin/false"])
def test_a_program_that_is_no_engine_is_reported(tmp_path, engine):
    mesh = tmp_path / "mesh.obj"
    mesh.write_text(TRIANGLE_FACE)
    result = host(mesh, "--engine", engine, engine=False)
    assert result.returncode == 70, result.stderr
    assert f"the engine {engine} sent nothing back" in result.stderr and "is it the tgrx engine?" in result.stderr
    assert result.stdout == "" and not (tmp_path / "mesh_packed.obj").exists()


def link(kind: str, target: Path, name: Path) -> Path:
    if kind == "symbolic":
        name.symlink_to(target)
    else:
        os.link(target, name)
    return name


@pytest.mark.parametrize(
    "options, how",
    [
        (lambda d: ["-o", d / "mesh.obj"], ""),
        (lambda d: ["--svg", d / "mesh.obj"], ""),
        (lambda d: ["-o", d / "sub" / ".." / "mesh.obj"], ""),
        (lambda d: ["-o", "./../mesh.obj"], ""),
        (lambda d: ["-o", link("symbolic", d / "mesh.obj", d / "alias.obj")], " (through a link)"),
        (lambda d: ["--svg", link("hard", d / "mesh.obj", d / "alias.svg")], " (a hard link to it)"),
        (lambda d: ["-o", link("symbolic", d, d / "sub" / "here") / "mesh.obj"], " (through a link)"),
    ],
    ids=["-o", "--svg", "-o through ..", "-o relative through ..", "-o through a symbolic link",
         "--svg through a hard link", "-o through a linked directory"],
)
def test_an_output_that_is_the_input_is_refused(tmp_path, options, how):
    (tmp_path / "sub").mkdir()
    mesh = tmp_path / "mesh.obj"
    mesh.write_text(TRIANGLE_FACE)
    chosen = options(tmp_path)
    before = sorted(p.name for p in tmp_path.iterdir())
    # Refused before the engine runs (there is none).
    result = host(mesh, *chosen, "--engine", tmp_path / "no-engine", cwd=tmp_path / "sub", engine=False)
    assert result.returncode == 64, result.stderr
    assert f"is the input mesh {mesh}{how}: writing it would lose the input" in result.stderr
    assert "--overwrite-input" in result.stderr
    assert mesh.read_text() == TRIANGLE_FACE and sorted(p.name for p in tmp_path.iterdir()) == before


@pytest.mark.usefixtures("requires_packing")
@pytest.mark.parametrize("through", ["the same name", "a symbolic link"])
def test_the_input_is_overwritten_when_asked(tmp_path, through):
    mesh = tmp_path / "mesh.obj"
    mesh.write_text(squares_mesh(4))
    output = mesh if through == "the same name" else link("symbolic", mesh, tmp_path / "alias.obj")
    result = host(mesh, "-o", output, "--overwrite-input")
    assert result.returncode == 0, result.stderr
    # The input itself holds the packed mesh; a link to it stays a link.
    assert output.is_symlink() == (through == "a symbolic link")
    faces = packed_islands(mesh)
    assert len(faces) == 4 and all(((0 <= f) & (f <= 1)).all() for f in faces)


def test_without_the_packing_switch_the_example_package_fails():
    # An operation started without -p has no pack manager: the package's
    # task ends with FATAL_ERROR. The example host always packs, so this
    # drives the engine as pack_obj.py does, without -p.
    mesh = read_obj(TRIANGLE_FACE.encode())
    params = {"__engine_package_path": str(EXAMPLES / "example_engine.py"), "__sys_path": [], "__device_settings": []}
    stream = obj_host.engine_stream(mesh, params)
    result = subprocess.run([engine_path(), "-o", "1", "-E"], input=stream + b"fin", capture_output=True)
    assert result.returncode == 1


def test_the_streamed_input_is_the_test_hosts():
    # The host's bulk encoding of the input stream writes what the test host
    # writes face by face.
    for text in ((EXAMPLES / "example_mesh.obj").read_text(), squares_mesh(5)):
        mesh = read_obj(text.encode())
        params = {"margin": 0.01}
        assert obj_host.engine_stream(mesh, params) == obj_host.engine_input(mesh, params).encode()


@pytest.mark.usefixtures("requires_packing")
def test_the_example_mesh_round_trip(tmp_path):
    source = EXAMPLES / "example_mesh.obj"
    output = tmp_path / "packed.obj"
    svg = tmp_path / "packed.svg"
    result = host(source, "-o", output, "--svg", svg)
    assert result.returncode == 0, result.stderr
    # Not on a terminal: the summary alone.
    lines = result.stdout.splitlines()
    assert lines[0].startswith("11 islands packed, 0 not packed; ") and lines[0].endswith("; SUCCESS")
    assert "% of the target covered; " in lines[0]
    # The whole run's time, and the engine's part of it.
    times = re.search(r"; ([0-9.]+) s in all, ([0-9.]+) s in the engine; SUCCESS$", lines[0])
    assert times and float(times.group(1)) >= float(times.group(2)) > 0, lines[0]
    # The ground quad has no texture coordinates: said, and left as it is.
    assert lines[1:] == ["1 face without texture coordinates, left as it is", f"packed mesh: {output}",
                         f"layout picture: {svg}"]
    assert "\r" not in result.stdout and "\033" not in result.stdout and result.stderr == ""

    before = source.read_text().split("\n")
    after = output.read_text().split("\n")
    assert len(after) == len(before)
    changed = [(a, b) for a, b in zip(before, after) if a != b]
    assert changed and all(a.startswith("vt ") and b.startswith("vt ") for a, b in changed)
    # The ground quad has no texture coordinates and is still there.
    assert any(line.startswith("f ") and "/" not in line for line in after)
    picture = svg.read_text()
    assert picture.startswith("<svg") and picture.count("<polygon") == 1 + 24
    # The summary is in the picture too, with the margin in the layout.
    assert lines[0].split(";")[0] in picture and "margin: 0.003 at the packing scale, " in picture


@pytest.mark.usefixtures("requires_packing")
def test_the_whole_time_counts_the_host_not_what_ran_before_an_exec_of_it(tmp_path):
    # As a set-up script runs it: something slow first, then an exec of the
    # host in the same process.
    waited = 5.0
    command = ["/bin/sh", "-c", f'sleep {waited}; exec "$@"', "sh",
               *host_command(EXAMPLES / "example_mesh.obj", "-o", tmp_path / "packed.obj", "--no-svg")]
    result = subprocess.run(command, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    times = re.search(r"; ([0-9.]+) s in all, ([0-9.]+) s in the engine; SUCCESS$", result.stdout.splitlines()[0])
    assert times and float(times.group(2)) <= float(times.group(1)) < waited, result.stdout


@pytest.mark.usefixtures("requires_packing")
def test_verbose_shows_the_engine_log_and_the_host_steps(tmp_path):
    result = host(EXAMPLES / "example_mesh.obj", "-o", tmp_path / "packed.obj", "-v")
    assert result.returncode == 0, result.stderr
    for step in ("reading the OBJ", "streaming the faces", "applying the transforms", "writing the OBJ",
                 "computing the covered area", "drawing the SVG"):
        assert f"host: {step} took " in result.stderr
    assert "engine: Analysing 11 islands" in result.stderr and "engine: Packing" in result.stderr
    assert "host: its own steps took " in result.stderr


def packed_islands(path: Path) -> list:
    """The packed UV polygon of every face of an OBJ file."""
    mesh = read_obj(path.read_bytes())
    corners = mesh.corner_uvs()
    return [corners[mesh.face_start[f] : mesh.face_start[f + 1]] for f in range(mesh.face_count)]


@pytest.mark.usefixtures("requires_packing")
def test_the_summary_counts_folded_faces_once(tmp_path):
    # One island of two triangles sharing an edge, the second folded back
    # over the first: it covers the first triangle only.
    mesh = tmp_path / "folded.obj"
    mesh.write_text(
        "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0.2 0.2 1\n"
        "vt 0 0\nvt 1 0\nvt 0 1\nvt 0.2 0.2\n"
        "f 1/1 2/2 3/3\nf 2/2 4/4 3/3\n"
    )
    result = host(mesh)
    assert result.returncode == 0, result.stderr
    first, second = packed_islands(tmp_path / "folded_packed.obj")

    def area(points):
        x, y = points[:, 0], points[:, 1]
        return 0.5 * abs(float(np.dot(x, np.roll(y, -1)) - np.dot(y, np.roll(x, -1))))

    covered = area(first)
    assert area(second) > 0.1 * covered
    reported = float(result.stdout.split("% of the target covered")[0].rsplit(" ", 1)[1])
    assert reported == pytest.approx(100.0 * covered, abs=0.06)


def test_the_covered_area_unites_overlapping_faces():
    # Faces given directly: a lone triangle, a self-crossing quad (a bow tie
    # of two triangles of 1/4 each), an island of two overlapping squares
    # (one turned the other way round), and an island of two squares side by
    # side.
    text = TRIANGLE + (
        "vt 2 0\nvt 3 1\nvt 3 0\nvt 2 1\n"  # bow tie: 4..7
        "vt 4 0\nvt 5 0\nvt 5 1\nvt 4 1\nvt 4.5 0.5\nvt 5.5 0.5\nvt 5.5 1.5\nvt 4.5 1.5\n"  # 8..15
        "vt 6 0\nvt 7 0\nvt 7 1\nvt 6 1\nvt 8 0\nvt 8 1\n"  # 16..21
        "f 1/1 2/2 3/3\n"
        "f 1/4 2/5 3/6 1/7\n"
        "f 1/8 2/9 3/10 1/11\nf 1/15 2/14 3/13 1/12\n"
        "f 1/16 2/17 3/18 1/19\nf 1/17 2/20 3/21 1/18\n"
    )
    mesh = read_obj(text.encode())
    layout = obj_host.Layout(mesh)
    layout.placed_faces = [np.array([0]), np.array([1]), np.array([2, 3]), np.array([4, 5])]
    expected = 0.5 + 0.5 + (2 - 0.25) + 2
    assert obj_host.covered_area(mesh, layout) == pytest.approx(expected, abs=1e-6)


def stacked_mesh(seed: int = 11) -> tuple:
    """(OBJ text, the stacks, the islands alone): L-shaped islands, as a
    mesh with stacked UVs has them: mirrored halves (two parts on one UV
    island), repeated parts (four on one), a part laid half over another,
    and islands on their own, each of two quads; islands are lists of their
    faces, stacks lists of their islands."""
    rng = random.Random(seed)
    uvs, faces, stacks, alone = [], [], [], []

    def l_shape(u, v, side) -> list:
        t = 0.4 * side
        k = len(uvs) + 1
        uvs.extend((u + x, v + y) for x, y in ((0, 0), (side, 0), (side, t), (t, t), (t, side), (0, side)))
        faces.extend([(k, k + 1, k + 2, k + 3), (k, k + 3, k + 4, k + 5)])
        return [len(faces) - 2, len(faces) - 1]

    # Each in a cell of its own, 1.5 units wide: none meets another by chance.
    for cell, copies in enumerate((2, 2, 2, 4, 4)):
        side = rng.uniform(0.4, 1.0)
        stacks.append([l_shape(1.5 * cell, 0, side) for _ in range(copies)])
    stacks.append([l_shape(7.5, 0, 0.8), l_shape(7.8, 0.3, 0.8)])
    for cell in range(6):
        alone.append(l_shape(1.5 * cell, 2, rng.uniform(0.3, 0.8)))
    text = ("".join(f"v {i} {i % 7} 0\n" for i in range(len(uvs))) + "".join(f"vt {u:.6f} {v:.6f}\n" for u, v in uvs)
            + "".join("f " + " ".join(f"{c}/{c}" for c in face) + "\n" for face in faces))
    return text, stacks, alone


@pytest.mark.usefixtures("requires_packing")
def test_stacked_islands_pack_together_with_keep_stacks(tmp_path):
    # Each stack keeps its islands on one another as they were, packed as
    # one: no stack overlaps another, and the islands, sharing their room,
    # come out larger than packed apart, where none overlaps another.
    text, stacks, alone = stacked_mesh()
    mesh = tmp_path / "stacked.obj"
    mesh.write_text(text)
    islands = [island for stack in stacks for island in stack] + alone
    result = host(mesh, "--keep-stacks", "-v")
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(f"{len(islands)} islands packed, 0 not packed; "), result.stdout
    stacked = sum(map(len, stacks))
    said = f"{stacked} islands in {len(stacks)} stacks, the largest of 4; {len(alone)} islands alone"
    assert f"engine: {said}" in result.stderr and f"stacks: {said}" in result.stdout, result.stdout
    units = [[face for island in stack for face in island] for stack in stacks] + alone
    stacked = host_layout(text, tmp_path / "stacked_packed.obj", units, ["--keep-stacks"])
    check_layout(stacked, (0, 0, 1, 1), 0.003, margin_follows_scale=True)
    # The mesh was brought to the box's size by the area its stacks cover,
    # each once: the layout is then scaled as a mesh packed apart is, and
    # the margin with it (by the square root of the fill).
    assert 0.7 < common_scale(stacked) < 1.0
    result = host(mesh)
    assert result.returncode == 0, result.stderr
    apart = host_layout(text, tmp_path / "stacked_packed.obj", islands, [])
    check_layout(apart, (0, 0, 1, 1), 0.003, margin_follows_scale=True)

    def size(layout, options):
        """The islands' size in the layout against the file's."""
        scale = obj_host.CommonScale(read_obj(text.encode()), obj_host.package_params(
            obj_host.parse_args(["m.obj", *options])))
        return common_scale(layout) * scale.factor

    assert size(stacked, ["--keep-stacks"]) > 1.3 * size(apart, [])
    # When to use it, and when not.
    usage = " ".join(host("--help").stdout.split())
    assert "mirrored halves, repeated parts" in usage and "a fresh unwrap" in usage


def mirrored(before: list, after: list) -> bool:
    """Whether a face's corners turn the other way after packing."""
    return signed_area(before) * signed_area(after) < 0


@pytest.mark.usefixtures("requires_packing")
@pytest.mark.parametrize("options", [[], ["--no-flipping"]], ids=["by default", "--no-flipping"])
def test_islands_are_not_mirrored_unless_asked(tmp_path, options):
    # Mirrored islands show their texture mirrored, which breaks normal
    # maps: only --flip lets the engine mirror them.
    text = mixed_mesh(187)
    mesh = tmp_path / "mixed.obj"
    mesh.write_text(text)
    result = host(mesh, "--rotation-step", "0", *options)
    assert result.returncode == 0, result.stderr
    before = read_obj(text.encode())
    after = read_obj((tmp_path / "mixed_packed.obj").read_bytes())
    flipped = [face for face in range(before.face_count) if mirrored(
        before.corner_uvs()[before.face_start[face] : before.face_start[face + 1]].tolist(),
        after.corner_uvs()[after.face_start[face] : after.face_start[face + 1]].tolist())]
    assert flipped == []


@pytest.mark.usefixtures("requires_packing")
@pytest.mark.parametrize("pre_rotation", [True, False])
def test_without_pre_rotation_islands_keep_their_angle_modulo_the_step(tmp_path, pre_rotation):
    mesh = tmp_path / "turned.obj"
    mesh.write_text(squares_mesh(12, turned=30.0))
    options = ["--rotation-step", "90"] + ([] if pre_rotation else ["--no-pre-rotation"])
    result = host(mesh, *options)
    assert result.returncode == 0, result.stderr
    angles = []
    for face in packed_islands(tmp_path / "turned_packed.obj"):
        edge = face[1] - face[0]
        angles.append(math.degrees(math.atan2(edge[1], edge[0])) % 90.0)
    # Turned to their principal axis first, the squares end up level; kept
    # as they are, they stay turned by 30 degrees (or 60, mirrored).
    for angle in angles:
        off_level = min(angle, 90.0 - angle)
        if pre_rotation:
            assert off_level < 0.5, angles
        else:
            assert abs(off_level - 30.0) < 0.5, angles


@pytest.mark.usefixtures("requires_packing")
def test_a_search_time_may_be_a_fraction_of_a_second(tmp_path):
    mesh = tmp_path / "squares.obj"
    mesh.write_text(squares_mesh(40))
    result = host(mesh, "--search-time", "0.6")
    assert result.returncode == 0, result.stderr
    summary = result.stdout.splitlines()[0]
    assert "first layout after " in summary
    search = float(summary.split(", then ")[1].split(" s of search")[0])
    assert 0.5 < search < 1.5, summary


def l_shapes_mesh(count: int, seed: int = 2) -> str:
    """count L-shaped islands of sides 0.3 to 1 scattered over eight units,
    each of two quads."""
    rng = random.Random(seed)
    uvs, faces = [], []
    for _ in range(count):
        u, v, side = rng.uniform(0, 8), rng.uniform(0, 8), rng.uniform(0.3, 1.0)
        t = 0.3 * side
        k = len(uvs) + 1
        uvs += [(u + x, v + y) for x, y in ((0, 0), (side, 0), (side, t), (t, t), (t, side), (0, side))]
        faces += [(k, k + 1, k + 2, k + 3), (k, k + 3, k + 4, k + 5)]
    return ("".join(f"v {u:.6f} {v:.6f} 0\n" for u, v in uvs) + "".join(f"vt {u:.6f} {v:.6f}\n" for u, v in uvs)
            + "".join("f " + " ".join(f"{c}/{c}" for c in face) + "\n" for face in faces))


def mixed_mesh(count: int, seed: int = 5) -> str:
    """count islands of mixed shapes and sizes: rectangles, strips and
    grids of quads, and fans of triangles, sides 0.05 to 1, scattered over
    20 units."""
    rng = random.Random(seed)
    uvs, faces = [], []

    def add(points) -> int:
        uvs.extend(points)
        return len(uvs) - len(points) + 1

    def grid(u, v, columns, rows, size):
        first = add([(u + x * size, v + y * size) for y in range(rows + 1) for x in range(columns + 1)])
        for y in range(rows):
            for x in range(columns):
                a = first + y * (columns + 1) + x
                faces.append((a, a + 1, a + columns + 2, a + columns + 1))

    for _ in range(count):
        u, v, size = rng.uniform(0, 20), rng.uniform(0, 20), rng.uniform(0.05, 1.0)
        kind = rng.randrange(4)
        if kind == 0:
            k = add([(u, v), (u + size, v), (u + size, v + 0.6 * size), (u, v + 0.6 * size)])
            faces.append((k, k + 1, k + 2, k + 3))
        elif kind == 1:
            grid(u, v, rng.randint(2, 8), 1, 0.2 * size)
        elif kind == 2:
            grid(u, v, rng.randint(2, 4), rng.randint(2, 4), 0.3 * size)
        else:
            n = rng.randint(5, 9)
            turns = [2 * math.pi * i / n for i in range(n)]
            k = add([(u, v)] + [(u + 0.5 * size * math.cos(t), v + 0.5 * size * math.sin(t)) for t in turns])
            faces.extend((k, k + 1 + i, k + 1 + (i + 1) % n) for i in range(n))
    return ("".join(f"v {u:.6f} {v:.6f} 0\n" for u, v in uvs) + "".join(f"vt {u:.9g} {v:.9g}\n" for u, v in uvs)
            + "".join("f " + " ".join(f"{c}/{c}" for c in face) + "\n" for face in faces))


def covered_percent(summary: str) -> float:
    return float(summary.split("% of the target covered")[0].rsplit(" ", 1)[1])


@pytest.mark.usefixtures("requires_packing")
def test_the_search_time_counts_from_the_first_layout(tmp_path):
    # A first layout that takes a while (a fine raster): the search still
    # takes the whole time asked after it, as the host reports them.
    mesh = tmp_path / "shapes.obj"
    mesh.write_text(l_shapes_mesh(500))
    result = host(mesh, "--precision", "10000", "--search-time", "1.5")
    assert result.returncode == 0, result.stderr
    summary = result.stdout.splitlines()[0]
    search = float(summary.split(", then ")[1].split(" s of search")[0])
    assert 1.5 <= search < 30, summary


@pytest.mark.usefixtures("requires_packing")
def test_a_search_never_writes_a_layout_worse_than_the_first(tmp_path):
    # The search places islands in a random order from its first pass on;
    # the first layout, found without search, stays unless the search beats
    # it, however short the search.
    mesh = tmp_path / "mixed.obj"
    mesh.write_text(mixed_mesh(187))
    result = host(mesh)
    assert result.returncode == 0, result.stderr
    first = covered_percent(result.stdout)
    fills = []
    for _ in range(6):
        result = host(mesh, "--search-time", "0.05")
        assert result.returncode == 0, result.stderr
        fills.append(covered_percent(result.stdout))
    assert min(fills) >= first, (first, fills)


def rectangles_mesh(count: int, scale: float = 1.0, seed: int = 7) -> str:
    """count separate rectangles of sides 0.2 to 1 scattered over six units,
    all multiplied by scale, one quad face each."""
    rng = random.Random(seed)
    islands = []
    for _ in range(count):
        w, h, u, v = rng.uniform(0.2, 1.0), rng.uniform(0.2, 1.0), rng.uniform(0, 6), rng.uniform(0, 6)
        islands.append([((u + w * x) * scale, (v + h * y) * scale) for x, y in ((0, 0), (1, 0), (1, 1), (0, 1))])
    return quads_mesh(islands)


@pytest.mark.usefixtures("requires_packing")
def test_a_search_tries_every_strategy_and_keeps_the_best(tmp_path):
    # Rectangles that rows fill better than the square layout of
    # "automatic": a search of a few seconds keeps what rows make of them.
    mesh = tmp_path / "rectangles.obj"
    mesh.write_text(rectangles_mesh(40))
    fills = {}
    for strategy in obj_host.STRATEGIES:
        result = host(mesh, "--strategy", strategy)
        assert result.returncode == 0, result.stderr
        fills[strategy] = covered_percent(result.stdout)
    assert max(fills.values()) > fills["automatic"], fills
    result = host(mesh, "--search-time", "4", "-v")
    assert result.returncode == 0, result.stderr
    assert covered_percent(result.stdout) >= max(fills.values()), (fills, result.stdout)
    tried = re.findall(r"engine: Trying the strategy (\w+)", result.stderr)
    assert tried == ["side_to_side_vert", "side_to_side_hori", "square"]
    # The gap said is the one of the strategy whose layout was kept.
    assert_the_gap_holds(result.stdout.splitlines()[1], tmp_path / "rectangles_packed.obj")
    # A strategy asked for is the only one.
    result = host(mesh, "--search-time", "1", "--strategy", "square", "-v")
    assert result.returncode == 0 and "Trying the strategy" not in result.stderr, result.stderr


def smallest_gap(faces: list) -> float:
    """The smallest distance between two of the given convex faces (each
    face an island): the nearest corner of one to an edge of the other."""
    best = math.inf
    for i in range(len(faces)):
        for j in range(len(faces)):
            if i == j:
                continue
            a, b = faces[j], np.roll(faces[j], -1, axis=0)
            for p in faces[i]:
                ab = b - a
                t = np.clip(((p - a) * ab).sum(axis=1) / (ab * ab).sum(axis=1), 0, 1)
                best = min(best, float(np.linalg.norm(p - (a + t[:, None] * ab), axis=1).min()))
    return best


def assert_the_gap_holds(margin: str, packed: Path) -> None:
    """The summary's margin line says the gap that holds in the packed
    mesh (of convex islands): the nearest islands are that far apart, not
    nearer, and no farther than rounding to the raster rows allows."""
    if ", kept in the layout " in margin:
        gap = float(margin.split()[1].rstrip(","))
    else:
        gap = float(margin.split(", ")[1].split(" in the layout ")[0])
    assert gap * (1 - 1e-4) <= smallest_gap(packed_islands(packed)) <= gap * 1.05, margin


@pytest.mark.usefixtures("requires_packing")
@pytest.mark.parametrize(
    "options, kept",
    [([], None),
     (["--box", "0", "0", "0.5", "1", "--box", "0.5", "0", "1", "1"], "the island scale was searched"),
     # The second box adds no room: the engine packs into the first alone.
     (["--box", "0", "0", "1", "1", "--box", "0.25", "0.25", "0.75", "0.75"], None),
     # Strategies that search the island scale keep the margin in one box.
     (["--strategy", "side_to_side_vert"], "the island scale was searched by side_to_side_vert"),
     (["--strategy", "side_to_side_hori"], "the island scale was searched by side_to_side_hori"),
     (["--strategy", "square"], None)],
    ids=["one box", "two boxes", "a box inside the first", "rows", "columns", "square"],
)
def test_any_uv_scale_packs_alike_with_the_gap_the_help_describes(tmp_path, options, kept):
    # The same islands in units 0.01, 1 and 1000 times apart: the host
    # brings them to one scale, so the fill and the gaps do not change.
    fills = []
    for scale in (0.01, 1.0, 1000.0):
        mesh = tmp_path / "rectangles.obj"
        mesh.write_text(rectangles_mesh(40, scale))
        result = host(mesh, "--margin", "0.01", "-v", *options)
        assert result.returncode == 0, result.stderr
        summary, margin = result.stdout.splitlines()[:2]
        fills.append(float(summary.split("% of the target covered")[0].rsplit(" ", 1)[1]))
        if kept:
            assert margin == f"margin: 0.01, kept in the layout ({kept})"
        else:
            scale_of_islands = float(margin.split("(island scale ")[1].rstrip(")"))
            assert 0.7 < scale_of_islands < 1.0, margin
        assert_the_gap_holds(margin, tmp_path / "rectangles_packed.obj")
    assert max(fills) - min(fills) <= 0.005 * max(fills), fills


@pytest.mark.parametrize(
    "options, report, margin",
    [
        ([], {}, "margin: 0.003 at the packing scale, 0.0024 in the layout (island scale 0.8)"),
        # After a search, the report names the strategy of the layout kept.
        ([], {"strategy": "square"}, "margin: 0.003 at the packing scale, 0.0024 in the layout (island scale 0.8)"),
        ([], {"strategy": "side_to_side_hori"},
         "margin: 0.003, kept in the layout (the island scale was searched by side_to_side_hori)"),
        (["--strategy", "side_to_side_vert"], {},
         "margin: 0.003, kept in the layout (the island scale was searched by side_to_side_vert)"),
        (["--keep-scale"], {"strategy": "side_to_side_vert"},
         "margin: 0.003, kept in the layout (the islands kept their size)"),
        ([], {"strategy": "spiral"}, "the engine package's report names a strategy the host does not know"),
    ],
    ids=["first layout", "square kept", "columns kept", "rows asked", "sizes kept", "unknown"],
)
def test_the_margin_said_follows_the_strategy_of_the_layout(options, report, margin):
    args = obj_host.parse_args(["m.obj", *options])
    params = obj_host.package_params(args)
    layout = obj_host.Layout(read_obj(TRIANGLE_FACE.encode()))
    layout.scales = [0.8]
    try:
        layout.strategy = obj_host.layout_strategy(args, report)
    except obj_host.HostError as error:
        assert (str(error), error.status) == (margin, 70)
        return
    assert obj_host.margin_text(args, params, layout) == margin


@pytest.mark.usefixtures("requires_packing")
@pytest.mark.parametrize("make", [lambda: l_shapes_mesh(7), lambda: mixed_mesh(30), lambda: rectangles_mesh(10)],
                         ids=["L-shapes", "mixed shapes", "rectangles"])
def test_the_island_scale_in_one_box_is_as_the_help_says(tmp_path, make):
    # The faces' total area is made the box's, so the island scale is the
    # square root of the covered fraction, in the range the help gives.
    usage = " ".join(host("--help").stdout.split())
    low, high = map(float, re.search(r"typically ([0-9.]+) to ([0-9.]+)", usage).groups())
    mesh = tmp_path / "mesh.obj"
    mesh.write_text(make())
    result = host(mesh, "-v")
    assert result.returncode == 0, result.stderr
    summary, margin = result.stdout.splitlines()[:2]
    scale = float(margin.split("(island scale ")[1].rstrip(")"))
    assert scale == pytest.approx(math.sqrt(covered_percent(summary) / 100), abs=0.002)
    assert low <= scale <= high, (low, high, scale)


def long_strip_mesh() -> str:
    """A unit square, and a strip of four thin quads (lines 17 to 20) so
    long beside it that the engine cannot analyse its outline."""
    uvs = ["vt 0 0", "vt 1 0", "vt 1 1", "vt 0 1"] + [f"vt {900 * i} {5 + dv}" for i in range(5) for dv in (0, 1e-4)]
    faces = ["f 1/1 1/2 1/3 1/4"] + [f"f 1/{5 + 2 * i} 1/{7 + 2 * i} 1/{8 + 2 * i} 1/{6 + 2 * i}" for i in range(4)]
    return "\n".join(["v 0 0 0"] + uvs + faces) + "\n"


@pytest.mark.usefixtures("requires_packing")
def test_islands_that_cannot_be_packed_are_named_and_drawn(tmp_path):
    mesh = tmp_path / "strip.obj"
    mesh.write_text(long_strip_mesh())
    result = host(mesh)
    assert result.returncode == 4, result.stderr
    assert result.stdout.splitlines() == [
        "2 islands not packed: some islands cannot be packed (INVALID_ISLANDS); "
        + result.stdout.split("INVALID_ISLANDS); ")[1].split("\n")[0],
        f"1 island cannot be packed (drawn in red in the picture); its faces are on lines 17-20 of {mesh}",
        f"layout picture: {tmp_path / 'strip_packed.svg'}",
    ]
    assert result.stdout.splitlines()[0].endswith("; the packed mesh not written")
    assert not (tmp_path / "strip_packed.obj").exists()
    picture = (tmp_path / "strip_packed.svg").read_text()
    invalid = picture.split('<g class="invalid"')[1].split("</g>")[0]
    others = picture.split('<g class="input"')[1].split("</g>")[0]
    assert invalid.count("<polygon") == 4 and others.count("<polygon") == 1
    assert "1 island cannot be packed" in picture and "lines 17-20 of strip.obj" in picture


def test_names_of_many_invalid_islands_are_cut_short():
    mesh = read_obj(squares_mesh(8).encode())
    text = obj_host.islands_text(mesh, Path("m.obj"), [np.array([f]) for f in range(8)], "cannot be packed")
    assert text == ("8 islands cannot be packed (drawn in red in the picture); their faces are on lines 65 | 66 | 67 "
                    "| 68 | 69 (and 3 more islands) of m.obj")
    assert obj_host.line_ranges([3, 4, 5, 9, 11, 12, 20, 30, 40, 50]) == "3-5, 9, 11-12, 20, 30, 40, ..."


@pytest.mark.usefixtures("requires_packing")
@pytest.mark.parametrize("count", [12, 1])
def test_the_summary_says_how_many_tiles_were_used(tmp_path, count):
    mesh = tmp_path / "squares.obj"
    mesh.write_text(squares_mesh(count))
    # The islands' total area is one tile's: twelve take two tiles.
    result = host(mesh, "--tiles", "0", "0", "1", "1", "1", "0")
    assert result.returncode == 0, result.stderr
    summary = result.stdout.splitlines()[0]
    used = int(re.search(r"(\d+) tiles? used, ", summary).group(1))
    holding = {math.floor(face.mean(axis=0)[0]) for face in packed_islands(tmp_path / "squares_packed.obj")}
    assert used == len(holding)
    if count > 1:
        assert used >= 2 and "tiles used, " in summary and "% of them covered; " in summary, summary
    else:
        assert "; 1 tile used, " in summary and "% of it covered; " in summary, summary


def udim_mesh(tiles: int, per_tile: int, seed: int = 3) -> tuple:
    """(OBJ text, faces of each island): per_tile islands in each of the
    first `tiles` unit tiles along u, each a grid of 2 x 2 quads of side
    0.03 to 0.15."""
    rng = random.Random(seed)
    uvs, faces, islands = [], [], []
    for tile in range(tiles):
        for _ in range(per_tile):
            side = rng.uniform(0.03, 0.15)
            u, v = tile + rng.uniform(0, 1 - side), rng.uniform(0, 1 - side)
            first = len(uvs) + 1
            uvs += [(u + x * side / 2, v + y * side / 2) for y in range(3) for x in range(3)]
            islands.append(list(range(len(faces), len(faces) + 4)))
            for y in range(2):
                for x in range(2):
                    a = first + 3 * y + x
                    faces.append((a, a + 1, a + 4, a + 3))
    text = "".join(f"v {u:.6f} {v:.6f} 0\n" for u, v in uvs) + "".join(f"vt {u:.9g} {v:.9g}\n" for u, v in uvs)
    return text + "".join("f " + " ".join(f"{c}/{c}" for c in face) + "\n" for face in faces), islands


@pytest.mark.usefixtures("requires_packing")
def test_keep_scale_packs_islands_at_their_size_on_the_tiles_they_need(tmp_path):
    # UDIM tiles: four tiles of islands stay four tiles at most, each island
    # as large as in the file, the margin kept between them.
    text, islands = udim_mesh(4, 25)
    mesh = tmp_path / "udim.obj"
    mesh.write_text(text)
    options = ["--tiles", "0", "0", "1", "1", "1", "0", "--keep-scale"]
    result = host(mesh, *options, "-v")
    assert result.returncode == 0, result.stderr
    summary, margin = result.stdout.splitlines()[:2]
    assert int(summary.split(" tiles used, ")[0].rsplit(" ", 1)[1]) <= 4, summary
    assert margin == "margin: 0.003, kept in the layout (the islands kept their size)"
    placed = host_layout(text, tmp_path / "udim_packed.obj", islands, options)
    assert common_scale(placed) == pytest.approx(1.0, abs=1e-5)
    by_tile = {}
    for island in placed:
        us = [u for _, after in island.faces for u, _ in after]
        by_tile.setdefault(math.floor((min(us) + max(us)) / 2), []).append(island)
    for tile, members in by_tile.items():
        check_layout(members, (tile, 0, tile + 1, 1), 0.003)
    # The help says what the tiles do with the islands' scale, and how to
    # keep it.
    usage = " ".join(host("--help").stdout.split())
    assert "until the largest island fills a tile" in usage and "With --keep-scale the islands keep their size" in usage


# A quad, one joined to it by an edge, one by a corner whose u is -0.0
# (which is 0.0), and one on the same UVs as that but other positions.
SEAMS = ("v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 2 0 0\nv 2 1 0\n"
         "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\nvt 2 0\nvt 2 1\nvt -0.0 0\nvt 5 5\nvt 6 5\nvt 6 6\nvt 5 6\nvt 7 5\n"
         "f 1/1 2/2 3/3 4/4\nf 2/2 5/5 6/6 3/3\nf 1/7 5/8 6/9 4/10\nf 2/8 3/11 4/12 5/9\n")


@pytest.mark.usefixtures("requires_packing")
@pytest.mark.parametrize("text", [(EXAMPLES / "example_mesh.obj").read_text(), mixed_mesh(30), SEAMS],
                         ids=["the example mesh", "mixed shapes", "seams"])
def test_the_host_finds_the_islands_the_engine_builds(tmp_path, text):
    mesh = tmp_path / "mesh.obj"
    mesh.write_text(text)
    result = host(mesh, "-v")
    assert result.returncode == 0, result.stderr
    built = int(re.search(r"engine: Analysing (\d+) islands", result.stderr).group(1))
    faces, bounds = obj_host.uv_islands(read_obj(text.encode()), read_obj(text.encode()).uv)
    assert len(bounds) - 1 == built and sorted(faces.tolist()) == list(range(len(faces)))


SMALL_SQUARES = [[(u, v), (u + 0.1, v), (u + 0.1, v + 0.1), (u, v + 0.1)] for u, v in ((0, 0), (0.4, 0.5), (0.2, 0.7))]
STRIP = [(0, 0.2), (1, 0.2), (1, 0.3), (0, 0.3)]
UNIT_SQUARE = [(0, 0), (1, 0), (1, 1), (0, 1)]
# Two islands that each fit a tile, laid half over each other, apart from
# the small squares: their stack is 1.1 x 0.6.
HALF_STACKED = [[(u, 2), (u + 0.7, 2), (u + 0.7, 2.6), (u, 2.6)] for u in (0, 0.4)]


@pytest.mark.usefixtures("requires_packing")
@pytest.mark.parametrize(
    "islands, options, refused",
    [
        # A strip as long as a tile is wide: turned a quarter it is as tall.
        ([STRIP] + SMALL_SQUARES, [],
         "1 island keeps its size (--keep-scale) and fits no tile with the margin (0.003) at any orientation the "
         "rotation allows (--rotation-step 90 from their principal axis): it takes 1 x 0.1, with the "
         "margin 1.003 x 0.103, where a tile is 1 x 1; its faces are on line 33 of "),
        # Turned by 45 degrees it fits.
        ([STRIP] + SMALL_SQUARES, ["--rotation-step", "45"], None),
        ([UNIT_SQUARE] + SMALL_SQUARES, ["--rotation-step", "1"],
         "1 island keeps its size (--keep-scale) and fits no tile with the margin (0.003) at any orientation the "
         "rotation allows (--rotation-step 1 from their principal axis): it takes 1 x 1, with the margin "
         "1.003 x 1.003, where a tile is 1 x 1; its faces are on line 33 of "),
        # Without a margin it fits by its outline, but not by its raster's
        # rows: the engine finds it no place.
        ([UNIT_SQUARE] + SMALL_SQUARES, ["--margin", "0"],
         "why: 1 island keeps its size (--keep-scale) and fits no tile: with the margin and the rounding to raster "
         "rows (1/500 of a unit) it is as large as a tile at every orientation the rotation allows; give larger "
         "tiles, lower --margin, raise --precision, or leave out --keep-scale"),
        # A mesh laid out at 1000 times a tile.
        ([[(1000 * u, 1000 * v) for u, v in square] for square in SMALL_SQUARES], ["--no-pre-rotation"],
         "3 islands keep their size (--keep-scale) and fit no tile with the margin (0.003) at any orientation the "
         "rotation allows (--rotation-step 90 from their orientation in the file): the largest takes 100 x 100, "
         "larger than a tile (1 x 1); their faces are on lines 25 | 26 | 27 of "),
        # Islands that each fit, stacked into one that does not: the host
        # finds no stacks, the engine no place for this one.
        (HALF_STACKED + SMALL_SQUARES, ["--keep-stacks"],
         "why: 2 islands, in 1 stack, keep their size (--keep-scale) and fit no tile with the margin (0.003) at any "
         "orientation the rotation allows (--rotation-step 90 from their principal axis): the stack takes 1.1 x "
         "0.6, larger than a tile (1 x 1); their faces are on lines 41-42 of MESH; give larger tiles, lower "
         "--margin, allow more rotation, or leave out --keep-scale"),
    ],
    ids=["a strip as wide as a tile", "a strip as wide as a tile, turned 45 degrees", "a square as large as a tile",
         "a square as large as a tile, no margin", "a mesh far larger than a tile", "a stack larger than a tile"],
)
def test_islands_no_tile_holds_are_refused_or_explained(tmp_path, islands, options, refused):
    mesh = tmp_path / "mesh.obj"
    mesh.write_text(quads_mesh(islands))
    result = host(mesh, "--tiles", "0", "0", "1", "1", "1", "0", "--keep-scale", *options)
    if refused is None:
        assert result.returncode == 0, result.stderr
        return
    assert result.returncode == 2, result.stderr
    if refused.startswith("why: "):
        assert refused.replace("MESH", str(mesh)) in result.stdout.splitlines(), result.stdout
        # Set aside on the side the row of tiles does not take: left of the
        # first tile.
        leftover = packed_islands(tmp_path / "mesh_packed.obj")[0]
        assert leftover[:, 0].max() < 0, leftover
        return
    assert result.stderr.startswith(f"pack_obj.py: {refused}{mesh}; give larger tiles, lower --margin, allow more "
                                    "rotation, or leave out --keep-scale"), result.stderr
    assert result.stdout == "" and not (tmp_path / "mesh_packed.obj").exists()


@pytest.mark.usefixtures("requires_packing")
def test_many_tiles_are_drawn_in_rows(tmp_path):
    # One large square and many smaller ones: the islands grow until the
    # large one fills a tile, and take a long row of tiles, which the
    # picture shows in rows of about as many tiles as there are rows.
    rng = random.Random(8)
    squares = [[(0, 0), (1, 0), (1, 1), (0, 1)]]
    for _ in range(40):
        u, v = rng.uniform(0, 8), rng.uniform(0, 8)
        squares.append([(u, v), (u + 0.4, v), (u + 0.4, v + 0.4), (u, v + 0.4)])
    mesh = tmp_path / "squares.obj"
    mesh.write_text(quads_mesh(squares))
    result = host(mesh, "--tiles", "0", "0", "1", "1", "1", "0")
    assert result.returncode == 0, result.stderr
    used = int(result.stdout.split(" tiles used, ")[0].rsplit(" ", 1)[1])
    assert used >= 6, result.stdout
    picture = (tmp_path / "squares_packed.svg").read_text()
    width, height = (float(picture.split(f'{key}="')[1].split('"')[0]) for key in ("width", "height"))
    assert 0.5 <= width / height <= 2, (width, height)
    plain_svg(picture)
    tiles = [part.split('"')[0] for part in picture.split('<polygon points="')[1:] if 'fill="#f4f4f4"' in part]
    assert len(tiles) == used
    for tile in tiles:
        xs = [float(point.split(",")[0]) for point in tile.split()]
        assert max(xs) - min(xs) >= 100, tile
    # Each island is drawn in its tile: every packed face lies in a tile's
    # square.
    boxes = []
    for tile in tiles:
        points = [tuple(map(float, point.split(","))) for point in tile.split()]
        boxes.append((min(x for x, _ in points), min(y for _, y in points), max(x for x, _ in points),
                      max(y for _, y in points)))
    drawn = picture.split("<g fill=")[1:]
    assert len(drawn) == len(squares)
    for group in drawn:
        for face in group.split('<polygon points="')[1:]:
            points = [tuple(map(float, point.split(","))) for point in face.split('"')[0].split()]
            assert any(all(b[0] - 0.5 <= x <= b[2] + 0.5 and b[1] - 0.5 <= y <= b[3] + 0.5 for x, y in points)
                       for b in boxes), face


@pytest.mark.usefixtures("requires_packing")
@pytest.mark.parametrize("box", [["0", "0", "0.1", "2"], ["0", "0", "2", "0.1"]], ids=["tall", "wide"])
def test_the_picture_holds_its_whole_summary(tmp_path, box):
    mesh = tmp_path / "squares.obj"
    mesh.write_text(squares_mesh(6))
    result = host(mesh, "--box", *box)
    assert result.returncode == 0, result.stderr
    picture = (tmp_path / "squares_packed.svg").read_text()
    width, texts = picture_width(picture), picture_texts(picture)
    # 13 px sans-serif text: at most about 7.5 px a character.
    assert texts and all(20 + 7.5 * len(text) <= width for text in texts), (width, texts)


def picture_width(picture: str) -> float:
    return float(picture.split('width="')[1].split('"')[0])


def picture_texts(picture: str) -> list:
    """The lines of text of an SVG picture, in order."""
    return [part.split(">", 1)[1].split("</text>")[0] for part in picture.split("<text")[1:]]


def test_the_covered_area_is_the_union_of_each_islands_faces():
    # Random islands of faces as meshes have them (a grid of quads and
    # triangles, turned) and as they go wrong (folded, overlapping, self
    # crossing, concave, stacked, without area), against Clipper's union of
    # all their faces.
    rng = random.Random(5)
    for attempt in range(60):
        uvs, faces, islands = [], [], []
        for _ in range(rng.randint(1, 6)):
            first = len(faces)
            grow_island(rng, uvs, faces)
            islands.append(np.arange(first, len(faces)))
        text = "v 0 0 0\n" + "".join(f"vt {u:.6f} {v:.6f}\n" for u, v in uvs) + "".join(
            "f " + " ".join(f"1/{c + 1}" for c in face) + "\n" for face in faces)
        mesh = read_obj(text.encode())
        layout = obj_host.Layout(mesh)
        layout.placed_faces = islands
        expected = sum(union_area([np.array([uvs[c] for c in faces[f]]) for f in island]) for island in islands)
        assert obj_host.covered_area(mesh, layout) == pytest.approx(expected, rel=1e-6, abs=1e-6), text


def test_the_covered_area_of_piled_islands_is_united_a_few_faces_at_a_time(monkeypatch):
    # A pile as meshes whose islands are kept stacked have them: 120 exact
    # copies of a grid of 6 x 6 quads, 120 copies moved a little, and one
    # turned by 45 degrees, all one stack. One union of them all meets
    # every crossing of their edges at once (minutes for a few hundred
    # copies); united a few faces at a time, no call takes more than a few
    # hundred points. The area is that of the pile's outlines.
    rng = random.Random(8)
    uvs, faces, outlines = [], [], []
    for copy in range(241):
        du, dv = (0.0, 0.0) if copy < 120 else (rng.uniform(0, 0.05), rng.uniform(0, 0.05))
        turn = math.pi / 4 if copy == 240 else 0.0
        c, s = math.cos(turn), math.sin(turn)
        base = len(uvs)
        uvs.extend((du + c * x / 6 - s * y / 6, dv + s * x / 6 + c * y / 6) for y in range(7) for x in range(7))
        faces.extend([base + y * 7 + x, base + y * 7 + x + 1, base + y * 7 + x + 8, base + y * 7 + x + 7]
                     for y in range(6) for x in range(6))
        outlines.append(np.array([uvs[base], uvs[base + 6], uvs[base + 48], uvs[base + 42]]))
    text = "v 0 0 0\n" + "".join(f"vt {u!r} {v!r}\n" for u, v in uvs) + "".join(
        "f " + " ".join(f"1/{c + 1}" for c in face) + "\n" for face in faces)
    mesh = read_obj(text.encode())
    layout = obj_host.Layout(mesh)
    layout.placed_faces = [np.arange(len(faces))]
    largest = []

    class Counting(pyclipper.Pyclipper):
        def AddPaths(self, paths, *args):
            largest.append(sum(map(len, paths)))
            return super().AddPaths(paths, *args)

    monkeypatch.setattr(pyclipper, "Pyclipper", Counting)
    assert obj_host.covered_area(mesh, layout) == pytest.approx(union_area(outlines), rel=1e-6)
    assert 0 < max(largest) <= 1000, max(largest)


def grow_island(rng, uvs: list, faces: list) -> None:
    ox, oy, turn = rng.uniform(0, 20), rng.uniform(0, 20), rng.uniform(0, math.pi)
    c, s = math.cos(turn), math.sin(turn)
    base = len(uvs)

    def add(points):
        uvs.extend((ox + c * x - s * y, oy + s * x + c * y) for x, y in points)

    kind = rng.choice(["grid", "grid", "folded", "overlapping", "crossing", "concave", "stacked", "flat"])
    if kind == "grid":
        n, m, size = rng.randint(1, 6), rng.randint(1, 6), rng.uniform(0.1, 1)
        add([(x * size, y * size) for y in range(m + 1) for x in range(n + 1)])
        for y in range(m):
            for x in range(n):
                a = base + y * (n + 1) + x
                if rng.random() < 0.3:
                    faces += [[a, a + 1, a + n + 2], [a, a + n + 2, a + n + 1]]
                else:
                    faces.append([a, a + 1, a + n + 2, a + n + 1])
    elif kind == "folded":
        add([(0, 0), (1, 0), (0, 1), (rng.uniform(0, 0.6), rng.uniform(0, 0.6))])
        faces += [[base, base + 1, base + 2], [base + 1, base + 3, base + 2]]
    elif kind == "overlapping":
        add([(0, 0), (1, 0), (1, 1), (0, 1), (0.5, 0.5), (1.5, 0.5), (1.5, 1.5), (0.5, 1.5)])
        faces += [[base, base + 1, base + 2, base + 3], [base + 7, base + 6, base + 5, base + 4]]
    elif kind == "crossing":
        add([(0, 0), (1, 1), (1, 0), (0, 1), (2, 0)])
        faces += [[base, base + 1, base + 2, base + 3], [base + 2, base + 4, base + 1]]
    elif kind == "concave":
        add([(0, 0), (2, 0), (0.5, 0.5), (0, 2), (-1, -1)])
        faces += [[base, base + 1, base + 2, base + 3], [base, base + 3, base + 4]]
    elif kind == "stacked":
        for k in range(3):
            shift = rng.uniform(0, 0.5)
            add([(shift, 0), (1 + shift, 0), (1 + shift, 1), (shift, 1)])
            faces.append([base + 4 * k + j for j in range(4)])
    else:
        add([(0, 0), (1, 0), (2, 0), (0, 1)])
        faces += [[base, base + 1, base + 2], [base, base + 1, base + 3]]


def union_area(polygons: list) -> float:
    """Area of the union of the polygons, each counted where it winds, on a
    fine integer grid."""
    step = 2.0**-32
    paths = []
    for polygon in polygons:
        path = np.rint(polygon / step).astype(np.int64).tolist()
        paths.extend(pyclipper.SimplifyPolygon(path, pyclipper.PFT_NONZERO))
    if not paths:
        return 0.0
    clipper = pyclipper.Pyclipper()
    clipper.AddPaths(paths, pyclipper.PT_SUBJECT, True)
    rings = clipper.Execute(pyclipper.CT_UNION, pyclipper.PFT_NONZERO, pyclipper.PFT_NONZERO)
    return sum(pyclipper.Area(ring) for ring in rings) * step * step


@pytest.mark.usefixtures("requires_packing")
def test_a_closed_standard_output_ends_without_a_traceback(tmp_path):
    mesh = tmp_path / "squares.obj"
    mesh.write_text(squares_mesh(4))
    proc = subprocess.Popen(host_command(mesh), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    proc.stdout.close()  # the reader is gone before the summary comes
    _, stderr = proc.communicate(timeout=120)
    assert proc.returncode == 74, stderr
    assert stderr == b""
    assert len(packed_islands(tmp_path / "squares_packed.obj")) == 4


@pytest.mark.usefixtures("requires_packing")
def test_a_standard_output_closed_from_the_start_ends_with_74_and_the_files_written(tmp_path):
    mesh = tmp_path / "squares.obj"
    mesh.write_text(squares_mesh(4))
    result = subprocess.run(host_command(mesh), stderr=subprocess.PIPE, preexec_fn=lambda: os.close(1), timeout=120)
    assert result.returncode == 74, result.stderr
    assert result.stderr == b""
    assert len(packed_islands(tmp_path / "squares_packed.obj")) == 4
    assert (tmp_path / "squares_packed.svg").read_text().startswith("<svg")


@pytest.mark.usefixtures("requires_packing")
def test_the_example_host_stands_without_the_tests(tmp_path):
    # The examples alone, the tests nowhere to be found.
    examples = tmp_path / "examples"
    shutil.copytree(EXAMPLES, examples, ignore=shutil.ignore_patterns("__pycache__"))
    # Told not to write bytecode (-B), neither the host nor the engine,
    # which loads the engine package, writes any beside them.
    result = subprocess.run(
        [sys.executable, "-I", "-B", examples / "pack_obj.py", examples / "example_mesh.obj", "--engine",
         engine_path()],
        capture_output=True, text=True, cwd=tmp_path,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("11 islands packed, 0 not packed; ")
    assert not (examples / "__pycache__").exists()


# ---------------------------------------------------------------- the host as a user runs it


class Terminal:
    """The host on a pseudo-terminal, as on a user's screen: its output as
    the terminal receives it, Ctrl-C typed into it."""

    def __init__(self, args: list, cwd: Path, columns: int = 200, engine: bool = True):
        self.master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        self.proc = subprocess.Popen(
            host_command(*args, engine=engine),
            stdin=slave, stdout=slave, stderr=slave, cwd=cwd, start_new_session=True,
            preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0),
        )
        os.close(slave)
        self.output = b""

    def read_until(self, text: bytes, timeout: float = 60) -> bool:
        deadline = time.monotonic() + timeout
        while text not in self.output and time.monotonic() < deadline:
            if not self._read(0.2):
                if self.proc.poll() is not None:
                    break
        return text in self.output

    def _read(self, timeout: float) -> bool:
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return False
        try:
            chunk = os.read(self.master, 65536)
        except OSError:  # the other side is closed
            return False
        self.output += chunk
        return bool(chunk)

    def type(self, keys: bytes):
        os.write(self.master, keys)

    def finish(self, timeout: float = 60) -> int:
        deadline = time.monotonic() + timeout
        while self.proc.poll() is None and time.monotonic() < deadline:
            self._read(0.2)
        while self._read(0.1):
            pass
        code = self.proc.wait(timeout=max(deadline - time.monotonic(), 1))
        os.close(self.master)
        return code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def engine_children(pid: int) -> list:
    children = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as listed:
                children += [int(child) for child in listed.read().split()]
        except FileNotFoundError:  # the thread ended meanwhile
            pass
    return children


def ended(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


@pytest.fixture
def terminal():
    started = []

    def start(args, cwd, columns=200, engine=True):
        started.append(Terminal(args, cwd, columns, engine))
        return started[-1]

    yield start
    for run in started:
        run.kill()


@pytest.mark.usefixtures("requires_packing")
def test_a_terminal_shows_the_progress_as_it_comes(tmp_path, terminal):
    mesh = tmp_path / "squares.obj"
    mesh.write_text(squares_mesh(60))
    run = terminal([mesh, "--search-time", "2"], tmp_path)
    # The status line is there while the engine searches, before it ends.
    assert run.read_until(b"searching for a better layout", timeout=60), run.output
    assert run.proc.poll() is None
    assert run.finish() == 0, run.output
    screen = run.output.decode(errors="replace")
    status = [part for part in screen.split("\r\033[K") if "best so far" in part]
    assert status and "60 islands placed" in status[-1] and "% filled" in status[-1]
    # The pass progress comes with the engine's progress frames, every 0.1 s:
    # a first layout sooner than that shows only the phase.
    assert any(part.startswith("packing") for part in screen.split("\r\033[K")), screen
    assert "60 islands packed, 0 not packed; " in screen and "layout picture: " in screen


def frame(kind: int, payload: bytes) -> bytes:
    return struct.pack("<ii", len(payload) + 4, kind) + payload


def text_field(text: str) -> bytes:
    return struct.pack("<i", len(text.encode())) + text.encode()


def test_the_progress_counts_the_passes_forward_and_then_the_search_time(tmp_path, terminal):
    # An engine that reports as the packer threads do: a frame with the
    # records that changed, a pass that just ended still at its share of
    # islands placed. Before the first layout the status line names the
    # pass and never goes back; during the search, whose passes each pack
    # anew, it shows the time left beside the best layout so far.
    progress = [(40, 0), (100, 0), (100, 1), (30, 1), (100, 1), (100, 2), (5, 2)]
    searching = [(50, 2), (100, 3), (20, 3)]

    def benchmark(placed, passes):
        return frame(2, struct.pack("<i", 1) + text_field("cpu") + struct.pack("<iii", placed, passes, 0))

    stream = frame(5, struct.pack("<i", 0) + text_field("Packing") + struct.pack("<i", 0))
    stream += b"".join(benchmark(*entry) for entry in progress)
    stream += frame(6, text_field('{"layout": {"placed": 1, "area": 0.5}}'))
    stream += b"".join(benchmark(*entry) for entry in searching)
    (tmp_path / "frames.bin").write_bytes(stream)
    engine = tmp_path / "engine.sh"
    engine.write_text(f'#!/bin/sh\ncat "{tmp_path / "frames.bin"}"\nsleep 1\nexit 2\n')
    engine.chmod(0o755)
    mesh = tmp_path / "mesh.obj"
    mesh.write_text(TRIANGLE_FACE)
    run = terminal([mesh, "--engine", engine, "--search-time", "60"], tmp_path, engine=False)
    assert run.finish() == 2, run.output
    parts = run.output.decode(errors="replace").split("\r\033[K")
    shown = [re.search(r"(packing|searching for a better layout): pass (\d+), (\d+)% placed", part) for part in parts]
    shown = [(found.group(1), int(found.group(2)), int(found.group(3))) for found in shown if found]
    # The status line is also redrawn as the time passes.
    shown = [entry for k, entry in enumerate(shown) if k == 0 or entry != shown[k - 1]]
    assert shown == [("packing", 1, 40), ("packing", 1, 100), ("packing", 2, 0), ("packing", 2, 30),
                     ("packing", 2, 100), ("packing", 3, 0), ("packing", 3, 5)], shown
    searching = [part for part in parts if part.startswith("searching for a better layout")]
    assert searching and all(re.match(r"searching for a better layout, \d+ s left · best so far 1 island placed, "
                                       r"50\.0% filled · [0-9.]+ s$", part) for part in searching), searching


@pytest.mark.usefixtures("requires_packing")
def test_ctrl_c_writes_the_best_layout_found_so_far(tmp_path, terminal):
    mesh = tmp_path / "squares.obj"
    mesh.write_text(squares_mesh(60))
    run = terminal([mesh, "--search-time", "120"], tmp_path)
    assert run.read_until(b"searching for a better layout", timeout=60), run.output
    started = time.monotonic()
    run.type(b"\x03")  # Ctrl-C: SIGINT to the terminal's foreground group
    assert run.finish(timeout=30) == 130, run.output
    assert time.monotonic() - started < 20
    screen = run.output.decode(errors="replace")
    assert "cancelled: wrote the best layout found so far" in screen and "Traceback" not in screen
    # Once cancelled, the status shows no pass progress of the search.
    assert "of pass" not in screen.split("cancelling: ")[1]
    assert "60 islands packed, 0 not packed; " in screen
    faces = packed_islands(tmp_path / "squares_packed.obj")
    assert len(faces) == 60 and all(((0 <= f) & (f <= 1)).all() for f in faces)
    assert (tmp_path / "squares_packed.svg").read_text().startswith("<svg")


@pytest.mark.usefixtures("requires_packing")
def test_a_second_sigint_ends_at_once(tmp_path):
    mesh = tmp_path / "squares.obj"
    mesh.write_text(squares_mesh(60))
    proc = subprocess.Popen(
        host_command(mesh, "--search-time", "120"),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
    )
    try:
        deadline = time.monotonic() + 30
        while not engine_children(proc.pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        (engine,) = engine_children(proc.pid)
        time.sleep(1.0)
        # A stopped engine never answers the first Ctrl-C: the host waits
        # for it, until the second.
        os.kill(engine, signal.SIGSTOP)
        proc.send_signal(signal.SIGINT)
        time.sleep(0.5)
        assert proc.poll() is None
        proc.send_signal(signal.SIGINT)
        code = proc.wait(timeout=10)
        assert code == 130
        stderr = proc.stderr.read().decode()
        assert "cancelling: waiting for the engine's best layout; Ctrl-C again ends at once" in stderr
        assert "interrupted" in stderr and "Traceback" not in stderr
        assert proc.stdout.read() == b""
        deadline = time.monotonic() + 10
        while not ended(engine) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert ended(engine)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


@pytest.mark.usefixtures("requires_packing")
def test_a_killed_host_ends_the_engine(tmp_path):
    mesh = tmp_path / "squares.obj"
    mesh.write_text(squares_mesh(60))
    proc = subprocess.Popen(
        host_command(mesh, "--search-time", "120"),
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )
    engine = None
    try:
        deadline = time.monotonic() + 30
        while not engine_children(proc.pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        (engine,) = engine_children(proc.pid)
        time.sleep(1.0)
        proc.kill()
        proc.wait()
        # The engine's watchdog looks for its parent every 5 seconds.
        deadline = time.monotonic() + 15
        while not ended(engine) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert ended(engine)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        if engine is not None and not ended(engine):
            os.kill(engine, signal.SIGKILL)


@pytest.mark.usefixtures("requires_packing")
@pytest.mark.parametrize("columns", [60, 80])
def test_the_status_line_fits_the_terminal_and_keeps_the_fill_and_time(tmp_path, terminal, columns):
    mesh = tmp_path / "squares.obj"
    mesh.write_text(squares_mesh(60))
    run = terminal([mesh, "--search-time", "1.5"], tmp_path, columns=columns)
    assert run.finish() == 0, run.output
    status = [part.rstrip("\r\n") for part in run.output.decode(errors="replace").split("\r\033[K")]
    best = [part for part in status if "placed, " in part]
    assert best and all(len(part) < columns for part in status if "\n" not in part), status
    assert [part for part in best if not re.search(r"60 (islands )?placed, [0-9.]+% filled · [0-9.]+ s$", part)] == []


@pytest.mark.usefixtures("requires_packing")
def test_ctrl_c_while_the_engine_starts_cancels_it(tmp_path, monkeypatch, capsys):
    # Ctrl-C just after the engine's process was created, before the host
    # could record it: the host cancels the engine as soon as it knows it.
    # The cancel reaches the engine while it reads the stream (it ends at
    # once, before any frame), or the example package when it analyses the
    # islands (it ends with its report): CANCELLED either way.
    mesh = tmp_path / "squares.obj"
    mesh.write_text(squares_mesh(60))
    started = []

    def interrupted_start(engine, switches):
        proc = launch(engine, switches)
        started.append(proc)
        if switches[:2] == ["-o", "1"]:
            os.kill(os.getpid(), signal.SIGINT)
        return proc

    launch = obj_host.launch_engine
    monkeypatch.setattr(obj_host, "launch_engine", interrupted_start)
    monkeypatch.setattr(sys, "argv", ["pack_obj.py"])
    code = obj_host.main([str(mesh), "--engine", engine_path(), "-v"])
    out, err = capsys.readouterr()
    assert code == 130, err
    assert started[-1].wait(timeout=30) == 3  # CANCELLED
    assert "cancelled before the first layout (CANCELLED)" in out and "no layout to write" in out
    # Once the package runs, a cancel it meets ends it with its report.
    assert "engine: Cancelled before a layout was found" in err or "engine: Analysing" not in err
    assert "Traceback" not in err
    assert not (tmp_path / "squares_packed.obj").exists()


# Runs pack_obj.py as a user starts it, after the given Python code, which
# may change what it finds on its way (sys.argv is the host's command line).
PATCHED_HOST = """
import importlib.abc, os, runpy, signal, sys
sys.argv = {argv!r}
sys.path.insert(0, {examples!r})
{code}
"""


def patched_host(code: str, *args, cwd=None, timeout=300) -> subprocess.CompletedProcess:
    argv = [str(EXAMPLES / "pack_obj.py"), *map(str, args)]
    program = PATCHED_HOST.format(argv=argv, examples=str(EXAMPLES), code=code)
    return subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, cwd=cwd, timeout=timeout)


@pytest.mark.parametrize("module", ["obj_host", "numpy", "pyclipper", "obj_uv", "tgrx_protocol"])
def test_ctrl_c_while_python_loads_the_host_ends_it_quietly(tmp_path, module):
    # Ctrl-C while the host's modules load, as when it is typed at once:
    # the signal comes as the module is looked for.
    code = f"""
class Interrupting(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path, target=None):
        if name == {module!r}:
            sys.meta_path.remove(self)
            os.kill(os.getpid(), signal.SIGINT)
        return None
sys.meta_path.insert(0, Interrupting())
runpy.run_path(sys.argv[0], run_name="__main__")
"""
    mesh = tmp_path / "mesh.obj"
    mesh.write_text(TRIANGLE_FACE)
    result = patched_host(code, mesh, "--engine", tmp_path / "no-engine")
    assert (result.returncode, result.stderr, result.stdout) == (130, "pack_obj.py: interrupted\n", "")


def assert_interrupted_after_writing_the_packed_squares(tmp_path, code: str, cancelled: bool, timeout=300):
    """Packs 60 squares through the host patched by code (with a long search
    when a first Ctrl-C is to cancel it): the host ends with 130 once the
    packed mesh is written whole, says so, and leaves no other file."""
    mesh = tmp_path / "squares.obj"
    mesh.write_text(squares_mesh(60))
    output = tmp_path / "squares_packed.obj"
    result = patched_host(code, mesh, "--engine", engine_path(), *(["--search-time", "120"] if cancelled else []),
                          timeout=timeout)
    assert result.returncode == 130, result.stderr
    assert result.stdout.splitlines()[-1] == f"packed mesh: {output}"
    assert result.stderr.endswith(f"pack_obj.py: interrupted after writing the packed mesh {output}\n")
    assert "Traceback" not in result.stderr
    assert len(packed_islands(output)) == 60
    assert sorted(p.name for p in tmp_path.iterdir()) == ["squares.obj", "squares_packed.obj"]


@pytest.mark.usefixtures("requires_packing")
@pytest.mark.parametrize("cancelled", [False, True], ids=["one Ctrl-C", "a second Ctrl-C"])
def test_ctrl_c_while_the_picture_is_drawn_says_what_was_written(tmp_path, cancelled):
    # Ctrl-C as the picture is drawn, once the packed mesh is written; or a
    # second one, the first having cancelled the search.
    code = f"""
import obj_host
draw, found = obj_host.svg_picture, obj_host.EngineRun.on_json
def interrupted_drawing(*args, **kwargs):
    os.kill(os.getpid(), signal.SIGINT)
    return draw(*args, **kwargs)
def cancelled_search(run, body):
    found(run, body)
    if {cancelled!r} and run.first_layout_at is not None and not run.interrupted:
        os.kill(os.getpid(), signal.SIGINT)
obj_host.svg_picture = interrupted_drawing
obj_host.EngineRun.on_json = cancelled_search
sys.argv[0] = "pack_obj.py"
sys.exit(obj_host.main(sys.argv[1:]))
"""
    assert_interrupted_after_writing_the_packed_squares(tmp_path, code, cancelled)


@pytest.mark.usefixtures("requires_packing")
@pytest.mark.parametrize(
    "hooked, cancelled",
    [("obj_host.write_obj", False), ("os.replace", False), ("obj_host.write_obj", True)],
    ids=["as the packed mesh is made", "as its file takes its name", "a second Ctrl-C, the search cancelled"],
)
def test_a_ctrl_c_once_the_engine_has_answered_lets_the_packed_mesh_be_written(tmp_path, hooked, cancelled):
    # The engine has ended with its layout: a first Ctrl-C as the packed
    # mesh is written, or a second after a cancelled search, lets that
    # file be written whole, and the host ends there, saying so.
    code = f"""
import obj_host
def armed(original):
    def call(*args, **kwargs):
        if armed.now:
            armed.now = False
            os.kill(os.getpid(), signal.SIGINT)
        return original(*args, **kwargs)
    return call
armed.now = not {cancelled!r}
{hooked} = armed({hooked})
found = obj_host.EngineRun.on_json
def cancelled_search(run, body):
    found(run, body)
    if {cancelled!r} and run.first_layout_at is not None and not run.interrupted:
        os.kill(os.getpid(), signal.SIGINT)
        armed.now = True
obj_host.EngineRun.on_json = cancelled_search
sys.argv[0] = "pack_obj.py"
sys.exit(obj_host.main(sys.argv[1:]))
"""
    assert_interrupted_after_writing_the_packed_squares(tmp_path, code, cancelled)


@pytest.mark.usefixtures("requires_packing")
@pytest.mark.parametrize("ctrl_cs", [1, 2], ids=["one Ctrl-C", "two"])
def test_a_ctrl_c_once_every_file_is_written_ends_with_130(tmp_path, ctrl_cs):
    # Ctrl-C just as the host starts to say what it wrote: it says it
    # whole and ends with 130, as for any Ctrl-C before it is done; a second
    # one ends it at once, the files whole.
    mesh = tmp_path / "squares.obj"
    mesh.write_text(squares_mesh(60))
    output, picture = tmp_path / "squares_packed.obj", tmp_path / "squares_packed.svg"
    code = f"""
import obj_host
close = obj_host.Display.close
def interrupted_close(display):
    close(display)
    if os.path.exists({str(picture)!r}):
        for _ in range({ctrl_cs}):
            os.kill(os.getpid(), signal.SIGINT)
obj_host.Display.close = interrupted_close
runpy.run_path(sys.argv[0], run_name="__main__")
"""
    result = patched_host(code, mesh, "--engine", engine_path())
    assert result.returncode == 130, result.stderr
    assert len(packed_islands(output)) == 60 and picture.read_text().endswith("</svg>\n")
    assert "Traceback" not in result.stderr
    if ctrl_cs == 1:
        lines = result.stdout.splitlines()
        assert lines[0].startswith("60 islands packed, 0 not packed; ") and lines[0].endswith("; SUCCESS"), lines
        assert lines[-2:] == [f"packed mesh: {output}", f"layout picture: {picture}"], lines
        assert result.stderr.endswith(f"pack_obj.py: interrupted after writing the packed mesh {output} and the "
                                      f"layout picture {picture}\n"), result.stderr


# A Ctrl-C as Python ends, once the host has chosen its status: sent by an
# object that only the interpreter's last collection of garbage frees, when
# it has put back the default action of every signal with a handler of
# Python's.
AS_PYTHON_ENDS = """
import gc
class CtrlC:
    def __del__(self, kill=os.kill, pid=os.getpid(), sigint=signal.SIGINT):
        kill(pid, sigint)
gc.disable()
cycle = CtrlC()
cycle.itself = cycle
del cycle
"""


@pytest.mark.parametrize(
    "code, mesh, status, said",
    [
        # A first Ctrl-C as the mesh is read: the host ends with 130.
        ("""
import obj_host
read = obj_host.read_mesh
def interrupted_read(source):
    os.kill(os.getpid(), signal.SIGINT)
    return read(source)
obj_host.read_mesh = interrupted_read
""", TRIANGLE_FACE, 130, "pack_obj.py: interrupted\n"),
        # The host packs, or fails, as it does without a Ctrl-C.
        ("", TRIANGLE_FACE, 0, "layout picture: "),
        ("", None, 66, "No such file or directory\n"),
    ],
    ids=["interrupted", "packed", "failed"],
)
def test_a_ctrl_c_as_python_ends_leaves_the_status_the_host_chose(request, tmp_path, code, mesh, status, said):
    if status == 0:
        request.getfixturevalue("requires_packing")
    path = tmp_path / "mesh.obj"
    if mesh is not None:
        path.write_text(mesh)
    result = patched_host(code + AS_PYTHON_ENDS + 'runpy.run_path(sys.argv[0], run_name="__main__")', path,
                          "--engine", engine_path())
    assert result.returncode == status, result.stderr
    assert said in result.stdout + result.stderr and "Traceback" not in result.stderr


@pytest.mark.usefixtures("requires_packing")
def test_a_full_disk_as_the_packed_mesh_is_written_ends_with_66_after_the_summary(tmp_path):
    # The packed mesh's file finds no room: the summary still comes, then
    # why; no picture of a layout that no file holds, no file left behind.
    code = """
import obj_host, tempfile
made = tempfile.mkstemp
def full(*args, **kwargs):
    handle, name = made(*args, **kwargs)
    if os.path.basename(name).startswith(".squares_packed.obj."):
        os.dup2(os.open("/dev/full", os.O_WRONLY), handle)
    return handle, name
tempfile.mkstemp = full
sys.argv[0] = "pack_obj.py"
sys.exit(obj_host.main(sys.argv[1:]))
"""
    mesh = tmp_path / "squares.obj"
    mesh.write_text(squares_mesh(6))
    result = patched_host(code, mesh, "--engine", engine_path())
    assert result.returncode == 66, result.stderr
    assert re.match(r"6 islands packed, 0 not packed; [0-9.]+% of the target covered; .*; SUCCESS$",
                    result.stdout.splitlines()[0]), result.stdout
    output = tmp_path / "squares_packed.obj"
    assert result.stderr.endswith(f"pack_obj.py: cannot write {output}: No space left on device\n"), result.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["squares.obj"]


def test_a_read_only_file_system_is_said_to_be_one(tmp_path, monkeypatch):
    folder = tmp_path / "mounted"
    folder.mkdir()
    statvfs = os.statvfs
    monkeypatch.setattr(os, "access", lambda path, mode, **kwargs: False)
    monkeypatch.setattr(os, "statvfs", lambda path: type("Mount", (), {"f_flag": os.ST_RDONLY})()
                        if Path(path) == folder else statvfs(path))
    with pytest.raises(obj_host.HostError, match=f"cannot write {folder}/out.obj: {folder} is on a read-only file "
                                                 "system") as error:
        obj_host.writable_target(folder / "out.obj")
    assert error.value.status == 66


@pytest.mark.usefixtures("requires_packing")
def test_a_ctrl_c_during_a_long_call_of_the_host_ends_it_at_once(tmp_path):
    # The covered area made one union of a long call into Clipper (as one
    # of thousands of faces piled on one another did, for tens of minutes):
    # a Ctrl-C a second into it ends the host at once, the packed mesh
    # written, not when the call returns.
    code = """
import obj_host, pyclipper, random, threading
def long_union(*args, **kwargs):
    rng = random.Random(1)
    clipper = pyclipper.Pyclipper()
    for _ in range(20000):
        x, y = rng.randint(0, 1000), rng.randint(0, 1000)
        clipper.AddPath([(x, y), (x + 3000, y + 100), (x + 2900, y + 3000), (x - 50, y + 2800)],
                        pyclipper.PT_SUBJECT, True)
    threading.Timer(1.0, os.kill, (os.getpid(), signal.SIGINT)).start()
    clipper.Execute(pyclipper.CT_UNION, pyclipper.PFT_NONZERO, pyclipper.PFT_NONZERO)
    return 0.0
obj_host.covered_area = long_union
sys.argv[0] = "pack_obj.py"
sys.exit(obj_host.main(sys.argv[1:]))
"""
    assert_interrupted_after_writing_the_packed_squares(tmp_path, code, False, timeout=60)


@pytest.mark.parametrize(
    "option, name, streams, said",
    [
        ("-o", "/dev/stdout", "file", "the standard output the host was given"),
        ("--svg", "/dev/stderr", "file", "the standard error the host was given"),
        ("-o", "/dev/fd/1", "file", "the standard output the host was given"),
        ("-o", "/dev/stdout", "pipe", "the standard output the host was given"),
    ],
    ids=["-o /dev/stdout > file", "--svg /dev/stderr 2>> log", "-o /dev/fd/1 > file", "-o /dev/stdout | pipe"],
)
def test_an_output_that_names_an_open_stream_is_refused(tmp_path, option, name, streams, said):
    # A file written in the place of the stream would replace the file the
    # shell redirected it to (and a log's earlier lines with it), and a
    # pipe has none: refused before packing, as devices and pipes are.
    mesh = tmp_path / "mesh.obj"
    mesh.write_text(TRIANGLE_FACE)
    out, log = tmp_path / "out.txt", tmp_path / "build.log"
    out.write_text("")
    log.write_text("earlier lines\n")
    command = host_command(mesh, option, name, "--engine", tmp_path / "no-engine", engine=False)
    with open(out, "w") as stdout, open(log, "a") as stderr:
        if streams == "pipe":
            proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=stderr)
            piped = proc.communicate(timeout=120)[0]
            assert piped == b""
        else:
            proc = subprocess.run(command, stdout=stdout, stderr=stderr, timeout=120)
    assert proc.returncode == 66
    lines = log.read_text().splitlines()
    assert lines[0] == "earlier lines" and out.read_text() == ""
    assert lines[-1] == (f"pack_obj.py: cannot write {name}: it names {said}, a stream: the host writes whole "
                         "files, and one in its place would replace the file it leads to (or cannot be made, for a "
                         "pipe); name a regular file")
    assert not (tmp_path / "mesh_packed.obj").exists()


@pytest.mark.usefixtures("requires_packing")
def test_a_picture_that_cannot_be_written_says_what_was(tmp_path):
    # The disk fills up as the picture is written, after the packed mesh:
    # a file size limit between their sizes.
    mesh = tmp_path / "squares.obj"
    mesh.write_text(squares_mesh(12))
    obj, svg = tmp_path / "squares_packed.obj", tmp_path / "squares_packed.svg"
    assert host(mesh).returncode == 0
    sizes = obj.stat().st_size, svg.stat().st_size
    assert sizes[0] < sizes[1]
    obj.unlink()
    svg.unlink()
    limit = (sizes[0] + sizes[1]) // 2
    result = subprocess.run(host_command(mesh), capture_output=True, text=True, timeout=120,
                            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)))
    assert result.returncode == 66, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("12 islands packed, 0 not packed; ") and lines[-1] == f"packed mesh: {obj}"
    assert result.stderr == f"pack_obj.py: cannot write {svg}: File too large (the packed mesh {obj} written before it)\n"
    assert len(packed_islands(obj)) == 12
    assert sorted(p.name for p in tmp_path.iterdir()) == ["squares.obj", "squares_packed.obj"]


@pytest.mark.usefixtures("requires_packing")
def test_a_file_name_that_is_not_utf8_is_written_and_said_as_it_is(tmp_path):
    # Islands that found no place are named in the picture by the file's
    # name, whose byte 0xff is no UTF-8: a replacement mark there, the name
    # itself on the standard output.
    mesh = tmp_path / os.fsdecode(b"squares-\xff.obj")
    mesh.write_text(squares_mesh(12))
    result = subprocess.run(host_command(mesh, "--keep-scale", "--box", "0", "0", "2", "2"), capture_output=True,
                            timeout=120)
    assert result.returncode == 2, result.stderr
    assert result.stdout.splitlines()[-2:] == [b"packed mesh: " + os.fsencode(tmp_path / os.fsdecode(b"squares-\xff_packed.obj")),
                                               b"layout picture: " + os.fsencode(tmp_path / os.fsdecode(b"squares-\xff_packed.svg"))]
    picture = (tmp_path / os.fsdecode(b"squares-\xff_packed.svg")).read_text()
    plain_svg(picture)
    assert "of squares-\ufffd.obj" in " ".join(picture_texts(picture))


@pytest.mark.parametrize("script", ["make_example_mesh.py", "show_frames.py"])
def test_the_examples_scripts_answer_help(tmp_path, script):
    # Neither writes a mesh named --help nor waits for frames on the input.
    result = subprocess.run([sys.executable, str(EXAMPLES / script), "--help"], capture_output=True, text=True,
                            cwd=tmp_path, stdin=subprocess.PIPE, timeout=60)
    assert result.returncode == 0 and result.stdout.startswith(f"usage: {script} "), result.stderr
    assert list(tmp_path.iterdir()) == []


@pytest.mark.usefixtures("requires_packing")
def test_the_picture_may_be_left_out_and_says_what_it_replaces(tmp_path):
    mesh = tmp_path / "squares.obj"
    mesh.write_text(squares_mesh(4))
    (tmp_path / "squares_packed.svg").write_text("a picture of one's own")
    result = host(mesh)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == (f"layout picture: {tmp_path / 'squares_packed.svg'} (it replaced the "
                                              "file of that name)")
    result = host(mesh, "-o", tmp_path / "other.obj", "--no-svg")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == f"packed mesh: {tmp_path / 'other.obj'}"
    assert not (tmp_path / "other.svg").exists()


def test_the_shipped_example_mesh_is_the_generators():
    generated = subprocess.run(
        [sys.executable, str(EXAMPLES / "make_example_mesh.py"), "/dev/stdout"], capture_output=True, check=True
    )
    assert generated.stdout == (EXAMPLES / "example_mesh.obj").read_bytes()
