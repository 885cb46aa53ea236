"""Operation 1 runs the engine package named by the parameters in the
embedded interpreter: the return code of run(cx) becomes the exit code, the
two keys the engine reads itself are applied or reported, the engine context
carries the parameters and the input islands, and the module tgrx_core keeps
its conventions (enumerations, module functions, the packer object, the
exception types with `cause` and `what`)."""

import json
import os
import resource
import shutil
import signal
import stat
import struct
import tempfile
import time
from pathlib import Path

import pytest

from engine_packages import (
    ADDRESS_SPACE,
    FATAL_ERROR,
    NO_SPACE,
    QUIET_PARAMS,
    SUCCESS,
    report_of,
    run_package,
    two_islands,
    write_package,
)
from tgrx_host import (
    ERROR, ISLANDS, JSON, LOG, OUT_ISLANDS, PHASE, EngineInput, InteractiveRun, engine_is_sanitized, engine_path,
    run_engine,
)

WARNING = 8


def out_island_ids(run) -> list:
    return [body["ids"] for body in run.of_type(OUT_ISLANDS)]


def returning(expression: str) -> str:
    return f"""
        import tgrx_core
        from tgrx_core import RetCode
        def run(cx):
            {expression}
        """


@pytest.mark.parametrize(
    "body, code",
    [
        ("return RetCode.SUCCESS", SUCCESS),
        ("return RetCode.NO_SPACE", NO_SPACE),
        ("return RetCode.WARNING", WARNING),
    ],
)
def test_the_code_that_run_returns_is_the_exit_code(tmp_path, body, code):
    run = run_package(tmp_path, returning(body))
    assert run.returncode == code
    assert run.stderr == ""
    assert run.types() == [PHASE, ISLANDS, PHASE]


PACKAGE_FAILED = "The engine package failed:\nTraceback (most recent call last):\n"


@pytest.mark.parametrize(
    "source, params, reason, error",
    [
        pytest.param(returning("raise ValueError('broken package')"), {}, PACKAGE_FAILED,
                     "ValueError: broken package", id="exception-in-run"),
        pytest.param("def run(cx)\n    pass\n", {}, PACKAGE_FAILED, "SyntaxError: expected ':'", id="syntax-error"),
        pytest.param("", {"__engine_package_path": "/nonexistent/engine.py"}, PACKAGE_FAILED,
                     "FileNotFoundError: [Errno 2] No such file or directory: '/nonexistent/engine.py'",
                     id="missing-path"),
        pytest.param("", {"__engine_package_path": "/"}, PACKAGE_FAILED,
                     "ImportError: no engine package can be loaded from '/'", id="directory-path"),
        pytest.param("", {"__engine_package_path": None}, PACKAGE_FAILED, "KeyError: '__engine_package_path'",
                     id="no-path"),
        pytest.param("VALUE = 1\n", {}, PACKAGE_FAILED, "AttributeError: module 'engine' has no attribute 'run'",
                     id="no-run"),
        pytest.param(returning("import sys; sys.exit(0)"), {}, PACKAGE_FAILED, "SystemExit: 0", id="sys-exit"),
        pytest.param("raise MemoryError()\n", {}, PACKAGE_FAILED, "MemoryError", id="memory-error-at-load"),
        # A zero byte in the message is sent, not taken for the text's end.
        pytest.param(returning("raise RuntimeError('before\\x00after')"), {}, PACKAGE_FAILED,
                     "RuntimeError: before\x00after", id="zero-byte"),
        # A lone surrogate has no UTF-8 form, so the interpreter's own text
        # cannot be sent: the engine's own keeps the message beside a long
        # type name, cut at a whole character.
        pytest.param(returning("raise type('\\u4e00' * 600, (Exception,), {})('kept \\udc80 message')"), {},
                     PACKAGE_FAILED, "\u4e00...: kept ? message", id="long-type-name-and-lone-surrogate"),
        # set_ret_code refuses what is not a RetCode.
        pytest.param(returning("return None"), {}, PACKAGE_FAILED, "set_ret_code(tgrx_core::PackerT {lvalue}",
                     id="returns-None"),
        pytest.param(returning("return 0"), {}, PACKAGE_FAILED, "set_ret_code(tgrx_core::PackerT {lvalue}",
                     id="returns-0"),
        # The script stored no code.
        pytest.param(returning("return RetCode.NOT_SET"), {}, "The operation failed: ",
                     "Ret code didn't set by the script", id="returns-NOT_SET"),
    ],
)
def test_a_failing_package_tells_the_host_why(tmp_path, source, params, reason, error):
    """A typo in the path and a bug in the package look different to the
    host: the error with its traceback is on the standard error and in an
    ERROR log message, before the closing phase."""
    stream = two_islands()
    all_params = {**QUIET_PARAMS, "__engine_package_path": write_package(tmp_path, source), **params}
    stream.params = json.dumps({key: value for key, value in all_params.items() if value is not None})
    run = run_engine(["-o", "1", "-E"], stdin=stream.encode())
    assert run.returncode == FATAL_ERROR
    assert run.types() == [PHASE, ISLANDS, LOG, PHASE]
    [log] = run.of_type(LOG)
    assert log["type"] == ERROR
    assert log["text"].startswith(reason) and error in log["text"].splitlines()[-1]
    # Whole characters only: a host decoding the text strictly must not fail.
    assert "\ufffd" not in log["text"]
    assert run.stderr == log["text"] + "\n"


# The package lowers its own address-space limit to what it has plus 16 MB
# and then fails: the engine must still say with what. Its own error is
# raised while everything the limit leaves is held (by cx, beyond the
# script's frame), but a little for the raise itself; a similarity query
# fails for lack of memory while the islands' cached shapes hold it.
# Formatting the traceback needs memory, and so does normalising an error
# raised from C++: the host saw a bare "RuntimeError".
FAILS_WITHOUT_MEMORY = """
    import resource
    import tgrx_core as t
    """ + ADDRESS_SPACE + """
    def fill_memory(cx):
        # Held by cx, beyond the frame; small blocks kept apart to be given
        # back at the end, when even an integer finds no room.
        hog = [None] * 1000000
        spare = [bytearray(16) for _ in range(2000)]
        cx.hog = hog
        n = 0
        for size in (1 << 20, 1 << 16, 1 << 12, 1 << 8, 16):
            try:
                while n < len(hog):
                    hog[n] = bytearray(size)
                    n += 1
            except MemoryError:
                pass
        spare.clear()

    def run(cx):
        error = RuntimeError("the package gave up: no room, ünïcode and all")
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (address_space() + (16 << 20), hard))
        CALL
        return t.RetCode.SUCCESS
    """


