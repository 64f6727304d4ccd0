#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#  0. the layer check: no file includes a header of a higher layer;
#  1. an AddressSanitizer + UndefinedBehaviorSanitizer build that runs every unit test;
#  2. a ThreadSanitizer build of the test binaries that start threads, running those tests;
#  3. a plain optimised build of the libraries, the binaries the valgrind tests run and the
#     benchmarks: the crypto and curve tests under valgrind, and a short benchmark run.
# CI builds compile in batches of sources (VK_UNITY_BUILD) and the sanitizer builds at -Og;
# ccache is used when present. Every stage prints its wall time, and the total comes last.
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
total=0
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

run_ctest() { # log name, ctest args...
  local log="$LOGDIR/$1.log"; shift
  ctest "$@" --output-on-failure | tee "$log"
  local n
  n=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -n 1)
  total=$(( total + ${n:-0} ))
}

stage "install" "$ROOT/contrib/install-deps.sh"
stage "layer check" python3 "$ROOT/contrib/check-layers.py" "$ROOT"

stage "asan: configure" configure build/ci-asan -DVK_SANITIZE=address,undefined -DVK_OPTIMIZE=-Og -DVK_BUILD_BENCH=OFF
stage "asan: build" cmake --build build/ci-asan -j "$JOBS"
stage "asan: tests" run_ctest asan --test-dir build/ci-asan -j "$JOBS" --timeout 900

stage "tsan: configure" configure build/ci-tsan -DVK_SANITIZE=thread -DVK_OPTIMIZE=-Og -DVK_BUILD_BENCH=OFF
stage "tsan: build" cmake --build build/ci-tsan -j "$JOBS"
stage "tsan: tests" run_ctest tsan --test-dir build/ci-tsan -j "$JOBS" -L threads --timeout 900

stage "plain: configure" configure build/ci-plain -DVK_VALGRIND_TESTS=ON
stage "plain: build" cmake --build build/ci-plain -j "$JOBS" --target vk_libraries vk_valgrind_binaries bench_vorlent
stage "plain: valgrind tests" run_ctest valgrind --test-dir build/ci-plain -j "$JOBS" -L valgrind --timeout 1800
stage "plain: benchmark smoke run" sh -c 'build/ci-plain/bench/bench_vorlent --benchmark_min_time=0.001 >/dev/null 2>&1'

echo "== stage times"
cat "$TIMES"
printf '%-34s %5ss\n' "total" "$(( $(date +%s) - start ))"
echo "all: $total passed, 0 failed"
