#!/usr/bin/env python3
"""The example OBJ host's own cost: writes an OBJ file of N separate square
islands (scattered and overlapping, one quad face each), packs it with
examples/pack_obj.py -v, and prints the host's time beside the engine's.

    /usr/bin/python3 bench/obj_host_bench.py [--islands N ...] [--engine PATH] [--host PATH]

For each count it prints the time of each of the host's steps (reading the
OBJ, streaming the faces, applying the transforms, writing the OBJ,
computing the covered area, drawing the SVG), their sum, the engine's time,
and the host's time in all: the run's wall time less the engine's (so it
takes in the interpreter's start-up and the piping too). --host names
another version of pack_obj.py to compare with; one without step times
shows the host's time in all only. The target for 100,000 islands: under
10 s of the host's own time.
"""

import argparse
import os
import random
import re
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def squares_obj(count: int, seed: int = 1) -> str:
    """count separate squares of side 0.5 scattered over 4 by 4 UV units."""
    rng = random.Random(seed)
    side = max(1, int(count**0.5))
    positions, uvs, faces = [], [], []
    for i in range(count):
        x0, y0 = 2 * (i % side), 2 * (i // side)
        u, v = rng.uniform(0, 4), rng.uniform(0, 4)
        for x, y in ((0, 0), (1, 0), (1, 1), (0, 1)):
            positions.append(f"v {x0 + x:.6f} {y0 + y:.6f} 0.000000")
            uvs.append(f"vt {u + 0.5 * x:.6f} {v + 0.5 * y:.6f}")
        k = 4 * i + 1
        faces.append(f"f {k}/{k} {k + 1}/{k + 1} {k + 2}/{k + 2} {k + 3}/{k + 3}")
    return "\n".join(["o squares"] + positions + uvs + faces) + "\n"


def engine_seconds(summary: str) -> float:
    """The engine's time from the host's summary line (this host's and the
    older one's, which printed the engine's run time alone)."""
    found = re.search(r"([0-9.]+) s in the engine", summary) or re.search(r"; ([0-9.]+) s; ", summary)
    if not found:
        raise ValueError(f"no engine time in: {summary}")
    return float(found.group(1))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--islands", type=int, nargs="+", default=[10000, 100000])
    parser.add_argument("--engine", default=os.path.join(ROOT, "build", "engine", "engine"))
    parser.add_argument("--host", default=os.path.join(ROOT, "examples", "pack_obj.py"))
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        for count in args.islands:
            mesh = os.path.join(work, f"squares_{count}.obj")
            with open(mesh, "w") as out:
                out.write(squares_obj(count))
            started = time.perf_counter()
            run = subprocess.run(
                [sys.executable, args.host, mesh, "-v", "--engine", args.engine], capture_output=True, text=True
            )
            wall = time.perf_counter() - started
            if run.returncode != 0:
                print(f"{count} islands: the host failed ({run.returncode}):\n{run.stderr}")
                return 1
            engine = engine_seconds(run.stdout.splitlines()[0])
            steps = [s for s in re.findall(r"host: (.+?) took ([0-9.]+) s", run.stderr) if s[0] != "its own steps"]
            size = os.path.getsize(mesh) / 1e6
            print(f"{count} islands ({size:.1f} MB OBJ):")
            for name, seconds in steps:
                print(f"  {name:<28}{float(seconds):7.2f} s")
            if steps:
                print(f"  {'steps in all':<28}{sum(float(s) for _, s in steps):7.2f} s")
            print(f"  {'engine':<28}{engine:7.2f} s")
            print(f"  {'host in all (wall - engine)':<28}{wall - engine:7.2f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