@pytest.mark.parametrize(
    "call, last_line",
    [
        # Raised while there is room for its traceback, and raised again in
        # the same frame once memory is gone, which takes none: a raise
        # made there would fail into a MemoryError of its own.
        ("try:\n            raise error\n        except RuntimeError:\n            fill_memory(cx)\n            raise",
         "RuntimeError: the package gave up: no room, ünïcode and all"),
        # The same with a type name too long for the line, cut at a whole
        # character, and a message whose lone surrogate has no UTF-8 form.
        ("error = type('\\u4e00' * 600, (RuntimeError,), {})('no room, \\udc80 and all')\n"
         "        try:\n            raise error\n        except RuntimeError:\n            fill_memory(cx)\n"
         "            raise",
         "\u4e00" * 85 + "...: no room, ? and all"),
        ("cx.input_islands.split_by_similarity(t.SimilarityParams())",
         "RuntimeError: Error during island pre-validation: out of memory"),
        ("cx.input_islands.align_similar(t.SimilarityParams())",
         "RuntimeError: Error during island pre-validation: out of memory"),
    ],
    ids=["its own error", "a long type name", "split_by_similarity", "align_similar"],
)
def test_a_package_that_fails_without_memory_is_told_with_its_error(tmp_path, call, last_line):
    from test_packing import ONE_HEAP, l_islands

    if engine_is_sanitized():
        pytest.skip("AddressSanitizer reserves more address space than any limit leaves")
    stream = two_islands() if "fill_memory" in call else l_islands(11043, 0.004)
    run = run_package(tmp_path, FAILS_WITHOUT_MEMORY.replace("CALL", call), stream=stream, env=ONE_HEAP,
                      timeout=300)
    assert run.returncode == FATAL_ERROR, run.stderr
    report = run.stderr.split("The engine package failed:\n", 1)[-1]
    # The frames, if not their source lines, and the error's type and message.
    assert 'engine_pkg.py", line ' in report and f"\n{last_line}\n" in report, run.stderr
    errors = [log["text"] for log in run.of_type(LOG) if log["type"] == ERROR]
    assert all(text.endswith(last_line) for text in errors), errors


@pytest.mark.parametrize(
    "text, error",
    [
        ("{not json", "json.decoder.JSONDecodeError"),
        # Neither an object nor a list of pairs.
        ("[1, 2]", "TypeError"),
        ('"text"', "ValueError"),
        (b'{"name": "\xff"}', "UnicodeDecodeError"),
    ],
)
def test_parameters_that_do_not_parse_are_printed_and_end_the_start(text, error):
    stream = two_islands()
    stream.params = text
    run = run_engine(["-o", "1", "-E"], stdin=stream.encode())
    assert run.returncode == FATAL_ERROR
    assert run.stderr.startswith("The interpreter did not start:\n")
    assert error in run.stderr
    # The islands went out before the interpreter started.
    assert run.types() == [PHASE, ISLANDS, LOG, PHASE]
    assert run.of_type(LOG)[0]["text"] + "\n" == run.stderr


def test_missing_device_settings_and_sys_path_are_reported_and_the_run_goes_on(tmp_path):
    run = run_package(tmp_path, returning("return RetCode.SUCCESS"), params={})
    assert run.returncode == SUCCESS
    device = run.stderr.index("Could not apply device settings:\n")
    sys_path = run.stderr.index("Could not process sys path:\n")
    assert device < run.stderr.index("KeyError: '__device_settings'") < sys_path
    assert sys_path < run.stderr.index("KeyError: '__sys_path'")


LIST_SYS_PATH = """
    import json, sys
    import tgrx_core
    def run(cx):
        tgrx_core.packer.send_json(json.dumps([p for p in sys.path if p.startswith("/tgrx-test/")]))
        return tgrx_core.RetCode.SUCCESS
    """


@pytest.mark.parametrize(
    "sys_path, appended, error",
    [
        (["/tgrx-test/a", "/tgrx-test/b"], ["/tgrx-test/a", "/tgrx-test/b"], None),
        # Entries before a bad one stay appended; the rest is not looked at.
        (["/tgrx-test/a", 5, "/tgrx-test/b"], ["/tgrx-test/a"], "TypeError"),
        ([None, "/tgrx-test/c"], [], "TypeError"),
        ("/tgrx-test/a", [], "TypeError"),
    ],
)
def test_sys_path_entries_are_appended_in_order(tmp_path, sys_path, appended, error):
    run = run_package(tmp_path, LIST_SYS_PATH, params={"__sys_path": sys_path, "__device_settings": []})
    assert run.returncode == SUCCESS
    assert report_of(run) == appended
    if error is None:
        assert run.stderr == ""
    else:
        assert run.stderr.startswith("Could not process sys path:\n")
        assert error in run.stderr


@pytest.mark.parametrize(
    "settings, switches, error",
    [
        ([], ["-p"], None),
        ([{"id": "cpu", "enabled": False}, {"id": "cpu", "enabled": True}], ["-p"], None),
        # Unknown ids are skipped before "enabled" is read; without -p there
        # is no device at all.
        ([{"id": "cuda:none"}], ["-p"], None),
        ([{"id": "cpu"}], [], None),
        # An id of None names no device: skipped.
        ([{"id": None, "enabled": False}], ["-p"], None),
        ([{"id": "cpu"}], ["-p"], "KeyError: 'enabled'"),
        ([{"enabled": False}], ["-p"], "KeyError: 'id'"),
        ([{"id": 5, "enabled": True}], ["-p"], "TypeError"),
        (["cpu"], ["-p"], "TypeError"),
        ({"id": "cpu", "enabled": False}, ["-p"], "TypeError"),
    ],
)
def test_device_settings_failures_are_reported_and_the_run_goes_on(tmp_path, settings, switches, error):
    run = run_package(
        tmp_path,
        returning("return RetCode.SUCCESS"),
        params={"__sys_path": [], "__device_settings": settings},
        switches=tuple(switches),
    )
    assert run.returncode == SUCCESS
    if error is None:
        assert run.stderr == ""
    else:
        assert run.stderr.startswith("Could not apply device settings:\n")
        assert error in run.stderr


