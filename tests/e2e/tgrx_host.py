"""A small host for end-to-end tests: writes the engine's binary input stream,
starts the engine as a 3D tool would, decodes every output frame, answers the
closing handshake, and returns frames, standard error and the exit code. The
protocol itself (stream, frames, start-up) is the examples' tgrx_protocol,
re-exported here."""

from __future__ import annotations

import functools
import os
import resource
import signal
import struct
import subprocess
import sys
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))

from tgrx_protocol import (  # noqa: E402
    BENCHMARK,
    ERROR,
    HINT,
    INFO,
    INT_MIN,
    ISLANDS,
    JSON,
    LOG,
    LOG_FLAG_PARSE,
    OUT_ISLANDS,
    PHASE,
    STATUS,
    VERSION,
    WARNING,
    EngineInput,
    Face,
    Frame,
    IntParam,
    StrParam,
    decode_frames,
    decode_payload,
    start_engine,
)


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


def with_limits(limits: dict):
    """A preexec_fn for subprocess.Popen that sets resource limits in the
    child before it runs the engine: {resource.RLIMIT_...: (soft, hard)}."""

    def apply():
        for which, value in limits.items():
            resource.setrlimit(which, value)

    return apply


@functools.lru_cache(maxsize=None)
def engine_is_sanitized() -> bool:
    """Whether the engine runs with AddressSanitizer, which needs more stack
    and address space than a small limit leaves."""
    with open(engine_path(), "rb") as f:
        return b"libasan.so" in f.read()


def run_engine(
    args: list,
    stdin: bytes = b"",
    fin: bool = True,
    timeout: float = 60,
    env: Optional[dict] = None,
    engine: Optional[str] = None,
    limits: Optional[dict] = None,
) -> Run:
    """Runs the engine (or the given executable) with args, writes stdin
    (then "fin" when fin is set) and waits for it to end; limits: resource
    limits of the engine (see with_limits)."""
    data = stdin + (b"fin" if fin else b"")
    extra = {"preexec_fn": with_limits(limits)} if limits else {}
    rc, out, err = _communicate(
        [engine or engine_path(), *args], data, timeout, stderr=subprocess.PIPE, env=env, **extra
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
        preexec_fn=None,
    ):
        """signals_blocked=False starts the engine as a host that leaves the
        cancel signals unblocked, so that only the engine's own blocking
        keeps them from killing it. preexec_fn: see with_limits."""
        self.proc = (start_engine if signals_blocked else subprocess.Popen)(
            [engine or engine_path(), *args],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=env,
            preexec_fn=preexec_fn,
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

    def read_until(self, accept, what: str = "the awaited frame") -> Frame:
        """Reads frames up to the first one accept(frame) takes, and returns it."""
        while True:
            frame = self.read_frame()
            assert frame is not None, f"the engine ended before {what}"
            if accept(frame):
                return frame

    def cancel_and_finish(self, sig: int = signal.SIGQUIT) -> tuple[float, int, str]:
        """Sends sig, reads frames up to Phase 2, answers "fin" and waits for
        the end: (seconds from the signal to Phase 2, exit code, standard
        error)."""
        self.signal(sig)
        sent_at = time.monotonic()
        self.read_until(lambda frame: frame.type == PHASE and frame.body["phase"] == 2, "Phase 2")
        seconds = time.monotonic() - sent_at
        self.send(b"fin")
        return (seconds, *self.finish())

    def send(self, data: bytes):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def offer(self, data: bytes):
        """Sends data to an engine that may have ended without reading it."""
        try:
            self.send(data)
        except BrokenPipeError:
            pass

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


# The names the tests import from here, the protocol's among them.
__all__ = [
    "BENCHMARK", "ERROR", "HINT", "INFO", "INT_MIN", "ISLANDS", "JSON", "LOG", "LOG_FLAG_PARSE", "OUT_ISLANDS",
    "PHASE", "STATUS", "VERSION", "WARNING", "EngineInput", "Face", "Frame", "IntParam", "StrParam",
    "decode_frames", "decode_payload", "engine_path", "fixture_engine_path", "Run", "run_engine",
    "run_engine_merged", "SIGQUIT_BIT", "SYS_RT_SIGTIMEDWAIT", "thread_signal_states",
    "quit_signal_taken_only_by_sigwait", "threads_in_sigwait", "wait_until_running_engine", "InteractiveRun",
    "quad", "triangle", "with_limits", "engine_is_sanitized",
]
