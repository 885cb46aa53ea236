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

Files as exporters write them (one statement a line, no comments after
elements, positive indices) are read in bulk with numpy; any other file,
and any file the bulk reading finds fault with, is read line by line, which
names the faulty line. Both readings accept the same files and give the same
mesh.
"""

from __future__ import annotations

import math
import re
import warnings

import numpy as np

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


class ObjMesh:
    """The file's bytes and where its lines start, and its UV data as
    arrays:
    - positions (P, 3) and uv (T, 2), float64; uv_line (T,): the line of each
      texture coordinate; uv_plain (T,): whether that line holds two values
      and ends without "\r" or a comment (so it can be written again in one go);
      uv_w (T,): its third value, NaN where it has none;
    - the UV faces in file order: face_line (F,), the corners of face i at
      face_start[i]:face_start[i + 1] of corner_position and corner_uv
      (0-based indices);
    - plain_faces: the number of faces without texture coordinates;
    - relative_uv: whether a face names a texture coordinate by a negative
      index."""

    def __init__(self, data, starts, positions, uv, uv_line, uv_plain, uv_w, face_line, face_start, corner_position,
                 corner_uv, plain_faces):
        self.data = data
        self.starts = starts
        self.positions = positions
        self.uv = uv
        self.uv_line = uv_line
        self.uv_plain = uv_plain
        self.uv_w = uv_w
        self.face_line = face_line
        self.face_start = face_start
        self.corner_position = corner_position
        self.corner_uv = corner_uv
        self.plain_faces = plain_faces
        # Whether a face names a texture coordinate by a negative index,
        # back from the last one defined before it.
        self.relative_uv = False

    @property
    def line_count(self) -> int:
        return len(self.starts) - 1

    def line(self, row: int) -> str:
        """Line row without its "\n"."""
        return self.data[self.starts[row] : self.starts[row + 1] - 1].decode("utf-8", errors="surrogateescape")

    @property
    def face_count(self) -> int:
        return len(self.face_line)

    @property
    def corner_count(self) -> int:
        return len(self.corner_uv)

    def face_sizes(self) -> np.ndarray:
        return np.diff(self.face_start)

    def face_corners(self, face: int) -> list:
        """(position, uv) indices of the face's corners."""
        a, b = self.face_start[face], self.face_start[face + 1]
        return list(zip(self.corner_position[a:b].tolist(), self.corner_uv[a:b].tolist()))

    def uv_rest(self, index: int) -> str:
        """The optional third value of a texture coordinate, as written."""
        words = _content(self.line(self.uv_line[index])).split()
        return words[3] if len(words) > 3 else ""

    def corner_uvs(self) -> np.ndarray:
        """(C, 2): the texture coordinate of every corner."""
        return self.uv[self.corner_uv]


def _line_starts(data: bytes) -> np.ndarray:
    """Where each line starts, and one more entry: where a line after the
    last one would start (past a "\n" the file may lack)."""
    breaks = np.flatnonzero(np.frombuffer(data, dtype=np.uint8) == 10)
    starts = np.concatenate(([0], breaks + 1)).astype(np.int64)
    if data and not data.endswith(b"\n"):
        starts = np.append(starts, len(data) + 1)
    return starts


def _content(line: str) -> str:
    hash_at = line.find("#")
    return line[:hash_at] if hash_at >= 0 else line


# The UTF-8 byte-order mark some editors write at the start of a text file.
BOM = b"\xef\xbb\xbf"


def read_obj(data: bytes) -> ObjMesh:
    """Parses the bytes of an OBJ file. Bytes that are not UTF-8 are kept as
    they are (they can only sit in lines the reader does not interpret). A
    byte-order mark is no part of the first line; it is kept in the mesh's
    bytes, so the file is written again with it."""
    body = data[len(BOM) :] if data.startswith(BOM) else data
    mesh = _read_bulk(body)
    if mesh is None:
        mesh = _read_by_line(body)
    if body is not data:
        mesh.data = data
        mesh.starts = mesh.starts + len(BOM)
    return mesh


