"""The script's island classes: Island, IslandSet (with its iterator and its
analyses), the island-parameter registries and descriptors, SimilarityParams,
and the Python error types and texts their failures raise."""

import json
import math
import random
import time

import pytest

from engine_packages import (
    CANCELLED, ERROR_OF, QUIET_PARAMS, SUCCESS, report_of, run_package, two_islands, write_package,
)
from test_packing import grid_island, l_islands
from tgrx_host import LOG, OUT_ISLANDS, EngineInput, Face, IntParam, InteractiveRun, StrParam, quad

ISLANDS = (
    """
    import gc
    import json
    import tgrx_core as t
    """
    + ERROR_OF
    + """
    def run(cx):
        p = t.packer
        s = cx.input_islands
        a, b = list(s)
        report = {}

        # Identity: objects of one island are equal and hash alike; a derived
        # island is a new island.
        again = list(s)
        derived = t.Island(a, t.Matrix3x3.identity())
        report["identity"] = [a == again[0], hash(a) == hash(again[0]), a == b, a == None, derived == a,
                              {a: 1, b: 2}[again[1]], derived.parent_count, derived.parents == [a],
                              a.parent_count, a.parents]

        # Measures and derived islands.
        report["measures"] = [a.area(), a.faces_area(), a.vert_count(),
                              [a.bbox().min_corner.x, a.bbox().max_corner.x]]
        scaled = a.scale(2.0, 3.0)
        about = a.scale(2.0, 2.0, t.Point(0.25, 0.25))
        moved = a.offset(1.0, 0.5)
        report["derived"] = [scaled.area(), [scaled.bbox().max_corner.x, scaled.bbox().max_corner.y],
                             [about.bbox().min_corner.x, about.bbox().max_corner.x],
                             [moved.bbox().min_corner.x, moved.bbox().min_corner.y],
                             # A default matrix is the identity: the island stays put.
                             t.Island(a, t.Matrix3x3()).bbox().max_corner.x,
                             [len(scaled.unmerge()), scaled.unmerge()[0].parents == [a]],
                             a.unmerge() == [a]]
        report["overlaps"] = [a.overlaps(t.Box(t.Point(0.2, 0.2), t.Point(1, 1))),
                              a.overlaps(t.Box(t.Point(0.3, 0.3), t.Point(1, 1))),
                              b.overlaps(t.Box(t.Point(0.3, 0.3), t.Point(1, 1)))]
        target = t.StdStageTarget()
        target.append(t.Box(t.Point(0.4, 0.4), t.Point(1.0, 1.0)))
        report["overlaps target"] = [a.overlaps(target), b.overlaps(target)]
        report["pack data"] = error_of(lambda: a.pack_data)

        # Flags: set and cleared on every island of a set, sent to the host.
        work = t.IslandSet()
        work.append(scaled)
        work.append(moved)
        work.set_flags(t.IslandFlag.SELECTED | t.IslandFlag.OVERLAPS)
        work.clear_flags(t.IslandFlag.OVERLAPS)
        moved.set_flags(t.IslandFlag.ALIGNED)
        moved.clear_flags(t.IslandFlag.SELECTED)
        p.send_out_islands(work, send_flags=True)

        # Metadata is shared along the derivation; a merge has none.
        a.metadata = {"name": "a"}
        merged = s.merge()
        report["metadata"] = [scaled.metadata, b.metadata, merged.metadata,
                              error_of(lambda: setattr(merged, "metadata", 1)),
                              t.Island(merged, t.Matrix3x3()).metadata,
                              [island.metadata for island in merged.unmerge()]]

        # Sets.
        empty = t.IslandSet()
        report["empty"] = [len(empty), list(empty), empty.area(), empty.max_island_dimension(False)]
        report["set measures"] = [s.area(), s.max_island_dimension(False), len(s.scale(2, 2)),
                                  s.scale(2, 2).area(), merged.parent_count, merged.area(),
                                  s.clone() is s, list(s.clone()) == list(s)]
        # The input set is protected; its clone is not.
        report["protected"] = [error_of(lambda: s.append(a)), error_of(s.clear)]
        mine = s.clone()
        same = mine
        mine += work
        report["iadd"] = [mine is same, len(mine), error_of(lambda: mine.__iadd__(mine))]
        # Iterating walks the islands of the moment the loop started.
        seen = 0
        for island in mine:
            mine.append(island)
            seen += 1
        report["append while iterating"] = [seen, len(mine)]
        seen = []
        for island in mine:
            mine.clear()
            gc.collect()
            seen.append(island.area())
        report["clear while iterating"] = [len(seen), len(mine)]

        # Overlaps.
        overlapping = t.IslandSet()
        overlapping.append(a)
        overlapping.append(a.offset(0.1, 0.0))
        overlapping.append(b)
        groups, rest = s.split_by_overlapping(t.OverlapDetectionMode.ANY_PART, None)
        ogroups, orest = overlapping.split_by_overlapping(t.OverlapDetectionMode.ANY_PART, None)
        exact, _ = overlapping.split_by_overlapping(t.OverlapDetectionMode.EXACT, None)
        mine_in, other_in = overlapping.overlapping_islands(s)
        self_in, none = overlapping.overlapping_islands(overlapping)
        omap = overlapping.overlapping_map(t.OverlapDetectionMode.ANY_PART)
        report["overlap"] = [[groups, len(rest)], [[len(g) for g in ogroups], len(orest), exact],
                             [len(mine_in), len(other_in)], [len(self_in), none],
                             sorted(len(v) for v in omap.values()), len(omap[b]),
                             error_of(lambda: s.overlapping_map(t.OverlapDetectionMode.DISABLED))]

        # Island parameters.
        ints = p.int_iparams_manager()
        strs = p.str_iparams_manager()
        level = ints.iparam_desc("level")
        tag = strs.iparam_desc("tag")
        mine_desc = ints.register_iparam("mine", "Mine", 0, 10, 4)
        report["descriptors"] = [level.default_value, level.min_value, level.max_value,
                                 mine_desc.default_value, type(mine_desc).__name__,
                                 type(ints).__name__, type(strs).__name__, tag.default_value]
        report["iparams"] = [a.get_iparam(level), b.get_iparam(level), a.get_iparam(mine_desc),
                             a.get_iparam(tag), b.get_iparam(tag)]
        report["split empty"] = empty.split_by_iparam(level)
        report["split default"] = {k: len(v) for k, v in s.split_by_iparam(mine_desc).items()}
        report["split"] = sorted((k, len(v)) for k, v in s.split_by_iparam(level).items())
        derived_a, derived_b = a.offset(0, 0), b.offset(0, 0)
        fresh = t.IslandSet()
        fresh.append(derived_a)
        fresh.append(derived_b)
        fresh.set_iparam(mine_desc, 7)
        derived_b.set_iparam(level, 9)
        fresh.copy_iparam(mine_desc, level)
        derived_a.set_iparam(tag, "red")
        derived_b.set_iparam(tag, "green")
        mine_desc.mark_dirty()
        report["set iparams"] = [derived_a.get_iparam(mine_desc), derived_b.get_iparam(mine_desc),
                                 derived_a.get_iparam(tag), derived_b.get_iparam(tag)]
        p.send_out_islands(fresh, send_iparams=True)
        report["iparam errors"] = [
            error_of(lambda: derived_a.set_iparam(level, 200)),
            error_of(lambda: derived_a.set_iparam(level, -2147483648)),
            error_of(lambda: a.set_iparam(level, 5)),
            error_of(lambda: ints.iparam_desc("nothing")),
            error_of(lambda: strs.iparam_desc("nothing")),
            error_of(lambda: ints.register_iparam("mine", "Again", 0, 1, 0)),
            error_of(t.IntIParamsManager),
            error_of(t.IntIParamDescriptor),
        ]
        # A descriptor keeps the registry object it was read from alive.
        held = p.int_iparams_manager().iparam_desc("mine")
        gc.collect()
        report["held descriptor"] = held.max_value

        p.send_json(json.dumps(report))
        return t.RetCode.SUCCESS
    """
)


