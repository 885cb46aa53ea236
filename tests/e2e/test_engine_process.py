"""The engine as its host sees it: command line, input stream, frames on
standard output, the report on standard error, SIGQUIT and SIGINT, the
parent watchdog, the closing "fin" handshake and the exit code."""

import json
import os
import resource
import signal
import struct
import subprocess
import time

import pytest

from engine_packages import QUIET_PARAMS, report_of, run_package, two_islands, write_package
from tgrx_host import (
    ERROR,
    LOG,
    PHASE,
    VERSION,
    EngineInput,
    Face,
    IntParam,
    InteractiveRun,
    decode_frames,
    engine_is_sanitized,
    engine_path,
    quad,
    run_engine,
    run_engine_merged,
    start_engine,
    CANCEL_SIGNAL_BITS,
    thread_signal_states,
    threads_in_sigwait,
    wait_until_running_engine,
    with_limits,
)

FEATURE_IDS = [1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15]
REPORT = (
    "TGRX_EDITION_PRO\nFeatures:\nTGRX_FEATURE_ISLAND_ROTATION\nTGRX_FEATURE_OVERLAP_CHECK\n"
    "TGRX_FEATURE_HEURISTIC_SEARCH\nTGRX_FEATURE_PACK_RATIO\nTGRX_FEATURE_PACK_TO_OTHERS\n"
    "TGRX_FEATURE_GROUPING\nTGRX_FEATURE_LOCK_OVERLAPPING\nTGRX_FEATURE_ADVANCED_HEURISTIC\n"
    "TGRX_FEATURE_SELF_INTERSECT_PROCESSING\nTGRX_FEATURE_VALIDATION\nTGRX_FEATURE_CUDA\n"
    "TGRX_FEATURE_MULTI_DEVICE_PACK\nTGRX_FEATURE_TARGET_BOX\nTGRX_FEATURE_ISLAND_ROTATION_STEP\n"
    "TGRX_FEATURE_PACK_TO_TILES\n"
)

SUCCESS, FATAL_ERROR, CANCELLED, NO_UVS, INVALID_INPUT = 0, 1, 3, 6, 7
VERSION_OP_FRAMES = [
    (PHASE, {"phase": 0}),
    (
        VERSION,
        {
            "version": (4, 0, 0),
            "edition": 112,
            "features": FEATURE_IDS,
            # Supported (1) and grouped placement (2).
            "devices": [{"id": "cpu", "name": "Cpu", "state": 3}],
        },
    ),
    (PHASE, {"phase": 2}),
]
PHASES_ONLY = [(PHASE, {"phase": 0}), (PHASE, {"phase": 2})]


def frames_of(run):
    return [(f.type, f.body) for f in run.frames]


def no_faces() -> bytes:
    return EngineInput().encode()


def two_quads(**kwargs) -> EngineInput:
    return EngineInput(faces=[quad(10, 0, 0, 1, 0), quad(11, 2, 0, 1, 4)], groups=["all"], **kwargs)


def not_our_pid() -> int:
    return 1 if os.getpid() != 1 else 2


# ---------------------------------------------------------------- operation 0


def test_version_operation_frames():
    run = run_engine(["-o", "0", "-E"])
    assert run.returncode == SUCCESS
    assert frames_of(run) == VERSION_OP_FRAMES
    assert run.stderr == ""


def test_version_operation_reads_nothing_before_fin():
    # The first three bytes of standard input are the handshake's first chunk.
    run = run_engine(["-o", "0", "-E"], stdin=b"fin" + b"\xff" * 64, fin=False)
    assert run.returncode == SUCCESS
    assert frames_of(run) == VERSION_OP_FRAMES


def test_report_on_standard_error_before_any_frame():
    rc, merged = run_engine_merged(["-o", "0", "-E", "-P"], stdin=b"fin")
    assert rc == SUCCESS
    assert merged.startswith(REPORT.encode())
    frames = decode_frames(merged[len(REPORT) :])
    assert [(f.type, f.body) for f in frames] == VERSION_OP_FRAMES


def test_no_frames_without_the_frame_switch():
    run = run_engine(["-o", "0", "-P"], fin=False)
    assert run.returncode == SUCCESS
    assert run.stdout == b""
    assert run.stderr == REPORT


# ---------------------------------------------------------------- command line


