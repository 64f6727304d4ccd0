#!/usr/bin/env python3
"""The benchmarks' smoke run: every row once at its smallest size (VK_BENCH_SMOKE=1), spread
over JOBS processes side by side.

Usage: bench-smoke.py BENCH_BINARY JOBS

Rows go to the processes in turn, one by one: the costly rows (a node or a chain set up per
row) come in families of neighbouring names, which this spreads evenly. Fails, printing the
process's output, when a process exits with an error, a row reports one, or a listed row did
not run."""

import os
import re
import subprocess
import sys


def escaped(name):
    """The name as a literal in an extended regular expression (the filter's syntax)."""
    return re.sub(r"([.\[\](){}*+?|^$\\])", r"\\\1", name)


def main():
    binary, jobs = sys.argv[1], max(1, int(sys.argv[2]))
    env = dict(os.environ, VK_BENCH_SMOKE="1")
    listed = subprocess.run([binary, "--benchmark_list_tests"], env=env, check=True,
                            stdout=subprocess.PIPE, text=True).stdout.split()
    shards = [listed[i::jobs] for i in range(jobs) if listed[i::jobs]]
    runs = []
    for shard in shards:
        pattern = "^(" + "|".join(escaped(name) for name in shard) + ")$"
        command = [binary, "--benchmark_min_time=0.001", "--benchmark_filter=" + pattern,
                   "--benchmark_format=console", "--benchmark_color=false"]
        runs.append(subprocess.Popen(command, env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True))
    failed = False
    ran = 0
    for run in runs:
        out, _ = run.communicate()
        rows = [line for line in out.splitlines() if line and line.split()[0] in listed]
        ran += len(rows)
        if run.returncode != 0 or "ERROR OCCURRED" in out:
            failed = True
            print(out)
    if not failed and ran != len(listed):
        failed = True
        print("bench-smoke.py: %d rows listed, %d ran" % (len(listed), ran))
    print("benchmark smoke run: %d rows in %d processes%s" % (len(listed), len(runs), ", FAILED" if failed else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
