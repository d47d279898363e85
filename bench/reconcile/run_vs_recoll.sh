#!/usr/bin/env bash
# Indexes a copy of a tree (default /usr/include) with trovex's reconciliation
# twice, then with recollindex (Debian package recollcmd, installed only for
# this comparison) twice, in the same session; prints time and peak RSS.
# usage: run_vs_recoll.sh BENCH_BINARY [SOURCE_TREE]
set -euo pipefail
bench=${1:?path to trovex_reconcile_bench}
source_tree=${2:-/usr/include}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -a "$source_tree" "$work/tree"
sync

echo "== trovex"
/usr/bin/time -f "trovex total %e s, peak RSS %M KiB" "$bench" "$work/tree" "$work/index.db" --breakdown

if command -v recollindex >/dev/null; then
  mkdir -p "$work/recoll"
  printf 'topdirs = %s\nloglevel = 1\n' "$work/tree" >"$work/recoll/recoll.conf"
  echo "== recollindex"
  for run in "first run" "unchanged re-run"; do
    /usr/bin/time -o "$work/time" -f "recollindex $run %e s, peak RSS %M KiB" \
      recollindex -c "$work/recoll" >/dev/null 2>&1 || echo "recollindex failed"
    cat "$work/time"
  done
fi