def test_engine_context_holds_parameters_input_islands_and_groups(tmp_path):
    source = """
        import json
        import tgrx_core
        def run(cx):
            p = tgrx_core.packer
            # A group named "params" replaces the parameters attribute.
            assert type(cx.params).__name__ == "IslandSet"
            p.send_out_islands(cx.input_islands)
            p.send_out_islands(getattr(cx, "first group"))
            p.send_out_islands(cx.params)
            p.send_json(json.dumps(sorted(vars(cx))))
            return tgrx_core.RetCode.SUCCESS
        """
    stream = two_islands(groups=["first group", "params"], face_groups=(1, 0))
    run = run_package(tmp_path, source, stream=stream)
    assert run.returncode == SUCCESS, run.stderr
    # Ids run group by group: the face of "first group" is island 0.
    assert out_island_ids(run) == [[0, 1], [0], [1]]
    assert report_of(run) == ["first group", "input_islands", "params"]


def test_the_parameters_dictionary_reaches_the_script(tmp_path):
    source = """
        import json
        import tgrx_core
        def run(cx):
            tgrx_core.packer.send_json(json.dumps(cx.params))
            return tgrx_core.RetCode.SUCCESS
        """
    params = dict(QUIET_PARAMS, margin=0.25, names=["a", "b"], nested={"x": None})
    run = run_package(tmp_path, source, params=params)
    assert run.returncode == SUCCESS
    reported = report_of(run)
    assert reported.pop("__engine_package_path").endswith("engine_pkg.py")
    assert reported == params


ENUMS = {
    "RetCode": {
        "NOT_SET": -1,
        "SUCCESS": 0,
        "FATAL_ERROR": 1,
        "NO_SPACE": 2,
        "CANCELLED": 3,
        "INVALID_ISLANDS": 4,
        "NO_SIUTABLE_DEVICE": 5,
        "NO_UVS": 6,
        "INVALID_INPUT": 7,
        "WARNING": 8,
    },
    "TileFillingMethod": {"SIMULTANEOUSLY": 0, "ONE_BY_ONE": 1},
    "ScaleMode": {"MAX_SCALE": 0, "FIXED_SCALE": 1, "FIXED_SCALE_MAX_MARGIN": 2},
    "OverlapDetectionMode": {"DISABLED": 0, "ANY_PART": 1, "EXACT": 2},
    "PixelPerfectAlignTarget": {"CORNER": 0, "CENTER": 1},
    "PixelPerfectVertAlignMode": {
        "NONE": 0,
        "BOUNDING_BOX_CORNERS": 1,
        "BOUNDING_BOX": 2,
        "BORDER_EDGES": 3,
        "ALL": 4,
    },
    "SimilarityMode": {"BORDER_SHAPE": 0, "VERTEX_POSITION": 1, "TOPOLOGY": 2},
    "IslandFlag": {"OVERLAPS": 1, "OUTSIDE_TARGET_BOX": 2, "ALIGNED": 4, "SELECTED": 8},
    "LogType": {"STATUS": 0, "INFO": 1, "WARNING": 2, "ERROR": 3, "HINT": 4},
    "LogFlags": {"PARSE": 1},
    "Axis": {"NONE": 0, "X": 1, "Y": 2, "Z": 4},
    "CoordSpace": {"LOCAL": 0, "GLOBAL": 1},
    "PackStrategy": {"AUTOMATIC": 0, "SIDE_TO_SIDE_VERT": 1, "SIDE_TO_SIDE_HORI": 2, "SQUARE": 3},
    "BoxCorner": {"BOTTOM_LEFT": 0, "BOTTOM_RIGHT": 1, "TOP_LEFT": 3, "TOP_RIGHT": 2},
}

MODULE_CONVENTIONS = """
    import json
    import tgrx_core as t
    from tgrx_core import RetCode as R

    def error_of(call):
        try:
            call()
        except Exception as e:
            return [type(e).__name__, isinstance(e, TypeError), str(e)]
        return None

    def run(cx):
        p = t.packer
        enums = {}
        for name in ENUM_NAMES:
            enum = getattr(t, name)
            enums[name] = {value_name: int(value) for value_name, value in enum.names.items()}
            assert all(isinstance(value, int) and type(value) is enum for value in enum.names.values())
        report = {
            "enums": enums,
            # Values are reached through their type only.
            "exported": [n for n in ("SUCCESS", "NOT_SET", "SELECTED", "INFO") if hasattr(t, n)],
            "solution_available": [c for c in R.values.values() if t.solution_available(c)],
            "append": [
                int(t.append_ret_codes(a, b))
                for a, b in [
                    (R.SUCCESS, R.WARNING),
                    (R.NO_SPACE, R.CANCELLED),
                    (R.NOT_SET, R.NOT_SET),
                    (R.WARNING, R.NOT_SET),
                    (R.NOT_SET, R.NO_SPACE),
                    (R.SUCCESS, R.SUCCESS),
                    (R.INVALID_INPUT, R.NO_UVS),
                ]
            ],
            "append_type": type(t.append_ret_codes(R.SUCCESS, R.SUCCESS)).__name__,
            "fixed_scale": [t.fixed_scale_enabled(m) for m in sorted(t.ScaleMode.values.values())],
            "flag_bits": [t.IslandFlag.SELECTED | t.IslandFlag.OVERLAPS, type(t.IslandFlag.SELECTED | 1).__name__],
            "errors": {
                "plain int for an enum": error_of(lambda: p.set_ret_code(0)),
                "another enum type": error_of(lambda: t.solution_available(t.ScaleMode.MAX_SCALE)),
                "keyword of a positional function": error_of(lambda: p.send_json(text="x")),
                "None for a handle": error_of(lambda: p.send_out_islands(None)),
                "wait time not an int": error_of(lambda: p.wait_for_all_tasks(wait_time=0.5)),
                "Packer()": error_of(t.Packer),
                "Task()": error_of(t.Task),
                "TaskResult()": error_of(t.TaskResult),
                "None for a task": error_of(lambda: p.run_task(None, t.RunConfig())),
            },
            "no tasks": [p.wait_for_all_tasks(), p.wait_for_all_tasks(wait_time=0), p.wait_for_all_tasks(5)],
            "run config": t.RunConfig().asyn,
            "packer": [type(p).__name__, p is t.packer],
        }
        config = t.RunConfig()
        config.asyn = True
        report["run config"] = [report["run config"], config.asyn]
        p.send_json(json.dumps(report))
        return R.SUCCESS
    """


