"""The engine as its host sees it: command line, input stream, frames on
standard output, the report on standard error, SIGQUIT and SIGINT, the
parent watchdog, the closing "fin" handshake and the exit code."""

import os
import signal
import struct
import subprocess

import pytest

from tgrx_host import (
    ERROR,
    LOG,
    PHASE,
    VERSION,
    EngineInput,
    IntParam,
    InteractiveRun,
    decode_frames,
    engine_path,
    quad,
    run_engine,
    run_engine_merged,
    start_engine,
    CANCEL_SIGNAL_BITS,
    thread_signal_states,
    threads_in_sigwait,
    wait_until_running_engine,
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

SUCCESS, FATAL_ERROR, NO_UVS = 0, 1, 6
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
        [],  # no -o: the stream is read, then the operation code -1 is refused
        ["-o", "x"],
        ["-o", "99999999999"],
        ["-o", "2"],
        ["-a", "5"],
        ["-B", "5"],
        ["-z"],
        ["-o"],
        ["-o", "0", "-c", "abc"],
        ["-o", "0", "-t", "4000000000"],
        ["-o", "1x"],
        ["-o", "1", "-t", "-1"],
        ["-o", "1", "-c", "nan"],
    ],
)
def test_bad_options_and_opcodes_exit_1_without_frames(args):
    run = run_engine(["-E", *args], stdin=no_faces())
    assert run.returncode == 1
    assert run.stdout == b""


def test_accepted_options_without_effect():
    run = run_engine(["-o", "0", "-E", "-q", "2.5", "-D", "3", "-T", "4", "-X", "-t", "0", "-b", "-1"])
    assert run.returncode == SUCCESS
    assert frames_of(run) == VERSION_OP_FRAMES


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


def test_no_wait_for_fin_without_the_frame_switch():
    host = InteractiveRun(["-o", "0"])
    try:
        rc, _ = host.finish_without_closing()
        assert rc == SUCCESS
    finally:
        host.kill()


def test_failure_after_the_frame_switch_still_waits_for_fin():
    host = InteractiveRun(["-E", "-o", "x"])
    try:
        assert host.is_running_after(0.3)
        host.send(b"fin")
        rc, _ = host.finish_without_closing()
        assert rc == 1
    finally:
        host.kill()


def test_failure_before_the_frame_switch_exits_at_once():
    host = InteractiveRun(["-o", "x", "-E"])
    try:
        rc, _ = host.finish_without_closing()
        assert rc == 1
    finally:
        host.kill()


# ---------------------------------------------------------------- process duties


def test_watchdog_ends_the_process_when_the_pid_is_not_the_parent():
    host = InteractiveRun(["-o", "0", "-E", "-b", str(not_our_pid())])
    try:
        rc, _ = host.finish_without_closing()
        assert rc == 255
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
def test_a_cancel_signal_before_any_work_is_held_until_the_engine_exists(sig):
    # The engine waits for its input stream; two signals arrive before it.
    host = InteractiveRun(["-o", "1", "-E"], signals_blocked=False)
    try:
        wait_until_running_engine(host.proc.pid, threads=2)
        host.signal(sig)
        host.signal(sig)
        assert host.is_running_after(0.2)
        # Nothing before the operation's handler tests the flag: the run ends
        # as it would have, and the signal did not kill the process.
        host.send(no_faces())
        frames = [host.read_frame() for _ in range(2)]
        assert [(f.type, f.body) for f in frames] == PHASES_ONLY
        host.send(b"fin")
        rc, _ = host.finish_without_closing()
        assert rc == NO_UVS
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
            with open(f"/proc/{pid}/task/{tid}/comm") as comm:
                names[int(tid)] = comm.read().strip()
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