# What a file that is no text OBJ file may be, by its first bytes.
SIGNATURES = (
    (b"\x89PNG\r\n\x1a\n", "a PNG image"),
    (b"\xff\xd8\xff", "a JPEG image"),
    (b"\x1f\x8b", "gzip-compressed data"),
    (b"PK\x03\x04", "a zip archive"),
    (b"BLENDER", "a Blender file"),
    (b"Kaydara FBX Binary", "a binary FBX file"),
    (b"glTF", "a binary glTF file"),
)
UNICODE_MARKS = (
    (b"\xff\xfe\x00\x00", "UTF-32 text"),
    (b"\x00\x00\xfe\xff", "UTF-32 text"),
    (b"\xff\xfe", "UTF-16 text"),
    (b"\xfe\xff", "UTF-16 text"),
)


def not_text(data: bytes):
    """What the bytes hold when they are not text an OBJ reader can take
    ("UTF-16 text", "a PNG image", "binary data"); None for text. Judged by
    the first 64 KB: a byte-order mark or a known signature, NUL bytes (at
    every other place, UTF-16), or many control characters."""
    head = data[: 1 << 16]
    for mark, kind in SIGNATURES + UNICODE_MARKS:
        if head.startswith(mark):
            return kind
    nuls = head.count(0)
    if nuls:
        # ASCII in UTF-16: every other byte is NUL.
        if nuls >= len(head) // 4 and (head[0::2].count(0) == nuls or head[1::2].count(0) == nuls):
            return "UTF-16 text"
        return "binary data"
    controls = sum(head.count(c) for c in range(32) if c not in b"\t\n\v\f\r")
    return "binary data" if controls > len(head) // 100 else None


# ---------------------------------------------------------------- line by line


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