def test_module_conventions(tmp_path):
    source = MODULE_CONVENTIONS.replace("ENUM_NAMES", repr(list(ENUMS)))
    run = run_package(tmp_path, source)
    assert run.returncode == SUCCESS, run.stderr
    report = report_of(run)
    assert report["enums"] == ENUMS
    assert report["exported"] == []
    assert sorted(report["solution_available"]) == [SUCCESS, NO_SPACE]
    assert report["append"] == [WARNING, 3, -1, WARNING, NO_SPACE, SUCCESS, 7]
    assert report["append_type"] == "RetCode"
    assert report["fixed_scale"] == [False, True, True]
    assert report["flag_bits"] == [9, "int"]
    no_instances = ["RuntimeError", False, "This class cannot be instantiated from Python"]
    errors = report["errors"]
    assert errors.pop("Packer()") == no_instances
    assert errors.pop("Task()") == no_instances
    assert errors.pop("TaskResult()") == no_instances
    # The binding layer's argument error, a TypeError, before any engine code.
    assert {name: error[:2] for name, error in errors.items()} == {
        name: ["ArgumentError", True] for name in errors
    }
    assert report["no tasks"] == [True, True, True]
    assert report["run config"] == [False, True]
    assert report["packer"] == ["Packer", True]


def log_payload(log_type: int, text: bytes, flags: int) -> bytes:
    return struct.pack("<ii", log_type, len(text)) + text + struct.pack("<i", flags)


def test_send_log_and_send_json_frames_byte_for_byte(tmp_path):
    source = """
        import tgrx_core as t
        def run(cx):
            p = t.packer
            p.send_log(t.LogType.INFO, "plain")
            p.send_log(log_str="h\\u00e9llo", log_type=t.LogType.ERROR, flags=t.LogFlags.PARSE)
            p.send_log(t.LogType.HINT, "cut\\0off", 7)
            p.send_json('{"k": [1, 2]}')
            p.send_json("a\\0b")
            return t.RetCode.SUCCESS
        """
    run = run_package(tmp_path, source)
    assert run.returncode == SUCCESS, run.stderr
    sent = [(f.type, f.payload) for f in run.frames if f.type in (LOG, JSON)]
    assert sent == [
        (LOG, log_payload(1, b"plain", 0)),
        (LOG, log_payload(3, "héllo".encode(), 1)),
        # Texts go whole, zero bytes and all.
        (LOG, log_payload(4, b"cut\0off", 7)),
        (JSON, struct.pack("<i", 13) + b'{"k": [1, 2]}'),
        (JSON, struct.pack("<i", 3) + b"a\0b"),
    ]
    # Each frame: length (payload plus type) and type, then the payload.
    expected_stream = b"".join(struct.pack("<ii", len(p) + 4, ty) + p for ty, p in sent)
    assert expected_stream in run.stdout


@pytest.mark.parametrize(
    "statement, printed",
    [
        pytest.param("print('a flushed line', flush=True)", "a flushed line\n", id="print-flushed"),
        pytest.param("print('a line never flushed')", "a line never flushed\n", id="print-unflushed"),
        pytest.param("print('x' * 200000)", "x" * 200000 + "\n", id="print-large"),
        pytest.param("import sys; sys.stdout.write('no line end')", "no line end", id="sys-stdout"),
        pytest.param("import os; os.write(1, b'raw bytes')", "raw bytes", id="os-write"),
        pytest.param("import subprocess; subprocess.run(['echo', 'from a child'])", "from a child\n", id="child"),
    ],
)
def test_what_a_script_prints_reaches_standard_error_never_the_frames(tmp_path, statement, printed):
    source = f"""
        import tgrx_core
        def run(cx):
            {statement}
            tgrx_core.packer.send_json('"after"')
            return tgrx_core.RetCode.SUCCESS
        """
    run = run_package(tmp_path, source)
    assert run.returncode == SUCCESS, run.stderr
    assert run.types() == [PHASE, ISLANDS, JSON, PHASE]
    assert report_of(run) == "after"
    assert run.stderr == printed


def test_a_scripts_child_processes_get_the_hosts_environment(tmp_path):
    # The engine adds no variable of its own to the environment its engine
    # package's child processes inherit.
    source = """
        import json
        import subprocess
        import tgrx_core
        def run(cx):
            child = subprocess.run(['env', '-0'], capture_output=True, check=True).stdout.decode()
            entries = [e.split('=', 1) for e in child.split('\\0') if '=' in e]
            tgrx_core.packer.send_json(json.dumps(dict(entries)))
            return tgrx_core.RetCode.SUCCESS
        """
    run = run_package(tmp_path, source)
    assert run.returncode == SUCCESS, run.stderr
    assert report_of(run) == dict(os.environ)


@pytest.mark.parametrize(
    "wish, beside, under_prefix",
    [({}, True, False), ({"PYTHONDONTWRITEBYTECODE": "1"}, False, False), ({"PYTHONPYCACHEPREFIX": "cache"}, False, True)],
    ids=["no wish", "no bytecode", "a cache folder of its own"],
)
def test_the_package_is_cached_as_the_hosts_environment_says(tmp_path, wish, beside, under_prefix):
    # The package's folder may be read-only or belong to someone else: the
    # isolated interpreter still takes the host's word on bytecode files.
    package = tmp_path / "package"
    package.mkdir()
    env = dict(os.environ)
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    env.pop("PYTHONPYCACHEPREFIX", None)
    env.update({key: str(tmp_path / value) if key == "PYTHONPYCACHEPREFIX" else value for key, value in wish.items()})
    run = run_package(package, returning("return RetCode.SUCCESS"), env=env)
    assert run.returncode == SUCCESS, run.stderr
    assert (package / "__pycache__").exists() == beside
    assert any((tmp_path / "cache").rglob("engine_pkg.*.pyc")) == under_prefix


# The engine's own signals: they cancel it (SIGXCPU with the limit's reason).
ENGINE_SIGNALS = {signal.SIGINT, signal.SIGQUIT, signal.SIGXCPU}