def islands_with_parameters() -> EngineInput:
    """Two islands with an integer parameter "level" (1 and 5) and a string
    parameter "tag" (the default "none" and "blue")."""
    stream = two_islands()
    stream.string_ids = [(3, "blue")]
    stream.int_params = [IntParam("level", "Level", 1, 0, [1, 5], minimum=0, maximum=100)]
    stream.str_params = [StrParam("tag", "Tag", "none", 0, [-1, 3])]
    return stream


def test_islands_sets_and_island_parameters(tmp_path):
    run = run_package(tmp_path, ISLANDS, stream=islands_with_parameters())
    assert run.returncode == SUCCESS, run.stderr
    r = report_of(run)
    assert r["identity"] == [True, True, False, False, False, 2, 1, True, 0, []]
    assert r["measures"] == [0.0625, 0.0625, 4, [0.0, 0.25]]
    assert r["derived"] == [
        pytest.approx(0.375),
        [0.5, 0.75],
        # Scaled about (0.25, 0.25): [0, 0.25] becomes [-0.25, 0.25].
        [-0.25, 0.25],
        [1.0, 0.5],
        0.25,
        [1, True],
        True,
    ]
    assert r["overlaps"] == [True, False, True]
    assert r["overlaps target"] == [False, True]
    assert r["pack data"] == ["RuntimeError", "Island pack data not available"]
    no_metadata = ["RuntimeError", "Island metadata not available for a merged island"]
    assert r["metadata"] == [{"name": "a"}, None, None, no_metadata, None, [{"name": "a"}, None]]
    assert r["empty"] == [0, [], 0.0, float("-inf")]
    assert r["set measures"] == [0.125, 0.25, 2, 0.5, 2, 0.125, False, True]
    protected = ["RuntimeError", "Trying to modify a protected object"]
    assert r["protected"] == [protected, protected]
    same_set = ["RuntimeError", "Operation not supported: Operands must be different objects"]
    assert r["iadd"] == [True, 4, same_set]
    assert r["append while iterating"] == [4, 8]
    assert r["clear while iterating"] == [8, 0]
    assert r["overlap"] == [
        [[], 2],
        # The shifted copy overlaps its source, but does not lie exactly on it.
        [[2], 1, []],
        [1, 1],
        [2, None],
        # Every island has its entry, also one that overlaps nothing.
        [0, 1, 1],
        0,
        ["ValueError", "overlapMode"],
    ]
    assert r["descriptors"] == [1, 0, 100, 4, "IntIParamDescriptor", "IntIParamsManager", "StrIParamsManager", "none"]
    assert r["iparams"] == [1, 5, 4, "none", "blue"]
    assert r["split empty"] == {}
    assert r["split default"] == {"4": 2}
    assert r["split"] == [[1, 1], [5, 1]]
    assert r["set iparams"] == [1, 9, "red", "green"]
    unidentifiable = ["RuntimeError", "unidentifiable C++ exception"]
    no_key = ["IndexError", "_Map_base::at"]
    no_instances = ["RuntimeError", "This class cannot be instantiated from Python"]
    assert r["iparam errors"] == [
        unidentifiable,
        unidentifiable,
        protected,
        no_key,
        no_key,
        unidentifiable,
        no_instances,
        no_instances,
    ]
    assert r["held descriptor"] == 10

    flags, params = run.of_type(OUT_ISLANDS)
    # scaled: SELECTED; moved: ALIGNED (its SELECTED cleared).
    assert flags == {"mask": 4, "ids": [0, 0], "flags": [8, 4]}
    # The script's parameter took the first free index, after the host's.
    assert params["dirty"] == [1]
    assert sorted(params["strings"]) == [(3, "blue"), (4, "red"), (5, "green")]
    ints = [record[0] for record in params["params"]]
    assert [row[0] for row in ints] == [1, 9] and [row[1] for row in ints] == [1, 9]
    assert [record[1][0] for record in params["params"]] == [4, 5]


