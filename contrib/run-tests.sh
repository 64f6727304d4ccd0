#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#  0. the layer check: no file includes a header of a higher layer; clang's thread-safety
#     analysis of the libraries' lock annotations (parsed only, warnings are errors);
#  1. an AddressSanitizer + UndefinedBehaviorSanitizer build that runs every unit test;
#  2. a ThreadSanitizer build of the test files that start threads, running those tests;
#     both sanitizer builds with the lock-order check of src/sync.h on;
#  3. a plain optimised build of the binaries the valgrind tests run and of the benchmarks
#     (with the libraries they link): the crypto and curve tests under valgrind, and a short
#     benchmark run.
# CI builds compile in batches of sources (VK_UNITY_BUILD) and the sanitizer builds at -Og;
# ccache is used when present. Every stage prints its wall time, the total follows, then the
# 15 slowest cases of each test stage (CTest's own times); the closing line counts the passed
# and the skipped cases apart.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"

JOBS=${JOBS:-$(nproc)}
export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

LOGDIR=$(mktemp -d)
trap 'rm -rf "$LOGDIR"' EXIT
TIMES="$LOGDIR/times"
passed=0
skipped=0
CTEST_LOGS=()
start=$(date +%s)

stage() { # name, command...: runs the command and records its wall time
  local name=$1; shift
  local t0=$(date +%s)
  echo "== $name"
  "$@"
  local dt=$(( $(date +%s) - t0 ))
  printf '%-34s %5ss\n' "$name" "$dt" >> "$TIMES"
  echo "== $name: ${dt}s"
}

configure() { # dir, extra args...
  local dir=$1; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVK_UNITY_BUILD=ON "$@" >/dev/null
}

configure_clang() { CC=clang-14 CXX=clang++-14 configure "$@"; }

# CTest's line of one finished case: "  12/345 Test  #67: Name ......   Passed    1.23 sec".
CASE_LINE='^ *[0-9]+/[0-9]+ +Test +#[0-9]+: '

run_ctest() { # log name, ctest args...
  local log="$LOGDIR/$1.log"; shift
  ctest "$@" --output-on-failure | tee "$log"
  CTEST_LOGS+=("$log")
  passed=$(( passed + $(grep -Ec "$CASE_LINE.* Passed +[0-9.]+ sec" "$log" || true) ))
  skipped=$(( skipped + $(grep -Ec "$CASE_LINE.*\*\*\*Skipped +[0-9.]+ sec" "$log" || true) ))
}

slowest() { # CTest log: its 15 slowest cases, slowest first
  grep -E "$CASE_LINE" "$1" | sed -E "s|$CASE_LINE([^ ]+) .* ([0-9.]+) sec\$|\2 \1|" |
    sort -rn | awk 'NR <= 15 { printf "%9.2fs  %s\n", $1, $2 }' # reads all: no SIGPIPE under pipefail
}

stage "install" "$ROOT/contrib/install-deps.sh"
stage "layer check" python3 "$ROOT/contrib/check-layers.py" "$ROOT"
# clang's lock analysis over the libraries: parsed and analysed, no code generated. One batch
# a library parses each shared header once per library (about 60% of the processor time of
# batches of 16).
stage "thread-safety: configure" configure_clang build/ci-tsa -DVK_UNITY_BATCH_SIZE=0 \
  -DVK_BUILD_TESTS=OFF -DVK_BUILD_BENCH=OFF -DVK_FUZZ=off -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
stage "thread-safety: check" python3 "$ROOT/contrib/check-thread-safety.py" build/ci-tsa "$JOBS"

stage "asan: configure" configure build/ci-asan -DVK_SANITIZE=address,undefined -DVK_OPTIMIZE=-Og -DVK_BUILD_BENCH=OFF -DVK_DEBUG_LOCKORDER=ON
stage "asan: build" cmake --build build/ci-asan -j "$JOBS"
stage "asan: tests" run_ctest asan --test-dir build/ci-asan -j "$JOBS" --timeout 900

stage "tsan: configure" configure build/ci-tsan -DVK_SANITIZE=thread -DVK_OPTIMIZE=-Og -DVK_BUILD_BENCH=OFF -DVK_DEBUG_LOCKORDER=ON
stage "tsan: build" cmake --build build/ci-tsan -j "$JOBS"
stage "tsan: tests" run_ctest tsan --test-dir build/ci-tsan -j "$JOBS" -L threads --timeout 900

stage "plain: configure" configure build/ci-plain -DVK_VALGRIND_TESTS=ON
stage "plain: build" cmake --build build/ci-plain -j "$JOBS" --target vk_valgrind_binaries bench_vorlent
stage "plain: valgrind tests" run_ctest valgrind --test-dir build/ci-plain -j "$JOBS" -L valgrind --timeout 1800
stage "plain: benchmark smoke run" sh -c 'out=$(VK_BENCH_SMOKE=1 build/ci-plain/bench/bench_vorlent --benchmark_min_time=0.001 2>&1) || { printf "%s\n" "$out"; exit 1; }; ! printf "%s\n" "$out" | grep "ERROR OCCURRED"'

echo "== stage times"
cat "$TIMES"
printf '%-34s %5ss\n' "total" "$(( $(date +%s) - start ))"
for log in "${CTEST_LOGS[@]}"; do
  echo "== slowest cases: $(basename "$log" .log) tests"
  slowest "$log"
done
echo "all: $passed passed, 0 failed, $skipped skipped"