CHILD_MASKS = """
    import json
    import os
    import signal
    import subprocess
    import tgrx_core

    OUT = {out!r}

    def status_mask(text):
        return next(line.split()[1] for line in text.splitlines() if line.startswith("SigBlk:"))

    def written_by_a_shell(run):
        # grep in place of the shell, which blocks signals of its own while
        # it waits for a command.
        path = os.path.join(OUT, "mask")
        run(f"exec grep SigBlk /proc/self/status > {{path}}")
        with open(path) as f:
            return status_mask(f.read())

    def spawned(command):
        pid = os.posix_spawn("/bin/sh", ["sh", "-c", command], os.environ)
        os.waitpid(pid, 0)

    def forked():
        path = os.path.join(OUT, "forked")
        child = os.fork()
        if child == 0:
            with open("/proc/self/status") as status, open(path, "w") as f:
                f.write(status.read())
            os._exit(0)
        os.waitpid(child, 0)
        with open(path) as f:
            return status_mask(f.read())

    def own_mask():
        return format(sum(1 << (s - 1) for s in signal.pthread_sigmask(signal.SIG_BLOCK, [])), "x")

    def run(cx):
        masks = {{}}
        status = ["grep", "SigBlk", "/proc/self/status"]
        masks["subprocess"] = status_mask(subprocess.run(status, capture_output=True, text=True).stdout)
        masks["subprocess, forked"] = status_mask(
            subprocess.run(status, capture_output=True, text=True, preexec_fn=lambda: None).stdout)
        masks["os.system"] = written_by_a_shell(os.system)
        masks["os.posix_spawn"] = written_by_a_shell(spawned)
        masks["os.fork"] = forked()
        try:
            os.execv("/nonexistent/program", ["program"])
        except OSError:
            pass
        masks["the script, after a failed exec"] = own_mask()
        tgrx_core.packer.send_json(json.dumps(masks))
        return tgrx_core.RetCode.SUCCESS
    """


def test_programs_a_package_starts_can_be_interrupted(tmp_path):
    """The engine blocks its signals in all its threads; the processes its
    package starts, however it starts them, get them unblocked, and the rest
    of the mask the host gave the engine (here SIGUSR1 blocked)."""
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
    try:
        run = run_package(tmp_path, CHILD_MASKS.format(out=str(tmp_path)))
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)
    assert run.returncode == SUCCESS, run.stderr
    masks = {name: int(mask, 16) for name, mask in report_of(run).items()}
    bits = {sig: 1 << (sig - 1) for sig in ENGINE_SIGNALS | {signal.SIGUSR1}}
    engine = sum(bits[sig] for sig in ENGINE_SIGNALS)
    script = masks.pop("the script, after a failed exec")
    assert script & engine == engine, hex(script)
    assert set(masks) == {"subprocess", "subprocess, forked", "os.system", "os.posix_spawn", "os.fork"}
    for name, mask in masks.items():
        assert (mask & engine, mask & bits[signal.SIGUSR1]) == (0, bits[signal.SIGUSR1]), (name, hex(mask))


@pytest.mark.parametrize(
    "statement, sig, fault",
    [
        pytest.param("import ctypes; ctypes.string_at(0)", signal.SIGSEGV, "Segmentation fault", id="null-read"),
        pytest.param("import os; os.abort()", signal.SIGABRT, "Aborted", id="abort"),
    ],
)
def test_a_crash_inside_the_package_tells_the_host_where(tmp_path, sig, statement, fault):
    """No engine survives a crash in C code the package calls, but the host
    learns where it happened: the Python traceback on the standard error."""
    source = f"""
        def crash():
            {statement}
        def run(cx):
            crash()
        """
    env = None
    if engine_is_sanitized():
        # AddressSanitizer would report the fault itself and exit with 1.
        options = os.environ.get("ASAN_OPTIONS", "")
        env = {**os.environ, "ASAN_OPTIONS": f"{options}:handle_segv=0:handle_abort=0".lstrip(":")}
    run = run_package(tmp_path, source, limits={resource.RLIMIT_CORE: (0, 0)}, env=env)
    assert run.returncode == -sig
    assert f"Fatal Python error: {fault}" in run.stderr
    assert f'File "{tmp_path / "engine_pkg.py"}", line 3 in crash' in run.stderr, run.stderr


@pytest.mark.parametrize("code", ["CANCELLED", "NOT_SET"])
def test_the_cpu_time_limit_ends_the_operation_with_its_reason(tmp_path, code):
    """The kernel sends SIGXCPU once the CPU time soft limit is used up: the
    operation is cancelled and ends with FATAL_ERROR and the reason, instead
    of the signal killing the engine without a word; the package is not
    blamed for whatever it returns then."""
    source = f"""
        import time
        import tgrx_core as t
        def run(cx):
            try:
                while True:
                    busy = time.process_time() + 0.05
                    while time.process_time() < busy:
                        pass
                    t.packer.parse_island_topology(t.IslandSet())  # raises once cancelled
            except t.OpCancelledException:
                return t.RetCode.{code}
        """
    run = run_package(tmp_path, source, limits={resource.RLIMIT_CPU: (1, resource.RLIM_INFINITY)}, timeout=120)
    reason = "The operation failed: the CPU time limit was reached (SIGXCPU)"
    assert run.returncode == FATAL_ERROR, run.stderr
    assert [body["text"] for body in run.of_type(LOG) if body["type"] == ERROR] == [reason]
    assert run.stderr == reason + "\n"
    assert run.frames[-1].type == PHASE and run.frames[-1].body["phase"] == 2


def unused_uid() -> int:
    """A user id that no account names and no running task belongs to, so
    that its process limit counts the engine's threads alone (another
    service running as nobody would change the count). Taken from the ids
    this user namespace maps, highest first."""
    named = set()
    with open("/etc/passwd", encoding="utf-8", errors="replace") as accounts:
        for line in accounts:
            fields = line.split(":")
            if len(fields) > 2 and fields[2].isdigit():
                named.add(int(fields[2]))
    running = set()
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                running.add(os.stat(f"/proc/{pid}").st_uid)
            except FileNotFoundError:
                pass
    with open("/proc/self/uid_map", encoding="ascii") as mapping:
        ranges = [tuple(int(v) for v in line.split()) for line in mapping if line.strip()]
    for first, _, count in sorted(ranges, reverse=True):
        # Below 2^31, clear of nobody (65534) and the invalid id (-1).
        top = min(first + count, 2**31 - 2)
        for uid in range(top - 1, max(first, top - 1000) - 1, -1):
            if uid not in named and uid not in running and uid not in (65534, 65535):
                return uid
    pytest.skip("no unused user id is mapped into this user namespace")