def _read_by_line(data: bytes) -> ObjMesh:
    """The reference reading: every line in turn, each fault named."""
    lines = data.decode("utf-8", errors="surrogateescape").split("\n")
    if lines[-1] == "":
        lines.pop()
    positions = []
    uvs = []
    uv_lines = []
    uv_plain = []
    uv_w = []
    face_lines = []
    face_sizes = []
    corner_positions = []
    corner_uvs = []
    plain_faces = 0
    relative_uv = False
    # Faces are checked against the totals once every element is known.
    pending = []
    for number, raw in enumerate(lines):
        line_no = number + 1
        content = _content(raw.rstrip("\r"))
        words = content.split()
        if not words:
            continue
        if content.rstrip().endswith("\\"):
            raise ObjError(f"line {line_no}: line continuations are not supported")
        keyword = words[0]
        if keyword == "v":
            if len(words) < 4 or len(words) > 8:
                raise ObjError(f"line {line_no}: a position needs 3 coordinates (x y z, optional w or colour)")
            positions.append(tuple(_number(w, line_no, "coordinate") for w in words[1:4]))
            for w in words[4:]:
                _number(w, line_no, "coordinate")
            _count(len(positions), "positions", line_no)
        elif keyword == "vt":
            if len(words) < 2 or len(words) > 4:
                raise ObjError(f"line {line_no}: a texture coordinate has 1 to 3 values")
            u = _number(words[1], line_no, "texture coordinate")
            v = _number(words[2], line_no, "texture coordinate") if len(words) > 2 else 0.0
            uv_w.append(_number(words[3], line_no, "texture coordinate") if len(words) > 3 else math.nan)
            uvs.append((u, v))
            uv_lines.append(number)
            uv_plain.append(len(words) <= 3 and not raw.endswith("\r") and "#" not in raw)
            _count(len(uvs), "texture coordinates", line_no)
        elif keyword == "f":
            corners = words[1:]
            if len(corners) < 3:
                raise ObjError(f"line {line_no}: a face needs at least 3 corners")
            if len(corners) > MAX_FACE_CORNERS:
                raise ObjError(f"line {line_no}: a face has more than {MAX_FACE_CORNERS} corners")
            face = []
            with_uv = 0
            for corner in corners:
                parts = corner.split("/")
                if len(parts) > 3:
                    raise ObjError(f"line {line_no}: corner '{_shown(corner)}' has more than 3 indices")
                position = _index(parts[0], len(positions), line_no, "position")
                uv = -1
                if len(parts) > 1 and parts[1] != "":
                    uv = _index(parts[1], len(uvs), line_no, "texture coordinate")
                    relative_uv = relative_uv or parts[1].startswith("-")
                    with_uv += 1
                if len(parts) > 2:
                    # Normals are not used; the index is still checked for form.
                    _index(parts[2], MAX_COUNT, line_no, "normal")
                face.append((position, uv))
            if with_uv == 0:
                plain_faces += 1
                pending.append((line_no, face, False))
                continue
            if with_uv != len(corners):
                raise ObjError(f"line {line_no}: a face mixes corners with and without texture coordinates")
            face_lines.append(number)
            face_sizes.append(len(face))
            corner_positions.extend(p for p, _ in face)
            corner_uvs.extend(t for _, t in face)
            _count(len(face_lines), "faces with texture coordinates", line_no)
            _count(len(corner_uvs), "face corners", line_no)
            pending.append((line_no, face, True))
    for line_no, face, textured in pending:
        for position, uv in face:
            if position >= len(positions):
                raise ObjError(f"line {line_no}: position index {position + 1} is not defined")
            if textured and uv >= len(uvs):
                raise ObjError(f"line {line_no}: texture coordinate index {uv + 1} is not defined")
    mesh = ObjMesh(
        data,
        _line_starts(data),
        np.array(positions, dtype=np.float64).reshape(-1, 3),
        np.array(uvs, dtype=np.float64).reshape(-1, 2),
        np.array(uv_lines, dtype=np.int64),
        np.array(uv_plain, dtype=bool),
        np.array(uv_w, dtype=np.float64),
        np.array(face_lines, dtype=np.int64),
        np.concatenate(([0], np.cumsum(face_sizes, dtype=np.int64))),
        np.array(corner_positions, dtype=np.int64),
        np.array(corner_uvs, dtype=np.int64),
        plain_faces,
    )
    mesh.relative_uv = relative_uv
    return mesh


# ---------------------------------------------------------------- in bulk


def _table(characters: bytes) -> np.ndarray:
    table = np.zeros(256, dtype=bool)
    table[list(characters)] = True
    return table


_WHITESPACE = _table(b" \t\r\n")
_NUMBER_BYTES = _table(b"0123456789+-.eE \t\r\n")
_INDEX_BYTES = _table(b"0123456789/ \t\r\n")
_DIGITS = _table(b"0123456789")


