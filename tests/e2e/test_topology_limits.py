"""Topology analysis at its limits: a face with tens of thousands of corners is
analysed at once, a cancel reaches an analysis that takes long, and an
analysis that runs out of memory says so."""

import json
import math
import os
import random
import resource
import time

import pytest

from engine_packages import (
    ADDRESS_SPACE, CANCELLED, EXAMPLES, SUCCESS, QUIET_PARAMS, report_of, run_package, write_package,
)
from tgrx_host import ISLANDS, JSON, LOG, STATUS, EngineInput, Face, InteractiveRun, engine_is_sanitized, quad

CORNERS = 65536

# The analysis and what it ended with, as the script saw it.
ANALYSE = """
    import json
    import tgrx_core as t

    def run(cx):
        try:
            t.packer.parse_island_topology(cx.input_islands)
            result = "done"
        except Exception as e:
            result = "%s: %s" % (type(e).__name__, e)
        [island] = list(cx.input_islands)
        t.packer.send_json(json.dumps({"result": result, "area": island.area()}))
        return t.RetCode.SUCCESS
    """


def circle(count: int, radius) -> list:
    """Corners on a circle, counter-clockwise; radius(k) for corner k."""
    return [(0.5 + radius(k) * math.cos(2 * math.pi * k / count), 0.5 + radius(k) * math.sin(2 * math.pi * k / count))
            for k in range(count)]


def shoelace_area(uvs: list) -> float:
    return 0.5 * abs(sum(x0 * y1 - x1 * y0 for (x0, y0), (x1, y1) in zip(uvs, uvs[1:] + uvs[:1])))


def test_a_face_of_many_corners_is_analysed_without_a_hang(tmp_path):
    """One face of 131,072 corners, a gear of shallow teeth: its outline comes
    at once, not after minutes of testing every pair of its edges (the bound
    guards a hang)."""
    corners = 2 * CORNERS
    depth = 4 * 2 * math.pi * 0.4 / corners
    uvs = circle(corners, lambda k: 0.4 if k % 2 == 0 else 0.4 - depth)
    started = time.monotonic()
    run = run_package(
        tmp_path, ANALYSE, stream=EngineInput(faces=[Face(0, uvs, list(range(corners)))], face_values=[0],
                                              groups=["all"]), timeout=600
    )
    assert run.returncode == SUCCESS, run.stderr
    assert time.monotonic() - started < 120
    report = report_of(run)
    assert report["result"] == "done"
    assert report["area"] == pytest.approx(shoelace_area(uvs), rel=1e-4)


def face_in_a_ring_of_quads(count: int) -> EngineInput:
    """A face of count corners inside a ring of count thin quads that share its
    corners: one island, whose outline takes long (each quad meets many
    others' edges in its box)."""
    inner = circle(count, lambda k: 0.3)
    outer = circle(count, lambda k: 0.4)
    faces = []
    for k in range(count):
        nxt = (k + 1) % count
        faces.append(Face(k, [inner[k], outer[k], outer[nxt], inner[nxt]], [k, count + k, count + nxt, nxt]))
    faces.append(Face(count, inner, list(range(count))))
    return EngineInput(faces=faces, face_values=[0] * len(faces), groups=["all"])


def test_sigquit_reaches_an_analysis_that_takes_long(tmp_path):
    """SIGQUIT while the outline of one large island is being computed ends
    the operation CANCELLED within seconds, not once the outline is done.
    Should the analysis end before the signal, the script waits for it."""
    source = """
    import time
    import tgrx_core as t

    def run(cx):
        try:
            t.packer.parse_island_topology(cx.input_islands)
            while True:
                time.sleep(0.05)
                t.packer.parse_island_topology(t.IslandSet())
        except t.OpCancelledException:
            return t.RetCode.CANCELLED
    """
    stream = face_in_a_ring_of_quads(CORNERS)
    stream.params = json.dumps(dict(QUIET_PARAMS, __engine_package_path=write_package(tmp_path, source)))
    engine = InteractiveRun(["-o", "1", "-E"], stdin=stream.encode())
    try:
        engine.read_until(
            lambda frame: frame.type == LOG and frame.body == {"type": STATUS, "text": "Topology analysis: 0%",
                                                                "flags": 0},
            "the analysis",
        )
        seconds, returncode, stderr = engine.cancel_and_finish()
    finally:
        engine.kill()
    # Generous for a shared machine; the outline alone takes far longer.
    assert seconds < 20
    assert returncode == CANCELLED, stderr