def as_user_with_threads(uid: int, count: int):
    """A preexec_fn: the engine runs as uid, which owns no other task, and
    may have count threads and processes."""

    def apply():
        resource.setrlimit(resource.RLIMIT_NPROC, (count, count))
        os.setgroups([])
        os.setgid(uid)
        os.setuid(uid)

    return apply


def world_reachable_folder() -> str:
    """A new folder (removed by the caller) that any user can enter: the
    checkout and pytest's own temporary folders may be private (0700)."""
    for parent in (tempfile.gettempdir(), "/tmp"):
        ancestors = [parent, *(str(p) for p in Path(parent).resolve().parents)]
        if all(os.stat(a).st_mode & stat.S_IXOTH for a in ancestors if os.path.exists(a)):
            folder = tempfile.mkdtemp(prefix="tgrx-engine-", dir=parent)
            os.chmod(folder, 0o755)
            return folder
    pytest.skip("no temporary folder here is open to other users")


def reachable_engine_copy(folder: str) -> str:
    """A copy of the engine with what lies beside it (the interpreter's
    library link, the shaders), readable and runnable by every user."""
    source = Path(os.path.realpath(engine_path())).parent
    for entry in source.iterdir():
        target = Path(folder) / entry.name
        if entry.is_symlink():
            os.symlink(os.readlink(entry), target)
        elif entry.is_dir() and entry.name in ("lib", "vulkan"):
            shutil.copytree(entry, target, symlinks=True)
        elif entry.is_file() and entry.name == Path(engine_path()).name:
            shutil.copy2(entry, target)
    for path, dirs, files in os.walk(folder):
        for name in dirs + files:
            if not os.path.islink(os.path.join(path, name)):
                os.chmod(os.path.join(path, name), 0o755)
    return str(Path(folder) / Path(engine_path()).name)


def test_a_thread_the_engine_cannot_start_is_the_engines_failure_not_the_packages(tmp_path):
    """Room for the engine's first three threads (the main thread, the cancel
    thread and the message sender) and no more: the engine thread, which
    would run the package, cannot start. The host learns that, not that the
    package set no return code."""
    if os.geteuid() != 0:
        # The kernel does not hold root to a process limit.
        pytest.skip("the test runs the engine as a user of its own, which takes root")
    stream = two_islands()
    stream.params = json.dumps(dict(QUIET_PARAMS, __engine_package_path="/nonexistent/engine.py"))
    folder = world_reachable_folder()
    try:
        host = InteractiveRun(["-o", "1", "-E", "-t", "1"], stdin=stream.encode() + b"fin",
                              engine=reachable_engine_copy(folder),
                              preexec_fn=as_user_with_threads(unused_uid(), 3))
        try:
            frames = []
            while (frame := host.read_frame()) is not None:
                frames.append(frame)
            rc, stderr = host.finish()
        finally:
            host.kill()
    finally:
        shutil.rmtree(folder)
    assert rc == FATAL_ERROR, stderr
    assert stderr.startswith("The operation could not start a thread: "), stderr
    assert stderr.count("\n") == 1
    assert [f.type for f in frames] == [PHASE, ISLANDS, LOG, PHASE]
    assert frames[2].body == {"type": ERROR, "text": stderr[:-1], "flags": 0}


def test_a_script_that_closes_standard_output_leaves_the_frames_alone(tmp_path):
    source = """
        import os
        import tgrx_core
        def run(cx):
            os.close(1)
            tgrx_core.packer.send_json('"after"')
            return tgrx_core.RetCode.SUCCESS
        """
    run = run_package(tmp_path, source)
    assert run.returncode == SUCCESS, run.stderr
    assert run.types() == [PHASE, ISLANDS, JSON, PHASE]


def test_a_fin_written_right_behind_the_input_stream_ends_the_run(tmp_path):
    # The host keeps its end open: the engine must find the "fin" that came
    # with the stream, after the interpreter has run.
    stream = two_islands()
    stream.params = json.dumps(
        dict(QUIET_PARAMS, __engine_package_path=write_package(tmp_path, returning("return RetCode.SUCCESS")))
    )
    host = InteractiveRun(["-o", "1", "-E"], stdin=stream.encode() + b"fin")
    try:
        rc, _ = host.finish_without_closing(timeout=60)
        assert rc == SUCCESS
    finally:
        host.kill()


def test_a_write_beyond_the_file_size_limit_fails_in_the_script(tmp_path):
    # The interpreter takes no signals, but SIGXFSZ stays ignored as its
    # handlers had it: the write fails instead of ending the process.
    source = f"""
        import errno
        import json
        import resource
        import tgrx_core
        def run(cx):
            resource.setrlimit(resource.RLIMIT_FSIZE, (16, resource.RLIM_INFINITY))
            try:
                with open({str(tmp_path / "big")!r}, "wb", buffering=0) as f:
                    f.write(b"x" * 16)
                    f.write(b"x")
                outcome = None
            except OSError as e:
                outcome = errno.errorcode[e.errno]
            tgrx_core.packer.send_json(json.dumps(outcome))
            return tgrx_core.RetCode.SUCCESS
        """
    run = run_package(tmp_path, source)
    assert run.returncode == SUCCESS, run.stderr
    assert report_of(run) == "EFBIG"


def test_frames_never_reach_a_file_the_script_opened_on_their_descriptor(tmp_path):
    # Every descriptor above the standard ones closed, then files opened:
    # the first of them takes the number the frames went out on.
    source = f"""
        import os
        import tgrx_core
        kept = []
        def run(cx):
            os.closerange(3, 1024)
            for k in range(8):
                kept.append(open(os.path.join({str(tmp_path)!r}, f"opened{{k}}"), "wb", buffering=0))
            tgrx_core.packer.send_json('"after"')
            return tgrx_core.RetCode.SUCCESS
        """
    run = run_package(tmp_path, source)
    assert run.returncode == FATAL_ERROR
    assert run.types() == [PHASE, ISLANDS]
    assert "Messages to the host are lost: The frames' descriptor was closed or now names another file" in run.stderr
    assert [(tmp_path / f"opened{k}").read_bytes() for k in range(8)] == [b""] * 8


