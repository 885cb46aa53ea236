#!/usr/bin/env python3
"""The same islands in boxes of growing side, and a long outline in two
texel-density clusters: the engine's time and result per case.

    /usr/bin/python3 bench/large_box_bench.py [--sides 1 30 100 300 1000] [--timeout S]
                                              [--threads T] [--engine PATH] [--clusters [QUADS ...]]

Boxes: four bowties (self-crossing quads: two triangles meeting at a point),
four squares, and a needle (0.3 x 1e-6), each packed with the example engine
package into the box [0, 0, side, side] at its default precision (500 rows
per UV unit: a box of side s has 500 s rows), the islands scaled to fill the
box. The raster grows with the side; the time should grow no faster than
the rows, and no island may turn invalid.

--clusters packs a ring of QUADS quads (default 10,000 and 90,000) with 20
squares beside it, once as one texel-density cluster and once as two (the
ring and the squares in stages of their own, in one unit box): the search
across clusters packs many times, each pack at new scales.

Prints one line per case: seconds (wall), the exit code and the package's
report; a case over the timeout is stopped and shown as such.
"""

import argparse
import json
import math
import os
import subprocess
import sys
import tempfile
import textwrap
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "examples"))

from tgrx_protocol import JSON, EngineInput, Face, decode_frames  # noqa: E402

QUIET = {"__sys_path": [], "__device_settings": []}
EXAMPLE_PACKAGE = os.path.join(ROOT, "examples", "example_engine.py")

CLUSTERS_PACKAGE = """
    import json
    import tgrx_core as t

    def run(cx):
        params = t.PackParams()
        params.margin = 0.003
        task = t.PackTask(0, params)
        groups = ("ring", "squares") if cx.params["clusters"] == 2 else ("all",)
        for cluster, group in enumerate(groups):
            stage_params = t.StageParams()
            stage_params.rotation_enable = True
            stage_params.rotation_step = 90
            target = t.StdStageTarget()
            target.append(t.Box.unit_box())
            stage = t.Stage()
            stage.input_islands = [getattr(cx, group)]
            stage.params = stage_params
            stage.target = target
            stage.tdensity_cluster_id = cluster
            task.add_stage(stage)
        t.packer.run_task(task, t.PackRunConfig())
        placed = task.result.islands or t.IslandSet()
        t.packer.send_json(json.dumps({"ret_code": task.result.ret_code.name, "placed": len(placed)}))
        return task.result.ret_code
    """


def quad_face(face_id, corners, first_vertex):
    return Face(face_id, corners, list(range(first_vertex, first_vertex + len(corners))))


def box_islands(kind):
    if kind == "bowties":
        return [quad_face(i, [(2.0 * i, 0.0), (2.0 * i + 1, 1.0), (2.0 * i + 1, 0.0), (2.0 * i, 1.0)], 4 * i)
                for i in range(4)]
    if kind == "squares":
        return [quad_face(i, [(2.0 * i, 0.0), (2.0 * i + 1, 0.0), (2.0 * i + 1, 1.0), (2.0 * i, 1.0)], 4 * i)
                for i in range(4)]
    return [quad_face(0, [(0.0, 0.0), (0.3, 0.0), (0.3, 1e-6), (0.0, 1e-6)], 0)]


def ring_with_squares(quads, clusters):
    """A ring of quads between radii 0.3 and 0.4 (group 0) and 20 squares
    (group 1, or 0 with one cluster)."""
    def point(r, k):
        a = 2.0 * math.pi * k / quads
        return (0.5 + r * math.cos(a), 0.5 + r * math.sin(a))

    faces, groups = [], []
    for k in range(quads):
        n = (k + 1) % quads
        faces.append(Face(k, [point(0.3, k), point(0.4, k), point(0.4, n), point(0.3, n)],
                          [2 * k, 2 * k + 1, 2 * n + 1, 2 * n]))
        groups.append(0)
    for i in range(20):
        u, v = 2.0 + 0.2 * (i % 5), 0.2 * (i // 5)
        faces.append(quad_face(quads + i, [(u, v), (u + 0.1, v), (u + 0.1, v + 0.1), (u, v + 0.1)],
                               2 * quads + 4 * i))
        groups.append(1 if clusters == 2 else 0)
    names = ["ring", "squares"] if clusters == 2 else ["all"]
    return EngineInput(faces=faces, face_values=[g << 16 for g in groups], groups=names)


def run(engine, stream, threads, timeout):
    """(seconds, exit code or None when stopped, the last JSON report)."""
    command = [engine, "-o", "1", "-E", "-p"] + (["-t", str(threads)] if threads else [])
    start = time.perf_counter()
    proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        out, _ = proc.communicate(stream.encode() + b"fin", timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        return time.perf_counter() - start, None, None
    seconds = time.perf_counter() - start
    reports = [frame.body["text"] for frame in decode_frames(out) if frame.type == JSON]
    return seconds, proc.returncode, json.loads(reports[-1]) if reports else None


def show(name, result, timeout):
    seconds, code, report = result
    if code is None:
        print(f"{name:40s} stopped after {timeout:.0f} s", flush=True)
    else:
        print(f"{name:40s} {seconds:8.2f} s  exit {code}  {report}", flush=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sides", type=float, nargs="+", default=[1.0, 30.0, 100.0, 300.0, 1000.0])
    parser.add_argument("--timeout", type=float, default=600.0)
    parser.add_argument("--threads", type=int, default=0, help="engine threads (default: all)")
    parser.add_argument("--engine", default=os.path.join(ROOT, "build", "engine", "engine"))
    parser.add_argument("--clusters", type=int, nargs="*", help="ring sizes for the cluster cases instead")
    args = parser.parse_args()
    if args.clusters is not None:
        with tempfile.TemporaryDirectory() as work:
            package = os.path.join(work, "clusters.py")
            with open(package, "w") as f:
                f.write(textwrap.dedent(CLUSTERS_PACKAGE))
            for quads in args.clusters or [10000, 90000]:
                for clusters in (1, 2):
                    stream = ring_with_squares(quads, clusters)
                    stream.params = json.dumps(dict(QUIET, __engine_package_path=package, clusters=clusters))
                    show(f"ring of {quads} quads, {clusters} cluster(s)",
                         run(args.engine, stream, args.threads, args.timeout), args.timeout)
        return 0
    for kind in ("bowties", "squares", "needle"):
        for side in args.sides:
            faces = box_islands(kind)
            stream = EngineInput(faces=faces, face_values=[0] * len(faces), groups=["all"])
            stream.params = json.dumps(dict(QUIET, __engine_package_path=EXAMPLE_PACKAGE,
                                            boxes=[[0.0, 0.0, side, side]]))
            show(f"{kind} in a box of side {side:g}", run(args.engine, stream, args.threads, args.timeout),
                 args.timeout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
