#!/bin/sh
# The Git Bash stand-in's reading of one simple command, under Wine:
#   bash_words.sh WINE_PREFIX BASH_EXE
# Each case runs `bash.exe -c COMMAND`, COMMAND starting with echo_words, and compares the
# words that reached the program (one a line) and the status.
set -eu
prefix=$1 bash_exe=$2
export WINEPREFIX="$prefix" WINEDEBUG=-all LC_ALL=C.UTF-8
echo_words=$(winepath -w "$(dirname "$bash_exe")/echo_words.exe" | tr '\\' /)
failed=0
check() {  # check COMMAND_AFTER_THE_PROGRAM EXPECTED_STATUS EXPECTED_OUTPUT
  status=0
  out=$(timeout 60 wine "$bash_exe" -c "'$echo_words' $1" </dev/null 2>/dev/null) || status=$?
  if [ "$status" != "$2" ] || [ "$out" != "$3" ]; then
    printf 'bash -c %s\n  status %s (want %s), words:\n%s\n  want:\n%s\n' "$1" "$status" "$2" "$out" "$3"
    failed=1
  fi
}
nl='
'
zoe=$(printf 'zo\303\253')
check "plain  words${nl}on lines" 0 "plain${nl}words${nl}on${nl}lines"
check "'single \"kept\" \\as is'" 0 "single \"kept\" \\as is"
check "\"double \\\"escapes\\\" \\\\ only\\d\"" 0 "double \"escapes\" \\ only\\d"
check "back\\ slash\\\\ a\\b" 0 "back slash\\${nl}ab"
check "'' \"\" $zoe" 0 "${nl}${nl}$zoe"
check "a'b'\"c\"d" 0 "abcd"
check "'C:/x y/z.exe'" 0 "C:/x y/z.exe"
# What a shell would expand or connect is refused, never run with other words.
for refused in "a | b" "a; b" "a > f" '$HOME' '`x`' "*.txt" "\"\$x\"" "'open"; do
  check "$refused" 2 ""
done
exit $failed
