#!/usr/bin/env bash
# Runs the README's local sharding recipes with GNU parallel and checks that they give the same
# files as a single run:
#
#   tools/shard_check.sh BIN
#
# Chunks of tools/shard.sh, converted at the same time into one folder, and once more one after
# the other in reverse order (a chunk that split a group of colliding names would then take
# another's name first), for the samples and for a folder of names built to collide; then one
# run per sub-folder, each into its own output folder.
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -eq 1 ] || { echo "usage: $0 BIN" >&2; exit 2; }
bin=$(realpath "$1")
command -v parallel >/dev/null || { echo "$0: needs GNU parallel" >&2; exit 2; }
fail() { echo "shard check: $*" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"

# Second choices meet first ones: x.png steps aside to x_png.png, the first choice of x_png.bmp,
# which steps aside to x_png_bmp.png, the first choice of x_png_bmp.tiff; the same in capitals.
mkdir collide
s=$root/samples
cp "$s/gradient.gif" collide/x.gif
cp "$s/rings.png" collide/x.png
cp "$s/translucent.bmp" collide/x_png.bmp
cp "$s/rings.jpg" collide/x_png_bmp.tiff
cp "$s/translucent.bmp" collide/y.BMP
cp "$s/gradient.png" collide/y.PNG
cp "$s/rings.gif" collide/y_PNG.gif
cp "$s/gradient.jpg" collide/z.jpg
cp "$s/rings.tiff" collide/z_jpg.tiff
cp -r "$s" samples

# A run decides between sources of one first choice in task order whatever its workers, but a
# first choice that is another source's second one goes to whichever worker comes first; so the
# colliding folder is converted with one worker per run, which fixes the outcome.
for src in samples collide; do
  workers=2
  [ $src = samples ] || workers=1
  "$bin" -dir $src -ext png -saveDir one-$src -c $workers >/dev/null 2>one-$src.err
  [ ! -s one-$src.err ] || fail "the single run over $src logged: $(cat one-$src.err)"
  "$root/tools/shard.sh" -n 2 $src >chunks-$src
  [ "$(wc -l <chunks-$src)" -ge 3 ] || fail "$src gave fewer than three chunks"

  parallel -j 4 "$bin" -file {} -ext png -saveDir many-$src -c $workers <chunks-$src >/dev/null 2>many-$src.err
  [ ! -s many-$src.err ] || fail "the parallel runs over $src logged: $(cat many-$src.err)"
  diff -r one-$src many-$src || fail "chunks of $src converted at once differ from a single run"

  tac chunks-$src | parallel -j 1 "$bin" -file {} -ext png -saveDir reverse-$src -c $workers >/dev/null
  diff -r one-$src reverse-$src || fail "chunks of $src converted in reverse differ from a single run"
done

# One run per sub-folder, each into an output folder of the same name.
mkdir -p tree/'a b' tree/c
cp samples/* tree/'a b'
cp collide/* tree/c
find tree -mindepth 1 -maxdepth 1 -type d |
  parallel "$bin" -dir {} -ext png -saveDir 'by-folder/{/}' -c 1 >/dev/null
diff -r one-samples 'by-folder/a b' || fail "the sub-folder a b differs from a single run"
diff -r one-collide by-folder/c || fail "the sub-folder c differs from a single run"
echo "shard check: chunks and sub-folders give the files of a single run"
