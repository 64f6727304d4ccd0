#!/usr/bin/env python3
"""Reads one test stage of contrib/run-tests.sh: CTest's log and the GoogleTest reports.

Usage: test-report.py counts|slowest CTEST_LOG RESULTS_DIR

A CTest case of a GoogleTest binary runs one suite or several (cmake/VkGTestSuites.cmake) and leaves its
report in RESULTS_DIR as <case name, / as _>.json; the other cases (models, corpora, memcheck
runs) count as one test each. "counts" prints the passed and the skipped tests; "slowest" the
15 slowest tests, by GoogleTest's time for a suite's tests and CTest's for the others."""

import json
import os
import re
import sys

# "  12/345 Test  #67: Name ......   Passed    1.23 sec" or "...***Skipped   0.01 sec"
CASE_LINE = re.compile(r"^ *\d+/\d+ +Test +#\d+: (\S+) .*?(Passed|\*\*\*Skipped) +([0-9.]+) sec$")


def tests(log, results):
    """(name, skipped, seconds) of every test the stage ran."""
    out = []
    with open(log) as f:
        for line in f:
            m = CASE_LINE.match(line.rstrip("\n"))
            if not m:
                continue
            name, status, seconds = m.group(1), m.group(2), float(m.group(3))
            report = os.path.join(results, name.replace("/", "_") + ".json")
            if not os.path.exists(report):
                out.append((name, status != "Passed", seconds))
                continue
            with open(report) as r:
                for suite in json.load(r)["testsuites"]:
                    for case in suite["testsuite"]:
                        out.append((f'{suite["name"]}.{case["name"]}', case["result"] == "SKIPPED",
                                    float(case["time"].rstrip("s"))))
    return out


def main():
    mode, log, results = sys.argv[1:4]
    ran = tests(log, results)
    if mode == "counts":
        skipped = sum(1 for _, s, _ in ran if s)
        print(len(ran) - skipped, skipped)
    else:
        for name, _, seconds in sorted(ran, key=lambda t: -t[2])[:15]:
            print(f"{seconds:9.2f}s  {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