def quad_3d(face_id: int, x: float, y: float, vid0: int, plane: str) -> Face:
    """A UV quad of side 1/4 whose 3D corners lie in the XY or the XZ plane."""
    s = 0.25
    uvs = [(x, y), (x + s, y), (x + s, y + s), (x, y + s)]
    if plane == "xy":
        local = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)]
    else:
        local = [(0, 0, 0), (1, 0, 0), (1, 0, 1), (0, 0, 1)]
    return Face(face_id, uvs, [vid0, vid0 + 1, vid0 + 2, vid0 + 3], local=local, world=local)


SIMILARITY = (
    """
    import json
    import tgrx_core as t
    """
    + ERROR_OF
    + """
    def run(cx):
        p = t.packer
        s = cx.input_islands
        a, b, c = list(s)
        report = {}
        sp = t.SimilarityParams()
        report["defaults"] = [int(sp.mode), sp.precision, sp.threshold, sp.check_holes, sp.correct_vertices,
                              sp.vertex_threshold, sp.adjust_scale, sp.non_uniform_scaling_tolerance,
                              sp.flipping_enable, int(sp.match_3d_axis), int(sp.match_3d_axis_space),
                              sp.align_priority_iparam_desc]
        report["range"] = [error_of(lambda: setattr(sp, "precision", 9)), sp.precision,
                           error_of(lambda: setattr(sp, "threshold", 100.5)), sp.threshold,
                           error_of(lambda: setattr(sp, "mode", 2)),
                           error_of(lambda: setattr(sp, "vertex_threshold", -0.1))]
        sp.threshold = 0.5
        desc = p.int_iparams_manager().register_iparam("priority", "Priority", 0, 9, 0)
        sp.align_priority_iparam_desc = desc
        report["desc"] = [sp.align_priority_iparam_desc.max_value]
        sp.align_priority_iparam_desc = None
        report["desc"].append(sp.align_priority_iparam_desc)
        report["similar"] = [a.is_similar(sp, b), a.is_similar(sp, c.scale(2, 1))]
        groups = s.split_by_similarity(sp)
        report["groups"] = sorted(len(g) for g in groups)
        other = t.IslandSet()
        other.append(b.offset(0.5, 0.0))
        found = s.find_similar(sp, other)
        report["find"] = [len(found), list(found) == list(other)]
        aligned, singles = s.align_similar(sp)
        report["align"] = [[len(g) for g in aligned], len(singles)]
        mine = t.IslandSet()
        mine.append(a)
        mine.append(b)
        theirs = t.IslandSet()
        theirs.append(a.offset(0.0, 0.5))
        theirs.append(b.offset(0.0, 0.5))
        pairings, untracked_theirs, untracked_mine = mine.find_trackers(sp, theirs)
        first = pairings[a][0]
        report["trackers"] = [len(pairings), len(untracked_theirs), len(untracked_mine),
                              [type(x).__name__ for x in first], first[0] in list(theirs),
                              error_of(lambda: mine.find_trackers(sp, mine))]
        oriented = s.orient_to_3d_space(t.Axis.Z, t.Axis.Y, t.Axis.Y, t.Axis.Y, t.CoordSpace.LOCAL, 10)
        report["oriented"] = len(oriented)
        normalized = s.normalize(t.CoordSpace.LOCAL, None)
        aligned_vertices = a.pixel_perfect_vert_align(t.Box.unit_box(), 64, t.PixelPerfectVertAlignMode.ALL,
                                                      t.PixelPerfectAlignTarget.CORNER)
        report["3d"] = [a.faces_3d_area(t.CoordSpace.LOCAL), a.texel_density(t.CoordSpace.GLOBAL),
                        len(normalized), [i.area() for i in normalized],
                        aligned_vertices.parents == [a], aligned_vertices.area()]
        p.send_json(json.dumps(report))
        return t.RetCode.SUCCESS
    """
)