@pytest.mark.parametrize(
    "args",
    [
        [],  # no -o: the operation code -1 is refused
        ["-o", "x"],
        ["-o", "99999999999"],
        ["-o", "2"],
        ["-a", "5"],
        ["-B", "5"],
        ["-z"],
        ["-o"],
        ["-o", "0", "-c", "abc"],
        ["-o", "0", "-t", "4000000000"],
    ],
)
def test_bad_options_and_opcodes_exit_1_without_frames(args):
    run = run_engine(["-E", *args], stdin=no_faces())
    assert run.returncode == 1
    assert run.stdout == b""


@pytest.mark.parametrize("ask", ["--help", "-h"])
def test_help_prints_the_usage_and_runs_nothing(ask):
    run = subprocess.run([engine_path(), ask], capture_output=True, timeout=60)
    assert run.returncode == SUCCESS, run.stderr
    usage = run.stdout.decode()
    assert usage.startswith("usage: engine -o OPERATION [options]\n") and run.stderr == b""
    for option in ("-o N", "-f PATH", "-t N", "-b PID", "-E", "-p", "-P", "-v", "-c TOL", "-e", "-q X, -D N, -T N, -X",
                   "-h, --help", "--version"):
        assert f"\n  {option} " in usage or f"\n  {option}\n" in usage, option
    # The value of an option is no request for help.
    run = subprocess.run([engine_path(), "-o", "1", "-f", "--help"], capture_output=True, timeout=60)
    assert run.returncode == 1 and run.stdout == b""
    assert run.stderr == b"The operation did not run: Input file --help: No such file or directory\n"


def test_version_prints_the_version_operation_0_reports():
    run = subprocess.run([engine_path(), "--version"], capture_output=True, timeout=60)
    assert run.returncode == SUCCESS and run.stderr == b"", run.stderr
    (version,) = [body for kind, body in frames_of(run_engine(["-o", "0", "-E"])) if kind == VERSION]
    major, minor, patch = version["version"]
    assert run.stdout.decode() == f"tgrx UV packing engine {major}.{minor}.{patch}, edition {version['edition']}\n"


def test_accepted_options_without_effect():
    run = run_engine(["-o", "0", "-E", "-q", "2.5", "-D", "3", "-T", "4", "-X", "-t", "0", "-b", "-1"])
    assert run.returncode == SUCCESS
    assert frames_of(run) == VERSION_OP_FRAMES


def _negative_corner_count() -> bytes:
    stream = EngineInput(faces=[Face(7, [(0.0, 0.0)] * 3, [0, 1, 2])], groups=["all"]).encode()
    # The face's header: its id 7, then its corner count, 3.
    header = struct.pack("<ii", 7, 3)
    return stream.replace(header, struct.pack("<ii", 7, -3), 1)


NOT_RUN = "The operation did not run: "
NUMBER = "not a whole number in the 32-bit range"
THREADS = "the thread count is a whole number, 0 (the machine's thread count) or more"
TOLERANCE = "the UV merge tolerance is a finite number, 0 (no merging) or more"
PARENT = "the parent's process id is a whole number, 0 or more (-1: none)"
OPERATIONS = (": -o 0 reports the version and devices, -o 1 runs the engine package; "
              f"{engine_path()} --help lists the options")


