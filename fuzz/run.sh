#!/usr/bin/env bash
# Builds the fuzz targets and runs each for a bounded time, seeded from ../shared/corpus and the
# small files of samples/. Usage: fuzz/run.sh [seconds per target] (default 60).
# Targets run side by side, up to half the cores at a time. Everything the runs write (corpora,
# logs, crash files) stays in build/fuzz/work. Exits non-zero when any target crashes, hangs,
# leaks, runs out of memory, or fails to run at all.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
targets=(bmp gif jpeg png tiff roundtrip split helpers)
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
seed split samples fuzz/regressions "$corpus/reference" "$corpus/broken"
seed helpers fuzz/regressions "$corpus/reference" "$corpus/broken/jpg"
# Frames large enough for the decoder to share (from 2^18 pixels) in few bytes: flat grey,
# progressive and with restart intervals, grey and colour.
if command -v cjpeg > /dev/null; then
  for kind in "P5 255" "P6 255"; do
    set -- $kind
    pnm="$work/flat.pnm"
    { printf '%s\n640 480\n%s\n' "$1" "$2"; head -c $((640 * 480 * (${1#P} == 6 ? 3 : 1))) /dev/zero | tr '\0' '\200'; } > "$pnm"
    cjpeg -progressive "$pnm" > "$work/helpers/flat-$1-progressive.jpg"
    cjpeg -restart 1 "$pnm" > "$work/helpers/flat-$1-restart.jpg"
    cjpeg -progressive -restart 2 "$pnm" > "$work/helpers/flat-$1-progressive-restart.jpg"
  done
  rm -f "$pnm"
fi
rm -f "$work"/crash-* "$work"/*.rc

run() {  # run <target>: one bounded libFuzzer run; its log and exit status land in $work
  local t=$1
  # The helpers target decodes JPEG files in the ways that share their work.
  local dict=$t
  [ "$t" = helpers ] && dict=jpeg
  # Allocations above 256 MiB fail as they would on a host without the memory; without this the
  # sanitizer's bookkeeping for near-limit rasters takes most of the time.
  set +e
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1:max_allocation_size_mb=256 \
    UBSAN_OPTIONS=print_stacktrace=1 \
    "build/fuzz/fuzz/fuzz_$t" "$work/$t" -dict="fuzz/dict/$dict.dict" -max_total_time="$secs" \
    -rss_limit_mb=2048 -timeout=10 -max_len=262144 -print_final_stats=1 \
    -artifact_prefix="$work/crash-$t-" > "$work/$t.log" 2>&1
  echo $? > "$work/$t.rc"
}

cores=$(nproc 2> /dev/null || echo 2)
parallel=$(( cores / 2 > 0 ? cores / 2 : 1 ))
running=0
for t in "${targets[@]}"; do
  echo "--- fuzz_$t for ${secs}s"
  run "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

failed=0
for t in "${targets[@]}"; do
  rc=$(cat "$work/$t.rc" 2> /dev/null || echo missing)
  execs=$(grep -m1 "stat::number_of_executed_units" "$work/$t.log" | awk '{print $2}' || true)
  echo "fuzz_$t: exit $rc, ${execs:-?} runs in ${secs}s"
  if [ "$rc" != 0 ] || ls "$work"/crash-"$t"-* > /dev/null 2>&1; then
    failed=1
    echo "fuzz_$t failed:"
    grep -E "^(==[0-9]+==|SUMMARY|artifact_prefix|Test unit written)|runtime error" "$work/$t.log" | head -20 || true
    ls "$work"/crash-"$t"-* 2> /dev/null || true
  fi
done
[ "$failed" = 0 ] || exit 1
echo "fuzzing clean"
