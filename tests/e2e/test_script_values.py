"""The script's geometry values (Point, Box, Matrix3x3, PolygonArray), its
pack parameters, stages, targets, pack tasks and run configurations, and the
real-time result handler as the engine calls it from a task's thread."""

import pytest

from engine_packages import ERROR_OF, FATAL_ERROR, SUCCESS, report_of, run_package
from tgrx_host import fixture_engine_path

PREAMBLE = (
    """
    import gc
    import json
    import tgrx_core as t
    """
    + ERROR_OF
    + """
    def xy(point):
        return [point.x, point.y]

    def corners(box):
        return [xy(box.min_corner), xy(box.max_corner)]
    """
)

GEOMETRY = (
    PREAMBLE
    + """
    def run(cx):
        P, B, M = t.Point, t.Box, t.Matrix3x3
        r = {}
        p = P(0.1, 0.2)
        q = P(0.1, 0.2)
        stored = (p - P(0.1, 0.2)).x
        # Reading rounds; writing back stores the rounded value.
        q.x = q.x
        r["precision"] = [p.x, stored, (q - P(0.1, 0.2)).x != 0.0]
        a = P(1, 2)
        same = a
        a += P(1, 1)
        a -= P(0.5, 0.5)
        a *= 2.0
        r["points"] = [xy(a), a is same, xy(-a), xy(3.0 * P(1, -2)), xy(P(1, 2) + P(3, 4)),
                       error_of(lambda: P(1, 2) * 2.0)[0], error_of(lambda: P((1, 2)))[0]]

        b = B(P(0, 0), P(2, 1))
        r["tiles"] = [corners(b.tile(1, 2)), corners(b.tile_from_number(5, 2)), corners(b.tile_from_number(-1, 2)),
                      error_of(lambda: b.tile_from_number(3, 0)),
                      error_of(lambda: b.tile_from_number(-2147483648, -1))]
        unit = B.unit_box()
        r["boxes"] = [xy(b.center()), b.width(), b.height(), b.area(),
                      B(P(0, 0), P(1, 1)).intersects(B(P(1, 0), P(2, 1))),
                      B(P(0, 0), P(1, 1)).intersects(B(P(0.5, 0.5), P(2, 1))),
                      b.within(b), B(P(0, 0), P(0, 1)).within(b), unit.within(b),
                      corners(unit), corners(b.unit_box())]
        f = B.flipped_box()
        f.combine(b)
        g = B.flipped_box()
        r["combine"] = [corners(f), g.min_corner.x > 1e308 and g.max_corner.x < -1e308]
        # The corners refer into the box and keep it alive.
        b.min_corner.x = 5.0
        corner = B(P(0, 0), P(1, 1)).max_corner
        gc.collect()
        corner.y = 3.0
        b.max_corner = P(7, 8)
        r["references"] = [corners(b), xy(corner)]

        # Matrices: no element access; a default one is the identity.
        i = M.identity()
        r["matrices"] = [type(M() * i).__name__, type(i.inverse()).__name__, type(i.identity()).__name__]
        flat = cx.input_islands
        island = list(flat)[0]
        singular = island.scale(0.0, 0.0).transform()
        twice = island.scale(2.0, 2.0).transform()
        back = t.Island(island.scale(2.0, 2.0), twice.inverse())
        r["inverse"] = [error_of(singular.inverse), corners(back.bbox()), corners(t.Island(island, M()).bbox())]

        pa = t.PolygonArray()
        target = t.StdStageTarget()
        target.append(B(P(0, 0), P(1, 1)))
        inside = t.StdStageTarget()
        inside.append(B(P(0.25, 0.25), P(0.75, 0.75)))
        r["polygons"] = [pa.area(), target.to_poly_array().area(),
                         inside.to_poly_array().within(target.to_poly_array()),
                         target.to_poly_array().within(inside.to_poly_array()),
                         error_of(lambda: pa.within(pa))]
        t.packer.send_json(json.dumps(r))
        return t.RetCode.SUCCESS
    """
)


