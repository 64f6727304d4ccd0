#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#  0. the layer check: no file includes a header of a higher layer, and the libFuzzer build
#     configures (it is built only by hand, so this is what keeps it from breaking unseen);
#  1. an AddressSanitizer + UndefinedBehaviorSanitizer build, all of it clang's, that runs every
#     unit test, the functional scenarios (its vorlentd processes, in a network namespace each)
#     and a short benchmark run (its benchmarks); its compile of the libraries is also clang's
#     thread-safety analysis of their lock annotations, and every warning of its compile, the
#     GUI's and the tests' included, is an error there (-Werror); the GUI
#     library and its tests are built and run here alone (offscreen: test_qt's own main sets the
#     platform), with LeakSanitizer suppressions for Debian's Qt and its libraries;
#  2. a ThreadSanitizer build of the test files that start threads, running those tests (the
#     GUI is left out: Debian's Qt is not instrumented);
#     both sanitizer builds with the lock-order check of src/sync.h on;
#  3. a plain optimised build of only the binaries the valgrind tests run (layers 0 to 2): the
#     crypto and curve tests under valgrind.
# One sanitized build serves the scenarios and the benchmark rows: a plain build of every library
# for them alone cost more than the whole of their runs.
# CI builds compile in batches of sources (VK_UNITY_BUILD) and the sanitizer builds at -Og, the
# test binaries' own sources at -O0 (VK_TEST_OPTIMIZE: half the compile time under the
# sanitizers, with the same checks; the work they drive runs in the libraries).
# The AddressSanitizer build is clang's: its instrumented libraries cost about what GCC's do
# (vk_node 82 s at -Og either way), and the same compile checks the lock annotations, which
# as a stage of its own took about 100 processor seconds. Its libraries of layer 5 and above
# compile at -O0 (VK_UPPER_OPTIMIZE: about 130 processor seconds less; -O0 in every library
# cost more in the tests than it saved). The ThreadSanitizer build compiles every library
# with GCC, so that GCC's compile of the node's code is run under a sanitizer too, and its test
# code with clang (VK_TEST_COMPILER: GCC spends 2.2 to 2.8 times its processor time on an
# instrumented test batch; GCC's -O0 costs more than its -Og there). ccache is used when present.
# Every stage prints its wall time and the processor time of its
# processes, the total follows, then the 15 slowest tests of each test stage; the closing line
# counts the passed and the skipped tests apart (contrib/test-report.py reads both from CTest's
# log and the GoogleTest reports, one CTest case running one suite or several).
# The stages run one after another: run beside the AddressSanitizer stages at the lowest
# priority (nice 19), the other builds still took their slices on two cores, and the
# thread-safety check, the AddressSanitizer stages and the valgrind stage took about 1,070 s
# where one after another they take about 1,000 s: the slowed build and tests cost more than
# the idle time the stages beside filled.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"

JOBS=${JOBS:-$(nproc)}
export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
# Berkeley DB is not instrumented: the order of its own mutexes inside one of its calls is not
# a cycle of the program's (test/sanitizer/tsan-bdb.supp).
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/test/sanitizer/tsan-bdb.supp"
# The functional scenarios fail, never skip, where a cell they need cannot be made.
export VK_CI=1

LOGDIR=$(mktemp -d)
trap 'rm -rf "$LOGDIR"' EXIT
TIMES="$LOGDIR/times"
passed=0
skipped=0
CTEST_LOGS=()
start=$(date +%s)

cpu_ticks() { # user + system time of the finished child processes, in clock ticks
  local fields
  read -ra fields < /proc/$$/stat
  echo $(( fields[15] + fields[16] ))
}

stage() { # name, command...: runs the command and records its wall and processor time
  local name=$1; shift
  local t0=$(date +%s) c0=$(cpu_ticks)
  echo "== $name"
  "$@"
  local dt=$(( $(date +%s) - t0 )) cpu=$(( ($(cpu_ticks) - c0) / $(getconf CLK_TCK) ))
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
  CTEST_LOGS+=("$log $results")
  local counts
  read -ra counts <<< "$(python3 "$ROOT/contrib/test-report.py" counts "$log" "$results")"
  passed=$(( passed + counts[0] ))
  skipped=$(( skipped + counts[1] ))
}

stage "install" "$ROOT/contrib/install-deps.sh"
stage "layer check" python3 "$ROOT/contrib/check-layers.py" "$ROOT"
stage "libfuzzer: configure" configure_clang build/ci-fuzz -DVK_FUZZ=libfuzzer -DVK_BUILD_BENCH=OFF
# The chains and index files tests make once are kept under the digest of their sources, in a
# directory both sanitizer builds share: the ThreadSanitizer stage reads what the first made.
SHARED_CACHE="-DVK_TEST_CACHE_DIR=$ROOT/build/ci-test-cache"
stage "asan: configure" configure_clang build/ci-asan -DVK_SANITIZE=address,undefined -DVK_OPTIMIZE=-Og \
  -DVK_UPPER_OPTIMIZE=-O0 -DVK_TEST_OPTIMIZE=-O0 "-DCMAKE_CXX_FLAGS=-Werror=thread-safety -Werror" -DVK_DEBUG_LOCKORDER=ON "$SHARED_CACHE"
stage "asan: build" cmake --build build/ci-asan -j "$JOBS"
# The power-cut table runs as four cases (its rows shared out by cost), the longest case of the stage
# staying under 400 s on two cores under AddressSanitizer; the bound leaves any case room on a
# slower machine.
stage "asan: tests" run_ctest asan build/ci-asan -j "$JOBS" -LE functional --timeout 1800
stage "asan: functional tests" run_ctest functional build/ci-asan -j "$JOBS" -L functional --timeout 300
stage "asan: benchmark smoke run" python3 "$ROOT/contrib/bench-smoke.py" build/ci-asan/bench/bench_vorlent "$JOBS"

stage "tsan: configure" configure build/ci-tsan -DVK_SANITIZE=thread -DVK_OPTIMIZE=-Og -DVK_TEST_OPTIMIZE=-O0 -DVK_TEST_COMPILER=clang++-14 -DVK_BUILD_BENCH=OFF -DVK_DEBUG_LOCKORDER=ON "$SHARED_CACHE"
stage "tsan: build" cmake --build build/ci-tsan -j "$JOBS"
stage "tsan: tests" run_ctest tsan build/ci-tsan -j "$JOBS" -L threads --timeout 900

stage "plain: configure" configure build/ci-plain -DVK_VALGRIND_TESTS=ON -DVK_BUILD_BENCH=OFF -DVK_BUILD_GUI=OFF
stage "plain: build" cmake --build build/ci-plain -j "$JOBS" --target vk_valgrind_binaries
stage "plain: valgrind tests" run_ctest valgrind build/ci-plain -j "$JOBS" -L valgrind --timeout 1800

echo "== stage times"
cat "$TIMES"
printf '%-34s %5ss %6ss CPU\n' "total" "$(( $(date +%s) - start ))" "$(( $(cpu_ticks) / $(getconf CLK_TCK) ))"
for entry in "${CTEST_LOGS[@]}"; do
  read -r log results <<< "$entry"
  echo "== slowest tests: $(basename "$log" .log) tests"
  python3 "$ROOT/contrib/test-report.py" slowest "$log" "$results"
done
echo "all: $passed passed, 0 failed, $skipped skipped"
