#!/usr/bin/env bash
# `trovex embed --text-only` over a generated tree of about 10,000 passages
# with the fake embedding worker (the test build of trovex, pinned to the
# fixture model files): the wall time, the worker's CPU time (sampled from
# /proc while it runs) and the rest; then an unchanged second run beside
# the first. Usage: bench/semantic/run_embed_bench.sh [BUILD_DIR] [FILES]
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
FILES=${2:-500}
TROVEX="$BUILD/tests/trovex-test-pins"
FAKE="$BUILD/tests/fake-embedding-worker"
export TROVEX_EXTRACT_WORKER="$BUILD/bin/trovex-extract-worker"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cp -r "$BUILD/tests/fixture-models" "$WORK/models"
echo "log off" > "$WORK/models/fake-worker-scenario"

# 20 passages of 64 one-word lines per file: about one window each.
python3 - "$WORK/root" "$FILES" <<'PY'
import os, random, sys
root, files = sys.argv[1], int(sys.argv[2])
words = "alpha beta gamma delta zebra migration budget review meeting notes parser config river stone".split()
rng = random.Random(7)
os.makedirs(root)
for f in range(files):
    with open(os.path.join(root, f"notes{f:05}.txt"), "w") as out:
        for _ in range(64 * 20):
            out.write(rng.choice(words) + "\n")
PY
"$TROVEX" index --db "$WORK/i.db" --root "$WORK/root"

run_embed() {
  python3 - "$TROVEX" "$WORK" "$FAKE" <<'PY'
import os, subprocess, sys, time
trovex, work, fake = sys.argv[1:4]
tick = os.sysconf("SC_CLK_TCK")
def cpu(pid):
    try:
        fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / tick
    except OSError:
        return None
def children(pid):
    # The worker may be started from any of the program's threads.
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            found += [int(c) for c in open(f"/proc/{pid}/task/{task}/children").read().split()]
    except OSError:
        pass
    return found
start = time.monotonic()
p = subprocess.Popen([trovex, "embed", "--db", f"{work}/i.db", "--model-dir", f"{work}/models",
                      "--embedding-worker", fake, "--text-only"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
worker_cpu, own_cpu = 0.0, 0.0
while p.poll() is None:
    for c in children(p.pid):
        try:
            name = open(f"/proc/{c}/comm").read().strip()
        except OSError:
            continue
        if name.startswith("fake-embedding"):
            v = cpu(c)
            if v is not None: worker_cpu = max(worker_cpu, v)
    v = cpu(p.pid)
    if v is not None: own_cpu = max(own_cpu, v)
    time.sleep(0.005)
wall = time.monotonic() - start
out, err = p.communicate()
if p.returncode != 0:
    sys.exit(err.decode())
import json
r = json.loads(out)
print(f"wall_s={wall:.2f} worker_cpu_s={worker_cpu:.2f} trovex_cpu_s={own_cpu:.2f} "
      f"rest_s={wall - worker_cpu:.2f} passages={r['passages']} chunks={r['chunks']} "
      f"encoded={r['encoded_sources']} reused={r['reused_sources']} document_calls={r['document_inference_calls']}")
PY
}
echo "== first run"; run_embed
echo "== unchanged second run"; run_embed
