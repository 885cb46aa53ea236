#!/usr/bin/env python3
"""What a script's large message costs the engine: one send_json of M MB,
and M sends of 1 MB, to a host that reads the frames as they come.

    /usr/bin/python3 bench/large_message_bench.py [--megabytes M] [--runs R] [--engine PATH]

Prints, per run and case, the time from the script's first send until the
engine has written the last to the host (which reads the frames as they
come), and the engine's peak memory (VmHWM, read while it waits for "fin")
above that of a run that sends nothing, and the best of the runs. The target for M = 300: the one
large message costs no more than the text once besides the script's own
string (under 1.3 M MB above the idle run), and takes about as long as the
many small ones.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))

from tgrx_protocol import JSON, PHASE, EngineInput, Face, decode_payload, read_frame, start_engine  # noqa: E402

PACKAGE = """
import json
import time
import tgrx_core

def run(cx):
    megabytes, many = cx.params["megabytes"], cx.params["many"]
    if many:
        text = '"' + "x" * ((1 << 20) - 2) + '"'
        start = time.monotonic()
        for _ in range(megabytes):
            tgrx_core.packer.send_json(text)
    else:
        text = '"' + "x" * ((megabytes << 20) - 2) + '"' if megabytes else '""'
        start = time.monotonic()
        tgrx_core.packer.send_json(text)
    # A small message finds room once the engine has written what came
    # before to the host.
    tgrx_core.packer.send_json('""')
    seconds = time.monotonic() - start
    del text
    tgrx_core.packer.send_json(json.dumps({"seconds": seconds}))
    return tgrx_core.RetCode.SUCCESS
"""


def run_case(engine: str, package: str, megabytes: int, many: bool) -> tuple:
    """(seconds until the sends were written, the engine's peak memory in MB)."""
    stream = EngineInput(faces=[Face(0, [(0, 0), (1, 0), (0, 1)], [0, 1, 2])], face_values=[0], groups=["all"])
    stream.params = json.dumps({"__engine_package_path": package, "__sys_path": [], "__device_settings": [],
                                "megabytes": megabytes, "many": many})
    proc = start_engine([engine, "-o", "1", "-E"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        proc.stdin.write(stream.encode())
        proc.stdin.flush()
        report = None
        while (frame := read_frame(proc.stdout)) is not None:
            kind, payload = frame
            if kind == JSON and len(payload) < 1000:
                value = json.loads(decode_payload(kind, payload)["text"])
                report = value if isinstance(value, dict) else report
            if kind == PHASE and decode_payload(kind, payload)["phase"] == 2:
                break
        with open(f"/proc/{proc.pid}/status") as status:
            peak_kb = int(re.search(r"VmHWM:\s+(\d+) kB", status.read()).group(1))
        proc.stdin.write(b"fin")
        proc.stdin.close()
        if proc.wait(timeout=600) != 0:
            raise RuntimeError(f"the engine ended with {proc.returncode}")
    finally:
        if proc.poll() is None:
            proc.kill()
    return report["seconds"], peak_kb / 1024


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--megabytes", type=int, default=300)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--engine", default=os.environ.get("TGRX_ENGINE", "build/engine/engine"))
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as directory:
        package = os.path.join(directory, "engine_pkg.py")
        Path(package).write_text(PACKAGE)
        best = {}
        for run in range(args.runs):
            _, idle = run_case(args.engine, package, 0, False)
            for name, many in (("one message", False), ("1 MB messages", True)):
                seconds, peak = run_case(args.engine, package, args.megabytes, many)
                print(f"run {run + 1}: {args.megabytes} MB as {name}: {seconds:.2f} s, "
                      f"{peak - idle:.0f} MB above the idle run ({peak:.0f} MB)")
                old = best.get(name)
                best[name] = (min(seconds, old[0]), min(peak - idle, old[1])) if old else (seconds, peak - idle)
        for name, (seconds, peak) in best.items():
            print(f"best: {args.megabytes} MB as {name}: {seconds:.2f} s, {peak:.0f} MB")


if __name__ == "__main__":
    main()