def test_a_forked_child_does_not_hold_the_frames_open(tmp_path):
    source = """
        import json
        import os
        import time
        import tgrx_core
        def run(cx):
            child = os.fork()
            if child == 0:
                time.sleep(120)
                os._exit(0)
            tgrx_core.packer.send_json(json.dumps(child))
            return tgrx_core.RetCode.SUCCESS
        """
    stream = two_islands()
    stream.params = json.dumps(dict(QUIET_PARAMS, __engine_package_path=write_package(tmp_path, source)))
    host = InteractiveRun(["-o", "1", "-E"], stdin=stream.encode() + b"fin")
    child = None
    try:
        # A host reads the frames to their end, which comes with the
        # engine's exit, not with the child's.
        start = time.monotonic()
        frames = []
        while (frame := host.read_frame()) is not None:
            frames.append(frame)
            if frame.type == JSON:
                child = json.loads(frame.body["text"])
        assert time.monotonic() - start < 60
        assert [f.type for f in frames] == [PHASE, ISLANDS, JSON, PHASE]
        rc, _ = host.finish()
        assert rc == SUCCESS
    finally:
        if child:
            os.kill(child, signal.SIGKILL)
        host.kill()


SEND_ON = """
    import json
    import tgrx_core
    def run(cx):
        text = '"' + "x" * {size} + '"'
        sent, refused = 0, None
        try:
            # Bounded, so that an engine that never refuses a send ends too.
            while sent < {most}:
                tgrx_core.packer.send_json(text)
                sent += 1
                with open({count!r}, "w") as f:
                    f.write(str(sent))
        except RuntimeError as e:
            refused = str(e)
        with open({outcome!r}, "w") as f:
            f.write(json.dumps([sent, refused]))
        return tgrx_core.RetCode.SUCCESS
    """


def send_on_host(tmp_path, size: int, most: int) -> tuple:
    """A host running a package that sends texts of size bytes until a send
    is refused (at most most of them); the package records how many it sent
    in the file count, and then [sent, the refusal's text] in outcome."""
    count, outcome = tmp_path / "sent", tmp_path / "outcome"
    source = SEND_ON.format(size=size, most=most, count=str(count), outcome=str(outcome))
    stream = two_islands()
    stream.params = json.dumps(dict(QUIET_PARAMS, __engine_package_path=write_package(tmp_path, source)))
    return InteractiveRun(["-o", "1", "-E"], stdin=stream.encode() + b"fin"), count, outcome


def wait_for_file(path, timeout: float = 60) -> str:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if path.exists() and (text := path.read_text()):
            return text
        time.sleep(0.1)
    raise TimeoutError(f"{path} was not written")


def wait_until_sends_stop(count) -> int:
    """How many texts the package sent once it sends no more (the file count
    stays as it is for a second)."""
    sent, deadline = None, time.monotonic() + 60
    while time.monotonic() < deadline:
        time.sleep(1)
        now = int(count.read_text() or 0) if count.exists() else None
        if now is not None and now == sent:
            break
        sent = now
    assert sent is not None, "the package sent nothing"
    return sent


def test_a_host_that_reads_slowly_holds_the_script_back(tmp_path):
    """The engine keeps a bounded amount of unread frames; the script's sends
    wait for the host instead, and every frame arrives in the end."""
    host, count, outcome = send_on_host(tmp_path, 1 << 20, 300)
    try:
        # The host reads nothing until the script has stopped sending. Some
        # 64 MB of frames may wait besides the pipe's own buffer.
        assert wait_until_sends_stop(count) < 150
        frames = []
        while (frame := host.read_frame()) is not None:
            frames.append(frame)
        assert [f.type for f in frames] == [PHASE, ISLANDS] + [JSON] * 300 + [PHASE]
        assert json.loads(outcome.read_text()) == [300, None]
        rc, _ = host.finish()
        assert rc == SUCCESS
    finally:
        host.kill()


def test_after_a_cancel_unread_frames_stay_bounded(tmp_path):
    """A host that cancels and reads nothing: the script's sends that find
    the bound full fail instead of piling up in memory."""
    host, count, outcome = send_on_host(tmp_path, 1 << 20, 300)
    try:
        # The script fills the bound (some 64 MB) and waits for the host.
        wait_until_sends_stop(count)
        host.signal(signal.SIGQUIT)
        sent, refused = json.loads(wait_for_file(outcome))
        assert refused == ("The message was not sent: the operation is cancelled and the host has not read "
                           "what was sent before")
        assert sent < 150
        frames = []
        while (frame := host.read_frame()) is not None:
            frames.append(frame)
        assert [f.type for f in frames] == [PHASE, ISLANDS] + [JSON] * sent + [PHASE]
        rc, _ = host.finish()
        assert rc == SUCCESS
    finally:
        host.kill()


def test_a_script_that_sends_on_after_the_host_is_gone_is_stopped(tmp_path):
    host, _, outcome = send_on_host(tmp_path, 1 << 10, 100000)
    try:
        assert [host.read_frame().type for _ in range(2)] == [PHASE, ISLANDS]
        host.proc.stdout.close()
        sent, refused = json.loads(wait_for_file(outcome))
        assert refused == "Messages to the host are lost: nothing more can be sent"
        rc, stderr = host.finish_without_closing(timeout=60)
        assert rc == FATAL_ERROR
        assert stderr.startswith("Messages to the host are lost: ")
    finally:
        host.kill()


@pytest.mark.parametrize("method", ["spawn", "forkserver"])
def test_multiprocessing_workers_run_the_packages_own_functions(tmp_path, method):
    # The workers start on sys.executable, which must be an interpreter that
    # can import the package, "import tgrx_core" and all, under its name.
    source = f"""
        import json
        import multiprocessing
        import tgrx_core
        def square(value):
            return value * value
        def run(cx):
            with multiprocessing.get_context({method!r}).Pool(2) as pool:
                values = pool.map(abs, [-1, -2, -3]), pool.map(square, [1, 2, 3])
            tgrx_core.packer.send_json(json.dumps(values))
            return tgrx_core.RetCode.SUCCESS
        """
    run = run_package(tmp_path, source, timeout=90)
    assert run.returncode == SUCCESS, run.stderr
    assert report_of(run) == [[1, 2, 3], [1, 4, 9]]


