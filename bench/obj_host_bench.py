#!/usr/bin/env python3
"""The example OBJ host's own cost, and its result at any UV scale.

    /usr/bin/python3 bench/obj_host_bench.py [--islands N ...] [--many-faces] [--engine PATH] [--host PATH]
    /usr/bin/python3 bench/obj_host_bench.py --scales [--repeat R] [--engine PATH] [--host PATH]
    /usr/bin/python3 bench/obj_host_bench.py --tiles [--udim-islands N] [--engine PATH] [--host PATH]
    /usr/bin/python3 bench/obj_host_bench.py --stacks [--search-time S] [--engine PATH] [--host PATH]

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

--stacks packs meshes whose islands stack on one another to share texture,
as real meshes do (generated to resemble them: mirrored halves, repeated
parts, islands of mixed shapes laid out apart): a vehicle-like one of 4,606
islands, 3,915 of them in stacks (pairs and parts repeated 3 to 7 times),
and a building-like one of 3,338 islands, all in stacks; and meshes whose
islands lie in piles of hundreds: one of 4,606 islands (2,000 jittered
copies of five shapes in one place, 800 exact copies of a grid of 10 x 10
quads, 200 jittered copies of one, 400 rectangles touching in blocks of
four, 1,206 alone), 200 jittered copies and 800 exact copies of a grid of
10 x 10 quads. Each with and without --keep-stacks (and with
--search-time S, default none); it prints the covered fraction, the island
scale (-v's, against the mesh as streamed), the texture area an island
takes in the packed mesh against the same mesh packed with its stacks
apart (from the files), the engine's time, the host's covered area and
all its own steps, and the whole time; --steps prints each step's time,
and --timeout stops a run that takes longer. Packed apart, every island of
a stack takes room of its own: the islands come out that much smaller.

--host names another version of pack_obj.py to compare with; one without
step times shows the host's time in all only.

Closing note, --stacks on the 8-core development machine, with the host's
defaults ("area": the texture area an island takes, against the mesh packed
apart; "covered area" and "steps": the host's own; an older host's "area"
was the ratio of its scales, against one mesh size). Before (the host that
brought a mesh with stacks to size by every island's area, each copy
counted, and united each stack's faces in one Clipper call):

    mesh                           option          covered   scale   area   engine  covered area    steps   in all
    vehicle (4,606 islands)        --keep-stacks     57.1%  1.0940   0.48    1.14s         0.71s    1.11s    2.75s
    building (3,338 islands)       --keep-stacks     60.5%  2.0360   0.15    0.84s         0.52s    0.76s    2.10s
    piles (4,606 islands)          --keep-stacks     54.6%  1.6510   0.22    3.70s       172.31s  173.51s  177.69s
    200 jittered copies            --keep-stacks     91.8% 13.2900   0.00    0.19s        84.51s   84.70s   85.19s
    800 exact copies               --keep-stacks     84.9% 26.0600   0.00    0.63s        43.20s   44.17s   45.33s

After (the mesh brought to size by the area its stacks cover, each pile
once; the faces that meet united a few at a time, exact copies once):

    vehicle (4,606 islands)        apart             57.4%  0.7576   1.00    0.85s         0.08s    0.39s    1.60s
    vehicle (4,606 islands)        --keep-stacks     64.7%  0.8043   0.42    0.46s         0.20s    0.89s    1.70s
    building (3,338 islands)       apart             60.8%  0.7800   1.00    0.70s         0.06s    0.28s    1.32s
    building (3,338 islands)       --keep-stacks     75.1%  0.8666   0.12    0.28s         0.25s    0.94s    1.56s
    piles (4,606 islands)          apart             61.0%  0.7812   1.00    0.81s         0.52s    2.14s    3.39s
    piles (4,606 islands)          --keep-stacks     71.8%  0.8475   0.17    2.65s         0.65s    2.68s    5.87s
    200 jittered copies            apart             81.8%  0.9044   1.00    0.28s         0.10s    0.44s    1.09s
    200 jittered copies            --keep-stacks     99.2%  0.9960   0.00    0.34s         0.27s    0.77s    1.50s
    800 exact copies               apart             79.7%  0.8929   1.00    0.56s         0.17s    1.32s    2.27s
    800 exact copies               --keep-stacks     99.2%  0.9960   0.00    0.66s         0.29s    1.41s    2.52s

The island scale with stacks is now that of a mesh packed apart (0.80 to
1.00: the margin means what it means without the option), where it was 1.09
to 26 and the gap between stacks as many times the margin.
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

import numpy as np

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

    def shape(self, u, v, kind, size, aspect):
        """An island of one of four kinds with its lower left corner at (u,
        v): 0 a rectangle (aspect its height over its width), 1 an L of two
        quads, 2 a grid of 3 x 2 quads, 3 a fan of seven triangles."""
        if kind == 0:
            first = self.add([(u, v), (u + size, v), (u + size, v + aspect * size), (u, v + aspect * size)])
            self.face(first, first + 1, first + 2, first + 3)
        elif kind == 1:
            t = 0.35 * size
            first = self.add([(u, v), (u + size, v), (u + size, v + t), (u + t, v + t), (u + t, v + size),
                              (u, v + size)])
            self.face(first, first + 1, first + 2, first + 3)
            self.face(first, first + 3, first + 4, first + 5)
        elif kind == 2:
            self.grid(u, v, 3, 2, size / 3)
        else:
            n = 7
            first = self.add([(u + size / 2, v + size / 2)] + [
                (u + size / 2 + size / 2 * math.cos(2 * math.pi * k / n),
                 v + size / 2 + size / 2 * math.sin(2 * math.pi * k / n)) for k in range(n)])
            for k in range(n):
                self.face(first, first + 1 + k, first + 1 + (k + 1) % n)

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


def stacked_obj(stack_sizes: list, alone: int, seed: int) -> str:
    """Islands of mixed shapes (rectangles, L shapes, grids of quads, fans
    of triangles, sides 0.2 to 1), each stack's islands on the same UVs
    (parts sharing texture: each a part of its own in 3D, so an island of
    its own), the stacks and the islands alone each in a cell of its own on
    a grid, so that none meets another by chance."""
    rng = random.Random(seed)
    mesh = Obj()
    count = len(stack_sizes) + alone
    columns = math.ceil(math.sqrt(count))

    for cell, copies in enumerate(list(stack_sizes) + [1] * alone):
        u, v = 1.2 * (cell % columns), 1.2 * (cell // columns)
        kind, size, shape = rng.randrange(4), rng.uniform(0.2, 1.0), rng.uniform(0.3, 1.0)
        for _ in range(copies):
            mesh.shape(u, v, kind, size, shape)
    return mesh.text()


def vehicle_obj() -> str:
    """4,606 islands, 3,915 of them in stacks: 1,200 mirrored pairs and 303
    parts repeated 3 to 7 times (1,515 islands); 691 alone."""
    stacks = [2] * 1200 + [3, 4, 5, 6, 7] * 60 + [5, 5, 5]
    random.Random(21).shuffle(stacks)
    return stacked_obj(stacks, 691, 22)


def building_obj() -> str:
    """3,338 islands, all in stacks: windows, doors and trims repeated 2 to
    12 times."""
    rng = random.Random(31)
    stacks, total = [], 0
    while total < 3338:
        copies = min(rng.randint(2, 12), 3338 - total)
        if copies == 1:
            stacks[-1] += 1
        else:
            stacks.append(copies)
        total += copies
    return stacked_obj(stacks, 0, 32)


def piles_obj(seed: int = 41) -> str:
    """A mesh built like a real one whose islands lie in piles: 4,606
    islands, most of them on one another (the largest pile: 2,000 copies
    of five mixed shapes, jittered by up to 0.05, all in one place; 800
    exact copies of a grid of 10 x 10 quads; 200 copies of such a grid
    jittered by up to 0.02), 400 rectangles touching in blocks of four, and
    1,206 islands alone, each in a cell of its own."""
    rng = random.Random(seed)
    mesh = Obj()

    shapes = [(rng.randrange(4), rng.uniform(0.4, 1.0), rng.uniform(0.4, 1.0)) for _ in range(5)]
    for _ in range(2000):
        kind, size, aspect = rng.choice(shapes)
        mesh.shape(rng.uniform(0, 0.05), rng.uniform(0, 0.05), kind, size, aspect)
    for _ in range(800):
        mesh.grid(2.0, 0.0, 10, 10, 0.1)
    for _ in range(200):
        mesh.grid(4.0 + rng.uniform(0, 0.02), rng.uniform(0, 0.02), 10, 10, 0.1)
    for block in range(100):
        u, v = 6.0 + 1.2 * (block % 10), 1.2 * (block // 10)
        for x, y in ((0, 0), (0.5, 0), (0, 0.5), (0.5, 0.5)):
            mesh.shape(u + x, v + y, 0, 0.5, 1.0)
    columns = 35
    for cell in range(1206):
        kind, size, aspect = rng.randrange(4), rng.uniform(0.2, 1.0), rng.uniform(0.3, 1.0)
        mesh.shape(1.2 * (cell % columns), 14.0 + 1.2 * (cell // columns), kind, size, aspect)
    return mesh.text()


def jittered_pile_obj(copies: int, jitter: float, seed: int = 43) -> str:
    """copies of one island of 10 x 10 quads, each moved by up to jitter
    (0: exact copies)."""
    rng = random.Random(seed)
    mesh = Obj()
    for _ in range(copies):
        mesh.grid(rng.uniform(0, jitter), rng.uniform(0, jitter), 10, 10, 0.1)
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


def pack(args, mesh: str, options: tuple = (), timeout: float = None):
    started = time.perf_counter()
    run = subprocess.run([sys.executable, args.host, mesh, "-v", "--engine", args.engine, *options],
                         capture_output=True, text=True, timeout=timeout)
    wall = time.perf_counter() - started
    if run.returncode != 0:
        raise RuntimeError(f"{mesh}: the host failed ({run.returncode}):\n{run.stderr}")
    return run, wall


def host_steps(run) -> list:
    """(step, seconds) of the host's own steps, from -v."""
    return [(step, float(seconds)) for step, seconds in re.findall(r"host: (.+?) took ([0-9.]+) s", run.stderr)
            if step != "its own steps"]


