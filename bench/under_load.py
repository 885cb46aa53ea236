#!/usr/bin/env python3
"""The packer beside other busy processes: one pack_speed_bench case at two
thread counts, run in turn while as many busy processes as the machine has
CPUs spin, and the median time of each.

    bench/under_load.py build/bench/pack_speed_bench [--runs 5] [--busy N]
        [--case islands 10000 2000] [--threads 1 8]

On a shared machine the times of one setting spread widely: the runs of the
two settings alternate, so that a slower spell of the machine falls on both.
"""
import argparse
import os
import statistics
import subprocess
import sys


def run_case(bench, kind, count, threads, precision):
    out = subprocess.run([bench, "--case", kind, str(count), str(threads), str(precision)],
                         check=True, capture_output=True, text=True).stdout
    # The case's last line: seconds, filled fraction, shelf floor, placed, peak KB.
    return float(out.strip().splitlines()[-1].split()[0])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("bench", help="the pack_speed_bench executable")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--busy", type=int, default=os.cpu_count())
    parser.add_argument("--case", nargs=3, default=["islands", "10000", "2000"],
                        metavar=("KIND", "COUNT", "PRECISION"))
    parser.add_argument("--threads", type=int, nargs=2, default=[1, 8])
    args = parser.parse_args()
    kind, count, precision = args.case[0], int(args.case[1]), int(args.case[2])

    busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(args.busy)]
    times = {t: [] for t in args.threads}
    try:
        for _ in range(args.runs):
            for t in args.threads:
                times[t].append(run_case(args.bench, kind, count, t, precision))
    finally:
        for process in busy:
            process.kill()
        for process in busy:
            process.wait()
    print(f"{kind} {count} at precision {precision}, {args.busy} busy processes, {args.runs} runs each")
    for t in args.threads:
        runs = " ".join(f"{s:.2f}" for s in sorted(times[t]))
        print(f"{t} threads: median {statistics.median(times[t]):.2f} s   ({runs})")


if __name__ == "__main__":
    main()
