#!/bin/sh
# Runs imgbatch.exe under Wine on a pseudo-terminal, so that its standard streams are a console,
# and checks that the Chinese help text (standard error) and summary (standard output) reach the
# terminal intact. Bytes written raw to a console would be read in its code page and come out
# garbled. Exit status 77 means the check cannot run here.
exe=$1
command -v script >/dev/null 2>&1 || exit 77
script -qec true /dev/null </dev/null >/dev/null 2>&1 || exit 77  # no pseudo-terminals here
: "${WINEDEBUG:=-all}"
export WINEDEBUG
wine=/usr/lib/wine/wine64
# Without address randomisation Wine never finds its fixed start-up mappings taken.
if setarch -R true 2>/dev/null; then wine="setarch -R $wine"; fi
# A server that outlives each run, so that the second run never meets the first one's ending.
/usr/lib/wine/wineserver -p30 </dev/null >/dev/null 2>&1
scratch=$(mktemp -d) || exit 1
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/in"

script -qec "$wine '$exe' -h" "$scratch/help.log" </dev/null >/dev/null 2>&1
script -qec "$wine '$exe' -dir '$scratch/in' -saveDir '$scratch/out'" "$scratch/run.log" \
  </dev/null >/dev/null 2>&1

status=0
for want in "Usage of " "图片文件的路径" "开启协程处理任务数量 (default 5)" "(default \"jpg\")"; do
  if ! grep -qF "$want" "$scratch/help.log"; then
    echo "help on a console lacks: $want"
    status=1
  fi
done
if ! grep -qF "0个文件处理完成" "$scratch/run.log" || ! grep -qF "用时: " "$scratch/run.log"; then
  echo "summary on a console lacks its text"
  status=1
fi
[ $status -eq 0 ] || { echo "--- help"; cat "$scratch/help.log"; echo "--- run"; cat "$scratch/run.log"; }
exit $status
