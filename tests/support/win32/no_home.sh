#!/bin/sh
# Runs a Windows program with no variable that names a home: no_home.sh WINE_PREFIX PROGRAM ARGS...
# Wine sets LOCALAPPDATA and USERPROFILE for every program it starts, so they are unset inside
# Windows, by cmd, right before the program starts.
set -eu
prefix=$1 program=$2
shift 2
export WINEPREFIX="$prefix" WINEDEBUG=-all LC_ALL=C.UTF-8
unset VESK_HOME
exec wine cmd /c "set LOCALAPPDATA=&& set USERPROFILE=&& $(winepath -w "$program") $*"
