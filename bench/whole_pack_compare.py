#!/usr/bin/env python3
"""Two builds of whole_pack_bench side by side: the whole pack of one case of
generated islands at several thread counts, quiet, beside busy processes and
pinned to two CPUs, and the median time of each build in each setting.

    bench/whole_pack_compare.py BEFORE AFTER [--islands 10000] [--runs 7]
        [--threads 1 2 4 8] [--busy 8] [--pinned-threads 8] [--cpus 0,1]
        [--settings quiet busy pinned]

BEFORE and AFTER are whole_pack_bench executables (e.g. of two worktrees).
Settings: quiet at each thread count; the same while --busy processes spin
(one per CPU by default); --pinned-threads threads with the pack pinned to
--cpus (taskset). On a shared machine the times of one setting spread
widely: the runs of the two builds alternate (and which goes first turns
from round to round), so that a slower spell of the machine falls on both.
Each line gives the medians of the time to the layout and of the packing
time, the change (the median of each round's change, the two builds' runs of
a round side by side), the load average seen, and whether the two builds'
layouts agree (filled fraction and the exact checks of the final UVs:
overlaps, pairs nearer than the margin, smallest gap, islands outside the
box).
"""
import argparse
import os
import statistics
import subprocess
import sys


def run_case(bench, islands, threads, cpus=None):
    command = [bench, "--case", str(islands), str(threads), "plain", "cpu", "500", "1", "0"]
    if cpus:
        command = ["taskset", "-c", cpus] + command
    line = subprocess.run(command, check=True, capture_output=True, text=True).stdout.strip().splitlines()[-1]
    fields = line.split()
    if len(fields) < 15:
        sys.exit(f"{bench}: {line}")
    # islands threads seconds pack_ms fraction overlaps below_margin gap/margin outside placed peak_kb ...
    return float(fields[2]), float(fields[3]), tuple(fields[4:10])


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def measure(builds, settings, runs):
    """Runs every setting runs times per build, interleaved; per setting and build the times,
    pack times and layouts, and the load averages seen."""
    results = {s: {b: ([], [], set()) for b in builds} for s in settings}
    loads = {s: [] for s in settings}
    for r in range(runs):
        for setting in settings:
            order = builds if r % 2 == 0 else builds[::-1]
            for build in order:
                loads[setting].append(load_average())
                seconds, pack_ms, layout = run_case(build, *setting[1:])
                times, packs, layouts = results[setting][build]
                times.append(seconds)
                packs.append(pack_ms)
                layouts.add(layout)
    return results, loads


def report(title, results, loads, builds):
    before, after = builds
    print(f"\n{title}")
    print(f"{'threads':>7} {'before [s]':>10} {'after [s]':>10} {'change':>7} "
          f"{'before pack [ms]':>16} {'after pack [ms]':>15} {'load':>11}  layouts")
    for setting, by_build in results.items():
        tb, pb, lb = by_build[before]
        ta, pa, la = by_build[after]
        mb, ma = statistics.median(tb), statistics.median(ta)
        change = statistics.median(a / b - 1.0 for a, b in zip(ta, tb))
        same = "same" if len(lb) == 1 and lb == la else f"DIFFER {sorted(lb)} {sorted(la)}"
        seen = loads[setting]
        print(f"{setting[2]:>7} {mb:>10.3f} {ma:>10.3f} {100.0 * change:>+6.1f}% "
              f"{statistics.median(pb):>16.0f} {statistics.median(pa):>15.0f} "
              f"{min(seen):>5.1f}-{max(seen):<5.1f}  {same}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("before", help="whole_pack_bench of the build before")
    parser.add_argument("after", help="whole_pack_bench of the build after")
    parser.add_argument("--islands", type=int, default=10000)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2, 4, 8])
    parser.add_argument("--busy", type=int, default=os.cpu_count())
    parser.add_argument("--pinned-threads", type=int, default=8)
    parser.add_argument("--cpus", default="0,1")
    parser.add_argument("--settings", nargs="+", choices=["quiet", "busy", "pinned"],
                        default=["quiet", "busy", "pinned"])
    args = parser.parse_args()
    builds = [args.before, args.after]
    print(f"whole pack of {args.islands} generated islands (whole_pack_bench --case), {args.runs} runs "
          f"per build and setting, medians; load = the 1-minute load average seen before the runs")

    if "quiet" in args.settings:
        quiet = [("quiet", args.islands, t) for t in args.threads]
        report("quiet", *measure(builds, quiet, args.runs), builds)

    if "busy" in args.settings:
        busy = [("busy", args.islands, t) for t in args.threads]
        spinners = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(args.busy)]
        try:
            measured = measure(builds, busy, args.runs)
        finally:
            for process in spinners:
                process.kill()
            for process in spinners:
                process.wait()
        report(f"beside {args.busy} busy processes", *measured, builds)

    if "pinned" in args.settings:
        pinned = [("pinned", args.islands, args.pinned_threads, args.cpus)]
        report(f"pinned to CPUs {args.cpus}", *measure(builds, pinned, args.runs), builds)


if __name__ == "__main__":
    main()