def test_a_package_that_ends_the_process_itself_leaves_no_closing_phase(tmp_path):
    # No engine can stop that from inside: a host trusts exit 0 only with
    # the closing phase.
    run = run_package(tmp_path, returning("import os; os._exit(0)"))
    assert run.returncode == SUCCESS
    assert run.types() == [PHASE, ISLANDS]


def test_send_out_islands_with_lists(tmp_path):
    source = """
        import json
        import tgrx_core as t
        def run(cx):
            p = t.packer
            s = cx.input_islands
            p.send_out_islands([None, s, None], send_flags=True)
            p.send_out_islands([])
            p.send_out_islands([None])
            p.send_out_islands(s, False, False, True)
            errors = []
            for bad in ([s, 5], [s, "x"], [s, cx]):
                try:
                    p.send_out_islands(bad, send_flags=True)
                except RuntimeError as e:
                    errors.append(str(e))
            p.send_json(json.dumps(errors))
            return t.RetCode.SUCCESS
        """
    run = run_package(tmp_path, source)
    assert run.returncode == SUCCESS, run.stderr
    assert run.of_type(OUT_ISLANDS) == [{"mask": 4, "ids": [0, 1], "flags": [0, 0]}] * 2
    assert report_of(run) == ["Incorrect object provided"] * 3


EXCEPTIONS = """
    import json
    import tgrx_core as t

    def ids(island_set):
        # The set reaches the host; the test reads the ids there.
        t.packer.send_out_islands(island_set)

    def run(cx):
        report = {}
        names = ["InputError", "OpCancelledException", "InvalidIslandsError",
                 "InvalidIslandsExtendedError", "InvalidTopologyExtendedError"]
        types = [getattr(t, n) for n in names]
        report["types"] = [[ty.__module__ + "." + ty.__name__, [b.__name__ for b in ty.__bases__]] for ty in types]
        report["before"] = [hasattr(ty, "cause") or hasattr(ty, "what") for ty in types]

        try:
            t.raise_InvalidTopologyExtendedError(cx.input_islands)
        except t.InvalidIslandsError:
            report["caught by the base"] = True
        except t.InvalidTopologyExtendedError as e:
            topology = e
            report["topology"] = [str(e), e.what, t.InvalidTopologyExtendedError.what,
                                  isinstance(e, t.InvalidIslandsError), isinstance(e, Exception),
                                  type(e.cause).__name__, type(e.cause) is t.InvalidTopologyExtendedError]
            ids(e.cause.invalid_islands)

        # Made by the script itself: an instance of the type; cause and what stay.
        try:
            raise t.InvalidTopologyExtendedError("mine")
        except t.InvalidTopologyExtendedError as e:
            report["own"] = [str(e), e.what]

        try:
            t.raise_InvalidIslandsExtendedError(cx.first)
        except t.InvalidIslandsExtendedError as e:
            first = e
            report["extended"] = [str(e), e.what]
        try:
            t.raise_InvalidIslandsExtendedError(cx.second)
        except t.InvalidIslandsExtendedError as e:
            pass
        # The latest translation of the type is what an earlier instance sees.
        ids(first.cause.invalid_islands)
        ids(topology.cause.invalid_islands)
        report["input error"] = [isinstance(t.InputError("x"), Exception), hasattr(t.InputError, "what")]
        t.packer.send_json(json.dumps(report))
        return t.RetCode.SUCCESS
    """


def test_exceptions_reach_the_script_as_the_module_types(tmp_path):
    stream = two_islands(groups=["first", "second"], face_groups=(0, 1))
    run = run_package(tmp_path, EXCEPTIONS, stream=stream)
    assert run.returncode == SUCCESS, run.stderr
    report = report_of(run)
    assert report["types"] == [
        [f"tgrx_core.{name}", ["Exception"]]
        for name in [
            "InputError",
            "OpCancelledException",
            "InvalidIslandsError",
            "InvalidIslandsExtendedError",
            "InvalidTopologyExtendedError",
        ]
    ]
    assert report["before"] == [False] * 5
    assert "caught by the base" not in report
    assert report["topology"] == [
        "Topology error",
        "Topology error",
        "Topology error",
        False,
        True,
        "InvalidTopologyExtendedError",
        False,
    ]
    assert report["own"] == ["mine", "Topology error"]
    assert report["extended"] == ["Invalid islands", "Invalid islands"]
    assert report["input error"] == [True, False]
    # The topology error carried both islands; the second extended error,
    # seen through the first one's instance, island 1 of group "second";
    # the topology type's cause is unchanged by the other type's translations.
    assert out_island_ids(run) == [[0, 1], [1], [0, 1]]


def run_copied_engine(tmp_path, directory_name: str, with_stdlib: bool):
    """Runs a copy of the engine from its own directory, with or without the
    link to the standard library beside it."""
    directory = tmp_path / directory_name
    directory.mkdir()
    engine = directory / "engine"
    shutil.copy(engine_path(), engine)
    if with_stdlib:
        (directory / "lib").mkdir()
        (directory / "lib" / "python3.11").symlink_to("/usr/lib/python3.11")
    stream = two_islands()
    stream.params = json.dumps(
        dict(QUIET_PARAMS, __engine_package_path=write_package(tmp_path, returning("return RetCode.SUCCESS")))
    )
    return run_engine(["-o", "1", "-E"], stdin=stream.encode(), engine=str(engine))


def test_a_non_ascii_executable_directory_fails_the_start_cleanly(tmp_path):
    run = run_copied_engine(tmp_path, "h\u00e9te", with_stdlib=True)
    # The path does not convert in the C locale: no garbled home, no start.
    assert run.returncode == FATAL_ERROR
    assert run.stderr == "The operation failed: Invalid multibyte text\n"
    assert run.types() == [PHASE, ISLANDS, LOG, PHASE]


def test_without_its_standard_library_the_interpreter_does_not_start(tmp_path):
    assert run_copied_engine(tmp_path, "plain", with_stdlib=True).returncode == SUCCESS
    run = run_copied_engine(tmp_path, "bare", with_stdlib=False)
    # The interpreter prints its path configuration itself.
    assert run.returncode == FATAL_ERROR
    assert run.types() == [PHASE, ISLANDS, LOG, PHASE]
    assert run.of_type(LOG)[0]["text"] == "The operation failed: Python initialization failed"
