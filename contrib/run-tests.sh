#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#  0. the layer check: no file includes a header of a higher layer; clang's thread-safety
#     analysis of the libraries' lock annotations (parsed only, warnings are errors);
#  1. an AddressSanitizer + UndefinedBehaviorSanitizer build that runs every unit test, the
#     functional scenarios (its vorlentd processes, in a network namespace each) and a short
#     benchmark run (its benchmarks);
#  2. a ThreadSanitizer build of the test files that start threads, running those tests;
#     both sanitizer builds with the lock-order check of src/sync.h on;
#  3. a plain optimised build of only the binaries the valgrind tests run (layers 0 to 2): the
#     crypto and curve tests under valgrind.
# One sanitized build serves the scenarios and the benchmark rows: a plain build of every library
# for them alone cost more than the whole of their runs.
# CI builds compile in batches of sources (VK_UNITY_BUILD) and the sanitizer builds at -Og, the
# test binaries' own sources at -O0 (VK_TEST_OPTIMIZE: half the compile time under the
# sanitizers, with the same checks; the work they drive runs in the libraries) and with clang
# (VK_TEST_COMPILER: GCC spends 2.2 to 2.8 times its processor time on an instrumented test
# batch); GCC compiles every library and links, so the node's code under test is GCC's;
# ccache is used when present. Every stage prints its wall time and the processor time of its
# processes, the total follows, then the 15 slowest tests of each test stage; the closing line
# counts the passed and the skipped tests apart (contrib/test-report.py reads both from CTest's
# log and the GoogleTest reports, one CTest case running one suite or several).
# The thread-safety analysis, the ThreadSanitizer build and stage 3 run beside stage 1 at the
# lowest priority (nice 19), so they take a core only when the AddressSanitizer build or its tests
# leave one idle: the ends of a build, tests waiting on their children, sockets or disks (about a
# tenth of the run on two cores). The ThreadSanitizer tests start once stage 1 and their build
# are done: they read the data that stage 1's tests made once. The wall times of the stages beside include the time
# they waited for a core.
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
declare -A BESIDE_PIDS=()
kill_tree() { # pid: the process and every descendant
  local child
  for child in $(pgrep -P "$1" || true); do kill_tree "$child"; done
  kill "$1" 2>/dev/null || true
}
cleanup() {
  local pid
  for pid in "${BESIDE_PIDS[@]}"; do kill_tree "$pid"; done
  rm -rf "$LOGDIR"
}
trap cleanup EXIT
TIMES="$LOGDIR/times"
CTEST_LOGS="$LOGDIR/ctest-logs"
: > "$CTEST_LOGS"
start=$(date +%s)

cpu_ticks() { # shell pid: user + system time of its finished child processes, in clock ticks
  local fields
  read -ra fields < "/proc/$1/stat"
  echo $(( fields[15] + fields[16] ))
}

stage() { # name, command...: runs the command and records its wall and processor time
  local name=$1; shift
  # The shell running the stage: the main one, or the one of the stages beside.
  local shell=$BASHPID
  local t0=$(date +%s) c0=$(cpu_ticks "$shell")
  echo "== $name"
  "$@"
  local dt=$(( $(date +%s) - t0 )) cpu=$(( ($(cpu_ticks "$shell") - c0) / $(getconf CLK_TCK) ))
  printf '%-34s %5ss %6ss CPU\n' "$name" "$dt" "$cpu" >> "$TIMES"
  echo "== $name: ${dt}s, ${cpu}s CPU"
}

configure() { # dir, extra args...
  local dir=$1; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVK_UNITY_BUILD=ON "$@" >/dev/null
}

configure_clang() { CC=clang-14 CXX=clang++-14 configure "$@"; }

run_ctest() { # log name, build dir, ctest args...
  # The reports move out of the build after the stage: a later stage on the same build starts
  # with an empty report directory and must not take the earlier stage's with it.
  local log="$LOGDIR/$1.log" results="$LOGDIR/$1.results" dir=$2; shift 2
  rm -rf "$dir/test_results" && mkdir -p "$dir/test_results"
  ctest --test-dir "$dir" "$@" --output-on-failure | tee "$log"
  mv "$dir/test_results" "$results"
  echo "$log $results" >> "$CTEST_LOGS"
}

stage "install" "$ROOT/contrib/install-deps.sh"
stage "layer check" python3 "$ROOT/contrib/check-layers.py" "$ROOT"

