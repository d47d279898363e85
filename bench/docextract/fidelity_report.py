#!/usr/bin/python3
"""Text fidelity of PDF and DOCX extraction per producer, beside pdftotext
(PDF) and pandoc's reading (DOCX), over a set from fidelity_set.py.

    fidelity_report.py BUILD_DIR SET_DIR [--jobs N] [--keep DIR] [--flat NAME]

Words are \\w+ runs after NFKC and case folding (soft hyphens dropped, as a
reader does not see them), counted as multisets. Per producer: documents,
errors, mean word recall and precision against the reference (pdftotext for
PDFs, the source text for DOCX), and the recall of adjacent word pairs
against the source text (which shows reading order), for us and for the
peer; the recall of the peer's words that the source confirms (where the
peer is wrong, as pdftotext is on letter-spaced headings and ligatures kept
only as replacement text, its own words do not count against us); median
time per document. --flat NAME reads SET_DIR as one producer
(any tree of PDFs, without source texts: a TeX manual folder). --keep DIR
writes our text of every document there, to diff two builds."""

import argparse
import collections
import os
import re
import statistics
import subprocess
import sys
import time
import unicodedata
from concurrent.futures import ThreadPoolExecutor


def words(text):
    text = unicodedata.normalize("NFKC", text.replace("\u00ad", "")).casefold()
    return re.findall(r"\w+", text)


def pairs(ws):
    return collections.Counter(zip(ws, ws[1:]))


def share(found, of):
    total = sum(of.values())
    return sum((found & of).values()) / total if total else None


def timed(cmd):
    t = time.monotonic()
    try:
        p = subprocess.run(cmd, capture_output=True, timeout=120)
    except subprocess.TimeoutExpired:
        return 124, "", "timeout", 120.0
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace"), time.monotonic() - t


def measure(dump, path, keep):
    is_pdf = path.endswith(".pdf")
    rc, ours, err, dt = timed([dump, path])
    peer_cmd = ["pdftotext", "-q", "-enc", "UTF-8", path, "-"] if is_pdf else ["pandoc", "-f", "docx", "-t", "plain",
                                                                               "--wrap=none", path]
    prc, peer, _, pdt = timed(peer_cmd)
    src_path = path.rsplit(".", 1)[0] + ".src.txt"
    src = open(src_path, encoding="utf-8").read() if os.path.exists(src_path) else None
    if keep and rc == 0:
        name = os.path.basename(os.path.dirname(path)) + "__" + os.path.basename(path) + ".txt"
        with open(os.path.join(keep, name), "w", encoding="utf-8") as f:
            f.write(ours)
    r = {"path": path, "ok": rc == 0, "peer_ok": prc == 0, "time": dt, "peer_time": pdt,
         "error": err.strip().splitlines()[0][:120] if rc != 0 and err.strip() else ""}
    if rc != 0:
        return r
    ow, pw = words(ours), words(peer) if prc == 0 else []
    oc, pc = collections.Counter(ow), collections.Counter(pw)
    # PDFs are measured against pdftotext's words, DOCX against the source's.
    if is_pdf and pc:
        r["recall"], r["precision"] = share(oc, pc), share(pc, oc)
    if src is not None:
        sw = words(src)
        sc, sp = collections.Counter(sw), pairs(sw)
        if not is_pdf:
            r["recall"], r["precision"] = share(oc, sc), share(sc, oc)
            r["peer_recall"], r["peer_precision"] = (share(pc, sc), share(sc, pc)) if pc else (None, None)
        r["src_recall"], r["peer_src_recall"] = share(oc, sc), share(pc, sc) if pc else None
        r["pairs"], r["peer_pairs"] = share(pairs(ow), sp), share(pairs(pw), sp) if pw else None
        r["confirmed_recall"] = share(oc, pc & sc) if pc else None
    return r


def mean(rows, key):
    vals = [r[key] for r in rows if r.get(key) is not None]
    return (statistics.mean(vals), len(vals)) if vals else (float("nan"), 0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("set_dir")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--keep")
    ap.add_argument("--flat")
    ap.add_argument("--max", type=int, default=400)
    ap.add_argument("--worst", type=int, default=3)
    args = ap.parse_args()
    dump = next((p for p in (f"{args.build}/bin/trovex_docextract_dump", f"{args.build}/bench/trovex_docextract_dump")
                 if os.access(p, os.X_OK)), None)
    if not dump:
        sys.exit("build trovex_docextract_dump first")
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
    groups = {}
    if args.flat:
        found = []
        for root, _, files in os.walk(args.set_dir):
            found += [os.path.join(root, f) for f in files if f.endswith(".pdf")]
        groups[args.flat] = sorted(f for f in found if os.path.getsize(f) < 32 << 20)[:args.max]
    else:
        for producer in sorted(os.listdir(args.set_dir)):
            folder = os.path.join(args.set_dir, producer)
            groups[producer] = sorted(os.path.join(folder, f) for f in os.listdir(folder)
                                      if f.endswith((".pdf", ".docx")))
    with ThreadPoolExecutor(args.jobs) as pool:
        results = {g: list(pool.map(lambda p: measure(dump, p, args.keep), files)) for g, files in groups.items()}
    print("| producer | docs | errors (ours/peer) | recall | precision | peer recall | peer precision | "
          "recall of peer words in src | src recall (ours/peer) | pair recall vs src (ours/peer) | "
          "median ms (ours/peer) |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    every = []
    for g, rows in results.items():
        every += rows
        ok = [r for r in rows if r["ok"]]
        errs = sum(not r["ok"] for r in rows)
        perr = sum(not r["peer_ok"] for r in rows)
        rec, n = mean(ok, "recall")
        prec, _ = mean(ok, "precision")
        prec_peer, _ = mean(ok, "peer_recall")
        pprec_peer, _ = mean(ok, "peer_precision")
        sr, _ = mean(ok, "src_recall")
        psr, _ = mean(ok, "peer_src_recall")
        cr, _ = mean(ok, "confirmed_recall")
        pr, _ = mean(ok, "pairs")
        ppr, _ = mean(ok, "peer_pairs")
        t = statistics.median(r["time"] for r in rows) * 1000 if rows else 0
        pt = statistics.median(r["peer_time"] for r in rows) * 1000 if rows else 0
        print(f"| {g} | {len(rows)} | {errs}/{perr} | {rec:.4f} | {prec:.4f} | {prec_peer:.4f} | {pprec_peer:.4f} | "
              f"{cr:.4f} | {sr:.4f}/{psr:.4f} | {pr:.4f}/{ppr:.4f} | {t:.1f}/{pt:.1f} |")
    for g, rows in results.items():
        for r in rows:
            if not r["ok"]:
                print(f"  {g} error: {os.path.basename(r['path'])}: {r['error']}")
        scored = sorted((r for r in rows if r.get("recall") is not None), key=lambda r: r["recall"])
        for r in scored[:args.worst]:
            print(f"  {g} lowest recall {r['recall']:.3f} precision {r.get('precision') or 0:.3f}: {r['path']}")
    times = [r["time"] for r in every]
    ptimes = [r["peer_time"] for r in every]
    if times:
        print(f"all: {len(every)} documents, median ms ours {statistics.median(times) * 1000:.1f}, "
              f"peer {statistics.median(ptimes) * 1000:.1f}")


if __name__ == "__main__":
    main()