def test_geometry_values(tmp_path):
    run = run_package(tmp_path, GEOMETRY)
    assert run.returncode == SUCCESS, run.stderr
    r = report_of(run)
    x = 0.10000000149011612  # 0.1 in single precision
    assert r["precision"] == [x, 0.0, True]
    # No point * factor: Python finds no operator at all.
    assert r["points"] == [[3.0, 5.0], True, [-3.0, -5.0], [3.0, -6.0], [4.0, 6.0], "TypeError", "ArgumentError"]
    no_division = "Tile column count must not be 0"
    tiles = r["tiles"]
    assert tiles[:3] == [[[2, 2], [4, 3]], [[2, 2], [4, 3]], [[-2, 0], [0, 1]]]
    assert tiles[3] == ["ValueError", no_division]
    assert tiles[4][0] == "ValueError"
    assert r["boxes"] == [
        [1.0, 0.5],
        2.0,
        1.0,
        2.0,
        False,
        True,
        True,
        False,
        True,
        [[0, 0], [1, 1]],
        [[0, 0], [1, 1]],
    ]
    assert r["combine"] == [[[0, 0], [2, 1]], True]
    assert r["references"] == [[[5, 0], [7, 8]], [1, 3]]
    assert r["matrices"] == ["Matrix3x3"] * 3
    assert r["inverse"] == [["ValueError", "Matrix not inversible"], [[0, 0], [0.25, 0.25]], [[0, 0], [0.25, 0.25]]]
    same_object = ["RuntimeError", "Operation not supported: Operands must be different objects"]
    assert r["polygons"] == [0.0, 1.0, True, False, same_object]


