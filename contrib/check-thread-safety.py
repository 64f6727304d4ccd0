#!/usr/bin/env python3
"""Checks the lock annotations of the libraries with clang's thread-safety analysis.

Usage: check-thread-safety.py BUILD_DIR JOBS

BUILD_DIR is a clang build configured with CMAKE_EXPORT_COMPILE_COMMANDS, best without tests,
so that only the libraries are listed (the test command needs no such build: its
AddressSanitizer build compiles them with -Werror=thread-safety). Each unit is parsed and analysed
with -fsyntax-only, which runs the whole analysis without generating code, and any warning of
the analysis is an error. Exits non-zero when one unit fails."""

import json
import os
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor


def check(entry):
    args = shlex.split(entry["command"]) if "command" in entry else entry["arguments"]
    out = []
    skip = False
    for a in args:
        if skip:
            skip = False
            continue
        if a == "-o":
            skip = True
            continue
        out.append(a)
    out += ["-fsyntax-only", "-Wthread-safety", "-Werror=thread-safety"]
    r = subprocess.run(out, cwd=entry["directory"], capture_output=True, text=True)
    return entry["file"], r.returncode, r.stderr


def main():
    build_dir, jobs = sys.argv[1], int(sys.argv[2])
    with open(f"{build_dir}/compile_commands.json") as f:
        # C units hold no locks; sources the build generates (the curve tables) do not exist yet.
        entries = [e for e in json.load(f) if not e["file"].endswith(".c") and os.path.exists(e["file"])]
    failed = 0
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        for name, code, err in pool.map(check, entries):
            if code != 0:
                failed += 1
                print(f"thread-safety check failed: {name}\n{err}")
    print(f"thread-safety check: {len(entries) - failed} of {len(entries)} units clean")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
