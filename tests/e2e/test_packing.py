"""Packing end to end on the CPU: the example engine package packs two
islands and the shipped example mesh into the unit box; pack tasks run
asynchronously, report better results to the real-time handler and leave
their pack data on the placed islands; a stage with groups_together packs
each of the host's face groups in one piece; an operation whose only device
is switched off cannot pack. Every test here needs a running placement engine
and skips itself while the engine cannot pack yet."""

import json
import math
import os
import random
import shutil
import subprocess
import sys
import time

import pytest

from engine_packages import (
    CANCELLED, EXAMPLES, FATAL_ERROR, ONE_HEAP, OUTSIDE_TARGET_BOX, QUIET_PARAMS, SUCCESS, UNIT_BOX,
    peak_address_space, report_of, run_example_package, run_package, two_islands, write_package,
)
from layout_checks import check_layout, common_scale, distance, placed_islands
from tgrx_host import (
    ERROR, ISLANDS, JSON, LOG, OUT_ISLANDS, PHASE, EngineInput, Face, InteractiveRun, decode_frames, engine_path,
    quad, run_engine, start_engine,
)

sys.path.insert(0, str(EXAMPLES))

import obj_uv  # noqa: E402
import obj_host  # noqa: E402
from tgrx_protocol import RET_CODES  # noqa: E402

NO_SIUTABLE_DEVICE = 5
SELECTED = 8


def faces_by_id(stream) -> dict:
    return {face.face_id: face.uvs for face in stream.faces}


def apply(matrix, uv):
    return (matrix[0] * uv[0] + matrix[1] * uv[1] + matrix[2], matrix[3] * uv[0] + matrix[4] * uv[1] + matrix[5])


@pytest.mark.usefixtures("requires_packing")
def test_two_islands_are_packed_into_the_unit_box():
    stream = two_islands()
    run = run_example_package(stream, {"margin": 0.01})
    assert run.returncode == SUCCESS, run.stderr
    [out] = run.of_type(OUT_ISLANDS)
    # One record per input island, none left out.
    assert sorted(out["ids"]) == [0, 1]
    islands = placed_islands(out, faces_by_id(stream))
    assert [island.flags & OUTSIDE_TARGET_BOX for island in islands] == [0, 0]
    check_layout(islands, UNIT_BOX, 0.01)
    # The transforms say the same as the packed vertices.
    for island, matrix in zip(islands, out["transforms"]):
        for before, after in island.faces:
            for p, q in zip(before, after):
                assert apply(matrix, p) == pytest.approx(q, abs=1e-4)
    assert report_of(run) == {"ret_code": "SUCCESS", "placed": 2, "non_packed": 0, "invalid": 0}


@pytest.mark.usefixtures("requires_packing")
def test_the_example_mesh_is_packed_into_the_unit_box():
    mesh = obj_uv.read_obj((EXAMPLES / "example_mesh.obj").read_bytes())
    stream = obj_host.engine_input(mesh, {})
    run = run_example_package(stream, {})
    assert run.returncode == SUCCESS, run.stderr
    [built] = run.of_type(ISLANDS)
    [out] = run.of_type(OUT_ISLANDS)
    assert sorted(out["ids"]) == list(range(len(built["faces"])))
    # Every face with texture coordinates comes back once.
    islands = placed_islands(out, faces_by_id(stream))
    assert sorted(face for record in out["vertices"] for face in record["faces"]) == list(range(mesh.face_count))
    check_layout(islands, UNIT_BOX, 0.003, margin_follows_scale=True)


ASYNC_TASKS = """
    import json
    import tgrx_core as t

    def run(cx):
        p = t.packer
        calls = []
        def handler(context, task, result):
            calls.append([context, task.id, int(result.ret_code), len(result.islands)])
        tasks = []
        for task_id in (1, 2):
            stage = t.Stage()
            stage.input_islands = [cx.input_islands]
            stage.params = t.StageParams()
            target = t.StdStageTarget()
            target.append(t.Box.unit_box())
            stage.target = target
            task = t.PackTask(task_id, t.PackParams())
            task.add_stage(stage)
            config = t.PackRunConfig()
            config.asyn = True
            config.realtime_solution = True
            config.set_result_handler(handler, "context %d" % task_id)
            p.run_task(task, config)
            tasks.append(task)
        report = {"done": p.wait_for_all_tasks(), "codes": [int(task.result.ret_code) for task in tasks],
                  "calls": calls}
        # The pack data of a placed island, read after its task is gone.
        island = list(tasks[0].result.islands)[0]
        del tasks
        data = island.pack_data
        box = data.target_box
        report["pack data"] = [[box.min_corner.x, box.min_corner.y, box.max_corner.x, box.max_corner.y],
                               data.stage_params.rotation_step]
        p.send_json(json.dumps(report))
        return t.RetCode.SUCCESS
    """


