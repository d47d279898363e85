#!/usr/bin/env bash
# Whole-process figures of trovex beside the tools it replaces, measured in
# one run on a warm page cache, every command warmed up before it is timed:
#   - ten name queries against plocate (after updatedb over the same tree),
#   - twenty identifier and phrase queries against `rg -l -F`,
#   - first index and unchanged re-run against recollindex, with peak RSS
#     and index size, on a copy of /usr/include and on that copy plus PDFs
#     from Debian's -doc packages (/usr/share/doc),
#   - the --debug-performance spans of the slowest queries.
# Prints medians and ratios (trovex / peer; below 1 means trovex is faster).
#
# usage: compare_with_peers.sh BIN_DIR [WORK_DIR]
#   BIN_DIR holds trovex and trovex-extract-worker (a Release build);
#   WORK_DIR (default: a new temporary folder, removed at the end) keeps the
#   trees and indexes. TROVEX_BENCH_PDFS (default 310) PDFs are copied;
#   TROVEX_BENCH_PARTS (default "index search") picks the sections.
set -euo pipefail
bin=$(cd "${1:?usage: compare_with_peers.sh BIN_DIR [WORK_DIR]}" && pwd)
trovex=$bin/trovex
if [[ -n ${2:-} ]]; then
  work=$2
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
pdf_count=${TROVEX_BENCH_PDFS:-310}
parts=${TROVEX_BENCH_PARTS:-index search}

# The peers and hyperfine are needed here only, so they are installed here.
missing=()
command -v hyperfine >/dev/null || missing+=(hyperfine)
command -v plocate >/dev/null || missing+=(plocate)
command -v rg >/dev/null || missing+=(ripgrep)
command -v recollindex >/dev/null || missing+=(recollcmd)
command -v python3 >/dev/null || missing+=(python3)
if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "missing: ${missing[*]} (install them, or run as root)" >&2
    exit 1
  fi
  apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null
fi
# Debian's -doc packages that ship PDF manuals, when too few are present.
if [[ $(find /usr/share/doc -name '*.pdf' -size -32M 2>/dev/null | wc -l) -lt $pdf_count && $(id -u) -eq 0 ]]; then
  apt-get install -y --no-install-recommends texlive-latex-base-doc texlive-latex-recommended-doc \
    texlive-pictures-doc texlive-science-doc texlive-metapost-doc >/dev/null
fi

text=$work/text
docs=$work/docs
if [[ ! -d $text ]]; then
  cp -a /usr/include "$text"
  cp -a "$text" "$docs"
  mkdir -p "$docs/manuals"
  i=0
  find /usr/share/doc -name '*.pdf' -size -32M | sort | awk 'NR%4==1' | head -n "$pdf_count" |
    while read -r pdf; do
      i=$((i + 1))
      cp "$pdf" "$docs/manuals/$i-$(basename "$pdf")"
    done
fi
warm() { find "$1" -type f -exec cat {} + >/dev/null 2>&1 || true; }
warm "$text"
warm "$docs"

median() { # hyperfine JSON -> median seconds of the first command
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["median"])' "$1"
}
ratio() { python3 -c "import sys; print(f'{float(sys.argv[1])/float(sys.argv[2]):.2f}')" "$1" "$2"; }
ms() { python3 -c "import sys; print(f'{float(sys.argv[1])*1000:.1f}')" "$1"; }
peak_kib() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }

echo "# trovex beside its peers ($(date -u +%F), $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg))"
if [[ $parts == *index* ]]; then
echo
echo "## Indexing"
echo
echo "| tree | files | trovex first | recollindex first | ratio | trovex re-run | recollindex re-run | ratio | trovex peak RSS | recollindex peak RSS | trovex index | recoll index |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
for tree in "$text" "$docs"; do
  name=$(basename "$tree")
  db=$work/$name.db
  conf=$work/recoll-$name
  mkdir -p "$conf"
  printf 'topdirs = %s\nloglevel = 1\n' "$tree" >"$conf/recoll.conf"
  first_t=$work/first-trovex-$name.json
  first_r=$work/first-recoll-$name.json
  hyperfine -N --style none -w 1 -r 3 --prepare "rm -f $db $db-wal $db-shm" \
    --export-json "$first_t" "$trovex index --db $db --root $tree" >/dev/null
  hyperfine -N --style none -w 1 -r 3 --prepare "rm -rf $conf/xapiandb $conf/idxstatus.txt" \
    --export-json "$first_r" "recollindex -c $conf" >/dev/null 2>&1
  rm -f "$db" "$db-wal" "$db-shm"
  rss_t=$(peak_kib "$trovex" index --db "$db" --root "$tree")
  rm -rf "$conf/xapiandb"
  rss_r=$(peak_kib recollindex -c "$conf")
  again_t=$work/again-trovex-$name.json
  again_r=$work/again-recoll-$name.json
  hyperfine -N --style none -w 2 -r 5 --export-json "$again_t" "$trovex index --db $db --root $tree" >/dev/null
  hyperfine -N --style none -w 2 -r 5 --export-json "$again_r" "recollindex -c $conf" >/dev/null 2>&1
  ft=$(median "$first_t"); fr=$(median "$first_r"); at=$(median "$again_t"); ar=$(median "$again_r")
  echo "| $name | $(find "$tree" -type f | wc -l) | $(printf %.2f "$ft") s | $(printf %.2f "$fr") s | $(ratio "$ft" "$fr") |" \
    "$(printf %.2f "$at") s | $(printf %.2f "$ar") s | $(ratio "$at" "$ar") | $((rss_t / 1024)) MiB | $((rss_r / 1024)) MiB |" \
    "$(du -m "$db" | cut -f1) MB | $(du -sm "$conf/xapiandb" | cut -f1) MB |"
