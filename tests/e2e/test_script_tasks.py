"""The script's tasks, run by the engine with the test module tgrx_test
(tests/e2e/task_fixture_engine.cpp): starting, waiting, the book of running
and finished runs, cancellation by SIGQUIT or SIGINT while the script
waits, the join of every task thread at the end, and handlers that call back
into the engine from task threads while other tasks run."""

import json
import signal

import pytest

from engine_packages import CANCELLED, FATAL_ERROR, NO_SPACE, QUIET_PARAMS, SUCCESS, report_of, run_package, two_islands
from engine_packages import ERROR_OF, write_package
from tgrx_host import ISLANDS, JSON, LOG, PHASE, InteractiveRun, fixture_engine_path

PREAMBLE = (
    """
    import json
    import time
    import tgrx_core as t
    import tgrx_test

    def asyn():
        config = t.RunConfig()
        config.asyn = True
        return config

    def code(task):
        return None if task.result is None else int(task.result.ret_code)
    """
    + ERROR_OF
)


def run_tasks(tmp_path, body: str, **kwargs):
    return run_package(tmp_path, PREAMBLE + body, engine=fixture_engine_path(), **kwargs)


def test_starting_and_waiting_for_tasks(tmp_path):
    run = run_tasks(
        tmp_path,
        """
    def run(cx):
        p = t.packer
        r = {"nothing runs": [p.wait_for_all_tasks(0), p.wait_for_all_tasks()]}

        long = tgrx_test.WaitTask(1, 60000)
        p.run_task(long, asyn())
        # An asynchronous start returns at once.
        r["long"] = [code(long), p.wait_for_all_tasks(0)]
        long.wait_until_running()
        start = time.monotonic()
        r["timed wait"] = [p.wait_for_all_tasks(wait_time=50), time.monotonic() - start]
        r["started twice"] = error_of(lambda: p.run_task(long, asyn()))
        r["id of a started task"] = error_of(lambda: setattr(long, "id", 5))

        # A synchronous start returns once the task has finished.
        short = tgrx_test.WaitTask(2, 20)
        p.run_task(short, t.RunConfig())
        r["short"] = code(short)
        # It can run again after it finished: a second run of its own.
        p.run_task(short, t.RunConfig())
        r["short again"] = code(short)
        t.packer.send_json(json.dumps(r))
        # Returns while the long task still runs.
        return t.RetCode.NO_SPACE
    """,
    )
    assert run.returncode == NO_SPACE, run.stderr
    report = report_of(run)
    assert report["nothing runs"] == [True, True]
    assert report["long"] == [None, False]
    timed_out, waited = report["timed wait"]
    assert timed_out is False and waited >= 0.045
    assert report["started twice"] == ["RuntimeError", "Task already started"]
    assert report["id of a started task"] == ["RuntimeError", "Trying to modify a protected object"]
    assert report["short"] == SUCCESS and report["short again"] == SUCCESS
    # The long task was stopped by the end of the operation and its thread
    # joined before the process ended: its run got to its end.
    assert run.stderr.count("task 2 ended") == 2
    assert "task 1 ended" in run.stderr


WAIT_FOR_CANCEL = """
    def run(cx):
        p = t.packer
        task = tgrx_test.WaitTask(5, 60000)
        p.run_task(task, asyn())
        task.wait_until_running()
        p.send_log(t.LogType.STATUS, "waiting")
        WAIT
        # The waits above may end on another task: this one is stopped meanwhile.
        task.wait_for_finish()
        r = {"task": code(task)}
        # Started after the cancellation: does not run.
        late = tgrx_test.WaitTask(6, 60000)
        p.run_task(late, t.RunConfig())
        r["late"] = code(late)
        r["topology"] = error_of(lambda: p.parse_island_topology(cx.input_islands))
        p.send_json(json.dumps(r))
        return t.RetCode.NO_SPACE
    """


