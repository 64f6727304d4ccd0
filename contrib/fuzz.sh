#!/usr/bin/env bash
# Fuzzes one harness, or each in turn, for a time, with the libFuzzer build:
#   contrib/fuzz.sh NAME|all SECONDS
# The build is build/fuzz (configure once with
#   CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DVK_FUZZ=libfuzzer -DVK_BUILD_BENCH=OFF
# ) or the directory in FUZZ_BUILD. Inputs grow in build/fuzz-work/NAME, seeded from the
# committed corpus; findings go to build/fuzz-work/NAME/findings. At the end the inputs
# are minimised into build/fuzz-work/NAME/minimised: the set that keeps the coverage, which
# is what a developer copies into src/test/fuzz/corpus/NAME (a finding goes in as well,
# once its fault is mended). Extra arguments for libFuzzer can be given in FUZZ_ARGS.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${FUZZ_BUILD:-$ROOT/build/fuzz}
if [ $# -ne 2 ]; then
  echo "usage: $0 NAME|all SECONDS" >&2
  exit 2
fi
name=$1
seconds=$2
bin="$BUILD/src/fuzz"
if [ ! -x "$bin" ]; then
  echo "no libFuzzer binary at $bin: configure with -DVK_FUZZ=libfuzzer and build the target fuzz" >&2
  exit 2
fi
if [ "$name" = all ]; then
  names=$(ls "$ROOT/src/test/fuzz/corpus")
else
  names=$name
fi

status=0
for n in $names; do
  work="$ROOT/build/fuzz-work/$n"
  mkdir -p "$work/inputs" "$work/findings"
  cp -n "$ROOT/src/test/fuzz/corpus/$n/"* "$work/inputs/" 2>/dev/null || true
  echo "== $n: ${seconds}s"
  # Bounded memory is a property of every harness: no input may take 2 GiB, nor one
  # allocation more than 256 MiB.
  if ! FUZZ=$n "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=256 \
      -timeout=10 -max_len=4096 -print_final_stats=1 -artifact_prefix="$work/findings/" \
      ${FUZZ_ARGS:-} "$work/inputs" 2>&1 | tee "$work/log" | grep -E '^(#[0-9]+[[:space:]]+(DONE|INITED)|stat::|==[0-9]+==|SUMMARY)'; then
    :
  fi
  if [ -n "$(ls -A "$work/findings")" ]; then
    echo "== $n: findings in $work/findings"
    status=1
  fi
  rm -rf "$work/minimised"
  mkdir -p "$work/minimised"
  FUZZ=$n "$bin" -merge=1 -rss_limit_mb=2048 "$work/minimised" "$work/inputs" >/dev/null 2>&1
  echo "== $n: $(ls "$work/minimised" | wc -l) inputs keep the coverage"
done
exit $status
