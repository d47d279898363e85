#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ into build-fuzz/ and runs them all at
# once for SECONDS each (default 60), starting from the seeds the fixtures
# give; any finding (crash, sanitizer report, leak, timeout, out of memory)
# fails the run and its input is kept in build-fuzz/fuzz-run/findings/.
# Longer runs: `scripts/fuzz.sh 600`; TROVEX_FUZZ_CORPUS=DIR keeps the grown
# corpora between runs.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${TROVEX_FUZZ_BUILD_DIR:-build-fuzz}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTROVEX_FUZZ=ON -DTROVEX_BENCH=OFF >/dev/null
cmake --build "$build" -j "${TROVEX_FUZZ_JOBS:-$(nproc)}" --target trovex_fuzzers

work="$build/fuzz-run"
corpora=${TROVEX_FUZZ_CORPUS:-$work/corpus}
rm -rf "$work/seeds" "$work/findings"
"$build/fuzz/trovex_fuzz_seeds" "$work/seeds"

targets=(request_reader response_reader pdf_extractor docx_extractor json_reader image_decoder worker_answer)
pids=()
for target in "${targets[@]}"; do
  mkdir -p "$corpora/$target" "$work/findings/$target"
  # 25 s for one input stays under the worker's 30 s deadline.
  "$build/fuzz/trovex_fuzz_$target" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="$work/findings/$target/" "$corpora/$target" "$work/seeds/$target" \
    >"$work/$target.log" 2>&1 &
  pids+=($!)
done

status=0
printf '%-16s %12s %10s %8s %8s\n' target executions exec/s cov ft
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  if ! wait "${pids[$i]}"; then
    status=1
    echo "FINDING in $target (input in $work/findings/$target/):"
    grep -v '^    #' "$work/$target.log" | tail -n 30
    continue
  fi
  stat() { sed -n "s/^stat::$1: *//p" "$work/$target.log"; }
  last=$(grep -E '^#[0-9]+' "$work/$target.log" | tail -n 1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  printf '%-16s %12s %10s %8s %8s\n' "$target" "$(stat number_of_executed_units)" \
    "$(stat average_exec_per_sec)" "${cov:-?}" "${ft:-?}"
done
exit "$status"