@pytest.mark.parametrize(
    "wait, sig",
    [
        ("p.wait_for_all_tasks()", signal.SIGQUIT),
        ("task.wait_for_finish()", signal.SIGQUIT),
        ("p.run_task(tgrx_test.WaitTask(7, 60000), t.RunConfig())", signal.SIGQUIT),
        # SIGINT cancels the same way: the interpreter does not take it.
        ("p.wait_for_all_tasks()", signal.SIGINT),
    ],
)
def test_a_cancel_signal_while_the_script_waits_on_a_running_task(tmp_path, wait, sig):
    stream = two_islands()
    params = dict(QUIET_PARAMS, __engine_package_path=write_package(tmp_path, PREAMBLE + WAIT_FOR_CANCEL.replace("WAIT", wait)))
    stream.params = json.dumps(params)
    # Started as a host that leaves the signals unblocked: the engine itself
    # keeps them from the interpreter.
    engine = InteractiveRun(
        ["-o", "1", "-E"], stdin=stream.encode(), engine=fixture_engine_path(), signals_blocked=False
    )
    try:
        frames = []
        while True:
            frame = engine.read_frame()
            assert frame is not None, "the engine ended before the script waited"
            frames.append(frame)
            if frame.type == LOG and frame.body["text"] == "waiting":
                break
        engine.signal(sig)
        # Up to the last frame, Phase 2; the engine then waits for "fin".
        while not (frames[-1].type == PHASE and frames[-1].body["phase"] == 2):
            frame = engine.read_frame()
            assert frame is not None, "the engine ended without Phase 2"
            frames.append(frame)
        returncode, stderr = engine.finish()
    finally:
        engine.kill()
    # The script got control back and its code is the operation's.
    assert returncode == NO_SPACE, stderr
    report = json.loads([f.body["text"] for f in frames if f.type == JSON][-1])
    # The task ended early: it saw the cancel flag (CANCELLED) or was
    # interrupted in its wait by the stop of all tasks (FATAL_ERROR),
    # whichever came first.
    assert report.pop("task") in (CANCELLED, FATAL_ERROR)
    assert report == {
        "late": CANCELLED,
        "topology": ["OpCancelledException", "Operation cancelled"],
    }
    assert "task 5 ended" in stderr
    assert "task 6 ended" not in stderr


def test_handlers_calling_back_into_the_engine_from_task_threads(tmp_path):
    """Handlers run on task threads under the handler mutex and the
    interpreter lock while the script waits and other tasks start and end;
    they log, test the running tasks and start tasks of their own."""
    run = run_tasks(
        tmp_path,
        """
    TASKS, CALLS = 4, 40

    def handler(calls, task):
        p = t.packer
        calls.append(task.id)
        p.send_log(t.LogType.INFO, "call %d" % task.id)
        p.wait_for_all_tasks(0)
        if len(calls) % 10 == 0:
            p.run_task(tgrx_test.WaitTask(1000 + len(calls), 1), asyn())

    def run(cx):
        p = t.packer
        calls = []
        tasks = [tgrx_test.HandlerTask(i, CALLS, handler, calls) for i in range(TASKS)]
        for task in tasks:
            p.run_task(task, asyn())
        # Synchronous runs between them, while the handlers run.
        for i in range(5):
            p.run_task(tgrx_test.WaitTask(100 + i, 2), t.RunConfig())
        all_done = p.wait_for_all_tasks()
        p.send_json(json.dumps({
            "done": all_done,
            "codes": [code(task) for task in tasks],
            "calls": sorted(calls),
        }))
        return t.RetCode.SUCCESS
    """,
        timeout=120,
    )
    assert run.returncode == SUCCESS, run.stderr
    report = report_of(run)
    assert report["done"] is True
    assert report["codes"] == [SUCCESS] * 4
    assert report["calls"] == sorted(list(range(4)) * 40)
    assert len([body for body in run.of_type(LOG) if body["text"].startswith("call ")]) == 160
    # Every task a handler started ran to its end before the process ended.
    assert sum(f"task {1000 + n} ended" in run.stderr for n in range(10, 161, 10)) == 16


