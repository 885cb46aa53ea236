#!/usr/bin/env python3
"""The example OBJ host's own cost, and its result at any UV scale.

    /usr/bin/python3 bench/obj_host_bench.py [--islands N ...] [--many-faces] [--engine PATH] [--host PATH]
    /usr/bin/python3 bench/obj_host_bench.py --scales [--repeat R] [--engine PATH] [--host PATH]
    /usr/bin/python3 bench/obj_host_bench.py --tiles [--udim-islands N] [--engine PATH] [--host PATH]

The first form writes OBJ files, packs each with examples/pack_obj.py -v and
prints the time of each of the host's own steps (reading the OBJ, bringing
the mesh to the target's size, streaming the faces, applying the
transforms, writing the OBJ, computing the covered area, drawing the SVG),
their sum, the engine's time, and the host's time in all: the run's wall
time less the engine's (so it takes in the interpreter's start-up and the
piping too). The files: N separate square islands (scattered and
overlapping, one quad face each; default 10,000 and 100,000), and with
--many-faces islands of many faces: one island of 100,000 quads, and ten
stacked islands of 10,000 quads each. The targets: for 100,000 islands,
under 10 s of the host's own time; the covered area costs less than the
engine's time.

--scales packs one mesh of 5,000 islands of mixed shapes and sizes (single
quads, strips, grids, fans of triangles) with its UVs multiplied by 0.01,
0.1, 1, 10, 100 and 1000, R times each (default 7, the scales in turn), and prints for each
scale the covered fraction and the engine's median time, and how far each
lies from those at scale 1. The target: every fill within 0.5 % and every
time within 20 % of scale 1's.

--tiles packs islands spread over ten UDIM tiles (N of them, default 600,
each a grid of 2 x 2 quads of side 0.03 to 0.15) into a row of unit tiles,
with --keep-scale and without, and prints the tiles used, their covered
fraction and the engine's time. Without --keep-scale the islands grow
until the largest fills a tile, and the engine tries every island in each
full tile before the one that takes it, in every pass of the scale search:
the time grows with the islands times the tiles. The target: with
--keep-scale, about as many tiles as the islands' area needs, in under a
second.

--host names another version of pack_obj.py to compare with; one without
step times shows the host's time in all only.
"""

import argparse
import math
import os
import random
import re
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCALES = (0.01, 0.1, 1.0, 10.0, 100.0, 1000.0)
MIXED = 5000


class Obj:
    """An OBJ file in the making: one position per texture coordinate."""

    def __init__(self):
        self.positions, self.uvs, self.faces = [], [], []

    def add(self, points) -> int:
        """Adds the corners; the index (1-based) of the first."""
        first = len(self.uvs) + 1
        for u, v in points:
            self.positions.append(f"v {u:.6f} {v:.6f} 0")
            self.uvs.append(f"vt {u:.9g} {v:.9g}")
        return first

    def face(self, *corners):
        self.faces.append("f " + " ".join(f"{c}/{c}" for c in corners))

    def grid(self, u0, v0, columns, rows, size):
        """An island of columns x rows quads."""
        first = self.add([(u0 + x * size, v0 + y * size) for y in range(rows + 1) for x in range(columns + 1)])
        for y in range(rows):
            for x in range(columns):
                a = first + y * (columns + 1) + x
                self.face(a, a + 1, a + columns + 2, a + columns + 1)

    def text(self) -> str:
        return "\n".join(["o bench"] + self.positions + self.uvs + self.faces) + "\n"


def squares_obj(count: int, seed: int = 1) -> str:
    """count separate squares of side 0.5 scattered over 4 by 4 UV units."""
    rng = random.Random(seed)
    mesh = Obj()
    for _ in range(count):
        u, v = rng.uniform(0, 4), rng.uniform(0, 4)
        mesh.grid(u, v, 1, 1, 0.5)
    return mesh.text()


