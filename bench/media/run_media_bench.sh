#!/usr/bin/env bash
# Media preparation figures: fingerprint throughput beside sha256sum, the
# FFmpeg steps through the runner beside the same commands run directly, the
# whole preparation of a 60 s 720p clip, and image validation beside a plain
# decode (time and peak RSS). Usage: bench/media/run_media_bench.sh [BUILD_DIR]
set -euo pipefail
BUILD=${1:-build}
BENCH="$BUILD/bin/trovex_media_bench"
FFMPEG=$(command -v ffmpeg)
FFPROBE=$(command -v ffprobe)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
REPEATS=${REPEATS:-15}

ms_now() { date +%s%N; }
# Median, mean and best wall time in ms of a command run REPEATS times,
# standard input from /dev/null as the runner gives it.
median_ms() {
  local times=() start end
  for _ in $(seq "$REPEATS"); do
    start=$(ms_now); "$@" >/dev/null 2>&1 </dev/null; end=$(ms_now)
    times+=($(( (end - start) / 1000 )))
  done
  printf '%s\n' "${times[@]}" | sort -n |
    awk '{a[NR]=$1; s+=$1} END {printf "%.2f mean_ms=%.2f best_ms=%.2f", a[int((NR+1)/2)]/1000, s/NR/1000, a[1]/1000}'
}

echo "== fingerprint_media_file on 1 GB (page cache warm)"
head -c 1000000000 /dev/urandom > "$WORK/big.bin"
sha256sum "$WORK/big.bin" >/dev/null
"$BENCH" fingerprint "$WORK/big.bin" 3
echo "sha256sum median_ms=$(REPEATS=3 median_ms sha256sum "$WORK/big.bin")"
rm -f "$WORK/big.bin"

echo "== 60 s 720p clip"
"$FFMPEG" -nostdin -hide_banner -loglevel error -f lavfi -i testsrc2=size=1280x720:rate=30:duration=60 \
  -f lavfi -i sine=frequency=440:sample_rate=48000:duration=60 -c:v libx264 -preset veryfast -pix_fmt yuv420p \
  -c:a aac -shortest -y "$WORK/clip.mp4"
CLIP="$WORK/clip.mp4"
"$BENCH" probe "$FFMPEG" "$FFPROBE" "$CLIP" "$REPEATS"
echo "ffprobe-direct median_ms=$(median_ms "$FFPROBE" -protocol_whitelist file,pipe -v error -threads 1 -probesize 5000000 \
  -analyzeduration 5000000 -show_streams -show_format -of json "$CLIP")"
"$BENCH" frame "$FFMPEG" "$FFPROBE" "$CLIP" "$REPEATS"
mkdir -p "$WORK/frames"
echo "ffmpeg-frame-direct median_ms=$(median_ms "$FFMPEG" -protocol_whitelist file,pipe -nostdin -hide_banner -loglevel info \
  -threads 1 -hwaccel none -copyts -ss 30.000 -t 0.5 -i "$CLIP" -map 0:0 -an -filter_threads 1 \
  -vf showinfo,scale=960:960:force_original_aspect_ratio=decrease -frames:v 1 -fps_mode vfr -threads 1 -y \
  "$WORK/frames/frame-%02d.png")"
"$BENCH" audio "$FFMPEG" "$FFPROBE" "$CLIP" "$REPEATS"
echo "ffmpeg-audio-direct median_ms=$(median_ms "$FFMPEG" -protocol_whitelist file,pipe -nostdin -hide_banner -v error \
  -threads 1 -ss 28.000 -t 30.000 -i "$CLIP" -af aresample=16000,atrim=end_sample=480000,asetpts=PTS-STARTPTS \
  -map 0:a:0 -vn -ac 1 -ar 16000 -threads 1 -f s16le pipe:1)"
"$BENCH" prepare "$FFMPEG" "$FFPROBE" "$CLIP" 3

echo "== validate_image_file on 12-megapixel images"
"$FFMPEG" -nostdin -hide_banner -loglevel error -f lavfi -i testsrc2=size=4000x3000 -vf noise=alls=12:allf=t \
  -frames:v 1 -q:v 3 -y "$WORK/photo.jpg"
"$FFMPEG" -nostdin -hide_banner -loglevel error -f lavfi -i testsrc2=size=4000x3000 -vf noise=alls=12:allf=t \
  -frames:v 1 -y "$WORK/photo.png"
ls -l "$WORK/photo.jpg" "$WORK/photo.png" | awk '{print $9, $5, "bytes"}'
for image in "$WORK/photo.jpg" "$WORK/photo.png"; do
  "$BENCH" validate "$image" 5
  "$BENCH" plain-decode "$image" 5
done