def host_times(args, work: str, name: str, text: str) -> None:
    mesh = os.path.join(work, "bench.obj")
    with open(mesh, "w") as out:
        out.write(text)
    run, wall = pack(args, mesh)
    engine = engine_seconds(run.stdout.splitlines()[0])
    steps = host_steps(run)
    print(f"{name} ({os.path.getsize(mesh) / 1e6:.1f} MB OBJ):")
    for step, seconds in steps:
        print(f"  {step:<40}{seconds:7.2f} s")
    if steps:
        print(f"  {'steps in all':<40}{sum(s for _, s in steps):7.2f} s")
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


def final_size(mesh: str) -> float:
    """How much larger the islands came out in the packed mesh beside the
    input (the host writes MESH_packed.obj): the square root of the ratio
    of the faces' areas."""
    sys.path.insert(0, os.path.join(ROOT, "examples"))
    from obj_uv import read_obj

    def area(path):
        obj = read_obj(open(path, "rb").read())
        xy = obj.corner_uvs()
        following = np.arange(1, len(xy) + 1)
        following[obj.face_start[1:] - 1] = obj.face_start[:-1]
        cross = xy[:, 0] * xy[following, 1] - xy[following, 0] * xy[:, 1]
        return float(np.abs(np.add.reduceat(cross, obj.face_start[:-1])).sum())

    return math.sqrt(area(mesh[: -len(".obj")] + "_packed.obj") / area(mesh))