def one_island_obj(quads: int) -> str:
    """One island: a square grid of about `quads` quads."""
    mesh = Obj()
    side = round(math.sqrt(quads))
    mesh.grid(0.0, 0.0, side, side, 1.0 / side)
    return mesh.text()


def stacked_islands_obj(islands: int, quads: int) -> str:
    """`islands` grid islands of about `quads` quads each, stacked on one
    another a little apart."""
    mesh = Obj()
    side = round(math.sqrt(quads))
    for i in range(islands):
        mesh.grid(0.01 * i, 0.01 * i, side, side, 1.0 / side)
    return mesh.text()


def mixed_obj(count: int, scale: float, seed: int = 5) -> str:
    """count islands of mixed shapes and sizes (single quads, strips of
    quads, small grids, fans of triangles), sides from 0.05 to 1, scattered
    over 20 by 20 units; every coordinate multiplied by scale."""
    rng = random.Random(seed)
    mesh = Obj()
    for _ in range(count):
        u, v, size = rng.uniform(0, 20), rng.uniform(0, 20), rng.uniform(0.05, 1.0)
        kind = rng.randrange(4)
        if kind == 0:
            first = mesh.add([(u * scale, v * scale), ((u + size) * scale, v * scale),
                              ((u + size) * scale, (v + 0.6 * size) * scale), (u * scale, (v + 0.6 * size) * scale)])
            mesh.face(first, first + 1, first + 2, first + 3)
        elif kind == 1:
            mesh.grid(u * scale, v * scale, rng.randint(2, 8), 1, 0.2 * size * scale)
        elif kind == 2:
            mesh.grid(u * scale, v * scale, rng.randint(2, 4), rng.randint(2, 4), 0.3 * size * scale)
        else:
            n = rng.randint(5, 9)
            first = mesh.add([(u * scale, v * scale)] + [
                ((u + 0.5 * size * math.cos(2 * math.pi * k / n)) * scale,
                 (v + 0.5 * size * math.sin(2 * math.pi * k / n)) * scale) for k in range(n)])
            for k in range(n):
                mesh.face(first, first + 1 + k, first + 1 + (k + 1) % n)
    return mesh.text()


def udim_obj(count: int, seed: int = 3) -> str:
    """count islands spread evenly over ten unit tiles along u, each a
    grid of 2 x 2 quads of side 0.03 to 0.15."""
    rng = random.Random(seed)
    mesh = Obj()
    for i in range(count):
        side = rng.uniform(0.03, 0.15)
        mesh.grid(i % 10 + rng.uniform(0, 1 - side), rng.uniform(0, 1 - side), 2, 2, side / 2)
    return mesh.text()


def engine_seconds(summary: str) -> float:
    """The engine's time from the host's summary line (this host's and the
    older one's, which printed the engine's run time alone)."""
    found = re.search(r"([0-9.]+) s in the engine", summary) or re.search(r"; ([0-9.]+) s; ", summary)
    if not found:
        raise ValueError(f"no engine time in: {summary}")
    return float(found.group(1))


def covered_percent(summary: str) -> float:
    return float(re.search(r"([0-9.]+)% of the", summary).group(1))


def pack(args, mesh: str, options: tuple = ()):
    started = time.perf_counter()
    run = subprocess.run([sys.executable, args.host, mesh, "-v", "--engine", args.engine, *options],
                         capture_output=True, text=True)
    wall = time.perf_counter() - started
    if run.returncode != 0:
        raise RuntimeError(f"{mesh}: the host failed ({run.returncode}):\n{run.stderr}")
    return run, wall


def host_times(args, work: str, name: str, text: str) -> None:
    mesh = os.path.join(work, "bench.obj")
    with open(mesh, "w") as out:
        out.write(text)
    run, wall = pack(args, mesh)
    engine = engine_seconds(run.stdout.splitlines()[0])
    steps = [s for s in re.findall(r"host: (.+?) took ([0-9.]+) s", run.stderr) if s[0] != "its own steps"]
    print(f"{name} ({os.path.getsize(mesh) / 1e6:.1f} MB OBJ):")
    for step, seconds in steps:
        print(f"  {step:<40}{float(seconds):7.2f} s")
    if steps:
        print(f"  {'steps in all':<40}{sum(float(s) for _, s in steps):7.2f} s")
    print(f"  {'engine':<40}{engine:7.2f} s")
    print(f"  {'host in all (wall - engine)':<40}{wall - engine:7.2f} s")