# The chains and index files tests make once are kept under the digest of their sources, in a
# directory both sanitizer builds share: the ThreadSanitizer stage reads what the first made.
SHARED_CACHE="-DVK_TEST_CACHE_DIR=$ROOT/build/ci-test-cache"

# The stages beside, each group in a shell of its own at the lowest priority.
beside_tsan() {
  # clang's lock analysis over the libraries: parsed and analysed, no code generated. One batch
  # a library parses each shared header once per library (about 60% of the processor time of
  # batches of 16).
  stage "thread-safety: configure" configure_clang build/ci-tsa -DVK_UNITY_BATCH_SIZE=0 \
    -DVK_BUILD_TESTS=OFF -DVK_BUILD_BENCH=OFF -DVK_FUZZ=off -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
  stage "thread-safety: check" python3 "$ROOT/contrib/check-thread-safety.py" build/ci-tsa "$JOBS"
  stage "tsan: configure" configure build/ci-tsan -DVK_SANITIZE=thread -DVK_OPTIMIZE=-Og -DVK_TEST_OPTIMIZE=-O0 -DVK_TEST_COMPILER=clang++-14 -DVK_BUILD_BENCH=OFF -DVK_DEBUG_LOCKORDER=ON "$SHARED_CACHE"
  stage "tsan: build" cmake --build build/ci-tsan -j "$JOBS"
}
beside_plain() {
  stage "plain: configure" configure build/ci-plain -DVK_VALGRIND_TESTS=ON -DVK_BUILD_BENCH=OFF
  stage "plain: build" cmake --build build/ci-plain -j "$JOBS" --target vk_valgrind_binaries
  stage "plain: valgrind tests" run_ctest valgrind build/ci-plain -j "$JOBS" -L valgrind --timeout 1800
}
start_beside() { # group: runs beside_<group> in the background
  ( renice -n 19 -p "$BASHPID" >/dev/null; TIMES="$LOGDIR/times.$1"; "beside_$1" ) > "$LOGDIR/$1.log" 2>&1 &
  BESIDE_PIDS[$1]=$!
}
finish_beside() { # group: waits for it, shows its output, and stops the run when it failed
  local t0=$(date +%s) status=0
  wait "${BESIDE_PIDS[$1]}" || status=$?
  unset "BESIDE_PIDS[$1]"
  echo "== stages beside: $1 (waited for them $(( $(date +%s) - t0 ))s)"
  cat "$LOGDIR/$1.log"
  if [ "$status" -ne 0 ]; then
    echo "== a stage beside failed: $1 (exit $status)"
    exit 1
  fi
}
start_beside tsan
start_beside plain

stage "asan: configure" configure build/ci-asan -DVK_SANITIZE=address,undefined -DVK_OPTIMIZE=-Og -DVK_TEST_OPTIMIZE=-O0 -DVK_TEST_COMPILER=clang++-14 -DVK_DEBUG_LOCKORDER=ON "$SHARED_CACHE"
stage "asan: build" cmake --build build/ci-asan -j "$JOBS"
stage "asan: tests" run_ctest asan build/ci-asan -j "$JOBS" -LE functional --timeout 900
stage "asan: functional tests" run_ctest functional build/ci-asan -j "$JOBS" -L functional --timeout 300
stage "asan: benchmark smoke run" python3 "$ROOT/contrib/bench-smoke.py" build/ci-asan/bench/bench_vorlent "$JOBS"
finish_beside tsan
stage "tsan: tests" run_ctest tsan build/ci-tsan -j "$JOBS" -L threads --timeout 900
finish_beside plain

echo "== stage times"
cat "$TIMES"
echo "beside the asan stages, at the lowest priority:"
cat "$LOGDIR/times.tsan" "$LOGDIR/times.plain"
printf '%-34s %5ss %6ss CPU\n' "total" "$(( $(date +%s) - start ))" "$(( $(cpu_ticks $$) / $(getconf CLK_TCK) ))"
passed=0
skipped=0
while read -r log results; do
  read -ra counts <<< "$(python3 "$ROOT/contrib/test-report.py" counts "$log" "$results")"
  passed=$(( passed + counts[0] ))
  skipped=$(( skipped + counts[1] ))
  echo "== slowest tests: $(basename "$log" .log) tests"
  python3 "$ROOT/contrib/test-report.py" slowest "$log" "$results"
done < "$CTEST_LOGS"
echo "all: $passed passed, 0 failed, $skipped skipped"