def test_tasks_that_threads_of_the_script_start_until_the_end_are_joined(tmp_path):
    """Threads the script starts itself outlive its run(): they go on
    starting tasks while the engine stops. Once the engine stops, starts are
    refused with a script error, and every task started before is joined: a
    task thread left running while the process goes away can crash it. The
    window is narrow, so the run is repeated."""
    for attempt in range(5):
        run = run_tasks(
            tmp_path,
            """
    import os
    import threading

    started = threading.Event()

    def keep_starting(first):
        n = first
        while True:
            n += 1
            try:
                t.packer.run_task(tgrx_test.WaitTask(n, 1), asyn())
            except Exception as e:
                os.write(2, ("refused: %s: %s\\n" % (type(e).__name__, e)).encode())
                return
            started.set()

    def run(cx):
        for k in (1, 2):
            threading.Thread(target=keep_starting, args=(k * 1000000,), daemon=True).start()
        started.wait(60)
        return t.RetCode.SUCCESS
    """,
        )
        assert run.returncode == SUCCESS, f"attempt {attempt}: exit {run.returncode}\n{run.stderr[-2000:]}"
        assert run.types() == [PHASE, ISLANDS, PHASE]
        refusals = [line for line in run.stderr.splitlines() if line.startswith("refused: ")]
        assert set(refusals) <= {"refused: RuntimeError: The engine is stopping: no task can be started"}


def test_a_failing_handler_fails_its_task_not_the_script(tmp_path):
    run = run_tasks(
        tmp_path,
        """
    def handler(context, task):
        raise ValueError("handler failed")

    def run(cx):
        task = tgrx_test.HandlerTask(1, 1, handler, None)
        t.packer.run_task(task, t.RunConfig())
        t.packer.send_json(json.dumps(code(task)))
        return t.RetCode.SUCCESS
    """,
    )
    assert run.returncode == SUCCESS
    assert report_of(run) == 1
    assert "ValueError: handler failed" in run.stderr


def test_engine_errors_take_the_standard_translation(tmp_path):
    kinds = {
        "input": ["InputError", "Bad value from the script"],
        "cancelled": ["OpCancelledException", "Operation cancelled"],
        "invalid_islands": ["InvalidIslandsError", "Invalid islands"],
        "invalid_islands_extended": ["InvalidIslandsExtendedError", "Invalid islands"],
        "invalid_topology": ["InvalidTopologyExtendedError", "Topology error"],
        # No standard base: the binding layer cannot name them.
        "iparam": ["RuntimeError", "unidentifiable C++ exception"],
        "op_failed": ["RuntimeError", "unidentifiable C++ exception"],
        "out_of_range": ["IndexError", "_Map_base::at"],
        "invalid_argument": ["ValueError", "Matrix not inversible"],
        "bad_alloc": ["MemoryError", ""],
        "runtime": ["RuntimeError", "Invalid value"],
        "not_supported": ["RuntimeError", "Operation not supported"],
        "unsupported_function": ["RuntimeError", "Unsupported function called"],
    }
    run = run_tasks(
        tmp_path,
        """
    KINDS = %r

    def run(cx):
        r = {}
        for kind in KINDS:
            r[kind] = error_of(lambda: tgrx_test.raise_engine_error(kind))
        # The translated types carry the last exception of their kind.
        r["what"] = [t.InputError.what, t.OpCancelledException.what, t.InvalidIslandsError.what,
                     type(t.InputError.cause).__name__, t.InvalidIslandsExtendedError.cause.invalid_islands]
        t.packer.send_json(json.dumps(r))
        return t.RetCode.SUCCESS
    """
        % list(kinds),
    )
    assert run.returncode == SUCCESS, run.stderr
    report = report_of(run)
    assert report.pop("what") == [
        "Bad value from the script",
        "Operation cancelled",
        "Invalid islands",
        "InputError",
        None,
    ]
    assert report == kinds
