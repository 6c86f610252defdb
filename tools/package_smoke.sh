#!/usr/bin/env bash
# Unpacks a binary package into a scratch folder and converts the samples with the program in it:
#
#   tools/package_smoke.sh PACKAGE [wine]
#
# A .tar.gz holds bin/imgbatch and share/doc/imgbatch/{README.md,LICENSE}; a .zip (with "wine",
# run through cmake/wine-run.sh) holds imgbatch.exe, README.md and LICENSE side by side. Both
# unpack into one folder named after the package. The run must end with status 0, log nothing,
# count every sample in its summary and leave exactly one PNG file per sample, under the name
# the tool gives it.
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 PACKAGE [wine]" >&2
  exit 2
fi
package=$(realpath "$1")
mode=${2:-native}
fail() { echo "package smoke test: $*" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/unpacked"
(cd "$scratch/unpacked" && cmake -E tar xf "$package") || fail "cannot unpack $package"
top=$(basename "$package")
top=${top%.tar.gz}
top=${top%.zip}
[ "$(ls "$scratch/unpacked")" = "$top" ] || fail "the package does not unpack into the one folder $top"
top=$scratch/unpacked/$top

case $mode in
  native)
    program=bin/imgbatch
    docs=share/doc/imgbatch/
    run=("$top/$program")
    ;;
  wine)
    program=imgbatch.exe
    docs=
    : "${WINEPREFIX:=$root/build/windows/wineprefix}"
    export WINEPREFIX
    run=(/bin/sh "$root/cmake/wine-run.sh" "$top/$program")
    ;;
  *) fail "unknown mode $mode (native or wine)" ;;
esac
wanted=$(printf '%s\n' "$program" "${docs}README.md" "${docs}LICENSE" | sort)
contents=$(cd "$top" && find . ! -type d -printf '%P\n' | sort)
[ "$contents" = "$wanted" ] || fail "the package holds:
$contents
instead of:
$wanted"
[ "$mode" = wine ] || [ -x "$top/$program" ] || fail "$program is not executable"
for doc in README.md LICENSE; do
  cmp -s "$top/$docs$doc" "$root/$doc" || fail "$docs$doc differs from the source tree's $doc"
done

# The samples, converted from a copy in the scratch folder with relative paths, so that the
# same command line means the same under Wine.
cp -r "$root/samples" "$scratch/samples"
status=0
(cd "$scratch" && "${run[@]}" -dir samples -ext png -saveDir out >stdout 2>stderr) || status=$?
[ $status -eq 0 ] || fail "exit status $status; standard error: $(cat "$scratch/stderr")"
[ ! -s "$scratch/stderr" ] || fail "the run logged: $(cat "$scratch/stderr")"

# One output per sample: the first source of a name takes name.png, the others name_<ext>.png.
expected=()
declare -A taken=()
count=0
for path in "$scratch"/samples/*; do
  name=${path##*/}
  [[ ${name,,} =~ \.(jpg|jpeg|png|gif|bmp|tiff)$ ]] || continue
  count=$((count + 1))
  stem=${name%.*}
  if [ -z "${taken[$stem]+set}" ]; then
    taken[$stem]=1
    expected+=("$stem.png")
  else
    expected+=("${stem}_${name##*.}.png")
  fi
done
[ $count -gt 0 ] || fail "no samples in $root/samples"
grep -q -x -F "${count}个文件处理完成 "$'\r' "$scratch/stdout" ||
  fail "no summary for $count files in: $(cat "$scratch/stdout")"
want=$(printf '%s\n' "${expected[@]}" | sort)
have=$(cd "$scratch/out" && find . ! -name . -printf '%P\n' | sort)
[ "$want" = "$have" ] || fail "outputs differ from one per sample; expected:
$want
found:
$have"
for out in "$scratch"/out/*; do
  [ "$(head -c 8 "$out" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] ||
    fail "${out##*/} is not a PNG file"
done
echo "package smoke test: $(basename "$package"): $count samples converted"