def _parse_numbers(block: np.ndarray) -> np.ndarray:
    """The numbers of a block of whitespace-separated words; ValueError when
    a word is no number or two numbers (numpy stops at the first such word
    with a warning, taken here as an error)."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        try:
            return np.fromstring(block.tobytes(), sep=" ")
        except (DeprecationWarning, ValueError):
            raise ValueError("not a number")


class _Block:
    """The lines of the given rows, each with its "\n", as one writable
    byte array whose keyword (the first `keyword` bytes) is blanked."""

    def __init__(self, data: bytes, starts: np.ndarray, rows: np.ndarray, keyword: int):
        self.lengths = starts[rows + 1] - 1 - starts[rows]
        if not len(rows):
            self.bytes = np.zeros(0, dtype=np.uint8)
            self.line_starts = self.word_starts = self.words = np.zeros(0, dtype=np.int64)
            return
        breaks = np.flatnonzero(np.diff(rows) != 1) + 1
        firsts = np.concatenate(([0], breaks))
        lasts = np.concatenate((breaks, [len(rows)])) - 1
        pieces = [data[starts[rows[i]] : starts[rows[j] + 1]] for i, j in zip(firsts.tolist(), lasts.tolist())]
        joined = bytearray(b"".join(pieces))
        if len(rows) and rows[-1] == len(starts) - 2 and not data.endswith(b"\n"):
            joined += b"\n"
        self.bytes = np.frombuffer(joined, dtype=np.uint8)
        self.line_starts = np.concatenate(([0], np.cumsum(self.lengths + 1)[:-1])).astype(np.int64)
        for k in range(keyword):
            self.bytes[self.line_starts + k] = 32
        whitespace = _WHITESPACE[self.bytes]
        self.word_starts = np.flatnonzero(~whitespace & np.concatenate(([True], whitespace[:-1])))
        # Words per line.
        self.words = np.diff(np.searchsorted(self.word_starts, np.append(self.line_starts, len(self.bytes))))

    def carriage_return(self) -> np.ndarray:
        """Whether each line ends in "\r"."""
        ends = self.line_starts + self.lengths - 1
        return (self.lengths > 0) & (self.bytes[np.maximum(ends, 0)] == 13)


def _bulk_numbers(data, starts, rows, keyword: int, fewest: int, most: int, kept: int):
    """(values (lines, kept), words per line, the block) of position or
    texture coordinate lines, missing values 0; None when a line is not as
    the bulk reading takes it."""
    block = _Block(data, starts, rows, keyword)
    values = np.zeros((len(rows), kept))
    if not len(rows):
        return values, block.words, block
    if not _NUMBER_BYTES[block.bytes].all():
        return None
    if block.words.min() < fewest or block.words.max() > most:
        return None
    try:
        numbers = _parse_numbers(block.bytes)
    except ValueError:
        return None
    if len(numbers) != len(block.word_starts) or not np.all(np.abs(numbers) <= FLOAT32_MAX):
        return None
    first = np.concatenate(([0], np.cumsum(block.words)[:-1]))
    for column in range(kept):
        present = block.words > column
        values[present, column] = numbers[first[present] + column]
    return values, block.words, block


def _read_bulk(data: bytes):
    """The mesh, or None when the file needs the line by line reading."""
    buf = np.frombuffer(data, dtype=np.uint8)
    starts = _line_starts(data)
    count = len(starts) - 1
    if count == 0:
        return None
    padded = np.concatenate((buf, np.zeros(3, dtype=np.uint8)))
    first = starts[:-1]
    length = starts[1:] - 1 - first
    b0, b1, b2 = padded[first], padded[first + 1], padded[first + 2]
    gap1 = (length > 1) & ((b1 == 32) | (b1 == 9))
    gap2 = (length > 2) & ((b2 == 32) | (b2 == 9))
    is_v = (b0 == ord("v")) & gap1
    is_vt = (b0 == ord("v")) & (length > 1) & (b1 == ord("t")) & gap2
    is_f = (b0 == ord("f")) & gap1
    is_vn = (b0 == ord("v")) & (length > 1) & (b1 == ord("n")) & gap2
    # Other lines that may hold an element or a continuation: looked at one
    # by one as the reference reading does.
    # A line whose first byte is not whitespace (ASCII or, past 0x7f, maybe
    # not) can only hold an element when that byte is v or f.
    doubtful = ~(is_v | is_vt | is_f | is_vn) & (length > 0) & (
        (b0 == ord("v")) | (b0 == ord("f")) | (b0 <= 32) | (b0 >= 128)
    )
    backslashes = np.flatnonzero(buf == ord("\\"))
    doubtful[np.searchsorted(starts, backslashes, side="right") - 1] = True
    for row in np.flatnonzero(doubtful).tolist():
        line = data[starts[row] : starts[row + 1] - 1].decode("utf-8", errors="surrogateescape")
        content = _content(line.rstrip("\r"))
        words = content.split()
        if words and (words[0] in ("v", "vt", "f") or content.rstrip().endswith("\\")):
            return None

    position_rows, uv_rows, face_rows = np.flatnonzero(is_v), np.flatnonzero(is_vt), np.flatnonzero(is_f)
    read = _bulk_numbers(data, starts, position_rows, 1, 3, 7, 3)
    if read is None:
        return None
    positions = read[0]
    read = _bulk_numbers(data, starts, uv_rows, 2, 1, 3, 3)
    if read is None:
        return None
    values, uv_words, uv_block = read
    uv = values[:, :2].copy()
    uv_w = np.where(uv_words > 2, values[:, 2], np.nan)
    uv_plain = (uv_words <= 2) & ~uv_block.carriage_return()

    faces = _bulk_faces(data, starts, face_rows, len(positions), len(uv))
    if faces is None:
        return None
    textured, sizes, corner_position, corner_uv = faces
    return ObjMesh(
        data, starts, positions, uv, uv_rows, uv_plain, uv_w, face_rows[textured],
        np.concatenate(([0], np.cumsum(sizes))).astype(np.int64), corner_position, corner_uv,
        int(len(face_rows) - textured.sum()),
    )


def _bulk_faces(data, starts, rows, positions: int, uvs: int):
    """(textured line mask, corners of each textured face, corner position
    and texture coordinate indices) of the face lines; None when a line is
    not as the bulk reading takes it."""
    empty = np.zeros(0, dtype=np.int64)
    if not len(rows):
        return np.zeros(0, dtype=bool), empty, empty, empty
    block = _Block(data, starts, rows, 1)
    text = block.bytes
    if not _INDEX_BYTES[text].all():
        return None
    corners = block.words
    if corners.min() < 3 or corners.max() > MAX_FACE_CORNERS:
        return None
    digit = _DIGITS[text]
    # At most 10 digits in a row.
    run = digit.copy()
    for shift in range(1, 11):
        run[shift:] &= digit[:-shift]
        run[:shift] = False
    if run.any():
        return None
    slashes = np.flatnonzero(text == ord("/"))
    line_of_slash = np.searchsorted(block.line_starts, slashes, side="right") - 1
    before, after = text[slashes - 1], text[slashes + 1]
    # A line with "//" or without slashes is a plain face.
    double = np.zeros(len(rows), dtype=bool)
    double[line_of_slash[after == ord("/")]] = True
    has_slash = np.zeros(len(rows), dtype=bool)
    has_slash[line_of_slash] = True
    textured = has_slash & ~double
    textured_slash = textured[line_of_slash]
    if not np.all(_DIGITS[before] & _DIGITS[after] | ~textured_slash):
        return None
    # In plain faces a slash pairs with another: digit // digit.
    plain = ~textured_slash
    if not np.all(
        ((_DIGITS[before] & (after == ord("/"))) | ((before == ord("/")) & _DIGITS[after])) | ~plain
    ):
        return None
    # Slashes per word, and the numbers each word holds.
    word_of_slash = np.searchsorted(block.word_starts, slashes, side="right") - 1
    per_word = np.bincount(word_of_slash, minlength=len(block.word_starts))
    word_line = np.repeat(np.arange(len(rows)), corners)
    word_textured = textured[word_line]
    if np.any(word_textured & ((per_word < 1) | (per_word > 2))) or np.any(~word_textured & (per_word % 2 == 1)):
        return None
    try:
        numbers = _parse_numbers(np.where(text == ord("/"), np.uint8(32), text))
    except ValueError:
        return None
    held = np.where(word_textured, per_word + 1, per_word // 2 + 1)
    if len(numbers) != held.sum() or (len(numbers) and numbers.min() < 1):
        return None
    first = np.concatenate(([0], np.cumsum(held)[:-1]))
    position = numbers[first].astype(np.int64) - 1
    if position.max() >= positions:
        return None
    corner_position = position[word_textured]
    corner_uv = numbers[first[word_textured] + 1].astype(np.int64) - 1
    if len(corner_uv) and corner_uv.max() >= uvs:
        return None
    return textured, corners[textured], corner_position, corner_uv


# ---------------------------------------------------------------- writing


def _ending(line: str) -> str:
    return line[len(line.rstrip("\r")) :]


def _newline(data: bytes) -> str:
    """The file's line break: that of its first line."""
    first = data.find(b"\n")
    return "\r\n" if first > 0 and data[first - 1] == 13 else "\n"