def test_similarity_orientation_and_3d_measures(tmp_path):
    # Two equal squares, a third one drawn in another plane of the mesh.
    stream = EngineInput(
        faces=[quad_3d(1, 0.0, 0.0, 0, "xy"), quad_3d(2, 0.5, 0.0, 4, "xy"), quad_3d(3, 0.0, 0.5, 8, "xz")],
        face_values=[0, 0, 0],
        groups=["all"],
    )
    run = run_package(tmp_path, SIMILARITY, stream=stream)
    assert run.returncode == SUCCESS, run.stderr
    r = report_of(run)
    assert r["defaults"] == [0, 500, 0.0, False, False, 0.0, False, 0.0, False, 0, 0, None]
    invalid = ["RuntimeError", "Invalid value"]
    assert r["range"] == [invalid, 500, invalid, 0.0, ["ArgumentError", r["range"][4][1]], invalid]
    assert r["desc"] == [9, None]
    assert r["similar"] == [True, False]
    assert r["groups"] == [3]
    assert r["find"] == [1, True]
    assert r["align"] == [[3], 0]
    assert r["trackers"][:5] == [2, 0, 0, ["Island", "Matrix3x3", "Matrix3x3"], True]
    assert r["trackers"][5] == ["RuntimeError", "Operation not supported: Operands must be different objects"]
    assert r["oriented"] == 3
    # Unit squares in 3D drawn as squares of side 1/4: all alike already.
    assert r["3d"][:3] == [1.0, pytest.approx(0.25), 3]
    assert r["3d"][3] == [pytest.approx(0.0625)] * 3
    assert r["3d"][4:] == [True, pytest.approx(0.0625)]