@pytest.mark.parametrize(
    "args, stream, close, reason",
    [
        # Input stream errors.
        pytest.param(["-o", "1"], EngineInput(faces=[quad(1, 0, 0, 1, 0)]).encode(), False,
                     "Input stream: face 1 is in group 0, but the stream names 0 group(s)", id="face-without-group"),
        pytest.param(["-o", "1"], _negative_corner_count(), False, "Input stream: negative corner count of face 7",
                     id="negative-corner-count"),
        # The host closes its end in the middle of the stream.
        pytest.param(["-o", "1"], two_quads().encode()[:-5], True,
                     "Input stream: the stream ends inside integer parameter count", id="closed-mid-stream"),
        pytest.param(["-o", "1", "-f", "/nonexistent/tgrx/input.bin"], b"", False,
                     "Input file /nonexistent/tgrx/input.bin: No such file or directory", id="missing-file"),
        pytest.param(["-o", "1", "-f", "/"], b"", False, "Input file /: Is a directory", id="directory"),
        pytest.param(["-o", "2"], no_faces(), False, f"Invalid opcode provided (-o takes 0 or 1{OPERATIONS})",
                     id="opcode-2"),
        # Refused before the stream, which the host may not send at all.
        pytest.param(["-o", "2"], b"", False, f"Invalid opcode provided (-o takes 0 or 1{OPERATIONS})",
                     id="opcode-2-without-a-stream"),
        pytest.param(["-o", "-1"], b"", False, f"Invalid opcode provided (-o takes 0 or 1{OPERATIONS})",
                     id="opcode--1-without-a-stream"),
        # As a person starts it: where to look.
        pytest.param([], b"", False, f"Invalid opcode provided (no -o given{OPERATIONS})",
                     id="no-opcode-without-a-stream"),
        # Numbers that are not what the option takes, with what it takes.
        pytest.param(["-o", "1x"], no_faces(), False, f"-o 1x: {NUMBER}", id="-o 1x"),
        pytest.param(["-o", "1", "-t", "1.5"], no_faces(), False, f"-t 1.5: {THREADS}", id="-t 1.5"),
        pytest.param(["-o", "1", "-t", "-1"], no_faces(), False, f"-t -1: {THREADS}", id="-t -1"),
        pytest.param(["-o", "1", "-c", "nan"], no_faces(), False, f"-c nan: {TOLERANCE}", id="-c nan"),
        pytest.param(["-o", "1", "-c", "-1"], no_faces(), False, f"-c -1: {TOLERANCE}", id="-c -1"),
        pytest.param(["-o", "1", "-c", "inf"], no_faces(), False, f"-c inf: {TOLERANCE}", id="-c inf"),
        pytest.param(["-o", "1", "-q", "2.5x"], no_faces(), False, "-q 2.5x: not a finite number", id="-q 2.5x"),
        pytest.param(["-o", "1", "-b", "pid"], no_faces(), False, f"-b pid: {NUMBER}", id="-b pid"),
        pytest.param(["-o", "0", "-b", "-2"], b"", False, f"-b -2: {PARENT}", id="-b -2"),
        pytest.param(["-o", "0", "-b", "-2147483648"], b"", False, f"-b -2147483648: {PARENT}", id="-b INT_MIN"),
    ],
)
def test_a_run_that_ends_before_its_first_frame_says_why_and_waits_for_nothing(args, stream, close, reason):
    """The host writes the stream and waits for the frames before it would
    answer with "fin": they end at once, with none, and the reason is on the
    standard error."""
    host = InteractiveRun(["-E", *args])
    try:
        host.offer(stream)
        rc, stderr = host.finish(timeout=30) if close else host.finish_without_closing(timeout=30)
        assert rc == 1
        assert host.proc.stdout.read() == b""
        assert stderr == NOT_RUN + reason + "\n"
    finally:
        host.kill()


def test_a_limit_that_leaves_no_thread_at_the_start_says_why():
    if engine_is_sanitized():
        pytest.skip("AddressSanitizer reserves more address space than the limit leaves")
    # Threads get stacks of the stack limit, which the address space limit
    # cannot hold: the first thread the engine starts fails.
    limits = {resource.RLIMIT_STACK: (1 << 40, resource.RLIM_INFINITY), resource.RLIMIT_AS: (16 << 30, 16 << 30)}
    host = InteractiveRun(["-o", "0", "-E"], preexec_fn=with_limits(limits))
    try:
        rc, stderr = host.finish_without_closing(timeout=30)
        assert rc == 1
        assert host.proc.stdout.read() == b""
        assert stderr.startswith(NOT_RUN + "could not start the cancel thread: ")
    finally:
        host.kill()


# ---------------------------------------------------------------- operation 1 and the input stream


def test_engine_operation_without_faces_ends_no_uvs():
    run = run_engine(["-o", "1", "-E", "-P"], stdin=no_faces())
    assert run.returncode == NO_UVS
    assert frames_of(run) == PHASES_ONLY
    assert run.stderr == REPORT


def test_input_from_a_file_leaves_standard_input_to_the_handshake(tmp_path):
    path = tmp_path / "input.bin"
    path.write_bytes(no_faces())
    run = run_engine(["-o", "1", "-E", "-f", str(path)])
    assert run.returncode == NO_UVS
    assert frames_of(run) == PHASES_ONLY


def test_duplicate_integer_parameter_names_fail_after_phase_0():
    stream = two_quads(
        int_params=[IntParam("weight", "A", 0, 0, [0, 0]), IntParam("weight", "B", 0, 1, [0, 0])]
    ).encode()
    run = run_engine(["-o", "1", "-E"], stdin=stream)
    assert run.returncode == FATAL_ERROR
    reason = "The operation failed: Island parameter name already registered"
    assert frames_of(run) == [PHASES_ONLY[0], (LOG, {"type": ERROR, "text": reason, "flags": 0}), PHASES_ONLY[1]]
    assert run.stderr == reason + "\n"


