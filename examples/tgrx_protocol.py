"""The engine's host protocol, as a host speaks it: the binary input stream
of operation 1, the framed messages the engine writes, their decoding, the
return codes, and how a host starts the engine. The example OBJ host
(pack_obj.py), the other examples and the end-to-end tests' host all use
this one module."""

from __future__ import annotations

import contextlib
import signal
import struct
import subprocess
from dataclasses import dataclass, field
from typing import Optional

INT_MIN = -2147483648

PHASE, VERSION, BENCHMARK, ISLANDS, OUT_ISLANDS, LOG, JSON = range(7)

# Log types and flags
STATUS, INFO, WARNING, ERROR, HINT = range(5)
LOG_FLAG_PARSE = 1



# The operation's return codes, which are the engine's exit codes (names as
# the engine spells them).
RET_CODES = [
    "SUCCESS",
    "FATAL_ERROR",
    "NO_SPACE",
    "CANCELLED",
    "INVALID_ISLANDS",
    "NO_SIUTABLE_DEVICE",
    "NO_UVS",
    "INVALID_INPUT",
    "WARNING",
]


def code_name(code: int) -> str:
    return RET_CODES[code] if 0 <= code < len(RET_CODES) else f"exit status {code}"


# ---------------------------------------------------------------- input stream


def _i32(v: int) -> bytes:
    return struct.pack("<i", v)


def _f32(v: float) -> bytes:
    return struct.pack("<f", v)


def _str(s: str | bytes) -> bytes:
    b = s.encode() if isinstance(s, str) else s
    return _i32(len(b)) + b


@dataclass
class IntParam:
    name: str
    label: str
    default: int
    index: int
    values: list  # one per face
    flags: int = 0
    minimum: int = INT_MIN
    maximum: int = 2147483647


@dataclass
class StrParam:
    name: str
    label: str
    default: str
    index: int
    values: list  # one string id per face
    flags: int = 0


@dataclass
class Face:
    face_id: int
    uvs: list  # [(u, v), ...]
    vert_ids: list  # one 3D vertex id per corner
    local: Optional[list] = None  # [(x, y, z), ...] per corner
    world: Optional[list] = None


@dataclass
class EngineInput:
    params: str = "{}"
    faces: list = field(default_factory=list)
    face_values: Optional[list] = None  # per-face value (group << 16 | selection bit)
    groups: list = field(default_factory=list)
    string_ids: list = field(default_factory=list)  # [(id, text), ...]
    int_params: list = field(default_factory=list)
    str_params: list = field(default_factory=list)

    def encode(self) -> bytes:
        out = bytearray()
        out += _str(self.params)
        has_local = any(f.local is not None for f in self.faces)
        has_world = any(f.world is not None for f in self.faces)
        flags = (1 if self.face_values is not None else 0) | (2 if has_local else 0) | (4 if has_world else 0)
        out += _i32(flags)
        out += _i32(len(self.faces))
        for f in self.faces:
            out += _i32(f.face_id) + _i32(len(f.uvs))
        corners = sum(len(f.uvs) for f in self.faces)
        out += _i32(corners)
        for f in self.faces:
            for u, v in f.uvs:
                out += _f32(u) + _f32(v)
        for f in self.faces:
            for vid in f.vert_ids:
                out += _i32(vid)
        for present, attr in ((has_local, "local"), (has_world, "world")):
            if present:
                for f in self.faces:
                    pts = getattr(f, attr) or [(0.0, 0.0, 0.0)] * len(f.uvs)
                    for x, y, z in pts:
                        out += _f32(x) + _f32(y) + _f32(z)
        if self.face_values is not None:
            for v in self.face_values:
                out += _i32(v)
        out += _i32(len(self.groups))
        for g in self.groups:
            out += _str(g)
        out += _i32(len(self.string_ids))
        for sid, text in self.string_ids:
            out += _i32(sid) + _str(text)
        out += _i32(len(self.int_params))
        for p in self.int_params:
            out += _str(p.name) + _str(p.label) + _i32(p.default) + _i32(p.index)
            out += _i32(p.flags) + _i32(p.minimum) + _i32(p.maximum)
            out += b"".join(_i32(v) for v in p.values)
        out += _i32(len(self.str_params))
        for p in self.str_params:
            out += _str(p.name) + _str(p.label) + _str(p.default) + _i32(p.index) + _i32(p.flags)
            out += b"".join(_i32(v) for v in p.values)
        return bytes(out)


# ---------------------------------------------------------------- frames


