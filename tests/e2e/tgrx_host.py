"""A small host for end-to-end tests: writes the engine's binary input stream,
starts the engine as a 3D tool would, decodes every output frame, answers the
closing handshake, and returns frames, standard error and the exit code."""

from __future__ import annotations

import contextlib
import os
import signal
import struct
import subprocess
import threading
import time
from dataclasses import dataclass, field
from typing import Optional

INT_MIN = -2147483648

PHASE, VERSION, BENCHMARK, ISLANDS, OUT_ISLANDS, LOG, JSON = range(7)

# Log types and flags
STATUS, INFO, WARNING, ERROR, HINT = range(5)
LOG_FLAG_PARSE = 1


def engine_path() -> str:
    path = os.environ.get("TGRX_ENGINE")
    if not path:
        raise RuntimeError("TGRX_ENGINE must name the engine executable")
    return path


def fixture_engine_path() -> str:
    """The engine with the built-in test module tgrx_test (tasks for tests)."""
    path = os.environ.get("TGRX_FIXTURE_ENGINE")
    if not path:
        raise RuntimeError("TGRX_FIXTURE_ENGINE must name the engine executable with the test module")
    return path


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


# ---------------------------------------------------------------- running


@dataclass
class Run:
    returncode: int
    frames: list
    stdout: bytes
    stderr: str

    def of_type(self, msg_type: int) -> list:
        return [f.body for f in self.frames if f.type == msg_type]

    def types(self) -> list:
        return [f.type for f in self.frames]


# The signals that cancel the engine. The host blocks them while it starts
# the engine: the mask survives exec, so a signal that comes before the
# engine has blocked them itself waits for its cancel thread instead of
# killing the process.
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


def start_engine(argv: list, **popen_args) -> subprocess.Popen:
    """subprocess.Popen(argv, **popen_args) with the cancel signals blocked."""
    with engine_signals_blocked():
        return subprocess.Popen(argv, **popen_args)