PACK_MODEL = (
    PREAMBLE
    + """
    def run(cx):
        p = t.packer
        s = cx.input_islands
        r = {}

        ps, pp, sp, rc = t.PackStrategyParams(), t.PackParams(), t.StageParams(), t.PackRunConfig()
        r["defaults"] = {
            "strategy": [int(ps.strategy), int(ps.start_corner)],
            "pack": [pp.precision, round(pp.margin, 6), pp.rotation_step_iparam_desc, pp.fixed_scale_iparam_desc],
            "stage": [sp.pixel_perfect_align_enabled, int(sp.scale_mode), sp.rotation_enable, sp.pre_rotation_disable,
                      sp.rotation_step, sp.flipping_enable, sp.pixel_margin, sp.extra_pixel_margin_to_others,
                      sp.pixel_border_margin_enable, sp.pixel_border_margin, sp.pixel_margin_tex_size,
                      sp.pixel_perfect_align, int(sp.pixel_perfect_align_target), sp.groups_together,
                      sp.grouping_compactness, sp.pack_to_single_box, int(sp.pack_strategy.strategy),
                      int(sp.tile_filling_method)],
            "run": [rc.asyn, rc.heuristic_search_time, rc.heuristic_max_wait_time, rc.heuristic_allow_mixed_scales,
                    rc.advanced_heuristic, rc.realtime_solution, rc.heuristic_search_enabled()],
        }
        out_of_range = [
            (pp, "precision", 9), (pp, "precision", 10001), (pp, "margin", 0.21), (pp, "margin", -0.01),
            (sp, "rotation_step", 181), (sp, "pixel_margin", 257), (sp, "extra_pixel_margin_to_others", 129),
            (sp, "pixel_border_margin", 256.5), (sp, "pixel_margin_tex_size", 15),
            (sp, "pixel_margin_tex_size", 32769), (sp, "grouping_compactness", 1.5),
            (rc, "heuristic_search_time", -2), (rc, "heuristic_search_time", 3601),
            (rc, "heuristic_max_wait_time", -1), (rc, "heuristic_max_wait_time", 3601),
            (ps, "strategy", t.PackStrategy(4)), (sp, "scale_mode", t.ScaleMode(3)),
        ]
        r["ranges"] = [[name, error_of(lambda: setattr(obj, name, value))] for obj, name, value in out_of_range]
        r["kept"] = [pp.precision, sp.rotation_step, rc.heuristic_search_time, int(ps.strategy)]
        r["wrong type"] = error_of(lambda: setattr(sp, "scale_mode", 1))[0]

        sp.pixel_perfect_align = True
        before = sp.pixel_perfect_align_enabled
        sp.pixel_margin = 2
        rc.heuristic_search_time = 0
        sp.pack_strategy.strategy = t.PackStrategy.SQUARE
        unchanged = int(sp.pack_strategy.strategy)
        ps.strategy = t.PackStrategy.SQUARE
        ps.start_corner = t.BoxCorner.TOP_RIGHT
        sp.pack_strategy = ps
        r["dependent"] = [before, sp.pixel_perfect_align_enabled, rc.heuristic_search_enabled(), unchanged,
                          [int(sp.pack_strategy.strategy), int(sp.pack_strategy.start_corner)]]
        desc = p.int_iparams_manager().register_iparam("step", "Step", 0, 180, 90)
        pp.rotation_step_iparam_desc = desc
        pp.fixed_scale_iparam_desc = desc
        r["descriptors"] = [pp.rotation_step_iparam_desc.max_value, pp.fixed_scale_iparam_desc.default_value]
        pp.fixed_scale_iparam_desc = None

        # Stages.
        stage = t.Stage()
        r["stage defaults"] = [stage.params, stage.target, stage.static_islands, stage.input_islands,
                               stage.metadata, stage.tdensity_cluster_id]
        stage.input_islands = [s]
        stage.static_islands = t.IslandSet()
        stage.params = sp
        target = t.StdStageTarget()
        target.append(t.Box.unit_box())
        stage.target = target
        stage.tdensity_cluster_id = 3
        stage.metadata = ["any", 1]
        r["stage"] = [len(stage.input_islands), list(stage.input_islands[0]) == list(s),
                      len(stage.static_islands), stage.params.rotation_step,
                      type(stage.target).__name__, len(stage.target), stage.tdensity_cluster_id, stage.metadata]
        r["stage errors"] = [error_of(lambda: setattr(stage, "input_islands", [s, 5])),
                             error_of(lambda: setattr(stage, "input_islands", [None])),
                             error_of(lambda: setattr(stage, "input_islands", (s,)))[0],
                             error_of(lambda: setattr(stage, "static_islands", 5)),
                             error_of(lambda: setattr(stage, "params", None))[0],
                             len(stage.input_islands)]
        stage.static_islands = None
        r["static cleared"] = stage.static_islands

        # Targets.
        inf = t.InfStageTarget(t.Box.unit_box(), 1, 0)
        tiles = []
        for box in inf:
            tiles.append(box.min_corner.x)
            if len(tiles) == 3:
                break
        grown = t.StdStageTarget()
        grown.append(t.Box(t.Point(0, 0), t.Point(1, 1)))
        seen = []
        for box in grown:
            seen.append(box.min_corner.x)
            if len(seen) < 3:
                grown.append(t.Box(t.Point(len(seen) * 2, 0), t.Point(len(seen) * 2 + 1, 1)))
        near = t.StdStageTarget()
        near.append(t.Box(t.Point(0.5, 0.5), t.Point(1.5, 1.5)))
        touching = t.StdStageTarget()
        touching.append(t.Box(t.Point(1, 0), t.Point(2, 1)))
        r["targets"] = [len(inf), tiles, seen, len(t.StdStageTarget()), list(t.StdStageTarget()),
                        target.intersects(near), target.intersects(touching),
                        corners(grown.bbox()), type(inf).__name__, isinstance(inf, t.StageTarget)]
        unsupported = [error_of(inf.bbox), error_of(inf.to_poly_array), error_of(lambda: inf.intersects(target)),
                       error_of(lambda: target.intersects(inf))]
        small = error_of(lambda: target.append(t.Box(t.Point(0, 0), t.Point(0.01, 1))))
        r["target errors"] = [unsupported, small, len(target), t.InputError.what,
                              error_of(t.StageTarget)]
        # The polygon array refers into its target, which it keeps alive.
        def make():
            kept = t.StdStageTarget()
            kept.append(t.Box(t.Point(0, 0), t.Point(2, 1)))
            return kept.to_poly_array()
        polygons = make()
        gc.collect()
        r["kept polygons"] = polygons.area()

        # Pack tasks.
        task = t.PackTask(7, pp)
        pp.precision = 20
        r["task"] = [task.id, task.result, task.params.precision, isinstance(task, t.Task)]
        # The parameters refer into the task and keep it alive.
        params = t.PackTask(8, pp).params
        gc.collect()
        params.margin = 0.01
        r["task params"] = [params.precision, round(params.margin, 6)]
        task.id = 9
        task.add_stage(stage)
        no_target = t.Stage()
        no_target.params = sp
        # An island is input of one stage of a task, once: placed twice, the
        # host would get two records for it.
        twice = t.Stage()
        twice.params = sp
        twice.target = stage.target
        twice.input_islands = [s, s]
        r["add stage errors"] = [error_of(lambda: task.add_stage(t.Stage())),
                                 error_of(lambda: task.add_stage(no_target)),
                                 error_of(lambda: task.add_stage(twice)),
                                 error_of(lambda: task.add_stage(stage))]
        rc.heuristic_search_time = -1
        p.run_task(task, rc)
        r["run"] = [int(task.result.ret_code), type(task.result).__name__,
                    error_of(lambda: task.add_stage(stage)), error_of(lambda: setattr(task, "id", 1)), task.id]

        # Asynchronous runs, then the wait for all of them. Without a pack
        # manager (no -p) every run ends with FATAL_ERROR; a task without
        # stages, or run with a configuration of the wrong kind, is refused.
        empty = t.PackTask(10, pp)
        wrong = t.PackTask(11, pp)
        wrong.add_stage(stage)
        second = t.PackTask(12, pp)
        second.add_stage(stage)
        asyn = t.PackRunConfig()
        asyn.asyn = True
        plain = t.RunConfig()
        plain.asyn = True
        for one, config in ((empty, asyn), (wrong, plain), (second, asyn), (task, asyn)):
            p.run_task(one, config)
        r["async"] = [p.wait_for_all_tasks(), [int(one.result.ret_code) for one in (empty, wrong, second, task)],
                      error_of(lambda: p.run_task(second, 5))[0]]
        p.send_json(json.dumps(r))
        return t.RetCode.SUCCESS
    """
)