@pytest.mark.usefixtures("requires_packing")
def test_asynchronous_tasks_call_the_real_time_handler(tmp_path):
    run = run_package(tmp_path, ASYNC_TASKS, switches=("-p",))
    assert run.returncode == SUCCESS, run.stderr
    r = report_of(run)
    assert r["done"] is True
    assert r["codes"] == [SUCCESS, SUCCESS]
    # Each better result of each task reached the handler with its context.
    assert {(context, task_id) for context, task_id, _, _ in r["calls"]} == {("context 1", 1), ("context 2", 2)}
    assert all(code == SUCCESS and islands == 2 for _, _, code, islands in r["calls"])
    assert r["pack data"] == [[0.0, 0.0, 1.0, 1.0], 90]


UNIT_TASK = """
    import json
    import threading
    import tgrx_core as t

    def unit_task(cx, task_id):
        stage = t.Stage()
        stage.input_islands = [cx.input_islands]
        stage.params = t.StageParams()
        target = t.StdStageTarget()
        target.append(t.Box.unit_box())
        stage.target = target
        task = t.PackTask(task_id, t.PackParams())
        task.add_stage(stage)
        return task

    def with_handler(handler, asyn):
        config = t.PackRunConfig()
        config.asyn = asyn
        config.realtime_solution = True
        config.set_result_handler(handler, None)
        return config
    """

HANDLER_WAITS = (
    UNIT_TASK
    + """
    def run(cx):
        p = t.packer
        errors = []
        def handler(context, task, result):
            for wait in (task.wait_for_finish, p.wait_for_all_tasks,
                         lambda: p.run_task(unit_task(cx, 2), t.PackRunConfig())):
                try:
                    wait()
                    errors.append(None)
                except RuntimeError as e:
                    errors.append(str(e))
        task = unit_task(cx, 1)
        p.run_task(task, with_handler(handler, False))
        p.send_json(json.dumps({"errors": errors, "code": int(task.result.ret_code)}))
        return t.RetCode.SUCCESS
    """
)


@pytest.mark.usefixtures("requires_packing")
def test_a_result_handler_cannot_wait_for_tasks(tmp_path):
    """Inside a real-time result handler a wait for a task could never end
    (its own task cannot finish first, and it holds up every other task's
    handler); such waits fail with a script error instead of hanging the
    engine, and its cancel, for good."""
    run = run_package(tmp_path, HANDLER_WAITS, switches=("-p",))
    assert run.returncode == SUCCESS, run.stderr
    assert report_of(run) == {
        "errors": [
            "A result handler cannot wait for a task to finish",
            "A result handler cannot wait for all tasks without a time limit",
            "A result handler cannot run a task synchronously: use an asynchronous run configuration",
        ],
        "code": SUCCESS,
    }


SLOW_HANDLER = (
    UNIT_TASK
    + """
    def run(cx):
        p = t.packer
        entered, release, returned = threading.Event(), threading.Event(), threading.Event()
        def handler(context, task, result):
            entered.set()
            release.wait(60)
            returned.set()
        slow = unit_task(cx, 1)
        p.run_task(slow, with_handler(handler, True))
        entered.wait(60)
        other = unit_task(cx, 2)
        p.run_task(other, t.PackRunConfig())
        r = {"other": int(other.result.ret_code), "other ended while the handler ran": not returned.is_set()}
        release.set()
        r["all done"] = p.wait_for_all_tasks()
        r["slow"] = int(slow.result.ret_code)
        p.send_json(json.dumps(r))
        return t.RetCode.SUCCESS
    """
)


@pytest.mark.usefixtures("requires_packing")
def test_a_slow_result_handler_holds_up_no_other_task(tmp_path):
    run = run_package(tmp_path, SLOW_HANDLER, switches=("-p",), timeout=180)
    assert run.returncode == SUCCESS, run.stderr
    assert report_of(run) == {
        "other": SUCCESS,
        "other ended while the handler ran": True,
        "all done": True,
        "slow": SUCCESS,
    }


@pytest.mark.usefixtures("requires_packing")
def test_without_an_enabled_device_there_is_no_suitable_device():
    run = run_example_package(two_islands(), {"__device_settings": [{"id": "cpu", "enabled": False}]})
    assert run.returncode == NO_SIUTABLE_DEVICE, run.stderr
    assert run.of_type(OUT_ISLANDS) == []
    assert report_of(run)["ret_code"] == "NO_SIUTABLE_DEVICE"


STAGES_OF_GROUPS = """
    import tgrx_core as t

    def run(cx):
        task = t.PackTask(4, t.PackParams())
        for group, cluster in %(stages)r:
            stage = t.Stage()
            stage.input_islands = [getattr(cx, group)]
            stage.params = t.StageParams()
            target = t.StdStageTarget()
            target.append(t.Box.unit_box())
            stage.target = target
            stage.tdensity_cluster_id = cluster
            task.add_stage(stage)
        t.packer.run_task(task, t.PackRunConfig())
        return task.result.ret_code
    """


@pytest.mark.usefixtures("requires_packing")
@pytest.mark.parametrize(
    "stages, why",
    [
        ([("full", 0), ("empty", 0)], "stage 2 of 2: No input islands provided for the pack stage"),
        ([("full", 0), ("empty", 1)], "stage 2 of 2: No input islands provided for the pack stage"),
        ([("empty", 0)], "stage 1 of 1: No input islands provided for the pack stage"),
    ],
    ids=["two stages", "two clusters", "the empty stage alone"],
)
def test_a_stage_without_islands_fails_its_task_and_says_which(tmp_path, stages, why):
    # Two face groups, the host's second one without faces: its stage has
    # nothing to pack, the task packs nothing and the host learns why.
    run = run_package(tmp_path, STAGES_OF_GROUPS % {"stages": stages},
                      stream=two_islands(groups=["full", "empty"]), switches=("-p",))
    assert run.returncode == FATAL_ERROR
    reason = "The task 4 did not run: " + why
    assert reason in run.stderr.splitlines()
    assert [frame["text"] for frame in run.of_type(LOG) if frame["type"] == ERROR] == [reason]


