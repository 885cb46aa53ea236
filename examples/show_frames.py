"""Prints the frames an engine run wrote to standard output, one message per
line, as its host would receive them. Reads the frames from standard input:

    printf fin | engine -o 0 -E | /usr/bin/python3 examples/show_frames.py
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from tgrx_protocol import BENCHMARK, ISLANDS, JSON, LOG, OUT_ISLANDS, PHASE, VERSION, decode_frames  # noqa: E402

NAMES = {PHASE: "Phase", VERSION: "Version", BENCHMARK: "Benchmark", ISLANDS: "Islands",
         OUT_ISLANDS: "OutIslands", LOG: "Log", JSON: "Json"}
DEVICE_STATES = {0: "not supported", 1: "supported", 3: "supported, grouped placement"}
LOG_TYPES = {0: "STATUS", 1: "INFO", 2: "WARNING", 3: "ERROR", 4: "HINT"}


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
        kind = LOG_TYPES.get(body["type"], f"type {body['type']}")
        return f"Log {kind}, flags {body['flags']}: {body['text']}"
    if frame.type == ISLANDS:
        lines = [f"Islands: {len(body['values'])} island(s); per group: {body['groups']}"]
        for island, (value, faces) in enumerate(zip(body["values"], body["faces"])):
            selected = ", selected" if value & 1 else ""
            lines.append(f"  island {island}: group {value // 65536}{selected}, host faces {sorted(faces)}")
        return "\n".join(lines)
    if frame.type == OUT_ISLANDS:
        sections = [name for bit, name in ((1, "transform"), (2, "parameters"), (4, "flags"), (8, "vertices"))
                    if body["mask"] & bit]
        lines = [f"OutIslands: {len(body['ids'])} record(s) with {', '.join(sections) or 'ids only'}"]
        for i, island in enumerate(body["ids"]):
            parts = [f"island {island}"]
            if "flags" in body:
                parts.append(f"flags {body['flags'][i]}" + (" (SELECTED)" if body["flags"][i] & 8 else ""))
            if "transforms" in body:
                parts.append(f"transform {[round(x, 4) for x in body['transforms'][i]]}")
            if "vertices" in body:
                parts.append(f"host faces {body['vertices'][i]['faces']}")
            lines.append("  " + ", ".join(parts))
        return "\n".join(lines)
    return f"{NAMES.get(frame.type, frame.type)} {body}"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0].replace("\n", " "),
                                     epilog="example: printf fin | engine -o 0 -E | show_frames.py")
    parser.parse_args()
    data = sys.stdin.buffer.read()
    frames = decode_frames(data)
    for frame in frames:
        print(describe(frame))
    print(f"({len(frames)} frames, {len(data)} bytes)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
