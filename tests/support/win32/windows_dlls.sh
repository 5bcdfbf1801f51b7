#!/bin/sh
# Each Windows executable or DLL given needs no DLL but Windows' own: none of MinGW's runtime
# (libstdc++, libgcc, winpthreads), which a Windows machine does not have.
#   windows_dlls.sh FILE...
set -eu
failed=0
for file in "$@"; do
  dlls=$(x86_64-w64-mingw32-objdump -p "$file" | sed -n 's/^[[:space:]]*DLL Name: //p')
  if [ -z "$dlls" ]; then echo "$file: no imports could be read"; failed=1; continue; fi
  runtime=$(printf '%s\n' "$dlls" | grep -iE '^(libstdc\+\+|libgcc|libwinpthread|libssp)' || true)
  if [ -n "$runtime" ]; then echo "$file needs:"; printf '%s\n' "$runtime" | sed 's/^/  /'; failed=1; fi
done
exit $failed
