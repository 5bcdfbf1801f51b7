#!/bin/sh
# Runs a command with a Wine prefix of the tests' own: wine-env.sh PREFIX COMMAND ARGS...
# Makes the prefix on first use, keeps one wineserver for the whole run (instead of one
# started and ended by every program) and ends it, with whatever it still runs, at the end.
set -eu
prefix=$1
shift
export WINEPREFIX="$prefix" WINEDEBUG=-all LC_ALL=C.UTF-8
if [ ! -f "$prefix/system.reg" ]; then
  mkdir -p "$prefix"
  wineboot -i </dev/null >/dev/null 2>&1
  wineserver -w
fi
# The server and Wine's own services outlive the program that started them, with its standard
# streams: started here with none, so that no reader of a test's output waits on them for EOF.
wineserver -p </dev/null >/dev/null 2>&1
wineboot </dev/null >/dev/null 2>&1
status=0
"$@" || status=$?
wineserver -k 2>/dev/null || true
wineserver -w
exit $status
