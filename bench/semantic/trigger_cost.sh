#!/usr/bin/env bash
# The cost of the semantic triggers on `files` during `trovex index`: the
# first run and an unchanged re-run over a copy of a real tree (default
# /usr/include), on a fresh database and on one that carries the semantic
# schema, alternated ROUNDS times (default 3); prints every run and the
# medians.
# usage: trigger_cost.sh BUILD_DIR [SOURCE_TREE [ROUNDS]]
set -euo pipefail
build=${1:?build directory with bin/trovex and bench/trovex_semantic_store_bench}
source_tree=${2:-/usr/include}
rounds=${3:-3}
trovex=$build/bin/trovex
schema_tool=$(find "$build" -name trovex_semantic_store_bench -type f | head -1)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -a "$source_tree" "$work/tree"
sync

time_of() { /usr/bin/time -f %e -o "$work/t" "$@" >/dev/null 2>&1; cat "$work/t"; }

declare -A results
for round in $(seq "$rounds"); do
  for mode in plain semantic; do
    db=$work/$mode.db
    rm -f "$db" "$db-wal" "$db-shm"
    if [[ $mode == semantic ]]; then "$schema_tool" schema "$db"; fi
    first=$(time_of "$trovex" index --db "$db" --root "$work/tree")
    again=$(time_of "$trovex" index --db "$db" --root "$work/tree")
    echo "round $round $mode: first run $first s, unchanged re-run $again s"
    results[$mode-first]+="$first "
    results[$mode-again]+="$again "
  done
done
if [[ -f $work/semantic.db ]]; then
  echo "corpus revision after the last semantic rounds: $(sqlite3 "$work/semantic.db" 'SELECT corpus_revision FROM semantic_meta' 2>/dev/null || echo '?')"
fi

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
for run in first again; do
  plain=$(echo "${results[plain-$run]}" | median)
  semantic=$(echo "${results[semantic-$run]}" | median)
  awk -v r="$run" -v p="$plain" -v s="$semantic" \
    'BEGIN {printf "%-6s median: plain %.2f s, with semantic schema %.2f s, ratio %.3f\n", r, p, s, s / p}'
done
