#!/usr/bin/env python3
"""Runs Google Benchmark programs several times and prints min / median.

Each round runs every program once (the programs alternate, so load that
changes during the session falls on all of them alike) and reads the real
time of each benchmark: the fastest of its --reps repetitions within that
run, so that a moment of load on a shared machine does not make the run's
figure. Ratios are formed within a round, from one program's
figures of that round, and then summarised: a ratio is always between
figures of the same run.

Usage: paired_runs.py --runs N [--reps R] [--filter REGEX] [--ratio NAME:ANCHOR ...]
                      LABEL=PROGRAM [LABEL=PROGRAM ...]
A ratio's names may list alternatives separated by "|" (the first that a
program has counts), so that programs whose benchmarks were renamed compare.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys


def run_once(program, bench_filter, reps):
    cmd = [program, "--benchmark_format=json", "--benchmark_repetitions=%d" % reps]
    if bench_filter:
        cmd.append("--benchmark_filter=" + bench_filter)
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    times = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type", "iteration") != "iteration":
            continue  # the aggregates
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
        name = b.get("run_name", b["name"])
        t = b["real_time"] * scale  # milliseconds
        times[name] = min(times.get(name, t), t)
    return times


def pick(times, names):
    for name in names.split("|"):
        if name in times:
            return name, times[name]
    return None, None


def summary(values):
    return "min %8.4f  median %8.4f" % (min(values), statistics.median(values))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--filter", default="")
    parser.add_argument("--ratio", action="append", default=[])
    parser.add_argument("programs", nargs="+")
    args = parser.parse_args()
    programs = [p.split("=", 1) for p in args.programs]

    print("load average before: %.2f %.2f %.2f" % os.getloadavg())
    rounds = {label: [] for label, _ in programs}
    for r in range(args.runs):
        for label, program in programs:
            rounds[label].append(run_once(program, args.filter, args.reps))
        print("  round %d of %d done, load %.2f" % (r + 1, args.runs, os.getloadavg()[0]),
              file=sys.stderr)
    print("load average after:  %.2f %.2f %.2f" % os.getloadavg())
    print("%d runs of each program, each the fastest of %d repetitions; times in ms (real time)"
          % (args.runs, args.reps))

    for label, _ in programs:
        print("\n== %s ==" % label)
        names = list(rounds[label][0].keys())
        for name in names:
            values = [t[name] for t in rounds[label] if name in t]
            print("  %-44s %s" % (name, summary(values)))
        for spec in args.ratio:
            top, anchor = spec.split(":")
            ratios, shown = [], None
            for t in rounds[label]:
                a, x = pick(t, top)
                b, y = pick(t, anchor)
                if x is not None and y:
                    ratios.append(x / y)
                    shown = "%s / %s" % (a, b)
            if ratios:
                print("  ratio %-38s %s" % (shown, summary(ratios)))


if __name__ == "__main__":
    main()
