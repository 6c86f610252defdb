#!/bin/sh
# The cross-compiling emulator: runs a Windows program of this build under Wine.
#
# Wine's server and its service processes outlive the program they were started for and keep
# its standard streams. Handed a caller's pipes they would hold them open for seconds after the
# program ended, and CTest, which reads each test's output to the end, would wait that long for
# every test. So the program writes into files, and these are copied out once it has ended.
: "${WINEDEBUG:=-all}"
export WINEDEBUG
wine=/usr/lib/wine/wine64
# A new prefix is set up first, without the notes Wine prints while doing so.
if [ ! -d "${WINEPREFIX:-$HOME/.wine}" ]; then
  "$wine" wineboot --init </dev/null >/dev/null 2>&1
fi
scratch=$(mktemp -d) || exit 125
trap 'rm -rf "$scratch"' EXIT
"$wine" "$@" >"$scratch/out" 2>"$scratch/err"
status=$?
cat "$scratch/out"
cat "$scratch/err" >&2
exit $status