def stacks_table(args, work: str) -> None:
    search = ["--search-time", str(args.search_time)] if args.search_time else []
    print("stacked islands, with and without --keep-stacks" + (f", --search-time {args.search_time:g}" if search
                                                                else "") + f"; runs longer than {args.timeout:g} s "
          "are stopped")
    print(f"{'mesh':<30} {'option':<14} {'covered':>8} {'scale':>7} {'area':>6} {'engine':>8} {'covered area':>13} "
          f"{'steps':>8} {'in all':>8}")
    meshes = (("vehicle (4,606 islands)", vehicle_obj), ("building (3,338 islands)", building_obj),
              ("piles (4,606 islands)", piles_obj),
              ("200 jittered copies", lambda: jittered_pile_obj(200, 0.02)),
              ("800 exact copies", lambda: jittered_pile_obj(800, 0.0)))
    for name, make in meshes:
        mesh = os.path.join(work, "stacked.obj")
        with open(mesh, "w") as out:
            out.write(make())
        scales = {}
        for option in ("apart", "--keep-stacks"):
            try:
                run, wall = pack(args, mesh, search + ([option] if option != "apart" else []), args.timeout)
            except subprocess.TimeoutExpired:
                print(f"{name:<30} {option:<14} stopped after {args.timeout:g} s")
                continue
            summary = run.stdout.splitlines()[0]
            scale = float(re.search(r"island scale ([0-9.e+-]+)\)", run.stdout).group(1))
            scales[option] = final_size(mesh)
            area = (scales["apart"] / scales[option]) ** 2 if "apart" in scales else math.nan
            steps = dict(host_steps(run))
            print(f"{name:<30} {option:<14} {covered_percent(summary):>7.1f}% {scale:>7.4f} {area:>6.2f} "
                  f"{engine_seconds(summary):>7.2f}s {steps.get('computing the covered area', math.nan):>12.2f}s "
                  f"{sum(steps.values()):>7.2f}s {wall:>7.2f}s")
            if args.steps:
                for step, seconds in steps.items():
                    print(f"    {step:<44}{seconds:7.2f} s")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--islands", type=int, nargs="*", default=[10000, 100000])
    parser.add_argument("--many-faces", action="store_true", help="also islands of many faces")
    parser.add_argument("--scales", action="store_true", help="the fill and time table across UV scales instead")
    parser.add_argument("--repeat", type=int, default=7, help="runs per scale (--scales)")
    parser.add_argument("--tiles", action="store_true", help="UDIM tiles with and without --keep-scale instead")
    parser.add_argument("--udim-islands", type=int, default=600, help="islands for --tiles")
    parser.add_argument("--stacks", action="store_true", help="stacked islands with and without --keep-stacks instead")
    parser.add_argument("--search-time", type=float, default=0, help="search time for --stacks (default: none)")
    parser.add_argument("--timeout", type=float, default=900, help="seconds a run of --stacks may take")
    parser.add_argument("--steps", action="store_true", help="with --stacks, the time of each of the host's steps")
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
            if args.stacks:
                stacks_table(args, work)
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
