#!/usr/bin/env python3
"""Many small islands: writes the input stream of N separate UV quads (one
island each, one group) and times the engine on operation 1 from its start
until the Islands frame has arrived, with the engine's peak memory.

    /usr/bin/python3 bench/many_islands.py [--quads N] [--corners K] [--shape S] [--pack]
                                           [--far U] [--threads T] [--engine PATH] [--runs R]

--corners keeps the first K corners of each quad (1 gives one-corner faces).
--shape L makes each island an L of three quads, --shape triangle a single
triangle. --pack runs the example engine package (examples/example_engine.py),
which analyses and packs the islands into the unit square and sends them back:
the peak is then the memory a pack holds per island. --far U moves every
other island by (U, U): at U = 1e9, where floats lie 64 apart, each of those
islands collapses to a point in the stream. --quads 1192 --far 1e9 --pack is
the far row: packed, those islands cost no more than the others.

Prints one line per run and the best of the runs. The targets for 200,000
quads on 8 cores are under 2 s and under 300 MB; packed, 100,000 L islands
under 700 MB.
"""

import argparse
import array
import json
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


# Each island's faces as corner lists in units of its cell (a cell's side is
# 1/4, islands lie 1/4 apart): shared corners share their 3D vertex, so an L's
# quads make one island.
SHAPES = {
    "quad": [[(0, 0), (1, 0), (1, 1), (0, 1)]],
    "L": [[(0, 0), (1, 0), (1, 1), (0, 1)], [(1, 0), (2, 0), (2, 1), (1, 1)], [(0, 1), (1, 1), (1, 2), (0, 2)]],
    "triangle": [[(0, 0), (1, 0), (0, 1)]],
}


def write_stream(path: str, islands: int, corners: int = 4, shape: str = "quad", package: str = "",
                 far: float = 0.0) -> None:
    """Islands of the shape on a grid with a gap of a cell between them: no two touch
    (unless far moves every other one to where floats are coarser than the cells)."""
    faces = [face[:corners] if shape == "quad" else face for face in SHAPES[shape]]
    extent = max(u for face in faces for u, _ in face)  # in cells
    per_row = max(1, int(islands**0.5))
    cell, pitch = 0.25, 0.25 * (extent + 1)
    face_count = islands * len(faces)
    out = bytearray()
    params = {"__engine_package_path": package, "__sys_path": [], "__device_settings": []}
    out += text(json.dumps(params) if package else "{}")
    out += i32(1)  # per-face values present
    out += i32(face_count)
    ids = array.array("i")
    for f in range(face_count):
        ids.extend((f, len(faces[f % len(faces)])))
    out += ids.tobytes()
    uvs = array.array("f")
    vertex_ids = array.array("i")
    for i in range(islands):
        x, y = (i % per_row) * pitch, (i // per_row) * pitch
        if far and i % 2:
            x, y = x + far, y + far
        keys = {}
        for face in faces:
            for u, v in face:
                uvs.extend((x + u * cell, y + v * cell))
                vertex_ids.append((extent + 1) ** 2 * i + keys.setdefault((u, v), len(keys)))
    out += i32(len(vertex_ids))
    out += uvs.tobytes()
    out += vertex_ids.tobytes()  # 3D vertex ids: corners at one place share one
    out += array.array("i", [0]).tobytes() * face_count  # group 0, not selected
    out += i32(1) + text("all")  # groups
    out += i32(0)  # string ids
    out += i32(0)  # integer parameters
    out += i32(0)  # string parameters
    out += b"fin"
    with open(path, "wb") as f:
        f.write(out)


def run_once(engine: str, stream: str, switches: list) -> tuple:
    """(seconds to the Islands frame, seconds in all, peak RSS in MB, exit code)."""
    with open(stream, "rb") as stdin:
        start = time.perf_counter()
        proc = subprocess.Popen([engine, "-o", "1", "-E", *switches], stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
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
    parser.add_argument("--shape", choices=sorted(SHAPES), default="quad")
    parser.add_argument("--pack", action="store_true", help="pack the islands with the example engine package")
    parser.add_argument("--far", type=float, default=0.0, help="move every other island by (U, U)")
    parser.add_argument("--threads", type=int, help="threads the engine packs with (default: all)")
    parser.add_argument("--engine", default=os.path.join(root, "build", "engine", "engine"))
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        stream = os.path.join(work, "quads.bin")
        package = os.path.join(root, "examples", "example_engine.py") if args.pack else ""
        write_stream(stream, args.quads, args.corners, args.shape, package, args.far)
        switches = (["-p"] if args.pack else []) + (["-t", str(args.threads)] if args.threads is not None else [])
        size = os.path.getsize(stream) / 1e6
        what = f"faces of {args.corners} corner(s)" if args.shape == "quad" else f"{args.shape} islands"
        where = f", every other one at ({args.far:g}, {args.far:g})" if args.far else ""
        print(f"{args.quads} separate {what}{where}{', packed' if args.pack else ''}, stream {size:.1f} MB, "
              f"{os.cpu_count()} cores")
        results = []
        for run in range(args.runs):
            islands_at, total, rss, code = run_once(args.engine, stream, switches)
            if islands_at is None:
                print(f"run {run + 1}: no Islands frame (exit code {code})")
                return 1
            results.append((islands_at, rss, total))
            print(f"run {run + 1}: Islands frame after {islands_at:.3f} s, exit after {total:.3f} s, "
                  f"peak {rss:.0f} MB, exit code {code}")
        best = min(results)
        peak = max(r for _, r, _ in results)
        print(f"best: {best[0]:.3f} s to the Islands frame, {min(t for _, _, t in results):.3f} s to the exit, "
              f"peak {peak:.0f} MB "
              f"({peak * 1024 / args.quads:.1f} KB an island)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