def test_a_face_without_corners_is_invalid_input_that_names_the_face():
    stream = EngineInput(faces=[quad(10, 0, 0, 1, 0), Face(11, [], [])], groups=["all"]).encode()
    run = run_engine(["-o", "1", "-E"], stdin=stream)
    reason = "The input is invalid: Island set builder: face 11 (index 1) has no corners"
    assert run.returncode == INVALID_INPUT, run.stderr
    assert frames_of(run) == [PHASES_ONLY[0], (LOG, {"type": ERROR, "text": reason, "flags": 0}), PHASES_ONLY[1]]
    assert run.stderr == reason + "\n"


def _huge_length() -> bytes:
    return struct.pack("<i", 2**31 - 1) + b"\0" * 16


@pytest.mark.parametrize(
    "stream",
    [
        pytest.param(two_quads().encode()[:-5], id="truncated"),
        pytest.param(b"", id="empty"),
        pytest.param(_huge_length(), id="huge-parameter-length"),
        pytest.param(struct.pack("<iii", 0, 0, -1), id="negative-face-count"),
        pytest.param(EngineInput(faces=[quad(1, 0, 0, 1, 0)]).encode(), id="face-without-group-name"),
        pytest.param(two_quads(face_values=[0, 65536]).encode(), id="group-beyond-names"),
    ],
)
def test_malformed_streams_exit_1_without_frames(stream):
    run = run_engine(["-o", "1", "-E"], stdin=stream, timeout=30)
    assert run.returncode == 1
    assert run.stdout == b""


def test_missing_input_file_exits_1():
    run = run_engine(["-o", "1", "-E", "-f", "/nonexistent/tgrx/input.bin"])
    assert run.returncode == 1
    assert run.stdout == b""


# ---------------------------------------------------------------- the "fin" handshake

# x86-64 numbers of the system calls a thread waiting for "fin" sleeps in.
FIN_WAIT = (0, 7, 271)  # read, poll, ppoll


def test_engine_waits_for_fin_and_a_stray_byte_shifts_the_chunks():
    host = InteractiveRun(["-o", "0", "-E"])
    try:
        frames = [host.read_frame() for _ in range(3)]
        assert [(f.type, f.body) for f in frames] == VERSION_OP_FRAMES
        assert host.is_running_after(0.3)
        host.send(b"xfin")  # chunks "xfi", then "n" waits for two more bytes
        assert host.is_running_after(0.3)
        host.send(b"yzfin")  # "nyz", "fin"
        rc, _ = host.finish_without_closing()
        assert rc == SUCCESS
    finally:
        host.kill()


def test_a_run_on_one_thread_starts_no_thread_as_it_ends(tmp_path):
    """One thread: oneTBB runs no worker, and none may start as the run
    ends, where one that cannot start for lack of memory, or that starts
    while the process exits, ends the process after its result."""
    from test_packing import l_islands

    # Enough islands for the parallel loops to ask oneTBB for workers.
    stream = l_islands(100, 0.004)
    stream.params = json.dumps(dict(QUIET_PARAMS, __engine_package_path=write_package(tmp_path, REPORT_ISLANDS)))
    host = InteractiveRun(["-o", "1", "-E", "-t", "1"], stdin=stream.encode())
    try:
        host.read_until(lambda frame: frame.type == PHASE and frame.body["phase"] == 2, "Phase 2")
        pid = host.proc.pid
        deadline = time.monotonic() + 60
        while not (waiting := [tid for tid, (_, call) in thread_signal_states(pid).items() if call in FIN_WAIT]):
            assert time.monotonic() < deadline, "the engine never waited for fin"
            time.sleep(0.01)
        # The operation has been torn down: left are the thread waiting for
        # "fin", the cancel thread and the main thread, if another has run
        # the operation.
        states = thread_signal_states(pid)
        assert set(states) <= {pid, *waiting, *threads_in_sigwait(states)}, states
        host.send(b"fin")
        rc, stderr = host.finish_without_closing()
        assert (rc, stderr) == (SUCCESS, "")
    finally:
        host.kill()