def test_parameters_stages_targets_and_pack_tasks(tmp_path):
    run = run_package(tmp_path, PACK_MODEL)
    assert run.returncode == SUCCESS, run.stderr
    r = report_of(run)
    assert r["defaults"] == {
        "strategy": [0, 0],
        "pack": [500, 0.003, None, None],
        "stage": [False, 0, True, False, 90, True, 0, 0, False, 0.0, 1024, False, 0, False, 0.0, False, 0, 0],
        "run": [False, -1, 0, False, False, False, False],
    }
    invalid = ["RuntimeError", "Invalid value"]
    assert [error for _, error in r["ranges"]] == [invalid] * len(r["ranges"])
    assert r["kept"] == [500, 90, -1, 0]
    assert r["wrong type"] == "ArgumentError"
    assert r["dependent"] == [False, True, True, 0, [3, 2]]
    assert r["descriptors"] == [180, 90]
    assert r["stage defaults"] == [None, None, None, [], None, 0]
    assert r["stage"] == [1, True, 0, 90, "StdStageTarget", 1, 3, ["any", 1]]
    incorrect = ["RuntimeError", "Incorrect object provided"]
    assert r["stage errors"] == [incorrect, incorrect, "ArgumentError", incorrect, "ArgumentError", 1]
    assert r["static cleared"] is None
    assert r["targets"] == [
        2147483647,
        [0.0, 1.0, 2.0],
        # A standard target that grows while it is walked: the new boxes come too.
        [0.0, 2.0, 4.0],
        0,
        [],
        True,
        False,
        [[0, 0], [5, 1]],
        "InfStageTarget",
        True,
    ]
    unsupported = ["RuntimeError", "Unsupported function called"]
    small = "Target box dimensions must be larger than 0.05"
    assert r["target errors"] == [
        [unsupported] * 4,
        ["InputError", small],
        1,
        small,
        ["RuntimeError", "This class cannot be instantiated from Python"],
    ]
    assert r["kept polygons"] == 2.0
    # The task holds its own copy of the parameters given at construction.
    assert r["task"] == [7, None, 500, True]
    assert r["task params"] == [20, 0.01]
    assert r["add stage errors"] == [
        ["ValueError", "Stage Params not set"],
        ["ValueError", "Stage Target not set"],
        ["InputError", "The same island is given more than once as input of a stage"],
        ["InputError", "The same island is given as input of two stages of a pack task"],
    ]
    protected = ["RuntimeError", "Trying to modify a protected object"]
    assert r["run"] == [FATAL_ERROR, "PackResult", protected, protected, 9]
    assert r["async"] == [True, [FATAL_ERROR] * 4, "ArgumentError"]


