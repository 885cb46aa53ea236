"""An example engine package: the Python module that the host names in the
parameter "__engine_package_path" and that the engine runs in its embedded
interpreter. The engine calls run(cx) with the engine context:

- cx.params: the JSON parameters the host sent (a dict);
- cx.input_islands: every input island (a tgrx_core.IslandSet);
- one attribute per island group the host named, holding that group's islands.

The package drives the work through the module tgrx_core (tgrx_core.packer is
the running operation) and returns a tgrx_core.RetCode, which becomes the
engine's exit code. This one:

1. analyses the island outlines; islands whose outline is invalid go back to
   the host selected, and the run ends with INVALID_ISLANDS;
2. packs all islands with one pack task of one stage, into the unit square
   or into the target the parameters name: first without search, then,
   when asked, searches for a better layout, which may only replace the
   first layout with one that places more island area: with the strategy
   "automatic" it packs once with each other strategy, then runs the
   heuristic search for the rest of the time; it
   sends the placed islands back (transform, flags and the packed UVs of
   their faces); islands that found no place go back unchanged with the
   flag OUTSIDE_TARGET_BOX;
3. sends a JSON report {"ret_code", "placed", "non_packed", "invalid"}
   (islands placed, not placed and invalid; with "keep_stacks" also
   "stacks", the stacks as lists of the input islands' ids, which the
   records the host gets carry; after a search also "strategy", the
   "pack_strategy" of the layout sent, "automatic" for the first layout and
   the heuristic search's, which the host needs to know how the margin came
   out: side_to_side_vert and side_to_side_hori search the island scale and
   keep the margin as the gap) and returns the task's return code. Cancelled (SIGQUIT) during the search, it
   sends the best layout found so far, as when the search time ends;
   cancelled before there is one, it ends CANCELLED.
Every error it meets ends the run with a log line that says why (an error
log) and the report, never with an exception the engine would turn into a
bare FATAL_ERROR: islands that cannot be packed go back selected when the
error names them (INVALID_ISLANDS), bad input ends INVALID_INPUT, anything
else FATAL_ERROR.

Parameters it reads (all optional; the engine's own keys start with "__"):
- "margin": space between islands in UV units (0 to 0.2, default 0.003);
- "precision": raster rows per UV unit (10 to 10000, default 500);
- "pixel_margin", "texture_size": a margin in texture pixels and the texture
  size it refers to (default 0 and 1024);
- "rotation_step": degrees between tried rotations, 0 for none (default 90);
  the rotations are counted from each island's principal axis, or with
- "pre_rotation": false, from the island's own orientation (default true);
- "flipping": whether islands may be mirrored (default true);
- "pack_strategy": "automatic", "side_to_side_vert", "side_to_side_hori" or
  "square" (default "automatic"; see search_better);
- "heuristic_search_time": seconds to search for better layouts after the
  first one, counted from the first layout (default -1, none; 0, no limit;
  a fraction is rounded up, the host ending the search on time); the first
  layout is the one found without search, and each layout found, the first
  and every one that places more island area than all before, goes to the
  host as it comes, as the JSON
  {"layout": {"placed": islands placed, "area": their outline area}};
- "scale_mode": "max_scale" (default): the islands are scaled, all alike,
  as large as the target allows (in one box the layout is scaled to fill
  it; with several boxes or tiles the largest scale at which they all fit
  is searched, which with tiles makes the largest island fill a tile);
  "fixed_scale": the islands keep the size they are given (with tiles, the
  layout takes as many tiles as they need; in boxes, islands that do not
  fit are left out, NO_SPACE);
- "keep_stacks": whether islands that overlap in the input (touching
  counts) pack together as one, as they lie relative to each other, each
  stack moved, turned and mirrored as a whole (default false); the report
  then lists the stacks;
- "boxes": target boxes [[u0, v0, u1, v1], ...] (default [[0, 0, 1, 1]]);
- "tiles": {"box": [u0, v0, u1, v1], "step": [x, y]}: an endless row of tiles
  instead, tile i being the box moved by i * x widths and i * y heights.
A parameter of the wrong type or out of range is logged as an error and ends
the run with INVALID_INPUT (and the report).
"""

import json
import math
import time

import tgrx_core
from tgrx_core import Box, IslandFlag, LogType, Point, RetCode

STRATEGIES = {
    "automatic": tgrx_core.PackStrategy.AUTOMATIC,
    "side_to_side_vert": tgrx_core.PackStrategy.SIDE_TO_SIDE_VERT,
    "side_to_side_hori": tgrx_core.PackStrategy.SIDE_TO_SIDE_HORI,
    "square": tgrx_core.PackStrategy.SQUARE,
}
# Tried, in turn, by a search with the strategy "automatic".
SEARCHED_STRATEGIES = ["side_to_side_vert", "side_to_side_hori", "square"]