def test_no_wait_for_fin_without_the_frame_switch():
    host = InteractiveRun(["-o", "0"])
    try:
        rc, _ = host.finish_without_closing()
        assert rc == SUCCESS
    finally:
        host.kill()


@pytest.mark.parametrize("args", [["-E", "-o", "x"], ["-o", "x", "-E"]])
def test_a_failed_start_exits_at_once_wherever_the_frame_switch_stands(args):
    # No frame went out, so the host has nothing to answer with "fin".
    host = InteractiveRun(args)
    try:
        rc, _ = host.finish_without_closing()
        assert rc == 1
    finally:
        host.kill()


# ---------------------------------------------------------------- process duties


def test_watchdog_ends_the_process_when_the_pid_is_not_the_parent():
    host = InteractiveRun(["-o", "0", "-E", "-b", str(not_our_pid())])
    try:
        rc, stderr = host.finish_without_closing()
        assert rc == 255
        assert stderr == (
            f"The engine ends: its parent, process {not_our_pid()} (-b), is gone; "
            f"its parent now is process {os.getpid()}\n"
        )
    finally:
        host.kill()


def test_watchdog_of_the_real_parent_lets_the_operation_end():
    run = run_engine(["-o", "0", "-E", "-b", str(os.getpid())])
    assert run.returncode == SUCCESS
    assert frames_of(run) == VERSION_OP_FRAMES


def running_engine(env: dict) -> tuple:
    """The name and the environment of a running engine started with env,
    read from /proc while it waits for "fin"."""
    host = InteractiveRun(["-o", "0", "-E"], env=env)
    try:
        assert [(f.type, f.body) for f in (host.read_frame() for _ in range(3))] == VERSION_OP_FRAMES
        with open(f"/proc/{host.proc.pid}/comm") as f:
            name = f.read().strip()
        with open(f"/proc/{host.proc.pid}/environ", "rb") as f:
            entries = [e.decode() for e in f.read().split(b"\0") if b"=" in e]
        host.send(b"fin")
        rc, _ = host.finish_without_closing()
        assert rc == SUCCESS
    finally:
        host.kill()
    return name, dict(e.split("=", 1) for e in entries)


@pytest.mark.parametrize(
    "preset",
    [
        pytest.param({}, id="host-environment"),
        pytest.param({"GLIBC_TUNABLES": "glibc.malloc.hugetlb=0"}, id="caller-tunables"),
    ],
)
def test_the_engine_runs_as_started_under_its_own_name_and_environment(preset):
    # The process the host started runs the operation itself (ps and
    # pgrep -x find it by its executable's name), with exactly the
    # environment the host gave it.
    env = {**os.environ, **preset}
    name, environment = running_engine(env)
    assert name == os.path.basename(engine_path())[:15]
    assert environment == env


def test_every_thread_blocks_the_cancel_signals():
    host = InteractiveRun(["-o", "0", "-E", "-b", str(os.getpid())], signals_blocked=False)
    try:
        for _ in range(3):
            host.read_frame()
        # Waiting for "fin": the main thread, the cancel thread in sigwait and
        # the watchdog (and the sender thread until it has been joined). The
        # cancel thread gets to its sigwait whenever it is first scheduled,
        # which on a loaded machine may come after the frames.
        states = wait_until_running_engine(host.proc.pid, threads=3, in_sigwait=True)
        in_sigwait = threads_in_sigwait(states)
        assert len(in_sigwait) == 1
        others = [mask for tid, (mask, _) in states.items() if tid not in in_sigwait]
        assert len(others) >= 2
        assert all(mask & CANCEL_SIGNAL_BITS == CANCEL_SIGNAL_BITS for mask in others)
        host.send(b"fin")
        rc, _ = host.finish_without_closing()
        assert rc == SUCCESS
    finally:
        host.kill()


CANCEL_SIGNALS = [pytest.param(signal.SIGQUIT, id="SIGQUIT"), pytest.param(signal.SIGINT, id="SIGINT")]