HANDLER = """
    import json
    import tgrx_core as t
    import tgrx_test

    class Falsy:
        def __bool__(self):
            return False

    class Broken:
        def __bool__(self):
            raise ValueError("no truth")

    def run(cx):
        p = t.packer
        calls = []
        def handler(context, task, result):
            # Calls back into the engine while the script waits below.
            p.send_log(t.LogType.INFO, "handler %s" % context)
            calls.append([context, type(task).__name__, task.id, type(result).__name__, int(result.ret_code),
                          result.islands])
        def failing(context, task, result):
            raise RuntimeError("broken\\0handler")
        pack_task = t.PackTask(5, t.PackParams())
        outcomes = []
        for handler_object, context, code in ((handler, "first", t.RetCode.SUCCESS),
                                              (handler, {"k": 2}, t.RetCode.NO_SPACE),
                                              (None, "none", t.RetCode.SUCCESS),
                                              (Falsy(), "falsy", t.RetCode.SUCCESS),
                                              (failing, "failing", t.RetCode.SUCCESS),
                                              (Broken(), "broken", t.RetCode.SUCCESS)):
            config = t.PackRunConfig()
            config.asyn = True
            config.set_result_handler(handler_object, context)
            task = tgrx_test.ResultHandlerTask(1, pack_task, code)
            p.run_task(task, config)
            p.wait_for_all_tasks()
            outcomes.append(int(task.result.ret_code))
        p.send_json(json.dumps({"calls": calls, "outcomes": outcomes}))
        return t.RetCode.SUCCESS
    """


def test_the_real_time_result_handler_is_called_from_the_storing_thread(tmp_path):
    run = run_package(tmp_path, HANDLER, engine=fixture_engine_path())
    assert run.returncode == SUCCESS, run.stderr
    r = report_of(run)
    assert r["calls"] == [
        ["first", "PackTask", 5, "PackResult", SUCCESS, None],
        [{"k": 2}, "PackTask", 5, "PackResult", 2, None],
    ]
    # None and a false handler are not called; a handler that raises (or
    # whose truth cannot be told) fails the storing thread, and its error
    # goes to the standard error.
    assert r["outcomes"] == [SUCCESS, SUCCESS, SUCCESS, SUCCESS, FATAL_ERROR, FATAL_ERROR]
    reports = run.stderr.split("Error in result handler:\n")
    assert reports[0] == "" and len(reports) == 3
    # A zero byte in the error's text is written too.
    assert [report.splitlines()[-1] for report in reports[1:]] == ["RuntimeError: broken\0handler",
                                                                  "ValueError: no truth"]
    assert all(report.startswith("Traceback (most recent call last):\n") for report in reports[1:])
