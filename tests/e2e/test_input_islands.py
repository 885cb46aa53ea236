"""Operation 1 as the host sees it up to the engine package: the input islands
in the Islands frame (connectivity, groups, selection, -e and -c), and the
report of an island parameter whose values disagree within an island."""

import json
import os
import subprocess
import sys

import pytest

from tgrx_host import (
    ERROR,
    ISLANDS,
    JSON,
    LOG,
    OUT_ISLANDS,
    PHASE,
    STATUS,
    EngineInput,
    IntParam,
    StrParam,
    run_engine,
    triangle,
)

SUCCESS, FATAL_ERROR, INVALID_ISLANDS = 0, 1, 4
SELECTED = 8
# The parameters of these runs name no engine package, so operation 1 ends
# with FATAL_ERROR after the islands were built and sent, saying why.
END_OF_OPERATION_1 = FATAL_ERROR
END_OF_OPERATION_1_FRAMES = [PHASE, ISLANDS, LOG, PHASE]


def frames_of(run):
    return [(f.type, f.body) for f in run.frames]


def islands_frame(run) -> dict:
    assert [f.type for f in run.frames] == END_OF_OPERATION_1_FRAMES
    body = run.frames[1].body
    # Faces of an island come in no fixed order.
    return {**body, "faces": [sorted(faces) for faces in body["faces"]]}


def shared_edge_and_lone_triangle(**kwargs) -> EngineInput:
    """Host faces 10 and 11 share the edge between 3D vertices 1 and 2; face 12 lies apart."""
    return EngineInput(
        faces=[
            triangle(10, [(0, 0), (1, 0), (0, 1)], [0, 1, 2]),
            triangle(11, [(1, 0), (1, 1), (0, 1)], [1, 3, 2]),
            triangle(12, [(3, 0), (4, 0), (3, 1)], [4, 5, 6]),
        ],
        groups=kwargs.pop("groups", ["all"]),
        **kwargs,
    )


def corner_touching() -> EngineInput:
    """Faces 20 and 21 share only the UV vertex (1, 0) of 3D vertex 1."""
    return EngineInput(
        faces=[
            triangle(20, [(0, 0), (1, 0), (0, 1)], [0, 1, 2]),
            triangle(21, [(1, 0), (2, 0), (1, 1)], [1, 3, 4]),
        ],
        groups=["all"],
    )


def seam(gap: float) -> EngineInput:
    """Faces 30 and 31 meet at 3D vertices 1 and 2, whose UVs on face 31 are
    moved right by gap."""
    return EngineInput(
        faces=[
            triangle(30, [(0, 0), (1, 0), (0, 1)], [0, 1, 2]),
            triangle(31, [(1 + gap, 0), (1 + gap, 1), (0 + gap, 1)], [1, 3, 2]),
        ],
        groups=["all"],
    )


def run_op1(stream: EngineInput, *switches: str):
    return run_engine(["-o", "1", "-E", *switches], stdin=stream.encode())


def test_islands_frame_lists_islands_with_host_face_ids():
    run = run_op1(shared_edge_and_lone_triangle())
    assert run.returncode == END_OF_OPERATION_1
    assert islands_frame(run) == {"groups": [2], "values": [0, 0], "faces": [[10, 11], [12]]}


def test_group_counts_follow_group_order():
    # The same three faces, the lone one in group 0, the pair in group 1 of three.
    stream = shared_edge_and_lone_triangle(groups=["pair", "lone", "unused"], face_values=[65536, 65536, 0])
    run = run_op1(stream)
    assert run.returncode == END_OF_OPERATION_1
    assert islands_frame(run) == {"groups": [1, 1, 0], "values": [0, 65536], "faces": [[12], [10, 11]]}


@pytest.mark.parametrize(
    "stream, switches, faces",
    [
        pytest.param(corner_touching(), [], [[20, 21]], id="vertex-joins-a-shared-corner"),
        pytest.param(corner_touching(), ["-e"], [[20], [21]], id="edge-needs-an-edge"),
        pytest.param(shared_edge_and_lone_triangle(), ["-e"], [[10, 11], [12]], id="edge-joins-opposite-edges"),
        pytest.param(seam(0.0005), [], [[30], [31]], id="seam-apart"),
        pytest.param(seam(0.0005), ["-c", "0.001"], [[30, 31]], id="seam-welded"),
        pytest.param(seam(0.0005), ["-c", "0.001", "-e"], [[30, 31]], id="seam-welded-by-edge"),
        pytest.param(seam(0.002), ["-c", "0.001"], [[30], [31]], id="seam-beyond-tolerance"),
        pytest.param(seam(0.0005), ["-c", "0"], [[30], [31]], id="zero-tolerance"),
    ],
)
def test_connectivity_switches(stream, switches, faces):
    run = run_op1(stream, *switches)
    assert run.returncode == END_OF_OPERATION_1
    assert islands_frame(run)["faces"] == faces


