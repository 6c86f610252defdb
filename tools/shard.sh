#!/usr/bin/env bash
# Splits the images of one folder into chunks for separate imgbatch runs and prints one chunk per
# line, as a comma-separated list for -file:
#
#   tools/shard.sh [-n FILES] DIR
#
# The files are those `imgbatch -dir DIR` converts (.jpg, .jpeg, .png, .gif, .bmp, .tiff in any
# letter case, not recursive), in the same order, at most FILES per line (default 100). Sources
# whose outputs can take the same name stay in one chunk, so that the runs of all chunks into one
# output folder give the same files as a single run over DIR: those of one name (photo.png and
# photo.gif) and those whose name is another's plus "_" and a source extension (photo_png.bmp,
# which photo.png's second choice would meet). A chunk grows past FILES only for such a group.
# A name holding a comma or a line break cannot go into a -file list and stops the script.
set -euo pipefail
export LC_ALL=C

per=100
while getopts n: opt; do
  case $opt in
    n) per=$OPTARG ;;
    *) echo "usage: $0 [-n FILES] DIR" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if [ $# -ne 1 ] || ! [[ $per =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [-n FILES] DIR" >&2
  exit 2
fi
dir=${1%/}
[ -n "$dir" ] || dir=/
[ -d "$dir" ] || { echo "$0: not a folder: $dir" >&2; exit 2; }

# Names of the sources, sorted by their bytes as the tool sorts them.
names=()
while IFS= read -r -d '' path; do
  name=${path##*/}
  case $name in
    *,*) echo "$0: a comma in the name cannot go into a -file list: $path" >&2; exit 1 ;;
    *$'\n'*) echo "$0: a line break in the name cannot go into a -file list" >&2; exit 1 ;;
  esac
  [[ ${name,,} =~ \.(jpg|jpeg|png|gif|bmp|tiff)$ ]] && names+=("$name")
done < <(find "$dir/" -mindepth 1 -maxdepth 1 ! -type d -print0)
[ ${#names[@]} -gt 0 ] || exit 0
mapfile -t names < <(printf '%s\n' "${names[@]}" | sort)

# The group of a name: its stem in small letters, without any trailing "_" + source extension.
declare -A group_of=() group_size=()
groups=()
for name in "${names[@]}"; do
  key=${name%.*}
  key=${key,,}
  while [[ $key =~ ^(.+)_(jpg|jpeg|png|gif|bmp|tiff)$ ]]; do key=${BASH_REMATCH[1]}; done
  group_of[$name]=$key
  if [ -z "${group_size[$key]+set}" ]; then
    group_size[$key]=0
    groups+=("$key")
  fi
  group_size[$key]=$((group_size[$key] + 1))
done

# Whole groups into chunks, in the order of their first names.
declare -A chunk_of=()
chunk=0 filled=0
for key in "${groups[@]}"; do
  if [ $filled -gt 0 ] && [ $((filled + group_size[$key])) -gt "$per" ]; then
    chunk=$((chunk + 1))
    filled=0
  fi
  chunk_of[$key]=$chunk
  filled=$((filled + group_size[$key]))
done

# Each chunk's names in the tool's order.
lines=()
for name in "${names[@]}"; do
  c=${chunk_of[${group_of[$name]}]}
  lines[c]+="${lines[c]:+,}$dir/$name"
done
printf '%s\n' "${lines[@]}"
