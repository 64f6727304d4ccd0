#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#  1. an AddressSanitizer + UndefinedBehaviorSanitizer build that runs every unit test;
#  2. a plain optimised build: the crypto and curve tests under valgrind, and a short
#     smoke run of the benchmark binary.
# Both builds are optimised and carry no debug info; ccache is used when present.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
"$ROOT/contrib/install-deps.sh"

JOBS=${JOBS:-$(nproc)}
export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"

configure() { # dir, extra args...
  local dir=$1; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
}

LOGDIR=$(mktemp -d)
trap 'rm -rf "$LOGDIR"' EXIT
total=0
count() { # ctest log: adds its test count to the total
  local n
  n=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$1" | tail -n 1)
  total=$(( total + ${n:-0} ))
}

start=$(date +%s)
echo "== sanitizer build (address, undefined)"
configure build/ci-asan -DVK_SANITIZE=address,undefined -DVK_BUILD_BENCH=OFF
cmake --build build/ci-asan -j "$JOBS"
ctest --test-dir build/ci-asan -j "$JOBS" --output-on-failure --timeout 900 | tee "$LOGDIR/asan.log"
count "$LOGDIR/asan.log"

echo "== plain build: valgrind tests and benchmark smoke run"
configure build/ci-plain -DVK_VALGRIND_TESTS=ON
cmake --build build/ci-plain -j "$JOBS"
ctest --test-dir build/ci-plain -j "$JOBS" -L valgrind --output-on-failure --timeout 1800 | tee "$LOGDIR/valgrind.log"
count "$LOGDIR/valgrind.log"
build/ci-plain/bench/bench_vorlent --benchmark_min_time=0.001 >/dev/null 2>&1
echo "== finished in $(( $(date +%s) - start ))s"
echo "all: $total passed, 0 failed"
