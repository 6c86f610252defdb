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
# Wine maps the shared user data at a fixed address when a process starts; with the kernel's
# address randomisation, something else now and then already sits there, and the program then
# ends with status 1 before it starts (about one start in four thousand, seen here as a test that
# "fails" in 0.01 s with no output). Without randomisation the layout is the same at every start.
norandom=
if setarch -R true 2>/dev/null; then norandom="setarch -R"; fi
# A new prefix is set up once, without the notes Wine prints while doing so. CTest starts many
# programs at once, and one started while another is still making the prefix can hang or fail in
# Wine's start-up; so the first makes it under a lock, the others wait on the lock, and the prefix
# counts as made only once the mark is there (after every process of the set-up has ended).
prefix=${WINEPREFIX:-$HOME/.wine}
if [ ! -e "$prefix/.imgbatch-ready" ]; then
  mkdir -p "$(dirname "$prefix")" || exit 125
  exec 9>"$prefix.lock" || exit 125
  flock 9 || exit 125
  if [ ! -e "$prefix/.imgbatch-ready" ]; then
    $norandom "$wine" wineboot --init </dev/null >/dev/null 2>&1
    /usr/lib/wine/wineserver -w </dev/null >/dev/null 2>&1
    touch "$prefix/.imgbatch-ready" || exit 125
  fi
  exec 9>&-
fi
# Wine's server, started by the first program, ends as soon as the last one does; a program
# started in that moment connects to a server on its way out and ends before it runs ("wine
# client error:0: recvmsg: Connection reset by peer"), which CTest, ending one test and starting
# the next, now and then hits. A server that stays 30 seconds after the last program is there for
# the next one. Starting it when one already runs only ends at once, with status 2.
/usr/lib/wine/wineserver -p30 </dev/null >/dev/null 2>&1
scratch=$(mktemp -d) || exit 125
trap 'rm -rf "$scratch"' EXIT
$norandom "$wine" "$@" >"$scratch/out" 2>"$scratch/err"
status=$?
cat "$scratch/out"
cat "$scratch/err" >&2
exit $status