def _vt_line(u: float, v: float, rest: str, tail: str) -> str:
    return f"vt {u:.9g} {v:.9g}" + (f" {rest}" if rest else "") + tail


def _tail(line: str) -> str:
    """What follows a line's values: a comment with the space before it, and
    the line's ending."""
    hash_at = line.find("#")
    return line[len(line[:hash_at].rstrip()) :] if hash_at >= 0 else _ending(line)


def corner_array(mesh: ObjMesh, new_uvs: dict) -> np.ndarray:
    """(C, 2) corner texture coordinates from {UV face index: [(u, v), ...]};
    the other faces keep theirs."""
    corners = mesh.corner_uvs()
    for face_index, uvs in new_uvs.items():
        a, b = mesh.face_start[face_index], mesh.face_start[face_index + 1]
        if len(uvs) != b - a:
            raise ValueError(f"face {face_index}: {len(uvs)} texture coordinates for {b - a} corners")
        corners[a:b] = np.asarray(uvs, dtype=np.float64).reshape(-1, 2)
    return corners


def write_obj(mesh: ObjMesh, new_uvs) -> bytes:
    """The file with new texture coordinates: new_uvs is a (C, 2) array of
    every UV-face corner's coordinate, or a dict {UV face index: [(u, v) per
    corner]} whose absent faces keep theirs. A vt line whose corners all want
    one value is rewritten in place; where corners of one vt line want
    different values (faces of different islands sharing it), the first keeps
    the line and the others get new vt lines, each just before the first
    face that uses it, and only those corners of the face lines change, and
    the indices that the new lines move (_new_vt_lines). Every other line
    stays as it was."""
    new = corner_array(mesh, new_uvs) if isinstance(new_uvs, dict) else np.asarray(new_uvs, dtype=np.float64)
    if new.shape != (mesh.corner_count, 2):
        raise ValueError(f"{len(new)} texture coordinates for {mesh.corner_count} corners")
    used = mesh.corner_uv
    # The value of each vt line: that of the first corner using it.
    wanted = mesh.uv.copy()
    if len(used):
        order = np.argsort(used, kind="stable")
        ranked = used[order]
        first = np.concatenate(([True], ranked[1:] != ranked[:-1]))
        wanted[ranked[first]] = new[order[first]]
    changed = np.flatnonzero(np.any(wanted != mesh.uv, axis=1))
    # Replacements: (first line, last line, new text of those lines).
    replacements = []
    plain = changed[mesh.uv_plain[changed]]
    if len(plain):
        rows = mesh.uv_line[plain]
        breaks = np.flatnonzero(np.diff(rows) != 1) + 1
        for i, j in zip(np.concatenate(([0], breaks)).tolist(), np.concatenate((breaks, [len(rows)])).tolist()):
            values = tuple(wanted[plain[i:j]].ravel().tolist())
            replacements.append((int(rows[i]), int(rows[j - 1]), ("vt %.9g %.9g\n" * (j - i))[:-1] % values))
    last_vt_ends = False
    for index in changed[~mesh.uv_plain[changed]].tolist():
        row = int(mesh.uv_line[index])
        line = mesh.line(row)
        ending = _ending(line)
        replacements.append((row, row, _vt_line(wanted[index, 0], wanted[index, 1], mesh.uv_rest(index), _tail(line))))
        # A rewritten last line without an ending gets one.
        last_vt_ends = last_vt_ends or (row == mesh.line_count - 1 and not ending)
    if len(plain) and int(mesh.uv_line[plain[-1]]) == mesh.line_count - 1:
        last_vt_ends = True
    replacements += _new_vt_lines(mesh, new, wanted)
    replacements.sort()
    pieces = []
    at = 0
    for first_row, last_row, text in replacements:
        pieces.append(mesh.data[at : mesh.starts[first_row]])
        pieces.append(text.encode("utf-8", errors="surrogateescape"))
        at = int(mesh.starts[last_row + 1]) - 1
    pieces.append(mesh.data[at:])
    if last_vt_ends and not mesh.data.endswith(b"\n"):
        pieces.append(_newline(mesh.data).encode())
    return b"".join(pieces)