class _Reader:
    def __init__(self, data: bytes):
        self.data = data
        self.pos = 0

    def i32(self) -> int:
        (v,) = struct.unpack_from("<i", self.data, self.pos)
        self.pos += 4
        return v

    def f32(self) -> float:
        (v,) = struct.unpack_from("<f", self.data, self.pos)
        self.pos += 4
        return v

    def byte(self) -> int:
        v = self.data[self.pos]
        self.pos += 1
        return v

    def str(self) -> str:
        n = self.i32()
        s = self.data[self.pos : self.pos + n]
        self.pos += n
        return s.decode("utf-8", errors="replace")

    def done(self) -> bool:
        return self.pos == len(self.data)


@dataclass
class Frame:
    type: int
    payload: bytes
    body: dict


def decode_payload(msg_type: int, payload: bytes) -> dict:
    r = _Reader(payload)
    if msg_type == PHASE:
        body = {"phase": r.i32()}
    elif msg_type == VERSION:
        body = {"version": (r.i32(), r.i32(), r.i32()), "edition": r.byte()}
        body["features"] = [r.i32() for _ in range(r.i32())]
        body["devices"] = [{"id": r.str(), "name": r.str(), "state": r.i32()} for _ in range(r.i32())]
    elif msg_type == BENCHMARK:
        body = {
            "entries": [
                {"id": r.str(), "progress": r.i32(), "passes": r.i32(), "millis": r.i32()} for _ in range(r.i32())
            ]
        }
    elif msg_type == ISLANDS:
        groups = [r.i32() for _ in range(r.i32())]
        n = r.i32()
        values = [r.i32() for _ in range(n)]
        faces = []
        for _ in range(n):
            faces.append([r.i32() for _ in range(r.i32())])
        body = {"groups": groups, "values": values, "faces": faces}
    elif msg_type == OUT_ISLANDS:
        n = r.i32()
        mask = r.i32()
        body = {"mask": mask}
        if mask & 2:
            body["dirty"] = [r.i32() for _ in range(r.i32())]
            body["strings"] = [(r.i32(), r.str()) for _ in range(r.i32())]
        body["ids"] = [r.i32() for _ in range(n)]
        if mask & 1:
            body["transforms"] = [[r.f32() for _ in range(9)] for _ in range(n)]
        if mask & 2:
            body["params"] = [([r.i32() for _ in range(16)], [r.i32() for _ in range(16)]) for _ in range(n)]
        if mask & 4:
            body["flags"] = [r.i32() for _ in range(n)]
        if mask & 8:
            islands = []
            for _ in range(n):
                faces = [r.i32() for _ in range(r.i32())]
                uvs = [(r.f32(), r.f32()) for _ in range(r.i32())]
                islands.append({"faces": faces, "uvs": uvs})
            body["vertices"] = islands
    elif msg_type == LOG:
        body = {"type": r.i32(), "text": r.str(), "flags": r.i32()}
    elif msg_type == JSON:
        body = {"text": r.str()}
    else:
        raise AssertionError(f"unknown message type {msg_type}")
    assert r.done(), f"payload of type {msg_type} has {len(payload) - r.pos} trailing bytes"
    return body


def decode_frames(data: bytes) -> list[Frame]:
    frames = []
    pos = 0
    while pos < len(data):
        assert pos + 8 <= len(data), "truncated frame header"
        (length,) = struct.unpack_from("<i", data, pos)
        (msg_type,) = struct.unpack_from("<i", data, pos + 4)
        end = pos + 4 + length
        assert end <= len(data), "truncated frame"
        payload = data[pos + 8 : end]
        frames.append(Frame(msg_type, payload, decode_payload(msg_type, payload)))
        pos = end
    return frames


# ---------------------------------------------------------------- starting


# The signals that cancel the engine. A host blocks them while it starts the
# engine: a signal mask survives exec, so a signal sent before the engine has
# blocked them itself waits for its cancel thread, where the default action
# would end the process (SIGQUIT's with a core dump).
ENGINE_CANCEL_SIGNALS = {signal.SIGQUIT, signal.SIGINT}


@contextlib.contextmanager
def engine_signals_blocked():
    """The cancel signals blocked in this thread, so that a child started
    meanwhile has them blocked from its first instruction on."""
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, ENGINE_CANCEL_SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


def start_engine(command: list, **popen_args) -> subprocess.Popen:
    """Starts the engine (command: the executable and its switches) with
    subprocess.Popen's arguments and the cancel signals blocked."""
    with engine_signals_blocked():
        return subprocess.Popen(command, **popen_args)


def read_frame(stream) -> Optional[tuple]:
    """(type, payload) of the next frame on a binary stream, None at its end;
    ValueError for a stream that ends inside a frame or a header no frame
    has."""
    head = stream.read(8)
    if not head:
        return None
    if len(head) < 8:
        raise ValueError("the engine's output ends inside a frame")
    length, kind = struct.unpack("<ii", head)
    if length < 4:
        raise ValueError("the engine's output holds a frame shorter than its header")
    payload = stream.read(length - 4)
    if len(payload) < length - 4:
        raise ValueError("the engine's output ends inside a frame")
    return kind, payload