def test_faces_join_only_with_equal_selection_bit():
    # Faces 10 and 11 share an edge but only 11 is selected; 12 is selected alone.
    stream = shared_edge_and_lone_triangle(face_values=[0, 1, 1])
    run = run_op1(stream)
    assert run.returncode == END_OF_OPERATION_1
    assert islands_frame(run) == {"groups": [3], "values": [0, 1, 1], "faces": [[10], [11], [12]]}


def inconsistent_input(flags: int = 0) -> EngineInput:
    """Islands A = {10, 11}, B = {12}, C = {13}; A's faces carry weights 3
    and 5; B came in selected."""
    stream = shared_edge_and_lone_triangle(face_values=[0, 0, 1, 0])
    stream.faces.append(triangle(13, [(6, 0), (7, 0), (6, 1)], [7, 8, 9]))
    stream.int_params = [
        IntParam("weight", "Weight", 0, 0, [1, 1, 1, 1]),
        IntParam("group_id", "Group", 0, 1, [3, 5, 3, 3], flags=flags),
    ]
    stream.str_params = [StrParam("tag", "Tag", "", 0, [-1, -1, -1, -1])]
    return stream


def test_inconsistent_parameter_is_reported_and_ends_with_invalid_islands():
    run = run_op1(inconsistent_input())
    assert run.returncode == INVALID_ISLANDS
    assert [f.type for f in run.frames] == [PHASE, ISLANDS, OUT_ISLANDS, LOG, LOG, LOG, LOG, PHASE]
    assert run.frames[1].body["faces"][0] in ([10, 11], [11, 10])
    # Every input island with SELECTED cleared, then A again; only A selected.
    assert run.frames[2].body == {"mask": 4, "ids": [0, 1, 2, 0], "flags": [SELECTED, 0, 0, SELECTED]}
    assert [f.body for f in run.frames[3:7]] == [
        {"type": STATUS, "text": "Inconsistent islands error", "flags": 0},
        {"type": ERROR, "text": "Inconsistent islands found for the island parameter: Group", "flags": 0},
        {
            "type": ERROR,
            "text": "Inconsistency means that an island has faces with different values of the parameter assigned",
            "flags": 0,
        },
        {
            "type": ERROR,
            "text": "Reassgin the parameter for the inconsistent islands in order to fix the problem "
            "(the problematic islands were selected)",
            "flags": 0,
        },
    ]
    assert run.frames[-1].body == {"phase": 2}


def test_exempt_parameter_lets_the_operation_go_on():
    run = run_op1(inconsistent_input(flags=1))
    assert run.returncode == END_OF_OPERATION_1
    assert [f.type for f in run.frames] == END_OF_OPERATION_1_FRAMES


def test_inconsistent_string_parameter_is_named_by_its_label():
    stream = inconsistent_input(flags=1)
    stream.string_ids = [(4, "red")]
    stream.str_params[0].values = [-1, 4, -1, -1]
    run = run_op1(stream)
    assert run.returncode == INVALID_ISLANDS
    logs = [f.body["text"] for f in run.frames if f.type == LOG]
    assert logs[1] == "Inconsistent islands found for the island parameter: Tag"


EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples")


def _example_stream(*flags: str) -> bytes:
    script = os.path.join(EXAMPLES, "make_example_input.py")
    package = os.path.join(EXAMPLES, "example_engine.py")
    out = subprocess.run(
        [sys.executable, script, "/dev/stdout", "--engine-package", package, *flags], capture_output=True, check=True
    )
    return out.stdout


@pytest.mark.parametrize("flags, code", [([], SUCCESS), (["--inconsistent"], INVALID_ISLANDS)])
def test_shipped_example_input(request, flags, code):
    if code == SUCCESS:
        # The example engine package packs the islands it is given.
        request.getfixturevalue("requires_packing")
    run = run_engine(["-o", "1", "-E", "-p"], stdin=_example_stream(*flags))
    assert run.returncode == code, run.stderr
    islands = run.frames[1].body
    assert islands["groups"] == [1, 2]
    assert islands["values"] == [0, 65537, 65536]
    assert [sorted(f) for f in islands["faces"]] == [[100, 101, 102, 103], [104], [105]]
    if code == SUCCESS:
        # The placed islands come back with their flags (the top cap is
        # selected in the host).
        [back] = [f.body for f in run.frames if f.type == OUT_ISLANDS]
        assert sorted(zip(back["ids"], back["flags"])) == [(0, 0), (1, SELECTED), (2, 0)]
        [report] = [f.body["text"] for f in run.frames if f.type == JSON]
        assert json.loads(report) == {"ret_code": "SUCCESS", "placed": 3, "non_packed": 0, "invalid": 0}