def test_an_analysis_that_runs_out_of_memory_says_so(tmp_path):
    """The script leaves the analysis little address space: it fails, and
    says that memory ran out, rather than only that it failed."""
    source = """
    import json
    import resource
    import tgrx_core as t
    """ + ADDRESS_SPACE + """
    def run(cx):
        with open("/proc/self/maps") as maps:
            if "libasan" in maps.read():
                t.packer.send_json(json.dumps(["sanitized"]))
                return t.RetCode.SUCCESS
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (address_space() + (8 << 20), hard))
        try:
            t.packer.parse_island_topology(cx.input_islands)
            result = ["done"]
        except Exception as e:
            result = [type(e).__name__, str(e)]
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        t.packer.send_json(json.dumps(result))
        return t.RetCode.SUCCESS
    """
    # 40,000 islands of one quad: the outlines they keep need far more than
    # 8 MB.
    faces, ids = [], {}
    size = 0.8 / (200 * 2)
    for i in range(40000):
        x0, y0 = (i % 200) * 2 * size, (i // 200) * 2 * size
        face = quad(len(faces), x0, y0, size, 0)
        face.vert_ids = [ids.setdefault((round(u, 7), round(v, 7)), len(ids)) for u, v in face.uvs]
        faces.append(face)
    stream = EngineInput(faces=faces, face_values=[0] * len(faces), groups=["all"])
    # One heap for all threads: the address space follows what is allocated.
    env = {**os.environ, "GLIBC_TUNABLES": "glibc.malloc.arena_max=1"}
    run = run_package(tmp_path, source, stream=stream, env=env)
    assert run.returncode == SUCCESS, run.stderr
    result = report_of(run)
    if result == ["sanitized"]:
        pytest.skip("AddressSanitizer reserves more address space than any limit leaves")
    # MemoryError when the loop itself could not be set up.
    assert result == ["RuntimeError", "Error during topology parsing: out of memory"] or result[0] == "MemoryError"


def zigzag(count: int) -> list:
    """Corner k at (k / count, (k mod 2) x 0.01): the closing edge runs back
    across every other edge, which cuts the face into thousands of pieces."""
    return [(k / count, 0.01 * (k % 2)) for k in range(count)]


def scattered(count: int) -> list:
    rng = random.Random(11)
    return [(rng.random(), rng.random()) for _ in range(count)]


# The analysis and a similarity query on the one island, as the script saw them.
ANALYSE_AND_COMPARE = """
    import json
    import tgrx_core as t

    def outcome(call):
        try:
            call()
            return "done"
        except Exception as e:
            return "%s: %s" % (type(e).__name__, e)

    def run(cx):
        islands = cx.input_islands
        params = t.SimilarityParams()
        t.packer.send_json(json.dumps({
            "analysis": outcome(lambda: t.packer.parse_island_topology(islands)),
            "split": outcome(lambda: islands.split_by_similarity(params))}))
        return t.RetCode.SUCCESS
    """


@pytest.mark.parametrize("corners", [lambda: zigzag(50000), lambda: scattered(100000)],
                         ids=["zigzag of 50,000 corners", "100,000 corners at random"])
def test_a_face_that_crosses_itself_beyond_any_outline_is_refused_at_once(tmp_path, corners):
    """One face that crosses itself tens of thousands of times (a zigzag
    whose closing edge runs back across it, corners at random): its island is
    refused as invalid in the analysis and in a similarity query, in seconds.
    Before, the zigzag crashed the engine (SIGSEGV, nothing on the standard
    error) and the random face took minutes."""
    uvs = corners()
    started = time.monotonic()
    run = run_package(tmp_path, ANALYSE_AND_COMPARE,
                      stream=EngineInput(faces=[Face(0, uvs, list(range(len(uvs))))], face_values=[0],
                                         groups=["all"]), timeout=300)
    seconds = time.monotonic() - started
    assert run.returncode == SUCCESS, run.stderr
    assert report_of(run) == {"analysis": "InvalidTopologyExtendedError: Topology error",
                              "split": "InvalidTopologyExtendedError: Topology error"}
    # Generous for a busy machine: the refusal takes about a second.
    assert seconds < 60


ALIGN = """
    import json
    import tgrx_core as t

    def run(cx):
        try:
            cx.input_islands.align_similar(t.SimilarityParams())
            result = "done"
        except Exception as e:
            result = "%s: %s" % (type(e).__name__, e)
        t.packer.send_json(json.dumps(result))
        return t.RetCode.SUCCESS
    """


def test_a_similarity_query_under_an_address_space_limit_keeps_to_few_heaps(tmp_path):
    """align_similar on 11,043 islands under a limit of 320 MB of address
    space, far above what they need: the engine keeps to few malloc arenas,
    whose 64 MB reservations each (eight per core by default) took the
    address space before, so that the query failed with MemoryError after
    seconds of glibc retrying its arenas."""
    from test_packing import l_islands

    if engine_is_sanitized():
        pytest.skip("AddressSanitizer reserves more address space than any limit leaves")
    limit = 320 << 20
    run = run_package(tmp_path, ALIGN, stream=l_islands(11043, 0.004), switches=("-t", "8"),
                      limits={resource.RLIMIT_AS: (limit, limit)}, timeout=300)
    assert run.returncode == SUCCESS, run.stderr
    assert report_of(run) == "done"


def test_sigquit_reaches_a_stage_whose_islands_have_no_outline_yet(tmp_path):
    """A package that adds a stage without analysing its islands first: the
    stage's copy makes their outlines (one island that takes long), and
    SIGQUIT meanwhile ends it CANCELLED within seconds, not once the outline
    is done. Should the stage be added before the signal, the script waits
    for it."""
    source = """
    import json
    import time
    import tgrx_core as t

    def run(cx):
        stage = t.Stage()
        stage.input_islands = [cx.input_islands]
        stage.params = t.StageParams()
        target = t.StdStageTarget()
        target.append(t.Box.unit_box())
        stage.target = target
        task = t.PackTask(1, t.PackParams())
        t.packer.send_json(json.dumps("adding"))
        try:
            task.add_stage(stage)
            while True:
                time.sleep(0.05)
                t.packer.parse_island_topology(t.IslandSet())
        except t.OpCancelledException:
            return t.RetCode.CANCELLED
    """
    # Twice the corners of the analysis above: its outline takes half a
    # minute.
    stream = face_in_a_ring_of_quads(2 * CORNERS)
    stream.params = json.dumps(dict(QUIET_PARAMS, __engine_package_path=write_package(tmp_path, source)))
    engine = InteractiveRun(["-o", "1", "-E"], stdin=stream.encode())
    try:
        engine.read_until(lambda frame: frame.type == JSON and frame.body["text"] == '"adding"', "the stage")
        seconds, returncode, stderr = engine.cancel_and_finish()
    finally:
        engine.kill()
    # Generous for a shared machine (the cancel takes a fraction of a second).
    assert seconds < 10
    assert returncode == CANCELLED, stderr


def comb(count: int) -> list:
    """count corners (a multiple of 4), counter-clockwise: thin teeth of
    height 1 on a base, every corner a right angle. A simple face whose
    edges are long beside their spacing."""
    teeth = (count - 4) // 4
    width = 1.0 / (2 * teeth)
    uvs = [(-0.05, -0.05), (1.05, -0.05), (1.05, 0.0)]
    for t in range(teeth - 1, -1, -1):
        left, right = 2 * t * width, (2 * t + 1) * width
        uvs += [(right, 0.0), (right, 1.0), (left, 1.0), (left, 0.0)]
    return uvs + [(-0.05, 0.0)]


def dense_star(count: int) -> list:
    """Every other corner at a tenth of the radius: each spike's edges pass
    near the centre, beside thousands of others."""
    return circle(count, lambda k: 0.4 if k % 2 == 0 else 0.04)


def one_face_beside_squares(uvs: list) -> EngineInput:
    """The face as one island, and 20 squares beside it."""
    faces = [Face(0, uvs, list(range(len(uvs))))]
    for i in range(20):
        faces.append(quad(i + 1, 1.2 + (i % 5) * 0.1, (i // 5) * 0.1, 0.05, len(uvs) + 4 * i))
    return EngineInput(faces=faces, face_values=[0] * len(faces), groups=["all"])


# The call on the islands; should it end before the signal, the script
# waits for it.
ONE_CALL = """
    import time
    import tgrx_core as t

    def run(cx):
        s = cx.input_islands
        other = t.IslandSet()
        for island in s:
            other.append(island.offset(0.0, 100.0))
        sp = t.SimilarityParams()
        t.packer.send_log(t.LogType.STATUS, "working")
        try:
            {call}
            while True:
                time.sleep(0.05)
                t.packer.parse_island_topology(t.IslandSet())
        except t.OpCancelledException:
            return t.RetCode.CANCELLED
    """


@pytest.mark.parametrize(
    "face, call",
    [
        (lambda: comb(300000), "t.packer.parse_island_topology(s)"),
        (lambda: dense_star(30000), "t.packer.parse_island_topology(s)"),
        (lambda: comb(30000), "s.find_trackers(sp, other)"),
        (lambda: comb(30000), "s.split_by_similarity(sp)"),
        (lambda: comb(30000), None),
    ],
    ids=["analysis of a comb of 300,000 corners", "analysis of a dense star of 30,000 corners",
         "find_trackers on a comb of 30,000 corners", "split_by_similarity on the comb", "a pack of the comb"],
)
def test_sigquit_reaches_every_step_of_one_long_face(tmp_path, face, call):
    """One face of many long edges beside 20 squares: SIGQUIT half a second
    into the analysis, a similarity query or a pack (the example package)
    ends it CANCELLED at once. Before, the analysis ran on for 10-20 s
    (Boost.Geometry's validity test), and the queries and the pack for
    seconds in the face's union and raster."""
    stream = one_face_beside_squares(face())
    if call is None:
        package = str(EXAMPLES / "example_engine.py")
        switches, started = ["-o", "1", "-E", "-p"], lambda frame: frame.type == ISLANDS
    else:
        package = write_package(tmp_path, ONE_CALL.replace("{call}", call))
        switches, started = ["-o", "1", "-E"], lambda frame: frame.type == LOG and frame.body["text"] == "working"
    stream.params = json.dumps(dict(QUIET_PARAMS, __engine_package_path=package))
    engine = InteractiveRun(switches, stdin=stream.encode())
    try:
        engine.read_until(started, "the call")
        time.sleep(0.5)
        seconds, returncode, stderr = engine.cancel_and_finish()
    finally:
        engine.kill()
    # Generous for a shared machine: the cancel takes a fraction of a second.
    assert seconds < 1.5
    assert returncode == CANCELLED, stderr