# The four similarity queries on two squares and a triangle far out, as the
# script saw them; the other set holds the squares moved.
SIMILARITY_FAR_OUT = (
    """
    import json
    import tgrx_core as t
    """
    + ERROR_OF
    + """
    def run(cx):
        s = cx.input_islands
        sp = t.SimilarityParams()
        other = t.IslandSet()
        for island in list(s)[:2]:
            other.append(island.offset(0.0, 2.0))
        t.packer.send_json(json.dumps([error_of(lambda: s.split_by_similarity(sp)),
                                       error_of(lambda: s.align_similar(sp)),
                                       error_of(lambda: s.find_similar(sp, other)),
                                       error_of(lambda: s.find_trackers(sp, other))]))
        return t.RetCode.SUCCESS
    """
)


@pytest.mark.parametrize("far, spread", [(1e20, 2**-20), (-3e38, 0.0), (3.4e38, 0.0)],
                         ids=["a triangle at 1e20", "a point at -3e38", "a point at 3.4e38"])
def test_similarity_of_islands_too_far_out_says_what_and_which(tmp_path, far, spread):
    """An island of the stream so far out that no shape of it can be made
    (its outline is fine): every query says so and names its input island,
    not only "Error during island pre-validation"."""
    triangle = [(far, far), (far * (1 + spread), far), (far, far * (1 + spread))]
    stream = EngineInput(faces=[quad(0, 0.0, 0.0, 0.25, 0), quad(1, 0.5, 0.0, 0.25, 4), Face(2, triangle, [8, 9, 10])],
                         face_values=[0, 0, 0], groups=["all"])
    run = run_package(tmp_path, SIMILARITY_FAR_OUT, stream=stream)
    assert run.returncode == SUCCESS, run.stderr
    said = ["RuntimeError", "Error during island pre-validation: 1 island(s) failed, the first (of input island 2): "
            f"Polygon coordinate cannot be offset: {far:g} (offsets take coordinates up to 6.87e+10 in magnitude)"]
    assert report_of(run) == [said] * 4