def scale_table(args, work: str) -> None:
    print(f"{MIXED:,} mixed islands at UV scales {', '.join(f'{s:g}' for s in SCALES)}; median of {args.repeat} "
          "runs, the scales in turn")
    print(f"{'scale':>8} {'covered':>9} {'vs 1':>8} {'engine':>9} {'vs 1':>8}")
    meshes = {}
    for scale in SCALES:
        meshes[scale] = os.path.join(work, f"mixed_{scale:g}.obj")
        with open(meshes[scale], "w") as out:
            out.write(mixed_obj(MIXED, scale))
    fills = {scale: [] for scale in SCALES}
    times = {scale: [] for scale in SCALES}
    # Round after round over the scales, so that a change in the machine's
    # load falls on all of them alike.
    for _ in range(args.repeat):
        for scale in SCALES:
            run, _ = pack(args, meshes[scale])
            summary = run.stdout.splitlines()[0]
            fills[scale].append(covered_percent(summary))
            times[scale].append(engine_seconds(summary))
    fill_1, time_1 = statistics.median(fills[1.0]), statistics.median(times[1.0])
    for scale in SCALES:
        fill, seconds = statistics.median(fills[scale]), statistics.median(times[scale])
        print(f"{scale:>8g} {fill:>8.1f}% {100 * (fill - fill_1) / fill_1:>+7.1f}% {seconds:>8.2f}s "
              f"{100 * (seconds - time_1) / time_1:>+7.1f}%")


def tiles_table(args, work: str) -> None:
    mesh = os.path.join(work, "udim.obj")
    with open(mesh, "w") as out:
        out.write(udim_obj(args.udim_islands))
    print(f"{args.udim_islands:,} islands from ten UDIM tiles, packed into unit tiles")
    print(f"{'':>14} {'tiles':>6} {'covered':>9} {'engine':>9}")
    for name, options in (("--keep-scale", ["--keep-scale"]), ("scaled", [])):
        run, _ = pack(args, mesh, ["--tiles", "0", "0", "1", "1", "1", "0", *options])
        summary = run.stdout.splitlines()[0]
        tiles = int(re.search(r"(\d+) tiles? used", summary).group(1))
        covered = float(re.search(r"([0-9.]+)% of them", summary).group(1))
        print(f"{name:>14} {tiles:>6} {covered:>8.1f}% {engine_seconds(summary):>8.2f}s")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--islands", type=int, nargs="*", default=[10000, 100000])
    parser.add_argument("--many-faces", action="store_true", help="also islands of many faces")
    parser.add_argument("--scales", action="store_true", help="the fill and time table across UV scales instead")
    parser.add_argument("--repeat", type=int, default=7, help="runs per scale (--scales)")
    parser.add_argument("--tiles", action="store_true", help="UDIM tiles with and without --keep-scale instead")
    parser.add_argument("--udim-islands", type=int, default=600, help="islands for --tiles")
    parser.add_argument("--engine", default=os.path.join(ROOT, "build", "engine", "engine"))
    parser.add_argument("--host", default=os.path.join(ROOT, "examples", "pack_obj.py"))
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        try:
            if args.scales:
                scale_table(args, work)
                return 0
            if args.tiles:
                tiles_table(args, work)
                return 0
            for count in args.islands:
                host_times(args, work, f"{count} islands", squares_obj(count))
            if args.many_faces:
                host_times(args, work, "one island of 100,000 quads", one_island_obj(100000))
                host_times(args, work, "ten stacked islands of 10,000 quads", stacked_islands_obj(10, 10000))
        except RuntimeError as error:
            print(error)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
