"""Prints the frames an engine run wrote to standard output, one message per
line, as its host would receive them. Reads the frames from standard input:

    printf fin | engine -o 0 -E | /usr/bin/python3 examples/show_frames.py
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from tgrx_host import BENCHMARK, ISLANDS, JSON, LOG, OUT_ISLANDS, PHASE, VERSION, decode_frames  # noqa: E402

NAMES = {PHASE: "Phase", VERSION: "Version", BENCHMARK: "Benchmark", ISLANDS: "Islands",
         OUT_ISLANDS: "OutIslands", LOG: "Log", JSON: "Json"}
DEVICE_STATES = {0: "not supported", 1: "supported", 3: "supported, grouped placement"}


def describe(frame) -> str:
    body = frame.body
    if frame.type == VERSION:
        major, minor, patch = body["version"]
        lines = [f"Version {major}.{minor}.{patch}, edition {body['edition']}",
                 f"  features: {', '.join(str(f) for f in body['features'])}"]
        for device in body["devices"]:
            state = DEVICE_STATES.get(device["state"], f"state {device['state']}")
            lines.append(f"  device {device['id']!r} ({device['name']}): {state}")
        return "\n".join(lines)
    if frame.type == PHASE:
        return f"Phase {body['phase']}"
    if frame.type == LOG:
        return f"Log type {body['type']}, flags {body['flags']}: {body['text']}"
    return f"{NAMES.get(frame.type, frame.type)} {body}"


def main() -> int:
    data = sys.stdin.buffer.read()
    frames = decode_frames(data)
    for frame in frames:
        print(describe(frame))
    print(f"({len(frames)} frames, {len(data)} bytes)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