def star_islands(count: int, seed: int = 7) -> EngineInput:
    """count star-shaped islands of 5 to 9 corners, all different, each a fan
    of triangles around its centre, on a grid."""
    rnd = random.Random(seed)
    faces = []
    vid = 0
    side = int(math.ceil(count**0.5))
    for i in range(count):
        radii = [rnd.uniform(0.4, 1.0) for _ in range(rnd.randint(5, 9))]
        cx, cy, scale = (i % side) * 0.3, (i // side) * 0.3, rnd.uniform(0.03, 0.12)
        n = len(radii)
        corners = [(cx + scale * r * math.cos(2 * math.pi * k / n), cy + scale * r * math.sin(2 * math.pi * k / n))
                   for k, r in enumerate(radii)]
        for k in range(n):
            faces.append(Face(len(faces), [(cx, cy), corners[k], corners[(k + 1) % n]],
                              [vid, vid + 1 + k, vid + 1 + (k + 1) % n]))
        vid += 1 + n
    return EngineInput(faces=faces, face_values=[0] * len(faces), groups=["all"])


# Islands of every size compared rescaled to each other's size: no signature
# narrows the pairs, and each comparison builds the second island's shapes
# at a scale of its own, which takes minutes for a few thousand islands.
SIMILARITY_CANCEL = """
    import tgrx_core as t

    def run(cx):
        s = cx.input_islands
        other = t.IslandSet()
        for island in list(s)[: max(1, len(s) // 2)]:
            other.append(island.offset(0.0, 100.0))
        sp = t.SimilarityParams()
        sp.threshold = 0.05
        sp.adjust_scale = True
        t.packer.send_log(t.LogType.STATUS, "comparing")
        try:
            {call}
        except t.OpCancelledException:
            return t.RetCode.CANCELLED
        return t.RetCode.SUCCESS
    """


def cancel_after_log(stream, switches: list, text: str, delay: float):
    """Runs the engine on stream and sends a SIGQUIT delay seconds after the
    package logs text: (seconds until the engine ended, its return code, its
    standard error)."""
    engine = InteractiveRun(switches, stdin=stream.encode())
    try:
        engine.read_until(lambda frame: frame.type == LOG and frame.body["text"] == text, f"the log {text!r}")
        time.sleep(delay)
        return engine.cancel_and_finish()
    finally:
        engine.kill()


@pytest.mark.parametrize(
    "islands, delay, bound",
    [
        # The comparisons alone take minutes.
        (lambda: star_islands(3000), 1.0, 3.0),
        # One island of 180,000 faces, whose outline and shapes are made in
        # the first comparison and take seconds: the signal lands early in
        # them.
        (lambda: grid_island(300, 0.3), 0.2, 1.5),
    ],
    ids=["thousands of islands", "one island of many faces"],
)
@pytest.mark.parametrize(
    "call",
    ["s.align_similar(sp)", "s.split_by_similarity(sp)", "s.find_similar(sp, other)",
     "s.find_trackers(sp, other)"],
)
def test_sigquit_while_islands_are_compared_for_similarity_ends_the_run_at_once(tmp_path, call, islands, delay,
                                                                                bound):
    stream = islands()
    stream.params = json.dumps(dict(QUIET_PARAMS, __engine_package_path=write_package(
        tmp_path, SIMILARITY_CANCEL.replace("{call}", call))))
    seconds, returncode, stderr = cancel_after_log(stream, ["-o", "1", "-E"], "comparing", delay)
    # Generous for a shared machine.
    assert seconds < bound
    assert returncode == CANCELLED, stderr


# Thousands of alike islands against the same islands moved: every pair
# matches as they lie, so the motions are clustered and paired over millions
# of matches: some seconds even with alike islands compared once per class.
TRACKERS_OF_ALIKE_ISLANDS = """
    import tgrx_core as t

    def run(cx):
        s = cx.input_islands
        other = t.IslandSet()
        for island in s:
            other.append(island.offset(0.0, 100.0))
        sp = t.SimilarityParams()
        sp.threshold = 0.1
        t.packer.send_log(t.LogType.STATUS, "comparing")
        try:
            s.find_trackers(sp, other)
        except t.OpCancelledException:
            return t.RetCode.CANCELLED
        return t.RetCode.SUCCESS
    """


@pytest.mark.parametrize("delay", [1.0, 3.0])
def test_sigquit_while_trackers_of_alike_islands_are_paired_ends_the_run_at_once(tmp_path, delay):
    """The signal lands in the comparison, the clustering or the pairing:
    each hears it. The whole search takes about 6 s on 8 cores, longer on
    fewer, so both delays land inside it."""
    stream = l_islands(6000, 0.004)
    stream.params = json.dumps(dict(QUIET_PARAMS, __engine_package_path=write_package(
        tmp_path, TRACKERS_OF_ALIKE_ISLANDS)))
    seconds, returncode, stderr = cancel_after_log(stream, ["-o", "1", "-E"], "comparing", delay)
    # Generous for a shared machine.
    assert seconds < 3.0
    assert returncode == CANCELLED, stderr


def thin_faced_stars(seed: int = 5) -> EngineInput:
    """120 islands: 30 stars of 24 corners at 4 scales (0.05, 0.08, 0.11,
    0.13), shuffled; each a fan of 24 triangles, and each outer edge also
    carries a triangle of zero area (its third corner at the edge's
    midpoint), as modelling tools leave behind."""
    rnd = random.Random(seed)
    stars = [[rnd.uniform(0.5, 1.0) for _ in range(24)] for _ in range(30)]
    copies = [(s, scale) for s in range(30) for scale in (0.05, 0.08, 0.11, 0.13)]
    rnd.shuffle(copies)
    faces = []
    vid = 0
    for i, (s, scale) in enumerate(copies):
        radii = stars[s]
        n = len(radii)
        cx, cy = (i % 12) * 0.3, (i // 12) * 0.3
        corners = [(cx + scale * r * math.cos(2 * math.pi * k / n), cy + scale * r * math.sin(2 * math.pi * k / n))
                   for k, r in enumerate(radii)]
        for k in range(n):
            faces.append(Face(len(faces), [(cx, cy), corners[k], corners[(k + 1) % n]],
                              [vid, vid + 1 + k, vid + 1 + (k + 1) % n]))
        for k in range(n):
            (ax, ay), (bx, by) = corners[k], corners[(k + 1) % n]
            faces.append(Face(len(faces), [corners[k], ((ax + bx) / 2, (ay + by) / 2), corners[(k + 1) % n]],
                              [vid + 1 + k, vid + 1 + n + k, vid + 1 + (k + 1) % n]))
        vid += 1 + 2 * n
    return EngineInput(faces=faces, face_values=[0] * len(faces), groups=["all"])


# Aligns similar islands rescaled to each other's size, then packs the groups.
RESCALED_ALIGNMENT = """
    import tgrx_core as t

    def run(cx):
        sp = t.SimilarityParams()
        sp.mode = t.SimilarityMode.BORDER_SHAPE
        sp.precision = 200
        sp.threshold = 0.1
        sp.vertex_threshold = 0.02
        sp.adjust_scale = True
        t.packer.send_log(t.LogType.STATUS, "aligning")
        try:
            aligned, singles = cx.input_islands.align_similar(sp)
        except t.OpCancelledException:
            return t.RetCode.CANCELLED
        t.packer.send_log(t.LogType.STATUS, "aligned %d %d" % (len(aligned), len(singles)))
        return t.RetCode.SUCCESS
    """


# Comparing thin-faced islands rescaled builds their shapes, whose unions run
# in parallel under the island's lock, while other threads compare the same
# islands: every run ends by itself on three threads (a thread waiting in a
# union once took up another comparison of its own island and waited for
# its own lock for ever).
@pytest.mark.parametrize("seed", [5, 6, 7])
def test_rescaled_alignment_of_thin_faced_islands_ends_on_three_threads(tmp_path, seed):
    run = run_package(tmp_path, RESCALED_ALIGNMENT, stream=thin_faced_stars(seed), switches=("-t", "3"),
                      timeout=120)
    assert run.returncode == SUCCESS, run.stderr
    texts = [log["text"] for log in run.of_type(LOG)]
    assert any(text.startswith("aligned ") for text in texts), texts


# A SIGQUIT at any moment of it ends the run at once, reported as cancelled.
@pytest.mark.parametrize("delay", [0.0, 0.05, 0.3])
def test_sigquit_during_rescaled_alignment_of_thin_faced_islands_ends_it_at_once(tmp_path, delay):
    stream = thin_faced_stars()
    stream.params = json.dumps(dict(QUIET_PARAMS, __engine_package_path=write_package(tmp_path, RESCALED_ALIGNMENT)))
    seconds, returncode, stderr = cancel_after_log(stream, ["-o", "1", "-E", "-t", "3"], "aligning", delay)
    # Generous for a shared machine; a run that ended first succeeded.
    assert seconds < 2.0
    assert returncode in (CANCELLED, SUCCESS), stderr