# Statements other than faces that may name texture coordinates, in words
# of the form v/vt or v/vt/vn.
_VT_USERS = ("l", "fo", "surf")


def _new_vt_lines(mesh: ObjMesh, new: np.ndarray, wanted: np.ndarray) -> list:
    """The new vt lines that corners wanting another value than their line
    holds need (one per value, the third value of the line they come from
    kept), each written just before the first face
    that uses it, so that a reader resolving indices as it reads finds it
    defined; and the statements whose indices then change: the faces that
    use the new lines, and any statement that names a texture coordinate
    after one of them (a later vt line moves up the count by the new lines
    before it, and a negative index counts them too). As replacements
    (first line, last line, new text)."""
    used = mesh.corner_uv
    moved = np.flatnonzero(np.any(new != wanted[used], axis=1))
    if not len(moved):
        return []
    face_of = np.searchsorted(mesh.face_start, moved, side="right") - 1
    row_of = mesh.face_line[face_of]
    # A new line carries the third value of the line it comes from: one new
    # line per value of all three (and per line with none), before the
    # first face that wants it.
    w = mesh.uv_w[used[moved]]
    has_w = ~np.isnan(w)
    values = np.column_stack((new[moved], has_w, np.where(has_w, w, 0.0)))
    _, value, inverse = np.unique(values, axis=0, return_index=True, return_inverse=True)
    inverse = inverse.ravel()
    first_row = np.full(len(value), np.iinfo(np.int64).max)
    np.minimum.at(first_row, inverse, row_of)
    order = np.lexsort((value, first_row))
    rank = np.empty(len(order), dtype=np.int64)
    rank[order] = np.arange(len(order))
    inserted_rows = first_row[order]
    # Where each vt line lands: the old ones after the new lines above them.
    new_index = np.searchsorted(mesh.uv_line, inserted_rows) + np.arange(len(order))
    old_index = np.arange(len(mesh.uv)) + np.searchsorted(inserted_rows, mesh.uv_line)

    def defined_before(rows):
        """(vt lines above each row before, and after the insertion)."""
        old = np.searchsorted(mesh.uv_line, rows)
        return old, old + np.searchsorted(inserted_rows, rows, side="right")

    # Each corner's vt line in the new file, and the faces whose words change.
    target = old_index[used]
    target[moved] = new_index[rank[inverse]]
    corner_row = np.repeat(mesh.face_line, mesh.face_sizes())
    changed = target != used
    if mesh.relative_uv:
        before, after = defined_before(corner_row)
        changed |= target - after != used - before
    words = {}
    corners = np.flatnonzero(changed)
    _, after = defined_before(corner_row[corners])
    faces = np.searchsorted(mesh.face_start, corners, side="right") - 1
    for corner, face, index, defined in zip(corners.tolist(), faces.tolist(), target[corners].tolist(), after.tolist()):
        words.setdefault(int(mesh.face_line[face]), {})[corner - int(mesh.face_start[face]) + 1] = (index, defined)
    newline = _newline(mesh.data)
    lines_before = {}
    for k in order.tolist():
        corner = moved[value[k]]
        u, v = new[corner].tolist()
        rest = mesh.uv_rest(int(used[corner])) if has_w[value[k]] else ""
        lines_before[int(first_row[k])] = lines_before.get(int(first_row[k]), "") + _vt_line(u, v, rest, newline)
    # A face that keeps its words may still have new lines to put before it.
    replacements = [(row, row, lines_before.get(row, "") + _rewrite_face(mesh.line(row), words.get(row, {})))
                    for row in sorted(set(words) | set(lines_before))]
    # Other statements with texture coordinates after the first new line.
    for row in _statement_rows(mesh, int(inserted_rows[0]), _VT_USERS):
        before, after = (int(n[0]) for n in defined_before(np.array([row])))
        line = mesh.line(row)
        text = _renumber_words(line, lambda field: _moved_index(field, before, after, old_index))
        if text != line:
            replacements.append((row, row, text))
    return replacements


