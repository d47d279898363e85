#!/usr/bin/env bash
# Embedding runtime figures: the pinned-file check on 1 GB beside sha256sum,
# the query round trip against the fake worker beside a line echoed through
# cat, and image request preparation (with the scaled JPEG path beside a full
# decode). Usage: bench/semantic/run_semantic_bench.sh [BUILD_DIR]
set -euo pipefail
BUILD=${1:-build}
BENCH="$BUILD/bin/trovex_semantic_bench"
FAKE="$BUILD/tests/fake-embedding-worker"
FFMPEG=$(command -v ffmpeg)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

echo "== pinned-file check of a 1 GB model file (page cache warm)"
head -c 1000000000 /dev/urandom > "$WORK/model.gguf"
DIGEST=$(sha256sum "$WORK/model.gguf" | cut -d' ' -f1)
"$BENCH" verify "$WORK/model.gguf" 1000000000 "$DIGEST" 3
for _ in 1 2 3; do
  start=$(date +%s%N); sha256sum "$WORK/model.gguf" >/dev/null; end=$(date +%s%N)
  echo "sha256sum ms=$(( (end - start) / 1000000 ))"
done
rm -f "$WORK/model.gguf"

echo "== query round trip, fake worker answering at once"
"$BENCH" roundtrip "$FAKE" 2000
# The answer line of one query is about 15 KB; the request line about 60 bytes.
"$BENCH" cat-echo 64 2000
"$BENCH" cat-echo 15000 2000
# Of the round trip, what decoding and checking the answer line costs.
"$BENCH" decode-answer 2000

echo "== image request preparation"
"$FFMPEG" -nostdin -hide_banner -loglevel error -f lavfi -i testsrc2=size=4000x3000 -frames:v 1 -q:v 3 -y "$WORK/photo.jpg"
"$FFMPEG" -nostdin -hide_banner -loglevel error -f lavfi -i testsrc2=size=1920x1080 -frames:v 1 -q:v 3 -y "$WORK/frame.jpg"
"$FFMPEG" -nostdin -hide_banner -loglevel error -f lavfi -i testsrc2=size=8000x6000 -frames:v 1 -q:v 3 -y "$WORK/large.jpg"
echo "-- 4000x3000 JPEG at budget 280"; "$BENCH" image "$WORK/photo.jpg" 280 10
echo "-- 1920x1080 frame at budget 70"; "$BENCH" image "$WORK/frame.jpg" 70 20
echo "-- 8000x6000 JPEG at budget 280 (scaled decoding)"; "$BENCH" image "$WORK/large.jpg" 280 5
echo "-- 8000x6000 JPEG, full decode"; "$BENCH" full-decode "$WORK/large.jpg" 5
