"""Helpers for end-to-end tests that run small engine packages: the package
source is written by the test, the parameters name it, and the script
reports what it saw through send_json."""

from __future__ import annotations

import json
import os
import re
import textwrap
from pathlib import Path
from typing import Optional

from tgrx_host import JSON, PHASE, EngineInput, InteractiveRun, Run, quad, run_engine

# The two keys the engine reads itself, present so that nothing is reported
# about them unless a test leaves them out.
QUIET_PARAMS = {"__sys_path": [], "__device_settings": []}

SUCCESS, FATAL_ERROR, NO_SPACE, CANCELLED = 0, 1, 2, 3
INVALID_ISLANDS, INVALID_INPUT = 4, 7

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
UNIT_BOX = (0.0, 0.0, 1.0, 1.0)
# Flag of an OutIslands island placed outside its target box.
OUTSIDE_TARGET_BOX = 2

# Source text for a test's engine package, indented as the packages are:
# error_of(call) is [type name, message] of the error the call raises, or None.
ERROR_OF = """
    def error_of(call):
        try:
            call()
        except Exception as e:
            return [type(e).__name__, str(e)]
        return None
    """

# Source text for a test's engine package: address_space() is the engine's
# address space in bytes, which a package that sets its own limit reads.
ADDRESS_SPACE = """
    def address_space():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024
    """


def write_package(directory: Path, source: str, name: str = "engine_pkg.py") -> str:
    path = directory / name
    path.write_text(textwrap.dedent(source))
    return str(path)


def two_islands(groups: Optional[list] = None, face_groups: tuple = (0, 0), **kwargs) -> EngineInput:
    """Two quads apart from each other: input islands 0 and 1."""
    return EngineInput(
        faces=[quad(10, 0.0, 0.0, 0.25, 0), quad(11, 0.5, 0.5, 0.25, 4)],
        face_values=[g << 16 for g in face_groups],
        groups=groups or ["all"],
        **kwargs,
    )


def run_package(
    directory: Path,
    source: str,
    params: Optional[dict] = None,
    stream: Optional[EngineInput] = None,
    switches: tuple = (),
    engine: Optional[str] = None,
    timeout: float = 60,
    env: Optional[dict] = None,
    limits: Optional[dict] = None,
) -> Run:
    """Operation 1 with -E on the stream (two islands by default), the
    package written from source, and the parameters (QUIET_PARAMS by
    default) naming it; env replaces the engine's environment; limits: the
    engine's resource limits (with_limits)."""
    stream = stream or two_islands()
    all_params = dict(QUIET_PARAMS if params is None else params)
    all_params["__engine_package_path"] = write_package(directory, source)
    stream.params = json.dumps(all_params)
    return run_engine(["-o", "1", "-E", *switches], stdin=stream.encode(), engine=engine, timeout=timeout, env=env,
                      limits=limits)


def run_example_package(stream: EngineInput, params: dict, switches: tuple = ("-p",), timeout: float = 60) -> Run:
    """Operation 1 with -E on the stream, running the example engine
    package with the parameters (added to QUIET_PARAMS)."""
    all_params = dict(QUIET_PARAMS, __engine_package_path=str(EXAMPLES / "example_engine.py"), **params)
    stream.params = json.dumps(all_params)
    return run_engine(["-o", "1", "-E", *switches], stdin=stream.encode(), timeout=timeout)


def report_of(run: Run):
    """The last JSON text the script sent, decoded."""
    texts = run.of_type(JSON)
    assert texts, f"no report; exit code {run.returncode}, stderr:\n{run.stderr}"
    return json.loads(texts[-1]["text"])


# One heap for all threads: the address space then follows what the engine
# allocates, not when its threads happen to get heaps of their own.
ONE_HEAP = {**os.environ, "GLIBC_TUNABLES": "glibc.malloc.arena_max=1"}


def peak_address_space(stream: bytes, switches: tuple) -> tuple[int, bool]:
    """The most address space (bytes) the engine took for the run, read while
    it waits for "fin", and whether it runs with AddressSanitizer."""
    host = InteractiveRun(["-o", "1", "-E", *switches], stdin=stream, env=ONE_HEAP)
    try:
        while (frame := host.read_frame()) is not None:
            if frame.type == PHASE and frame.body["phase"] == 2:
                break
        assert frame is not None, "the engine ended before Phase 2"
        with open(f"/proc/{host.proc.pid}/status") as status, open(f"/proc/{host.proc.pid}/maps") as maps:
            peak = int(re.search(r"VmPeak:\s+(\d+) kB", status.read()).group(1)) * 1024
            sanitized = "libasan" in maps.read()
        host.send(b"fin")
        assert host.finish()[0] == SUCCESS
    finally:
        host.kill()
    return peak, sanitized