def _statement_rows(mesh: ObjMesh, first: int, keywords: tuple) -> list:
    """The lines from first on whose statement is one of keywords: found
    in bulk by their first bytes, lines that start with a space or a tab
    looked at one by one."""
    data = np.concatenate((np.frombuffer(mesh.data, dtype=np.uint8), np.zeros(16, dtype=np.uint8)))
    starts = mesh.starts[first:-1]
    length = mesh.starts[first + 1 :] - 1 - starts
    head = data[starts]
    doubtful = (head == 32) | (head == 9)
    for keyword in keywords:
        n = len(keyword)
        found = length > n
        for i, character in enumerate(keyword.encode()):
            found &= data[starts + i] == character
        found &= (data[starts + n] == 32) | (data[starts + n] == 9)
        doubtful |= found
    rows = []
    for row in (np.flatnonzero(doubtful) + first).tolist():
        words = _content(mesh.line(row)).split()
        if words and words[0] in keywords:
            rows.append(row)
    return rows


def _moved_index(field: str, before: int, after: int, old_index: np.ndarray):
    """The texture coordinate index field of a statement, renumbered: None
    where it stays (or names no vt line the file has)."""
    try:
        value = int(field)
    except ValueError:
        return None
    old = before + value if value < 0 else value - 1
    if value == 0 or not 0 <= old < len(old_index):
        return None
    moved = int(old_index[old])
    text = str(moved - after) if value < 0 else str(moved + 1)
    return None if int(text) == value else text


