#!/bin/bash
# Builds the fuzz targets with clang and libFuzzer (ASan and UBSan) in their
# own tree, then runs each for a time budget, a few at once. New corpus
# entries go to a scratch directory beside the tree; the seeds under
# tests/fuzz/corpus are only read. A crash leaves its input in the scratch
# directory and makes the script fail.
#
#   scripts/fuzz.sh [seconds per target] [parallel jobs] [target...]
#
# FUZZ_RUNS=N also stops a target after N executions, whichever comes first.
# FUZZ_MERGE=1 afterwards merges each target's grown corpus back into
# tests/fuzz/corpus/<target>, minimised: files with names people gave them
# (seeds, kept findings) stay as they are, and of libFuzzer's own (named by
# their SHA-1) only those that reach code the rest does not. Edges count, not
# how often they run, which keeps the kept corpus small; the fuller one stays
# in the scratch directory for the next run.
set -eu
SECONDS_EACH=${1:-60}
RUNS=${FUZZ_RUNS:--1}
JOBS=${2:-4}
shift 2 2>/dev/null || shift $#
TREE=${FUZZ_BUILD:-build-fuzz}
SCRATCH=${FUZZ_SCRATCH:-$TREE/scratch}
SRC=$(cd "$(dirname "$0")/.." && pwd)
cd "$SRC"
if ! command -v clang++-14 >/dev/null 2>&1; then
  echo "fuzz: needs clang-14 with libFuzzer (apt-get install clang-14 libclang-rt-14-dev)" >&2
  exit 1
fi

cmake -S . -B "$TREE" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link \
  -DTESSRA_SANITIZE=ON -DTESSRA_FUZZ=ON -DTESSRA_BENCH=OFF >/dev/null
cmake --build "$TREE" -j "$JOBS" --target fuzz_targets

if [ $# -eq 0 ]; then
  set -- $(cd "$TREE/fuzz" && ls)
fi
mkdir -p "$SCRATCH"
run_one() {
  t=${1#fuzz_}
  mkdir -p "$SCRATCH/$t/corpus" "$SCRATCH/$t/crashes"
  # A finding stops its target; the log keeps the executions and the stack.
  if "$TREE/fuzz/fuzz_$t" "$SCRATCH/$t/corpus" "tests/fuzz/corpus/$t" \
      -max_total_time="$SECONDS_EACH" -runs="$RUNS" -timeout=10 -artifact_prefix="$SCRATCH/$t/crashes/" -print_final_stats=1 \
      >"$SCRATCH/$t/log" 2>&1; then
    echo "fuzz $t: $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$SCRATCH/$t/log" | grep -o '[0-9]*$') runs," \
      "$(grep -ao 'cov: [0-9]* ft: [0-9]*' "$SCRATCH/$t/log" | tail -1), no finding"
  else
    echo "fuzz $t: FINDING, see $SCRATCH/$t/log and $SCRATCH/$t/crashes/"
    return 1
  fi
}
# The targets' file-system roots go to memory where there is one.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ]; then export TMPDIR=/dev/shm; fi
failed=0
# At most JOBS targets at once.
running=0
for t in "$@"; do
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$JOBS" ]; then
    wait -n 2>/dev/null || wait
    running=$((running - 1))
  fi
done
wait
# Any crash file left counts, whatever the exit statuses said.
if ls "$SCRATCH"/*/crashes/* >/dev/null 2>&1; then failed=1; fi
if [ "$failed" -ne 0 ] || [ "${FUZZ_MERGE:-0}" != 1 ]; then exit $failed; fi

merge_one() {
  t=${1#fuzz_} kept=tests/fuzz/corpus/${1#fuzz_}
  fresh=$SCRATCH/$t/merged
  rm -rf "$fresh"
  mkdir -p "$fresh"
  find "$kept" -maxdepth 1 -type f ! -regex '.*/[0-9a-f]\{40\}' -exec cp {} "$fresh/" \;
  before="$(ls "$kept" | wc -l) files"
  if ! "$TREE/fuzz/fuzz_$t" -merge=1 -use_counters=0 "$fresh" "$kept" "$SCRATCH/$t/corpus" >"$SCRATCH/$t/merge.log" 2>&1; then
    echo "fuzz $t: merge failed, see $SCRATCH/$t/merge.log"
    return 1
  fi
  rm -f "$kept"/*
  cp "$fresh"/* "$kept/"
  echo "fuzz $t: corpus $before before, $(ls "$kept" | wc -l) files, $(cat "$kept"/* | wc -c) bytes after"
}
for t in "$@"; do merge_one "$t" || failed=1; done
exit $failed
