#!/bin/sh
# Word recall of PDF extraction against pdftotext over real documents.
#   bench/docextract/pdf_recall.sh BUILD_DIR [PDF_ROOT] [MAX_DOCS]
# Prints the share of documents extracted without error, the mean word
# recall (pdftotext's words found in ours, NFKC and case folded, counted as
# multisets), median times per document and the peak RSS on the largest.
set -eu
build=${1:?build directory}
root=${2:-/usr/share/doc}
max=${3:-400}
dump="$build/bin/trovex_docextract_dump"
[ -x "$dump" ] || dump="$build/bench/trovex_docextract_dump"
[ -x "$dump" ] || { echo "build trovex_docextract_dump first" >&2; exit 1; }
command -v pdftotext >/dev/null || { echo "pdftotext (poppler-utils) is needed" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
find "$root" -type f -name '*.pdf' -size -32M | sort | head -n "$max" > "$work/list"
python3 - "$dump" "$work" <<'PY'
import collections, os, re, statistics, subprocess, sys, time, unicodedata
dump, work = sys.argv[1], sys.argv[2]
files = [l.rstrip('\n') for l in open(os.path.join(work, 'list'))]
def words(text):
    text = unicodedata.normalize('NFKC', text).casefold()
    return collections.Counter(re.findall(r'\w+', text))
def run(cmd):
    t = time.monotonic()
    p = subprocess.run(['/usr/bin/time', '-f', '%M'] + cmd, capture_output=True, timeout=120)
    dt = time.monotonic() - t
    rss = int(p.stderr.decode(errors='replace').strip().splitlines()[-1])
    return p.returncode, p.stdout.decode('utf-8', errors='replace'), p.stderr.decode(errors='replace'), dt, rss
ok = 0; recalls = []; ours_t = []; ref_t = []; errors = collections.Counter(); low = []
largest = max(files, key=os.path.getsize) if files else None
for f in files:
    rc, out, err, dt, _ = run([dump, f])
    rrc, ref, _, rdt, _ = run(['pdftotext', '-q', '-enc', 'UTF-8', f, '-'])
    ours_t.append(dt); ref_t.append(rdt)
    if rc != 0:
        errors[err.strip().splitlines()[-2 if len(err.strip().splitlines()) > 1 else -1][:100]] += 1
        continue
    ok += 1
    rw = words(ref)
    if rrc != 0 or sum(rw.values()) == 0:
        continue
    ow = words(out)
    r = sum((rw & ow).values()) / sum(rw.values())
    recalls.append(r)
    if r < 0.9: low.append((r, f))
print(f"documents: {len(files)}")
print(f"extracted without error: {ok}/{len(files)} = {ok / max(1, len(files)):.3f}")
print(f"mean word recall vs pdftotext: {statistics.mean(recalls):.4f} over {len(recalls)} documents")
print(f"median word recall: {statistics.median(recalls):.4f}")
print(f"median time per document: ours {statistics.median(ours_t) * 1000:.1f} ms, pdftotext {statistics.median(ref_t) * 1000:.1f} ms")
if largest:
    _, _, _, dt, rss = run([dump, largest])
    _, _, _, rdt, rrss = run(['pdftotext', '-q', largest, '-'])
    print(f"largest: {largest} ({os.path.getsize(largest)} bytes): ours {dt:.2f} s, peak RSS {rss / 1024:.1f} MiB; "
          f"pdftotext {rdt:.2f} s, peak RSS {rrss / 1024:.1f} MiB")
for e, n in errors.most_common(10): print(f"  error x{n}: {e}")
for r, f in sorted(low)[:15]: print(f"  low recall {r:.3f}: {f}")
PY