def _communicate(argv: list, data: bytes, timeout: float, **popen_args) -> tuple:
    """subprocess.run's communicate, with the engine started by start_engine:
    (exit code, standard output, standard error or None)."""
    with start_engine(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, **popen_args) as proc:
        try:
            out, err = proc.communicate(data, timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            raise
        return proc.returncode, out, err


def run_engine(
    args: list,
    stdin: bytes = b"",
    fin: bool = True,
    timeout: float = 60,
    env: Optional[dict] = None,
    engine: Optional[str] = None,
) -> Run:
    """Runs the engine (or the given executable) with args, writes stdin
    (then "fin" when fin is set) and waits for it to end."""
    data = stdin + (b"fin" if fin else b"")
    rc, out, err = _communicate(
        [engine or engine_path(), *args], data, timeout, stderr=subprocess.PIPE, env=env
    )
    return Run(rc, decode_frames(out), out, err.decode(errors="replace"))


def run_engine_merged(args: list, stdin: bytes = b"", timeout: float = 60) -> tuple[int, bytes]:
    """Runs the engine with standard error sent into the same pipe as standard
    output, so the bytes show the order in which the two were written."""
    rc, out, _ = _communicate([engine_path(), *args], stdin, timeout, stderr=subprocess.STDOUT)
    return rc, out


# ---------------------------------------------------------------- process state

SIGQUIT_BIT = 1 << (signal.SIGQUIT - 1)
SIGINT_BIT = 1 << (signal.SIGINT - 1)
# Both cancel the engine, and only its cancel thread takes them.
CANCEL_SIGNAL_BITS = SIGQUIT_BIT | SIGINT_BIT
# x86-64 number of the system call behind sigwait: while a thread waits in
# it, the kernel shows the awaited signals as unblocked for that thread.
SYS_RT_SIGTIMEDWAIT = 128


def thread_signal_states(pid: int) -> dict:
    """By thread id: (blocked-signal mask, number of the system call the thread
    sleeps in, or None when it is running)."""
    states = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as status:
                mask = next(int(line.split()[1], 16) for line in status if line.startswith("SigBlk:"))
            with open(f"/proc/{pid}/task/{tid}/syscall") as syscall:
                first = syscall.read().split()[0]
            states[int(tid)] = (mask, int(first) if first.lstrip("-").isdigit() else None)
        except (FileNotFoundError, ProcessLookupError, StopIteration):
            pass  # the thread ended meanwhile
    return states


def quit_signal_taken_only_by_sigwait(states: dict) -> bool:
    """Every thread blocks SIGQUIT and SIGINT, except one that waits for them
    in sigwait."""
    return all(
        mask & CANCEL_SIGNAL_BITS == CANCEL_SIGNAL_BITS or call == SYS_RT_SIGTIMEDWAIT
        for mask, call in states.values()
    )


def threads_in_sigwait(states: dict) -> list:
    return [tid for tid, (_, call) in states.items() if call == SYS_RT_SIGTIMEDWAIT]


def wait_until_running_engine(pid: int, threads: int = 1, in_sigwait: bool = False, timeout: float = 120) -> dict:
    """Waits until the process runs the engine executable (not the forked host
    any more) with at least the given number of threads, SIGQUIT and SIGINT
    blocked everywhere but in the one thread that waits for them; returns
    the threads' signal states. With in_sigwait, also waits until a thread
    has got as far as its wait for the signals: a thread the engine started
    need not have run at all yet on a loaded machine. The limit is generous
    for the same reason; a working engine comes up at once."""
    deadline = time.monotonic() + timeout
    engine = os.path.realpath(engine_path())
    while time.monotonic() < deadline:
        try:
            if os.path.realpath(f"/proc/{pid}/exe") == engine:
                states = thread_signal_states(pid)
                if (
                    len(states) >= threads
                    and quit_signal_taken_only_by_sigwait(states)
                    and (not in_sigwait or threads_in_sigwait(states))
                ):
                    return states
        except FileNotFoundError:
            pass
        time.sleep(0.01)
    raise TimeoutError(f"engine {pid} did not come up")


class InteractiveRun:
    """Starts the engine and talks to it as a host does: write the input,
    read frames as they arrive, and write "fin" when the host is done."""

    def __init__(
        self,
        args: list,
        stdin: bytes = b"",
        env: Optional[dict] = None,
        engine: Optional[str] = None,
        signals_blocked: bool = True,
    ):
        """signals_blocked=False starts the engine as a host that leaves the
        cancel signals unblocked, so that only the engine's own blocking
        keeps them from killing it."""
        self.proc = (start_engine if signals_blocked else subprocess.Popen)(
            [engine or engine_path(), *args],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=env,
        )
        self._stderr = b""
        self._drain = threading.Thread(target=self._read_stderr, daemon=True)
        self._drain.start()
        if stdin:
            self.proc.stdin.write(stdin)
            self.proc.stdin.flush()

    def _read_stderr(self):
        self._stderr = self.proc.stderr.read()

    def read_frame(self) -> Optional[Frame]:
        head = self.proc.stdout.read(8)
        if len(head) < 8:
            return None
        length, msg_type = struct.unpack("<ii", head)
        payload = self.proc.stdout.read(length - 4)
        return Frame(msg_type, payload, decode_payload(msg_type, payload))

    def send(self, data: bytes):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def signal(self, sig: int):
        self.proc.send_signal(sig)

    def is_running_after(self, seconds: float) -> bool:
        """True when the process has not ended within the given time."""
        try:
            self.proc.wait(timeout=seconds)
            return False
        except subprocess.TimeoutExpired:
            return True

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()

    def finish_without_closing(self, timeout: float = 30) -> tuple[int, str]:
        """Waits for the engine to end on its own, with standard input still open."""
        rc = self.proc.wait(timeout=timeout)
        self._drain.join(timeout)
        return rc, self._stderr.decode(errors="replace")

    def finish(self, timeout: float = 30) -> tuple[int, str]:
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        rc = self.proc.wait(timeout=timeout)
        self._drain.join(timeout)
        return rc, self._stderr.decode(errors="replace")


# ---------------------------------------------------------------- fixtures


def quad(face_id: int, x: float, y: float, size: float, vid0: int) -> Face:
    """A unit quad face, counter-clockwise, with 3D vertex ids vid0..vid0+3."""
    uvs = [(x, y), (x + size, y), (x + size, y + size), (x, y + size)]
    return Face(face_id, uvs, [vid0, vid0 + 1, vid0 + 2, vid0 + 3])


def triangle(face_id: int, uvs: list, vert_ids: list) -> Face:
    return Face(face_id, list(uvs), list(vert_ids))
