"""Runs the engine many times on thin-faced islands aligned rescaled on a few
threads: how many runs end by themselves, and how soon a SIGQUIT at a random
moment ends one.

The input and the engine package are the end-to-end test's
(tests/e2e/test_script_islands.py, thin_faced_stars and RESCALED_ALIGNMENT):
120 islands, 30 stars of 24 corners at 4 scales, each outer edge carrying a
triangle of zero area; align_similar in BORDER_SHAPE mode, precision 200,
threshold 0.1, vertex_threshold 0.02, adjust_scale.

Usage (from the build directory):
  /usr/bin/python3 ../bench/rescaled_alignment_runs.py --engine engine/engine --runs 200 --cancels 100
"""

import argparse
import json
import random
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))

from engine_packages import QUIET_PARAMS, write_package  # noqa: E402
from test_script_islands import RESCALED_ALIGNMENT, thin_faced_stars  # noqa: E402
from tgrx_host import LOG, PHASE, InteractiveRun  # noqa: E402


def one_run(engine, package, seed, threads, limit, cancel_after=None):
    """(seconds to Phase 2 or None when it did not end within limit, exit
    code or None, seconds from the SIGQUIT to Phase 2 or None)."""
    stream = thin_faced_stars(seed)
    stream.params = json.dumps(dict(QUIET_PARAMS, __engine_package_path=package))
    run = InteractiveRun(["-o", "1", "-E", "-t", str(threads)], stdin=stream.encode(), engine=engine)
    try:
        run.read_until(lambda frame: frame.type == LOG and frame.body["text"] == "aligning", "the alignment")
        started = time.monotonic()
        if cancel_after is not None:
            time.sleep(cancel_after)
            seconds, code, _ = run.cancel_and_finish()
            return time.monotonic() - started, code, seconds
        ended = []
        reader = threading.Thread(
            target=lambda: ended.append(run.read_until(lambda f: f.type == PHASE and f.body["phase"] == 2)),
            daemon=True)
        reader.start()
        reader.join(limit)
        if not ended:
            return None, None, None
        elapsed = time.monotonic() - started
        run.send(b"fin")
        code, _ = run.finish()[:2]
        return elapsed, code, None
    except Exception:
        return None, None, None
    finally:
        run.kill()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--engine", required=True)
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--cancels", type=int, default=100)
    parser.add_argument("--threads", type=int, default=3)
    parser.add_argument("--limit", type=float, default=40.0, help="seconds after which a run counts as hung")
    args = parser.parse_args()
    engine = str(Path(args.engine).resolve())
    with tempfile.TemporaryDirectory() as directory:
        package = write_package(Path(directory), RESCALED_ALIGNMENT)
        times, hung, failed = [], 0, 0
        for i in range(args.runs):
            elapsed, code, _ = one_run(engine, package, i, args.threads, args.limit)
            if elapsed is None:
                hung += 1
            elif code != 0:
                failed += 1
            else:
                times.append(elapsed)
        print(f"{args.runs} runs on {args.threads} threads: {len(times)} ended by themselves, {hung} hung "
              f"(no end within {args.limit:g} s), {failed} failed")
        if times:
            print(f"  run time median {statistics.median(times):.2f} s, longest {max(times):.2f} s")
        typical = statistics.median(times) if times else 1.0
        rnd = random.Random(1)
        latencies, late, unanswered = [], 0, 0
        for i in range(args.cancels):
            _, code, seconds = one_run(engine, package, 1000 + i, args.threads, args.limit,
                                       cancel_after=rnd.uniform(0.0, typical))
            if seconds is None:
                unanswered += 1
                continue
            latencies.append(seconds)
            late += seconds > 1.0
        print(f"{args.cancels} SIGQUITs at random moments: {len(latencies)} answered, {unanswered} not, "
              f"{late} later than 1 s")
        if latencies:
            print(f"  signal to Phase 2: median {statistics.median(latencies) * 1000:.0f} ms, "
                  f"longest {max(latencies) * 1000:.0f} ms")


if __name__ == "__main__":
    main()