@pytest.mark.parametrize("sig", CANCEL_SIGNALS)
def test_a_cancel_signal_right_after_the_start_is_held_for_the_engine(sig):
    """The host starts the engine with the signals blocked: one that comes
    while the engine is still being loaded waits for its cancel thread."""
    for _ in range(10):
        proc = start_engine([engine_path(), "-o", "0", "-E"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            proc.send_signal(sig)
            out, _ = proc.communicate(b"fin", timeout=60)
            assert proc.returncode == SUCCESS
            assert [(f.type, f.body) for f in decode_frames(out)] == VERSION_OP_FRAMES
        finally:
            if proc.poll() is None:
                proc.kill()


@pytest.mark.parametrize("sig", CANCEL_SIGNALS)
@pytest.mark.parametrize("written", [0, 10], ids=["no input yet", "part of the input"])
def test_a_cancel_signal_while_the_input_stream_arrives_ends_the_run_at_once(sig, written):
    # The host has written part of the stream, or none of it, and keeps its
    # end open; two signals arrive.
    host = InteractiveRun(["-o", "1", "-E"], signals_blocked=False)
    try:
        wait_until_running_engine(host.proc.pid, threads=2, in_sigwait=True)
        host.send(two_quads().encode()[:written])
        host.signal(sig)
        host.signal(sig)
        # "Within a second", on a machine that may be loaded.
        start = time.monotonic()
        rc, stderr = host.finish_without_closing(timeout=30)
        assert time.monotonic() - start < 10
        assert rc == CANCELLED
        assert host.proc.stdout.read() == b""
        assert stderr == NOT_RUN + "cancelled while the input stream was read\n"
    finally:
        host.kill()


def test_the_cpu_time_limit_reached_while_the_input_stream_arrives_ends_the_run_with_its_reason():
    # The kernel's SIGXCPU, sent here by the test: the engine has not started
    # its operation, so the run fails before it, saying why.
    host = InteractiveRun(["-o", "1", "-E"])
    try:
        wait_until_running_engine(host.proc.pid, threads=2, in_sigwait=True)
        host.send(two_quads().encode()[:10])
        host.signal(signal.SIGXCPU)
        rc, stderr = host.finish_without_closing(timeout=30)
        assert rc == 1
        assert host.proc.stdout.read() == b""
        assert stderr == NOT_RUN + "the CPU time limit was reached (SIGXCPU)\n"
    finally:
        host.kill()


@pytest.mark.parametrize("sig", CANCEL_SIGNALS)
def test_a_cancel_signal_after_the_operation_changes_nothing(sig):
    host = InteractiveRun(["-o", "0", "-E"], signals_blocked=False)
    try:
        frames = [host.read_frame() for _ in range(3)]
        assert [(f.type, f.body) for f in frames] == VERSION_OP_FRAMES
        host.signal(sig)
        assert host.is_running_after(0.2)
        host.send(b"fin")
        rc, _ = host.finish_without_closing()
        assert rc == SUCCESS
    finally:
        host.kill()


@pytest.mark.parametrize(
    "args, stream",
    [
        pytest.param(["-o", "0", "-E"], b"", id="version"),
        pytest.param(["-o", "1", "-E"], no_faces(), id="engine"),
    ],
)
def test_closed_standard_output_fails_the_operation_without_killing_or_hanging_it(args, stream):
    proc = subprocess.Popen([engine_path(), *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    proc.stdout.close()  # every frame write now fails with a broken pipe
    try:
        _, err = proc.communicate(stream + b"fin", timeout=60)
        # The host got none of the frames: whatever the operation did, it is
        # no success for the host.
        assert proc.returncode == FATAL_ERROR
        assert err.decode().startswith("Messages to the host are lost: ")
    finally:
        if proc.poll() is None:
            proc.kill()


@pytest.mark.parametrize(
    "args, stream",
    [
        pytest.param(["-o", "0", "-E"], b"", id="version"),
        pytest.param(["-o", "1", "-E"], no_faces(), id="engine"),
    ],
)
def test_a_host_that_closed_the_frames_but_not_the_input_is_not_waited_for(args, stream):
    # It never got Phase 2, so it cannot know when to send "fin".
    proc = start_engine(
        [engine_path(), *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL
    )
    proc.stdout.close()
    try:
        proc.stdin.write(stream)
        proc.stdin.flush()
        assert proc.wait(timeout=60) == FATAL_ERROR
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.stdin.close()


@pytest.mark.parametrize("to_file", ["frames", "report"])
def test_a_file_size_limit_fails_the_write_instead_of_killing_the_engine(tmp_path, to_file):
    # The limit holds for every file the engine writes, from its first
    # instruction on; pipes have none.
    path = tmp_path / "written"
    with open(path, "wb") as file:
        streams = {"stdout": file, "stderr": subprocess.PIPE} if to_file == "frames" else {
            "stdout": subprocess.PIPE, "stderr": file}
        proc = start_engine([engine_path(), "-o", "0", "-E", "-P"], stdin=subprocess.PIPE,
                            preexec_fn=with_limits({resource.RLIMIT_FSIZE: (4, resource.RLIM_INFINITY)}), **streams)
        out, err = proc.communicate(b"fin", timeout=60)
    assert len(path.read_bytes()) <= 4
    if to_file == "frames":
        # The host got no frame whole: no success for it.
        assert proc.returncode == FATAL_ERROR
        assert err.decode() == REPORT + "Messages to the host are lost: A frame could not be written\n"
    else:
        assert proc.returncode == SUCCESS
        assert [(f.type, f.body) for f in decode_frames(out)] == VERSION_OP_FRAMES


REPORT_ISLANDS = """
    import json
    import tgrx_core
    def run(cx):
        tgrx_core.packer.send_json(json.dumps(len(cx.input_islands)))
        return tgrx_core.RetCode.SUCCESS
    """


def smallest_stack_limit(args: list) -> int:
    """The smallest stack limit, in bytes, under which the engine always
    starts with these arguments and this process's environment. Before any
    code of the engine runs, the kernel places the arguments and the
    environment at the top of the stack and starts the process up to 8 KB
    below them, at random, and the dynamic loader takes about 7 KB below
    that to map the engine's libraries (6.6 KB, where /bin/true takes
    6.2 KB); from its first instruction on, the engine runs its work on
    threads of 8 MB. So a fixed limit of 16 KB failed about one start in
    twenty, and this one, 1 KB above the most the two take, never did in
    thousands of starts. The stack grows by whole pages, so a limit counts
    only to its last whole page."""
    argv = [engine_path(), *args]
    strings = sum(len(a) + 1 for a in argv) + sum(len(k) + len(v) + 2 for k, v in os.environ.items())
    pointers = 8 * (len(argv) + len(os.environ) + 2)
    page = resource.getpagesize()
    return -(-(strings + pointers + (16 << 10)) // page) * page


@pytest.mark.parametrize("stack_kb", ["smallest", 64])
def test_both_operations_run_under_a_small_stack_limit(tmp_path, stack_kb):
    if engine_is_sanitized():
        pytest.skip("AddressSanitizer needs more stack than the limit leaves")
    # As ulimit -s sets it, soft and hard; the engine's threads and its
    # input reader must not live on stacks of that size.
    limit = smallest_stack_limit(["-o", "1", "-E", "-p"]) if stack_kb == "smallest" else stack_kb << 10
    limits = {resource.RLIMIT_STACK: (limit, limit)}
    version = run_engine(["-o", "0", "-E"], limits=limits)
    assert version.returncode == SUCCESS
    assert frames_of(version) == VERSION_OP_FRAMES
    run = run_package(tmp_path, REPORT_ISLANDS, stream=two_islands(), switches=("-p",), limits=limits)
    assert run.returncode == SUCCESS, run.stderr
    assert report_of(run) == 2


def test_threads_started_while_libraries_load_block_sigquit():
    """A thread that a library starts in its initialiser, before any static
    constructor of the engine, must not take SIGQUIT: the signal's default
    action would end the whole process."""
    library = os.environ.get("TGRX_THREAD_AT_LOAD")
    if not library:
        pytest.skip("TGRX_THREAD_AT_LOAD names no preload library")
    host = InteractiveRun(["-o", "0", "-E"], env={**os.environ, "LD_PRELOAD": library}, signals_blocked=False)
    try:
        frames = [host.read_frame() for _ in range(3)]
        assert [(f.type, f.body) for f in frames] == VERSION_OP_FRAMES
        pid = host.proc.pid
        wait_until_running_engine(pid, threads=3)
        names = {}
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{tid}/comm") as comm:
                    names[int(tid)] = comm.read().strip()
            except FileNotFoundError:
                pass  # a short-lived thread of the engine ended meanwhile; the library's thread never ends
        at_load = [tid for tid, name in names.items() if name == "tgrx-at-load"]
        assert len(at_load) == 1
        mask, _ = thread_signal_states(pid)[at_load[0]]
        assert mask & CANCEL_SIGNAL_BITS == CANCEL_SIGNAL_BITS
        host.signal(signal.SIGQUIT)
        assert host.is_running_after(0.2)
        host.send(b"fin")
        rc, _ = host.finish_without_closing()
        assert rc == SUCCESS
    finally:
        host.kill()