class ParameterError(Exception):
    pass


def number(params, key, kind, default):
    value = params.get(key, default)
    # bool is an int in Python; a flag is no number here.
    if isinstance(value, bool) or not isinstance(value, (int, float)) or (kind is int and not isinstance(value, int)):
        raise ParameterError('"%s" must be %s' % (key, "an integer" if kind is int else "a number"))
    return kind(value)


def box_of(value, key):
    if not isinstance(value, list) or len(value) != 4 or not all(
        isinstance(x, (int, float)) and not isinstance(x, bool) for x in value
    ):
        raise ParameterError('"%s" must hold boxes [u0, v0, u1, v1]' % key)
    return Box(Point(value[0], value[1]), Point(value[2], value[3]))


def setting(target, name, value, key):
    """Sets a validated property; the engine refuses values out of range."""
    try:
        setattr(target, name, value)
    except RuntimeError as error:
        raise ParameterError('"%s": %s' % (key, error))


def make_target(params):
    if "tiles" in params:
        tiles = params["tiles"]
        step = tiles.get("step") if isinstance(tiles, dict) else None
        if not isinstance(step, list) or len(step) != 2 or not all(type(s) is int for s in step):
            raise ParameterError('"tiles" must be {"box": [u0, v0, u1, v1], "step": [x, y]}')
        if not all(-2**31 <= s < 2**31 for s in step):
            raise ParameterError('"tiles": the steps must be 32-bit integers')
        return tgrx_core.InfStageTarget(box_of(tiles.get("box"), "tiles"), step[0], step[1])
    boxes = params.get("boxes", [[0.0, 0.0, 1.0, 1.0]])
    if not isinstance(boxes, list) or not boxes:
        raise ParameterError('"boxes" must be a list of boxes [u0, v0, u1, v1]')
    target = tgrx_core.StdStageTarget()
    for box in boxes:
        target.append(box_of(box, "boxes"))
    return target


SCALE_MODES = {"max_scale": tgrx_core.ScaleMode.MAX_SCALE, "fixed_scale": tgrx_core.ScaleMode.FIXED_SCALE}


def make_stage(params, islands, strategy=None):
    """(the task's parameters, its stage, the search time or None); with
    strategy, the stage packs with that one (its name) instead."""
    pack_params = tgrx_core.PackParams()
    setting(pack_params, "margin", number(params, "margin", float, 0.003), "margin")
    setting(pack_params, "precision", number(params, "precision", int, 500), "precision")

    stage_params = tgrx_core.StageParams()
    setting(stage_params, "pixel_margin", number(params, "pixel_margin", int, 0), "pixel_margin")
    setting(stage_params, "pixel_margin_tex_size", number(params, "texture_size", int, 1024), "texture_size")
    step = number(params, "rotation_step", int, 90)
    stage_params.rotation_enable = step != 0
    if step != 0:
        setting(stage_params, "rotation_step", step, "rotation_step")
    pre_rotation = params.get("pre_rotation", True)
    if not isinstance(pre_rotation, bool):
        raise ParameterError('"pre_rotation" must be true or false')
    stage_params.pre_rotation_disable = not pre_rotation
    flipping = params.get("flipping", True)
    if not isinstance(flipping, bool):
        raise ParameterError('"flipping" must be true or false')
    stage_params.flipping_enable = flipping
    name = strategy or params.get("pack_strategy", "automatic")
    if name not in STRATEGIES:
        raise ParameterError('"pack_strategy" must be one of %s' % ", ".join(sorted(STRATEGIES)))
    strategy = tgrx_core.PackStrategyParams()
    strategy.strategy = STRATEGIES[name]
    stage_params.pack_strategy = strategy
    mode = params.get("scale_mode", "max_scale")
    if mode not in SCALE_MODES:
        raise ParameterError('"scale_mode" must be one of %s' % ", ".join(sorted(SCALE_MODES)))
    stage_params.scale_mode = SCALE_MODES[mode]

    stage = tgrx_core.Stage()
    stage.input_islands = [islands]
    stage.params = stage_params
    try:
        stage.target = make_target(params)
    except tgrx_core.InputError as error:
        raise ParameterError("target: %s" % error)

    seconds = number(params, "heuristic_search_time", float, -1)
    if not math.isfinite(seconds):
        raise ParameterError('"heuristic_search_time" must be finite')
    # The engine counts whole seconds: a fraction is rounded up, and the host
    # ends the search on time.
    config = tgrx_core.PackRunConfig()
    setting(config, "heuristic_search_time", math.ceil(seconds), "heuristic_search_time")
    search = config if config.heuristic_search_enabled() else None
    return pack_params, stage, search


def packed_area(result):
    return result.islands.area() if result is not None and result.islands is not None else 0.0