def long_strip() -> EngineInput:
    """A unit quad (island 0) and, far longer than any box raster, a thin
    strip of four quads (island 1)."""
    strip = [
        Face(1 + i, [(750.0 * i, 5.0), (750.0 * (i + 1), 5.0), (750.0 * (i + 1), 5.0001), (750.0 * i, 5.0001)],
             [10 + 2 * i, 12 + 2 * i, 13 + 2 * i, 11 + 2 * i])
        for i in range(4)
    ]
    return EngineInput(faces=[quad(0, 0.0, 0.0, 1.0, 0)] + strip, face_values=[0] * 5, groups=["all"])


def far_corner(u: float):
    """A triangle with a corner at u, beside a quad."""
    return lambda: EngineInput(faces=[Face(0, [(0.0, 0.0), (u, 0.0), (0.0, 1.0)], [0, 1, 2]),
                                      quad(1, 2.0, 2.0, 0.5, 3)], face_values=[0, 0], groups=["all"])


def beside_quads(far: Face):
    """12 unit quads and the face far (id 12, vertex ids from 48) as island
    12: its outline can be analysed, but no pack can shape it."""
    quads = [quad(k, 1.5 * (k % 4), 1.5 * (k // 4), 1.0, 4 * k) for k in range(12)]
    return lambda: EngineInput(faces=quads + [far], face_values=[0] * 13, groups=["all"])


def far_first_corner(u: float):
    return beside_quads(Face(12, [(u, u), (10.0, 1.0), (10.0, 0.0), (11.0, 0.0)], [48, 49, 50, 51]))


def unshaped_logs(where: str) -> tuple:
    """What the example package logs when island 12 alone cannot be shaped."""
    return ("The task 0 found invalid islands: stage 1 of 1: 1 island(s) cannot be packed; the first, of input "
            f"island 12, lies at {where}: Polygon coordinate cannot be offset",
            "Islands that cannot be packed: 1 island(s), selected", "Packing failed: INVALID_ISLANDS")


@pytest.mark.usefixtures("requires_packing")
@pytest.mark.parametrize(
    "stream, params, codes, logs, selected",
    [
        (long_strip, {}, ["INVALID_ISLANDS"], ("Invalid island outlines: 1 island(s), selected",), [1]),
        # Beyond what an outline can be computed with: the island is invalid.
        (far_corner(1e30), {}, ["INVALID_ISLANDS"], ("Invalid island outlines: 1 island(s), selected",), [0]),
        (far_corner(1e38), {}, ["INVALID_ISLANDS"], ("Invalid island outlines: 1 island(s), selected",), [0]),
        (far_corner(-3e38), {}, ["INVALID_ISLANDS"], ("Invalid island outlines: 1 island(s), selected",), [0]),
        # Beyond what a pack can shape: that island alone is invalid, the
        # others (all of them were, the scale set by the far corner) are not,
        # whether the layout is fitted to the box or its scale searched.
        (far_first_corner(1e27), {}, ["INVALID_ISLANDS"], unshaped_logs("1e+27"), [12]),
        (far_first_corner(3.4e38), {}, ["INVALID_ISLANDS"], unshaped_logs("3.4e+38"), [12]),
        (far_first_corner(1e27), {"pixel_margin": 2}, ["INVALID_ISLANDS"], unshaped_logs("1e+27"), [12]),
        (beside_quads(quad(12, 100.0, 100.0, 1e11, 48)), {"pixel_margin": 2}, ["INVALID_ISLANDS"],
         unshaped_logs("1e+11"), [12]),
        (two_islands, {"tiles": {"box": [0, 0, 1, 1], "step": [10**12, 0]}}, ["INVALID_INPUT"],
         ('Invalid parameter "tiles": the steps must be 32-bit integers',), []),
        (two_islands, {"margin": "wide"}, ["INVALID_INPUT"], ('Invalid parameter "margin" must be a number',), []),
        (two_islands, {"scale_mode": "huge"}, ["INVALID_INPUT"],
         ('Invalid parameter "scale_mode" must be one of fixed_scale, max_scale',), []),
    ],
    ids=["an outline that cannot be analysed", "a corner at 1e30", "a corner at 1e38", "a corner at -3e38",
         "a quad's corner at 1e27", "a quad's corner at 3.4e38", "a quad's corner at 1e27, scale searched",
         "a quad 1e11 across, scale searched",
         "tile steps beyond 32 bits", "a margin of text", "an unknown scale mode"],
)
def test_the_example_package_says_why_it_fails(stream, params, codes, logs, selected):
    # Every failure ends with error logs that say why and the report, never
    # with an exception that the engine shows as a bare FATAL_ERROR.
    run = run_example_package(stream(), params)
    report = report_of(run)
    assert report["ret_code"] in codes and run.returncode == RET_CODES.index(report["ret_code"]), run.stderr
    errors = [frame["text"] for frame in run.of_type(LOG) if frame["type"] == ERROR]
    assert len(errors) == len(logs) and all(map(str.startswith, errors, logs)), errors
    if selected is not None:
        # The islands that cannot be packed go back selected, by id.
        sent = [(frame["ids"], frame["flags"]) for frame in run.of_type(OUT_ISLANDS)]
        assert sent == ([(selected, [SELECTED] * len(selected))] if selected else [])


GROUPED_PACKING = """
    import json
    import tgrx_core as t

    def run(cx):
        p = t.packer
        stage = t.Stage()
        # One island set per group: the host's two face groups.
        stage.input_islands = [cx.left, cx.right]
        params = t.StageParams()
        params.groups_together = True
        params.grouping_compactness = 1.0
        stage.params = params
        target = t.StdStageTarget()
        target.append(t.Box.unit_box())
        stage.target = target
        pack_params = t.PackParams()
        pack_params.margin = %(margin)r
        task = t.PackTask(1, pack_params)
        task.add_stage(stage)
        p.run_task(task, t.PackRunConfig())
        result = task.result
        p.send_out_islands([result.islands], send_transform=True, send_flags=True, send_vertices=True)
        p.send_json(json.dumps({"ret_code": result.ret_code.name, "placed": len(result.islands)}))
        return result.ret_code
    """


def grouped_quads() -> EngineInput:
    """Two face groups of quads spread over the UV plane, "left" (islands
    0..3) and "right" (4..8), each with large and small quads: packed by
    size alone, the groups would mix."""
    faces, groups = [], []
    for i, size in enumerate((0.12, 0.06, 0.12, 0.06, 0.11, 0.07, 0.11, 0.07, 0.05)):
        group = 0 if i < 4 else 1
        faces.append(quad(20 + i, 0.3 * i, 1.5 + 0.2 * group, size, 4 * i))
        groups.append(group)
    return EngineInput(faces=faces, face_values=[g << 16 for g in groups], groups=["left", "right"])


def in_one_piece(islands: list, reach: float) -> bool:
    reached, open_ = {0}, [0]
    while open_:
        i = open_.pop()
        for j in range(len(islands)):
            if j not in reached and distance(islands[i], islands[j]) <= reach:
                reached.add(j)
                open_.append(j)
    return len(reached) == len(islands)


@pytest.mark.usefixtures("requires_packing")
def test_groups_together_packs_each_group_in_one_piece(tmp_path):
    margin = 0.01
    stream = grouped_quads()
    run = run_package(tmp_path, GROUPED_PACKING % {"margin": margin}, stream=stream, switches=("-p",))
    assert run.returncode == SUCCESS, run.stderr
    assert report_of(run) == {"ret_code": "SUCCESS", "placed": 9}
    [out] = run.of_type(OUT_ISLANDS)
    assert sorted(out["ids"]) == list(range(9))
    islands = placed_islands(out, faces_by_id(stream))
    check_layout(islands, UNIT_BOX, margin, margin_follows_scale=True)
    # The islands of a group touch: apart by the margin and a raster row or
    # two (precision 500), at the layout's final scale.
    reach = (1.5 * margin + 2.0 / 500.0) * common_scale(islands)
    for group in (range(0, 4), range(4, 9)):
        assert in_one_piece([island for island in islands if island.island_id in group], reach)


@pytest.mark.usefixtures("requires_packing")
def test_a_grouped_pack_whose_task_finds_no_memory_ends_and_says_why(tmp_path):
    """oneTBB's allocation of one task fails (a preloaded library fails it):
    the first allocation, the second, the fourth and so on, up to the last
    that a grouped pack on eight threads makes, the tasks of its searches'
    orientations and chunks among them. Wherever it fails, the operation
    ends FATAL_ERROR and says that memory ran out: never a hang (a minute at
    most), never success."""
    library = os.environ.get("TGRX_TBB_ALLOCATION_FAULT")
    if not library:
        pytest.skip("TGRX_TBB_ALLOCATION_FAULT names no preload library")
    source = GROUPED_PACKING % {"margin": 0.01}
    nth = 1
    while True:
        env = {**os.environ, "LD_PRELOAD": library, "TGRX_FAIL_TBB_ALLOCATION": str(nth)}
        run = run_package(tmp_path, source, stream=grouped_quads(), switches=("-p", "-t", "8"), env=env)
        if "oneTBB's allocation" not in run.stderr:
            # The pack made fewer allocations.
            assert run.returncode == SUCCESS, run.stderr
            break
        errors = [frame["text"] for frame in run.of_type(LOG) if frame["type"] == ERROR]
        context = (nth, run.returncode, errors, run.stderr)
        assert run.returncode == FATAL_ERROR, context
        assert any(reason in text for text in errors + [run.stderr] for reason in ("out of memory", "MemoryError")), (
            context
        )
        nth *= 2
    assert nth > 1, "no allocation failed: the library was not preloaded"


SCALED_ISLANDS = """
    import json
    import tgrx_core as t

    def run(cx):
        p = t.packer
        islands = cx.input_islands.scale(FACTOR, 1.0)
        stage = t.Stage()
        stage.input_islands = [islands]
        stage.params = t.StageParams()
        target = t.StdStageTarget()
        target.append(t.Box.unit_box())
        stage.target = target
        params = t.PackParams()
        params.margin = MARGIN
        task = t.PackTask(1, params)
        task.add_stage(stage)
        p.run_task(task, t.PackRunConfig())
        result = task.result
        p.send_json(json.dumps({"ret_code": str(result.ret_code),
                                "invalid": len(result.invalid_islands) if result.invalid_islands else 0}))
        return t.RetCode.SUCCESS
    """


@pytest.mark.usefixtures("requires_packing")
@pytest.mark.parametrize(
    "factor, margin, expected",
    [
        ("float('nan')", 0.01, {"ret_code": "INVALID_ISLANDS", "invalid": 2}),
        ("float('inf')", 0.01, {"ret_code": "INVALID_ISLANDS", "invalid": 2}),
        ("1e30", 0.01, {"ret_code": "INVALID_ISLANDS", "invalid": 2}),
        # Far wider than the raster reaches at their own size: packed at a
        # scale that fits the box, as the layout is fitted to it anyway.
        ("1e6", 0.01, {"ret_code": "SUCCESS", "invalid": 0}),
        ("1e6", 0.0, {"ret_code": "SUCCESS", "invalid": 0}),
    ],
    ids=["nan", "infinite", "beyond offsetting", "huge", "huge without margin"],
)
def test_islands_a_script_scaled_out_of_range(tmp_path, factor, margin, expected):
    source = SCALED_ISLANDS.replace("FACTOR", factor).replace("MARGIN", repr(margin))
    run = run_package(tmp_path, source, switches=("-p",))
    assert run.returncode == SUCCESS, run.stderr
    assert report_of(run) == expected


def example_mesh_stream(precision: int, rotation_step: int) -> bytes:
    mesh = obj_uv.read_obj((EXAMPLES / "example_mesh.obj").read_bytes())
    stream = obj_host.engine_input(mesh, {})
    params = dict(QUIET_PARAMS, __engine_package_path=str(EXAMPLES / "example_engine.py"))
    stream.params = json.dumps(dict(params, precision=precision, rotation_step=rotation_step))
    return stream.encode()


def run_under_limit(stream: bytes, limit: int, switches: tuple) -> tuple[int, list, str]:
    """Operation 1 on the stream under an address-space limit (one heap):
    (exit code, frames, standard error)."""
    with start_engine(
        ["prlimit", f"--as={limit}", "--", engine_path(), "-o", "1", "-E", *switches],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=ONE_HEAP,
    ) as proc:
        out, err = proc.communicate(stream + b"fin", timeout=300)
    return proc.returncode, decode_frames(out), err.decode(errors="replace")


def engines_own(errors: list) -> list:
    """The ERROR log lines that tell of the engine's own failures (the
    example package tells of others in its own words): each of them must be
    on the standard error too. Memory may run out in a device's search, in
    the pack task's own preparation, which names no device, or in the task's
    search."""
    own = ("Packing failed: device ", "Packing failed: out of memory", "The operation ", "The engine ",
           "The task ")
    return [text for text in errors if text.startswith(own)]


@pytest.mark.usefixtures("requires_packing")
def test_a_pack_that_runs_out_of_memory_fails_and_says_why():
    """Under an address-space limit between what the engine needs to start
    and what the pack needs, the pack fails: FATAL_ERROR for the task and the
    operation, the reason in the host's log, never CANCELLED or a crash."""
    if shutil.which("prlimit") is None:
        pytest.skip("prlimit (util-linux) is not installed")
    # One thread: the same threads in every run.
    switches = ("-p", "-t", "1")
    start, sanitized = peak_address_space(example_mesh_stream(10, 90), switches)
    if sanitized:
        pytest.skip("AddressSanitizer reserves more address space than any limit leaves")
    stream = example_mesh_stream(10000, 10)
    packed, _ = peak_address_space(stream, switches)
    if packed - start < 32 << 20:
        pytest.skip(f"the pack takes only {(packed - start) >> 20} MB more than the start")
    # Memory runs out in different steps (a search, the manager, a result)
    # at different limits.
    for fraction in (0.25, 0.5, 0.75):
        limit = int(start + (packed - start) * fraction)
        returncode, frames, err = run_under_limit(stream, limit, switches)
        errors = [f.body["text"] for f in frames if f.type == LOG and f.body["type"] == ERROR]
        assert returncode == FATAL_ERROR, (errors, err)
        assert any("out of memory" in text or "could not start a thread" in text for text in errors), (errors, err)
        assert engines_own(errors) and all(text in err for text in engines_own(errors)), (errors, err)
        reports = [json.loads(f.body["text"]) for f in frames if f.type == JSON]
        assert [report["ret_code"] for report in reports if "ret_code" in report] in ([], ["FATAL_ERROR"])


def threads_after_a_pack(stream: bytes, threads: str) -> int:
    """The engine's threads once it has packed and waits for "fin": oneTBB's
    workers stay until the process ends."""
    host = InteractiveRun(["-o", "1", "-E", "-p", "-t", threads], stdin=stream)
    try:
        while (frame := host.read_frame()) is not None:
            if frame.type == PHASE and frame.body["phase"] == 2:
                break
        assert frame is not None, "the engine ended before Phase 2"
        count = len(os.listdir(f"/proc/{host.proc.pid}/task"))
        host.send(b"fin")
        assert host.finish()[0] == SUCCESS
    finally:
        host.kill()
    return count


@pytest.mark.usefixtures("requires_packing")
def test_a_thread_count_beyond_the_machines_starts_no_more_workers():
    # More workers than the machine runs at once would only take turns, at
    # the cost of their memory.
    stream = example_mesh_stream(1000, 30)
    # The message sender may still be on its way out in one run.
    assert threads_after_a_pack(stream, "100000") <= threads_after_a_pack(stream, "0") + 1


def l_islands(count: int, size: float) -> EngineInput:
    """count L-shaped islands of three quads each, on a grid."""
    faces = []
    per_row = int(count**0.5) + 1
    for i in range(count):
        x, y = (i % per_row) * 3 * size, (i // per_row) * 3 * size
        base = len(faces)
        faces += [quad(base, x, y, size, 4 * base), quad(base + 1, x + size, y, size, 4 * base + 4),
                  quad(base + 2, x, y + size, size, 4 * base + 8)]
    # Corners shared along the quads' common edges make each L one island.
    ids = {}
    for face in faces:
        face.vert_ids = [ids.setdefault((round(u, 6), round(v, 6)), len(ids)) for u, v in face.uvs]
    return EngineInput(faces=faces, face_values=[0] * len(faces), groups=["all"])


@pytest.mark.usefixtures("requires_packing")
def test_memory_running_out_at_any_step_of_a_pack_is_told_never_a_crash_or_a_blamed_island():
    """Thousands of islands under address-space limits from half of what the
    pack needs up to all of it: wherever memory runs out (the shapes of the
    islands, their union and offset, the search, the result), the operation
    ends FATAL_ERROR and says why, or succeeds; never a signal, never
    INVALID_ISLANDS, never an island reported invalid."""
    if shutil.which("prlimit") is None:
        pytest.skip("prlimit (util-linux) is not installed")
    stream = l_islands(11043, 0.004)
    stream.params = json.dumps(dict(QUIET_PARAMS, __engine_package_path=str(EXAMPLES / "example_engine.py"),
                                    precision=2000))
    data = stream.encode()
    # One thread: the same threads in every run.
    switches = ("-p", "-t", "1")
    peak, sanitized = peak_address_space(data, switches)
    if sanitized:
        pytest.skip("AddressSanitizer reserves more address space than any limit leaves")
    reasons = ("out of memory", "MemoryError", "could not start a thread", "pthread_create", "thread_resource_error",
               "Resource temporarily unavailable")
    for step in range(10, 20):
        limit = int(peak * step / 20)
        returncode, frames, err = run_under_limit(data, limit, switches)
        errors = [f.body["text"] for f in frames if f.type == LOG and f.body["type"] == ERROR]
        context = (limit, returncode, errors, err)
        assert returncode in (SUCCESS, FATAL_ERROR), context
        if returncode == FATAL_ERROR:
            assert any(reason in text for text in errors + [err] for reason in reasons), context
            # The engine's reason, not a script blamed for a return code it
            # never got to set; each of its failures says why, even when
            # memory ran out while its text was being written.
            assert all(text in err for text in engines_own(errors)), context
            assert all(any(reason in text for reason in reasons) for text in engines_own(errors)), context
            assert "Ret code didn't set by the script" not in err, context
        reports = [json.loads(f.body["text"]) for f in frames if f.type == JSON]
        assert all(report.get("invalid", 0) == 0 for report in reports), (context, reports)


def ring_island(segments: int = 24) -> EngineInput:
    """One annulus (outer radius 1, inner 0.6) of quads around its hole."""
    corner = [(round(r * math.cos(2 * math.pi * k / segments), 9), round(r * math.sin(2 * math.pi * k / segments), 9))
              for k in range(segments) for r in (0.6, 1.0)]
    faces = []
    for k in range(segments):
        ids = [2 * k, 2 * k + 1, (2 * k + 3) % (2 * segments), (2 * k + 2) % (2 * segments)]
        faces.append(Face(k, [corner[i] for i in ids], ids))
    return EngineInput(faces=faces, face_values=[0] * len(faces), groups=["all"])


def grid_island(cells: int, jitter: float) -> EngineInput:
    """One island of cells x cells quads, each split into two triangles, its
    inner corners moved by up to jitter cells at random, as an organic
    island's are."""
    rng = random.Random(7)
    step = 1.0 / cells

    def corner(i, j):
        inner = 0 < i < cells and 0 < j < cells
        return (i * step + (rng.uniform(-jitter, jitter) * step if inner else 0.0),
                j * step + (rng.uniform(-jitter, jitter) * step if inner else 0.0))

    uvs = [corner(i, j) for j in range(cells + 1) for i in range(cells + 1)]
    faces = []
    for j in range(cells):
        for i in range(cells):
            a, b, c, d = (j * (cells + 1) + i, j * (cells + 1) + i + 1, (j + 1) * (cells + 1) + i + 1,
                          (j + 1) * (cells + 1) + i)
            for ids in ([a, b, c], [a, c, d]):
                faces.append(Face(len(faces), [uvs[k] for k in ids], ids))
    return EngineInput(faces=faces, face_values=[0] * len(faces), groups=["all"])


def sigquit_while_packing(stream: EngineInput, delay: float, after=lambda frame: frame.type == ISLANDS,
                          what: str = "it packed") -> tuple[float, int, str]:
    """Operation 1 on the stream, with SIGQUIT the delay after the first
    frame that `after` takes (the Islands frame): (seconds from the signal
    to Phase 2, exit code, standard error)."""
    engine = InteractiveRun(["-o", "1", "-E", "-p"], stdin=stream.encode())
    try:
        engine.read_until(after, what)
        time.sleep(delay)
        return engine.cancel_and_finish()
    finally:
        engine.kill()


@pytest.mark.usefixtures("requires_packing")
@pytest.mark.parametrize(
    "stream, params, bound",
    [
        # Thousands of islands in 180 orientations at a fine raster: building
        # their shapes alone takes many seconds.
        (l_islands(2000, 0.004), dict(precision=4000, rotation_step=2), 10.0),
        # One island as large as the box in 720 orientations (flipped too):
        # its own shapes take seconds.
        (ring_island(), dict(precision=10000, rotation_step=1), 3.0),
        # Two boxes: before the scale search starts, every island's shapes
        # in 720 orientations bound the scale, which takes many seconds.
        (l_islands(400, 0.01), dict(precision=1000, rotation_step=1, boxes=[[0, 0, 1, 1], [1, 0, 2, 1]]), 3.0),
        # One island of 180,000 faces, whose union takes seconds even in a
        # balanced tree (at 45,000 faces it could end before the signal); a
        # heuristic search keeps the pack going once its shapes are there.
        (grid_island(300, 0.3), dict(heuristic_search_time=60), 3.0),
    ],
    ids=["many islands", "one island of many orientations", "the scale search's bounds",
         "one island of many faces"],
)
def test_sigquit_while_shapes_are_built_ends_the_pack_at_once(stream, params, bound):
    stream.params = json.dumps(dict(QUIET_PARAMS, __engine_package_path=str(EXAMPLES / "example_engine.py"),
                                    **params))
    seconds, returncode, stderr = sigquit_while_packing(stream, 0.5)
    # Generous for a shared machine; the shapes alone take far longer.
    assert seconds < bound
    assert returncode == CANCELLED, stderr


# ---------------------------------------------------------------- the largest margin, two clusters
#
# In FIXED_SCALE_MAX_MARGIN the islands keep their size and the search looks
# for the largest margin that fits. Here the two clusters' largest margins
# are estimated at several UVs while well under one fits a box one UV high,
# so random margins drawn over that span almost never fit.

MAX_MARGIN_CLUSTERS = """
    import json
    import tgrx_core as t

    def run(cx):
        task = t.PackTask(0, t.PackParams())
        for cluster, group in enumerate(("first", "second")):
            params = t.StageParams()
            params.scale_mode = t.ScaleMode.FIXED_SCALE_MAX_MARGIN
            params.rotation_enable = True
            params.rotation_step = 89
            params.flipping_enable = True
            params.pixel_margin = 16
            params.pixel_margin_tex_size = 1024
            target = t.StdStageTarget()
            target.append(t.Box(t.Point(0.0, 0.0), t.Point(10.0, 1.0)))
            stage = t.Stage()
            stage.input_islands = [getattr(cx, group)]
            stage.static_islands = cx.statics
            stage.params = params
            stage.target = target
            stage.tdensity_cluster_id = cluster
            task.add_stage(stage)
        config = t.PackRunConfig()
        config.heuristic_search_time = cx.params["search_time"]
        t.packer.run_task(task, config)
        result = task.result
        placed = result.islands or t.IslandSet()
        if t.solution_available(result.ret_code):
            t.packer.send_out_islands([placed], send_transform=True, send_vertices=True)
        t.packer.send_json(json.dumps({"ret_code": result.ret_code.name, "placed": len(placed)}))
        return result.ret_code
    """


def max_margin_clusters() -> EngineInput:
    """Five squares in the first group, five smaller ones in the second,
    three static squares in the 10 x 1 box."""
    faces, groups = [], []
    sizes = [(0, s) for s in (0.3, 0.25, 0.2, 0.35, 0.15)] + [(1, s) for s in (0.12, 0.1, 0.08, 0.15, 0.06)]
    for group, size in sizes:
        faces.append(quad(len(faces), 2.0 * len(faces), 3.0, size, 4 * len(faces)))
        groups.append(group)
    for u in (1.0, 4.5, 8.0):
        faces.append(quad(len(faces), u, 0.3, 0.4, 4 * len(faces)))
        groups.append(2)
    return EngineInput(faces=faces, face_values=[g << 16 for g in groups], groups=["first", "second", "statics"])


def max_margin_params(tmp_path, search_time: int) -> str:
    return json.dumps(dict(QUIET_PARAMS, __engine_package_path=write_package(tmp_path, MAX_MARGIN_CLUSTERS),
                           search_time=search_time))


@pytest.mark.usefixtures("requires_packing")
def test_two_max_margin_clusters_find_margins_like_one_cluster(tmp_path):
    """A short search ends with margins of about the size one cluster finds
    (0.5 here), far from the smallest margin the search tries (0.001)."""
    stream = max_margin_clusters()
    stream.params = max_margin_params(tmp_path, 2)
    run = run_engine(["-o", "1", "-E", "-p"], stdin=stream.encode(), timeout=120)
    assert report_of(run) == {"ret_code": "SUCCESS", "placed": 10}, run.stderr
    [out] = run.of_type(OUT_ISLANDS)
    islands = placed_islands(out, faces_by_id(stream))
    check_layout(islands, (0.0, 0.0, 10.0, 1.0), 0.02)


@pytest.mark.usefixtures("requires_packing")
def test_sigquit_ends_a_search_of_two_max_margin_clusters_at_once(tmp_path):
    """A minute of search, cancelled a second in."""
    stream = max_margin_clusters()
    stream.params = max_margin_params(tmp_path, 60)
    seconds, returncode, stderr = sigquit_while_packing(stream, 1.0)
    assert seconds < 1.0
    # With the best layout found so far, or before there was one.
    assert returncode in (SUCCESS, CANCELLED), stderr


# ---------------------------------------------------------------- a long grouped pack

GROUPED_BOXES = """
    import json
    import tgrx_core as t

    def run(cx):
        stage = t.Stage()
        stage.input_islands = [cx.left, cx.right]
        stage.static_islands = cx.statics
        params = t.StageParams()
        params.groups_together = True
        params.grouping_compactness = 0.5
        stage.params = params
        target = t.StdStageTarget()
        target.append(t.Box(t.Point(0.0, 0.0), t.Point(1.0, 1.0)))
        target.append(t.Box(t.Point(1.0, 0.0), t.Point(2.0, 1.0)))
        stage.target = target
        pack_params = t.PackParams()
        pack_params.margin = 0.003
        pack_params.precision = 2000
        task = t.PackTask(1, pack_params)
        task.add_stage(stage)
        t.packer.run_task(task, t.PackRunConfig())
        t.packer.send_json(json.dumps({"ret_code": task.result.ret_code.name}))
        return task.result.ret_code
    """


def grouped_l_islands(count: int) -> EngineInput:
    """count L islands of three quads in two face groups, "left" and
    "right", of sizes 0.06 to 0.24, and three static quads."""
    faces, groups = [], []
    for i in range(count):
        size = 0.02 + 0.03 * (i % 3)
        x, y = (i % 10) * 0.4, (i // 10) * 0.4
        base = len(faces)
        faces += [quad(base, x, y, size, 4 * base), quad(base + 1, x + size, y, size, 4 * base + 4),
                  quad(base + 2, x, y + size, size, 4 * base + 8)]
        groups += [i % 2] * 3
    for k in range(3):
        base = len(faces)
        faces.append(quad(base, 5.0 + k, 5.0, 0.15, 4 * base))
        groups.append(2)
    ids = {}
    for face in faces:
        face.vert_ids = [ids.setdefault((round(u, 6), round(v, 6)), len(ids)) for u, v in face.uvs]
    return EngineInput(faces=faces, face_values=[g << 16 for g in groups], groups=["left", "right", "statics"])


@pytest.mark.usefixtures("requires_packing")
def test_sigquit_ends_a_grouped_pack_in_two_boxes_at_once(tmp_path):
    """Two groups with static islands at a fine raster: the searches of the
    groups' islands run for many seconds in all; cancelled a second in."""
    stream = grouped_l_islands(80)
    stream.params = json.dumps(dict(QUIET_PARAMS, __engine_package_path=write_package(tmp_path, GROUPED_BOXES)))
    seconds, returncode, stderr = sigquit_while_packing(stream, 1.0)
    assert seconds < 1.0
    assert returncode == CANCELLED, stderr


def wavy_face(corners: int) -> EngineInput:
    """One face of many corners around the middle of the unit square, its
    border waving in and out."""
    uvs = []
    for k in range(corners):
        a = 2 * math.pi * k / corners
        r = 0.4 * (1 + 0.05 * math.sin(37 * a))
        uvs.append((0.5 + r * math.cos(a), 0.5 + r * math.sin(a)))
    return EngineInput(faces=[Face(0, uvs, list(range(corners)))], face_values=[0], groups=["all"])


@pytest.mark.usefixtures("requires_packing")
def test_sigquit_while_a_face_of_many_corners_grows_ends_the_pack_at_once():
    """The packing shape of one face of 300,000 corners, grown by half the
    margin, took half a minute in one offset that no cancel reached."""
    stream = wavy_face(300000)
    stream.params = json.dumps(dict(QUIET_PARAMS, __engine_package_path=str(EXAMPLES / "example_engine.py")))
    seconds, returncode, stderr = sigquit_while_packing(
        stream, 0.5, lambda frame: frame.type == LOG and frame.body["text"] == "Packing", "the packing")
    assert seconds < 3.0
    assert returncode == CANCELLED, stderr
