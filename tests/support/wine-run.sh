#!/bin/sh
# Runs one Windows program under Wine in the given prefix: wine-run.sh PREFIX PROGRAM.exe ARGS...
# Wine turns the Linux arguments and environment into Windows text by the locale, so a
# non-UTF-8 one would mangle every non-ASCII argument before the program saw it.
set -eu
prefix=$1
shift
export WINEPREFIX="$prefix" WINEDEBUG=-all LC_ALL=C.UTF-8
exec wine "$@"