def islands_text(count):
    return "%d island%s" % (count, "" if count == 1 else "s")


def stacked(islands):
    """(the islands to pack, the stacks): the islands that overlap in the
    input (touching counts), each group merged into one island that packs
    as a whole; the stacks as lists of the input islands' ids (their places
    in the input set, which the records sent to the host carry)."""
    for number, island in enumerate(islands):
        # Kept in the input record, so every island derived from it knows.
        island.metadata = number
    groups, rest = islands.split_by_overlapping(tgrx_core.OverlapDetectionMode.ANY_PART, None)
    units = tgrx_core.IslandSet()
    units += rest
    for group in groups:
        units.append(group.merge())
    return units, [sorted(island.metadata for island in group) for group in groups]


def stacks_text(stacks, count):
    """The stacks found among count islands, in words."""
    if not stacks:
        return "No islands overlap: each packs alone"
    stacked = sum(map(len, stacks))
    text = "%s in %d stack%s, the largest of %d" % (
        islands_text(stacked), len(stacks), "" if len(stacks) == 1 else "s", max(map(len, stacks)))
    return text + ("; %s alone" % islands_text(count - stacked) if count > stacked else "")


def members(islands, stacks):
    """The input islands of packed ones, each where it was packed: a
    stack's islands each with the stack's transform."""
    if not stacks:
        return islands
    found = tgrx_core.IslandSet()
    for island in islands:
        for member in island.unmerge():
            found.append(member)
    return found


def send_layout(packer, islands, which, stacks):
    count = len(members(islands, stacks))
    packer.send_log(LogType.INFO, "%s layout found: %s placed" % (which, islands_text(count)))
    packer.send_json(json.dumps({"layout": {"placed": count, "area": islands.area()}}))


def search_better(packer, params, islands, pack_params, stage, first, config, stacks):
    """The search for a layout that places more island area than the first
    one. With the strategy "automatic" it first packs once with each other
    strategy (each fills the box its own way: rows across may fill a band
    that a square layout leaves empty), then, for the rest of the time,
    runs the heuristic search with "automatic", whose random orders gain
    most there; a strategy the parameters name is the only one. The best
    layout of them all stays. The engine counts the search time from the
    start of a task, so a task of its own starts the heuristic search once
    the others are done; and as it places islands in a random order from
    its first pass on, its best may still be worse than what it started
    from, which then stays. (the result kept, the name of its strategy)"""
    started = time.monotonic()
    seconds = config.heuristic_search_time
    asked = params.get("pack_strategy", "automatic")
    best = [first, packed_area(first), asked]
    send_layout(packer, first.islands or tgrx_core.IslandSet(), "First", stacks)

    if asked == "automatic":
        for task_id, name in enumerate(SEARCHED_STRATEGIES, start=2):
            packer.send_log(LogType.STATUS, "Trying the strategy %s" % name)
            tried = make_stage(params, islands, name)[1]
            task = tgrx_core.PackTask(task_id, pack_params)
            task.add_stage(tried)
            try:
                packer.run_task(task, tgrx_core.PackRunConfig())
            except tgrx_core.OpCancelledException:
                return best[0], best[2]
            result = task.result
            if result is not None and tgrx_core.solution_available(result.ret_code) and packed_area(result) > best[1]:
                best[:] = [result, packed_area(result), name]
                send_layout(packer, result.islands, "Better (%s)" % name, stacks)
        # 0 is a search without end.
        if seconds > 0:
            left = seconds - (time.monotonic() - started)
            if left <= 0:
                return best[0], best[2]
            config.heuristic_search_time = math.ceil(left)

    def better_layout(packer, task, result):
        # Called on an engine thread while run_task waits.
        islands = result.islands or tgrx_core.IslandSet()
        if islands.area() > best[1]:
            best[1] = islands.area()
            send_layout(packer, islands, "Better", stacks)

    packer.send_log(LogType.STATUS, "Searching for a better layout")
    task = tgrx_core.PackTask(1, pack_params)
    task.add_stage(stage)
    config.realtime_solution = True
    config.set_result_handler(better_layout, packer)
    try:
        packer.run_task(task, config)
    except tgrx_core.OpCancelledException:
        # Cancelled before the search found any layout.
        return best[0], best[2]
    result = task.result
    if result is None or not tgrx_core.solution_available(result.ret_code):
        return best[0], best[2]
    # The heuristic search packs with the strategy asked for.
    return (result, asked) if packed_area(result) > packed_area(best[0]) else (best[0], best[2])


def send_invalid(packer, invalid, text):
    invalid.set_flags(IslandFlag.SELECTED)
    packer.send_out_islands(invalid, send_flags=True)
    packer.send_log(LogType.ERROR, "%s: %d island(s), selected" % (text, len(invalid)))