done
fi
[[ $parts == *search* ]] || exit 0

db=$work/text.db
[[ -f $db ]] || "$trovex" index --db "$db" --root "$text" >/dev/null
updatedb -l 0 -U "$text" -o "$work/plocate.db"
names=(stdio.h pthread.h vector unistd.h zlib.h fs_ops.h limits.h stdlib.h elf.h regex.h)
queries=(malloc size_t "error code" pthread_mutex_lock EINVAL "return value" uint32_t "file descriptor"
  "static inline" namespace copyright "Free Software Foundation" memcpy "const char" nullptr
  "thread safe" sigaction getaddrinfo "undefined behavior" strerror)
compare() { # kind query peer-command...
  local kind=$1 query=$2
  shift 2
  local out=$work/q.json
  # -i: a peer that finds nothing exits with 1.
  hyperfine -N -i --style none -w 5 -r 30 --export-json "$out" "$trovex search --db $db '$query'" "$*" >/dev/null 2>&1
  python3 - "$out" "$kind" "$query" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
print(f"{sys.argv[2]}\t{sys.argv[3]}\t{r[0]['median']*1000:.2f}\t{r[1]['median']*1000:.2f}")
PY
}
rows=$work/queries.tsv
: >"$rows"
for q in "${names[@]}"; do compare name "$q" plocate -d "$work/plocate.db" "$q" >>"$rows"; done
for q in "${queries[@]}"; do compare content "$q" rg -l -F "'$q'" "$text" >>"$rows"; done
echo
echo "## Searching a copy of /usr/include (whole processes, median of 30 runs each)"
echo
python3 - "$rows" <<'PY'
import statistics, sys
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1])]
print("| kind | query | trovex ms | peer ms | ratio |")
print("|---|---|---|---|---|")
for kind, q, t, p in rows:
    print(f"| {kind} | `{q}` | {t} | {p} | {float(t)/float(p):.2f} |")
for kind, peer in (("name", "plocate"), ("content", "rg -l -F")):
    sel = [(float(t), float(p)) for k, _, t, p in rows if k == kind]
    mt = statistics.median(t for t, _ in sel)
    mp = statistics.median(p for _, p in sel)
    worst = max(t / p for t, p in sel)
    print(f"\n{kind}: median trovex {mt:.2f} ms, median {peer} {mp:.2f} ms, ratio {mt/mp:.2f}; worst single ratio {worst:.2f}")
PY

echo
echo "## --debug-performance spans of the slowest queries (best of 5, ms)"
echo
slowest=$(sort -t$'\t' -k3 -nr "$rows" | head -4 | cut -f2)
while read -r q; do
  python3 - "$trovex" "$db" "$q" <<'PY'
import json, subprocess, sys
trovex, db, q = sys.argv[1:4]
best = None
for _ in range(5):
    out = subprocess.run([trovex, "search", "--db", db, q, "--json", "--debug-performance"],
                         capture_output=True, text=True, check=True).stdout
    m = json.loads(out)["metrics"]
    if best is None or m["total_ms"] < best["total_ms"]:
        best = m
spans = {}
for s in best["trace"]:
    if s["name"] != "lexical.filtered_sql":
        spans[s["name"]] = spans.get(s["name"], 0) + s["duration_ms"]
print(f"`{q}` total {best['total_ms']:.2f}: " + ", ".join(f"{k} {v:.2f}" for k, v in spans.items() if v >= 0.05))
PY
done <<<"$slowest"
