#!/usr/bin/env python3
"""Many small islands: writes the input stream of N separate UV quads (one
island each, one group) and times the engine on operation 1 from its start
until the Islands frame has arrived, with the engine's peak memory.

    /usr/bin/python3 bench/many_islands.py [--quads N] [--corners K] [--engine PATH] [--runs R]

--corners keeps the first K corners of each quad (1 gives one-corner faces).

Prints one line per run and the best of the runs. The targets for 200,000
quads on 8 cores are under 2 s and under 300 MB.
"""

import argparse
import array
import os
import struct
import subprocess
import sys
import tempfile
import time

ISLANDS = 3


def i32(v: int) -> bytes:
    return struct.pack("<i", v)


def text(s: str) -> bytes:
    b = s.encode()
    return i32(len(b)) + b


def write_stream(path: str, quads: int, corners: int = 4) -> None:
    """Quads of side 1/4 on a grid with a gap of 1/4 between them: no two touch."""
    per_row = max(1, int(quads**0.5))
    size, pitch = 0.25, 0.5
    out = bytearray()
    out += text("{}")
    out += i32(1)  # per-face values present
    out += i32(quads)
    ids = array.array("i")
    for f in range(quads):
        ids.extend((f, corners))
    out += ids.tobytes()
    out += i32(corners * quads)
    uvs = array.array("f")
    for f in range(quads):
        x, y = (f % per_row) * pitch, (f // per_row) * pitch
        uvs.extend((x, y, x + size, y, x + size, y + size, x, y + size)[: 2 * corners])
    out += uvs.tobytes()
    out += array.array("i", range(corners * quads)).tobytes()  # 3D vertex ids, one per corner
    out += array.array("i", [0]) .tobytes() * quads  # group 0, not selected
    out += i32(1) + text("all")  # groups
    out += i32(0)  # string ids
    out += i32(0)  # integer parameters
    out += i32(0)  # string parameters
    out += b"fin"
    with open(path, "wb") as f:
        f.write(out)


def run_once(engine: str, stream: str) -> tuple:
    """(seconds to the Islands frame, seconds in all, peak RSS in MB, exit code)."""
    with open(stream, "rb") as stdin:
        start = time.perf_counter()
        proc = subprocess.Popen([engine, "-o", "1", "-E"], stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        # Frames are counted through, not kept: the Islands frame has arrived
        # once its last byte has.
        header = b""  # the next frame's length and type, while incomplete
        remaining = 0  # bytes of the current frame still to come
        frame_type = None
        islands_at = None
        while True:
            chunk = proc.stdout.read1(1 << 20)
            if not chunk:
                break
            pos = 0
            while islands_at is None and pos < len(chunk):
                if remaining == 0:
                    take = min(8 - len(header), len(chunk) - pos)
                    header += chunk[pos : pos + take]
                    pos += take
                    if len(header) < 8:
                        continue
                    length, frame_type = struct.unpack("<ii", header)
                    header = b""
                    remaining = length - 4
                else:
                    take = min(remaining, len(chunk) - pos)
                    remaining -= take
                    pos += take
                if remaining == 0 and frame_type == ISLANDS:
                    islands_at = time.perf_counter() - start
        _, status, usage = os.wait4(proc.pid, 0)
        total = time.perf_counter() - start
    return islands_at, total, usage.ru_maxrss / 1024.0, os.waitstatus_to_exitcode(status)


def main() -> int:
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quads", type=int, default=200000)
    parser.add_argument("--corners", type=int, choices=range(1, 5), default=4)
    parser.add_argument("--engine", default=os.path.join(root, "build", "engine", "engine"))
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        stream = os.path.join(work, "quads.bin")
        write_stream(stream, args.quads, args.corners)
        size = os.path.getsize(stream) / 1e6
        print(f"{args.quads} separate faces of {args.corners} corner(s), stream {size:.1f} MB, {os.cpu_count()} cores")
        results = []
        for run in range(args.runs):
            islands_at, total, rss, code = run_once(args.engine, stream)
            if islands_at is None:
                print(f"run {run + 1}: no Islands frame (exit code {code})")
                return 1
            results.append((islands_at, rss))
            print(f"run {run + 1}: Islands frame after {islands_at:.3f} s, exit after {total:.3f} s, "
                  f"peak {rss:.0f} MB, exit code {code}")
        best = min(results)
        print(f"best: {best[0]:.3f} s to the Islands frame, peak {max(r for _, r in results):.0f} MB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