def send_report(packer, code, placed=0, non_packed=0, invalid=0, stacks=None, strategy=None):
    report = {"ret_code": code.name, "placed": placed, "non_packed": non_packed, "invalid": invalid}
    if stacks is not None:
        report["stacks"] = stacks
    if strategy is not None:
        report["strategy"] = strategy
    packer.send_json(json.dumps(report))
    return code


def run(cx):
    """Every error the work meets ends the run with a log that says why and
    the report, never with an exception the host would see only as
    FATAL_ERROR."""
    packer = tgrx_core.packer
    try:
        return pack(cx, packer)
    except tgrx_core.OpCancelledException:
        packer.send_log(LogType.WARNING, "Cancelled before a layout was found")
        return send_report(packer, RetCode.CANCELLED)
    except (tgrx_core.InvalidTopologyExtendedError, tgrx_core.InvalidIslandsExtendedError) as error:
        send_invalid(packer, error.cause.invalid_islands, "Islands that cannot be packed (%s)" % error)
        return send_report(packer, RetCode.INVALID_ISLANDS, invalid=len(error.cause.invalid_islands))
    except tgrx_core.InvalidIslandsError as error:
        packer.send_log(LogType.ERROR, "Islands that cannot be packed: %s" % error)
        return send_report(packer, RetCode.INVALID_ISLANDS)
    except tgrx_core.InputError as error:
        packer.send_log(LogType.ERROR, "Invalid input: %s" % error)
        return send_report(packer, RetCode.INVALID_INPUT)
    except Exception as error:
        packer.send_log(LogType.ERROR, "Failed: %s: %s" % (type(error).__name__, error))
        return send_report(packer, RetCode.FATAL_ERROR)


def pack(cx, packer):
    islands = cx.input_islands
    try:
        pack_params, stage, search = make_stage(cx.params, islands)
    except ParameterError as error:
        packer.send_log(LogType.ERROR, "Invalid parameter %s" % error)
        return send_report(packer, RetCode.INVALID_INPUT)

    keep_stacks = cx.params.get("keep_stacks", False)
    if not isinstance(keep_stacks, bool):
        packer.send_log(LogType.ERROR, 'Invalid parameter "keep_stacks" must be true or false')
        return send_report(packer, RetCode.INVALID_INPUT)

    packer.send_log(LogType.STATUS, "Analysing %s" % islands_text(len(islands)))
    try:
        # Logs its progress to the host.
        packer.parse_island_topology(islands)
    except tgrx_core.InvalidTopologyExtendedError as error:
        send_invalid(packer, error.cause.invalid_islands, "Invalid island outlines")
        return send_report(packer, RetCode.INVALID_ISLANDS, invalid=len(error.cause.invalid_islands))

    stacks = None
    if keep_stacks:
        packer.send_log(LogType.STATUS, "Finding stacked islands")
        islands, stacks = stacked(islands)
        stage.input_islands = [islands]
        packer.send_log(LogType.INFO, stacks_text(stacks, len(cx.input_islands)))

    packer.send_log(LogType.STATUS, "Packing")
    # The stage is added once the outlines are known: the task measures its
    # islands, and an island whose outline is invalid is named by the
    # analysis.
    task = tgrx_core.PackTask(0, pack_params)
    task.add_stage(stage)
    packer.run_task(task, tgrx_core.PackRunConfig())
    result = task.result
    strategy = None
    if search is not None and result is not None and tgrx_core.solution_available(result.ret_code):
        result, strategy = search_better(packer, cx.params, islands, pack_params, stage, result, search, stacks)
    code = result.ret_code if result is not None else RetCode.FATAL_ERROR
    placed = members((result.islands if result is not None else None) or tgrx_core.IslandSet(), stacks)
    non_packed = members((result.non_packed_islands if result is not None else None) or tgrx_core.IslandSet(),
                         stacks)
    invalid = members((result.invalid_islands if result is not None else None) or tgrx_core.IslandSet(), stacks)

    if len(invalid):
        send_invalid(packer, invalid, "Islands that cannot be packed")
    if tgrx_core.solution_available(code):
        non_packed.set_flags(IslandFlag.OUTSIDE_TARGET_BOX)
        packer.send_out_islands([placed, non_packed], send_transform=True, send_flags=True, send_vertices=True)
        if len(non_packed):
            packer.send_log(LogType.WARNING, "%s found no place" % islands_text(len(non_packed)))
    elif code == RetCode.NO_SIUTABLE_DEVICE:
        packer.send_log(LogType.ERROR, "Packing failed: no device that can pack is switched on")
    else:
        packer.send_log(LogType.ERROR, "Packing failed: %s" % code.name)
    return send_report(packer, code, len(placed), len(non_packed), len(invalid), stacks, strategy)
