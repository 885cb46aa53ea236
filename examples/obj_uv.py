"""The UV side of a Wavefront OBJ file, as the example host needs it: reads
positions, texture coordinates and faces, and writes the file again with new
texture coordinates, every other line unchanged.

The reader handles outside input: every count is bounded (so the counts fit
the engine's 32-bit wire fields), every index is checked against what the
file defines, every number must be finite in single precision, and a
malformed line ends the reading with ObjError naming the line. Lines it does
not need (normals, groups, materials, comments, lines and points, unknown
statements) are kept as they are and never interpreted.

Faces: `f` with three or more corners, each `v`, `v/vt`, `v//vn` or
`v/vt/vn`; positive indices count from 1 over the whole file, negative ones
back from the last element defined before the line. A face whose corners all
carry a texture coordinate is a UV face; one whose corners carry none is left
alone; a face that mixes the two is an error.
"""

from __future__ import annotations

import math
import re
from dataclasses import dataclass, field

# The engine's wire counts are signed 32-bit integers.
MAX_COUNT = 2**31 - 1
# Corners of one face. Polygons of any practical size fit; the bound keeps a
# hostile file from building one face the size of the whole file.
MAX_FACE_CORNERS = 1 << 16
# Largest finite single-precision magnitude.
FLOAT32_MAX = 3.4028234663852886e38

_NUMBER = re.compile(r"[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?$")


class ObjError(Exception):
    """A malformed OBJ file; the message names the line."""


@dataclass
class Corner:
    position: int  # 0-based index into the positions
    uv: int  # 0-based index into the texture coordinates, -1 for none
    token: int  # index of the corner's token in the face line


@dataclass
class Face:
    line: int  # 0-based index of the face's line
    corners: list


@dataclass
class TexCoord:
    line: int  # 0-based index of the vt line
    u: float
    v: float
    rest: str  # the optional third value as written, or ""


@dataclass
class ObjMesh:
    lines: list  # the file's lines, each with its line ending
    positions: list = field(default_factory=list)  # (x, y, z)
    uvs: list = field(default_factory=list)  # TexCoord
    uv_faces: list = field(default_factory=list)  # Face, in file order
    plain_faces: int = 0  # faces without texture coordinates
    corner_count: int = 0  # corners of the UV faces


def _number(text: str, line_no: int, what: str) -> float:
    if not _NUMBER.match(text):
        raise ObjError(f"line {line_no}: {what} '{_shown(text)}' is not a number")
    value = float(text)
    if not math.isfinite(value) or abs(value) > FLOAT32_MAX:
        raise ObjError(f"line {line_no}: {what} '{_shown(text)}' is out of range")
    return value


def _shown(text: str) -> str:
    """Text of the file as it may appear in a message: short and printable."""
    text = text if len(text) <= 40 else text[:40] + "..."
    return text.encode("unicode_escape", errors="backslashreplace").decode("ascii")


def _index(text: str, defined: int, line_no: int, what: str) -> int:
    """An OBJ index: 1-based, or negative back from the elements defined so
    far. The absolute form is checked once the whole file is read."""
    if not re.fullmatch(r"[+-]?\d{1,10}", text):
        raise ObjError(f"line {line_no}: {what} index '{_shown(text)}' is not an integer")
    value = int(text)
    if value == 0:
        raise ObjError(f"line {line_no}: {what} index 0 (indices start at 1)")
    if value < 0:
        if -value > defined:
            raise ObjError(f"line {line_no}: {what} index {value} reaches before the first {what}")
        return defined + value
    return value - 1


def _count(n: int, what: str, line_no: int) -> None:
    if n > MAX_COUNT:
        raise ObjError(f"line {line_no}: more than {MAX_COUNT} {what}")


