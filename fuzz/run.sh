#!/usr/bin/env bash
# Builds the fuzz targets and runs each for a bounded time, seeded from ../shared/corpus and the
# small files of samples/. Usage: fuzz/run.sh [seconds per target] (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
cmake --preset fuzz > /dev/null
cmake --build --preset fuzz
corpus=../shared/corpus
work=build/fuzz/work
mkdir -p "$work"
seed() {  # seed <target> <dirs...>
  local dir="$work/$1"; shift
  mkdir -p "$dir"
  for d in "$@"; do
    [ -d "$d" ] && find "$d" -type f -size -256k -exec cp -n {} "$dir/" \; 2>/dev/null || true
  done
}
seed bmp "$corpus/reference" samples
seed gif "$corpus/broken/gif" samples
seed jpeg "$corpus/reference" "$corpus/broken/jpg" samples
seed png "$corpus/pngsuite" "$corpus/broken/png" samples
seed tiff "$corpus/broken/tif" samples
seed roundtrip samples "$corpus/pngsuite"
for t in bmp gif jpeg png tiff roundtrip; do
  echo "--- fuzz_$t for ${secs}s"
  # Only the corpus folder is written to; crash files land in $work.
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
    "build/fuzz/fuzz/fuzz_$t" "$work/$t" -dict="fuzz/dict/$t.dict" -max_total_time="$secs" \
    -rss_limit_mb=2048 -timeout=10 -max_len=262144 -print_final_stats=1 -artifact_prefix="$work/crash-$t-" \
    2>&1 | grep -E "^(#[0-9]+ +DONE|stat::number_of_executed_units|==[0-9]+==|SUMMARY|artifact)" || true
  if ls "$work"/crash-"$t"-* > /dev/null 2>&1; then
    echo "fuzz_$t found a crash:"; ls "$work"/crash-"$t"-*; exit 1
  fi
done
echo "fuzzing clean"
