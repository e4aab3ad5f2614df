#!/usr/bin/env bash
# Runs ctest in several build trees at once, then prints each tree's output in
# the order given. The system tests mostly wait on their nodes' timers, so the
# trees overlap well. Fails when any tree fails.
#   run_test_trees.sh JOBS TREE[:LABELS] ...
set -uo pipefail

jobs=$1
shift
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

pids=()
names=()
for spec in "$@"; do
  tree=${spec%%:*}
  labels=
  [ "$spec" != "$tree" ] && labels=${spec#*:}
  args=(--test-dir "$tree" --output-on-failure -j "$jobs")
  [ -n "$labels" ] && args+=(-L "$labels")
  ctest "${args[@]}" >"$logs/${#pids[@]}" 2>&1 &
  pids+=("$!")
  names+=("$tree (${labels:-every test})")
done

status=0
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || status=1
  echo "== ${names[$i]}"
  cat "$logs/$i"
done
exit $status