def read_obj(data: bytes) -> ObjMesh:
    """Parses the bytes of an OBJ file. Bytes that are not UTF-8 are kept as
    they are (they can only sit in lines the reader does not interpret)."""
    text = data.decode("utf-8", errors="surrogateescape")
    # Lines end at "\n" only (a "\r" before it belongs to the ending).
    lines = [line + "\n" for line in text.split("\n")]
    lines[-1] = lines[-1][:-1]
    if not lines[-1]:
        lines.pop()
    mesh = ObjMesh(lines=lines)
    # Faces are checked against the totals once every element is known.
    pending = []
    for number, raw in enumerate(lines):
        line_no = number + 1
        content = raw.rstrip("\r\n")
        hash_at = content.find("#")
        if hash_at >= 0:
            content = content[:hash_at]
        words = content.split()
        if not words:
            continue
        if content.rstrip().endswith("\\"):
            raise ObjError(f"line {line_no}: line continuations are not supported")
        keyword = words[0]
        if keyword == "v":
            if len(words) < 4 or len(words) > 8:
                raise ObjError(f"line {line_no}: a position needs 3 coordinates (x y z, optional w or colour)")
            mesh.positions.append(tuple(_number(w, line_no, "coordinate") for w in words[1:4]))
            for w in words[4:]:
                _number(w, line_no, "coordinate")
            _count(len(mesh.positions), "positions", line_no)
        elif keyword == "vt":
            if len(words) < 2 or len(words) > 4:
                raise ObjError(f"line {line_no}: a texture coordinate has 1 to 3 values")
            u = _number(words[1], line_no, "texture coordinate")
            v = _number(words[2], line_no, "texture coordinate") if len(words) > 2 else 0.0
            rest = words[3] if len(words) > 3 else ""
            if rest:
                _number(rest, line_no, "texture coordinate")
            mesh.uvs.append(TexCoord(number, u, v, rest))
            _count(len(mesh.uvs), "texture coordinates", line_no)
        elif keyword == "f":
            corners = words[1:]
            if len(corners) < 3:
                raise ObjError(f"line {line_no}: a face needs at least 3 corners")
            if len(corners) > MAX_FACE_CORNERS:
                raise ObjError(f"line {line_no}: a face has more than {MAX_FACE_CORNERS} corners")
            face = Face(number, [])
            with_uv = 0
            for token, corner in enumerate(corners):
                parts = corner.split("/")
                if len(parts) > 3:
                    raise ObjError(f"line {line_no}: corner '{_shown(corner)}' has more than 3 indices")
                position = _index(parts[0], len(mesh.positions), line_no, "position")
                uv = -1
                if len(parts) > 1 and parts[1] != "":
                    uv = _index(parts[1], len(mesh.uvs), line_no, "texture coordinate")
                    with_uv += 1
                if len(parts) > 2:
                    # Normals are not used; the index is still checked for form.
                    _index(parts[2], MAX_COUNT, line_no, "normal")
                face.corners.append(Corner(position, uv, token + 1))
            if with_uv == 0:
                mesh.plain_faces += 1
                pending.append((line_no, face, False))
                continue
            if with_uv != len(corners):
                raise ObjError(f"line {line_no}: a face mixes corners with and without texture coordinates")
            mesh.uv_faces.append(face)
            mesh.corner_count += len(corners)
            _count(len(mesh.uv_faces), "faces with texture coordinates", line_no)
            _count(mesh.corner_count, "face corners", line_no)
            pending.append((line_no, face, True))
    for line_no, face, textured in pending:
        for corner in face.corners:
            if corner.position >= len(mesh.positions):
                raise ObjError(f"line {line_no}: position index {corner.position + 1} is not defined")
            if textured and corner.uv >= len(mesh.uvs):
                raise ObjError(f"line {line_no}: texture coordinate index {corner.uv + 1} is not defined")
    return mesh


def _ending(line: str) -> str:
    return line[len(line.rstrip("\r\n")) :]


def _vt_line(u: float, v: float, rest: str, ending: str) -> str:
    values = f"vt {u:.9g} {v:.9g}"
    return values + (f" {rest}" if rest else "") + (ending or "\n")


def write_obj(mesh: ObjMesh, new_uvs: dict) -> bytes:
    """The file with new texture coordinates. new_uvs maps the index of a UV
    face (in mesh.uv_faces) to one (u, v) per corner; the other faces keep
    theirs. A vt line whose corners all want one value is rewritten in place;
    where corners of one vt line want different values (faces of different
    islands sharing it), the first keeps the line and the others get new vt
    lines at the end of the file, and only those corners of the face lines
    change. Every other line stays as it was."""
    for face_index, uvs in new_uvs.items():
        corners = len(mesh.uv_faces[face_index].corners)
        if len(uvs) != corners:
            raise ValueError(f"face {face_index}: {len(uvs)} texture coordinates for {corners} corners")
    lines = list(mesh.lines)
    wanted = {}  # vt index -> the value of the first corner using it
    extra = []  # new vt lines at the end: (u, v)
    extra_index = {}  # (u, v) -> index among all vt lines
    face_changes = {}  # line -> {corner token: new 0-based vt index}
    for face_index, face in enumerate(mesh.uv_faces):
        uvs = new_uvs.get(face_index)
        for i, corner in enumerate(face.corners):
            coord = mesh.uvs[corner.uv]
            uv = (float(uvs[i][0]), float(uvs[i][1])) if uvs is not None else (coord.u, coord.v)
            if wanted.setdefault(corner.uv, uv) == uv:
                continue
            index = extra_index.get(uv)
            if index is None:
                index = len(mesh.uvs) + len(extra)
                extra_index[uv] = index
                extra.append(uv)
            face_changes.setdefault(face.line, {})[corner.token] = index
    for index, (u, v) in wanted.items():
        coord = mesh.uvs[index]
        if (u, v) != (coord.u, coord.v):
            lines[coord.line] = _vt_line(u, v, coord.rest, _ending(lines[coord.line]))
    for line, tokens in face_changes.items():
        lines[line] = _rewrite_face(lines[line], tokens)
    if extra:
        if lines and not _ending(lines[-1]):
            lines[-1] += "\n"
        lines += [_vt_line(u, v, "", "\n") for u, v in extra]
    return "".join(lines).encode("utf-8", errors="surrogateescape")


def _rewrite_face(line: str, tokens: dict) -> str:
    """The face line with the texture coordinate of the given corner tokens
    (1-based among the words) replaced by absolute indices."""
    ending = _ending(line)
    body = line[: len(line) - len(ending)]
    # A comment may follow the last corner without a space between them.
    hash_at = body.find("#")
    comment = body[hash_at:] if hash_at >= 0 else ""
    body = body[: len(body) - len(comment)]
    # Keep the spacing: rebuild only the changed words.
    parts = re.split(r"(\s+)", body)
    word = 0
    for i, part in enumerate(parts):
        if not part or part.isspace():
            continue
        if word in tokens:
            indices = part.split("/")
            indices[1] = str(tokens[word] + 1)
            parts[i] = "/".join(indices)
        word += 1
    return "".join(parts) + comment + ending