def _rewrite_face(line: str, tokens: dict) -> str:
    """The face line with the texture coordinate of the given corner words
    (1-based among the words) naming other vt lines: tokens maps a word to
    (the 0-based index of its new vt line, the vt lines defined before the
    face in the new file), written as the word wrote it (a negative index
    back from the last vt line before the face)."""
    word = [0]

    def index(field):
        word[0] += 1
        if word[0] not in tokens:
            return None
        target, defined = tokens[word[0]]
        text = str(target - defined) if field.startswith("-") else str(target + 1)
        return None if text == field else text

    return _renumber_words(line, index)


def _renumber_words(line: str, renumber) -> str:
    """The line with the texture coordinate field of each word of the form
    v/vt or v/vt/vn replaced by renumber(field) where that gives a text
    (words in turn; spacing, comment and line ending kept)."""
    ending = _ending(line)
    body = line[: len(line) - len(ending)]
    # A comment may follow the last corner without a space between them.
    hash_at = body.find("#")
    comment = body[hash_at:] if hash_at >= 0 else ""
    body = body[: len(body) - len(comment)]
    # Keep the spacing: rebuild only the changed words.
    parts = re.split(r"(\s+)", body)
    first = True
    for i, part in enumerate(parts):
        if not part or part.isspace():
            continue
        if first:  # the keyword
            first = False
            continue
        indices = part.split("/")
        if len(indices) < 2:
            continue
        text = renumber(indices[1]) if indices[1] else None
        if text is not None:
            indices[1] = text
            parts[i] = "/".join(indices)
    return "".join(parts) + comment + ending
