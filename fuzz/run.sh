#!/usr/bin/env bash
# Runs every fuzz target for a bounded time and fails if any of them finds a crash, a hang,
# a leak, a sanitizer report or a broken invariant.
#   fuzz/run.sh BUILD_DIR        (BUILD_DIR configured with -DMIRL_FUZZ=ON and built)
#   FUZZ_SECONDS=N               time per target, default 60
# The growing corpus of each target lives in fuzz/corpus-<target>/ and findings with their
# logs in fuzz/corpus-findings/; both are git-ignored. The committed seeds in
# fuzz/seeds/<target>/ are read, never written.
set -euo pipefail

build=${1:?usage: fuzz/run.sh BUILD_DIR}
seconds=${FUZZ_SECONDS:-60}
here=$(cd "$(dirname "$0")" && pwd)
findings="$here/corpus-findings"
targets=(fuzz_info fuzz_session_cache fuzz_socket_address fuzz_wrapper_pid fuzz_record_reader
         fuzz_inbox_message)

mkdir -p "$findings"
# Reports name functions and lines only with a symbolizer; any installed llvm one will do.
if [[ -z ${ASAN_SYMBOLIZER_PATH:-} ]]; then
  for candidate in llvm-symbolizer-16 llvm-symbolizer; do
    if command -v "$candidate" >/dev/null; then
      export ASAN_SYMBOLIZER_PATH=$(command -v "$candidate")
      break
    fi
  done
fi
failed=()
for target in "${targets[@]}"; do
  binary="$build/fuzz/$target"
  if [[ ! -x $binary ]]; then
    echo "$target: $binary is missing; build with -DMIRL_FUZZ=ON first" >&2
    exit 2
  fi
  corpus="$here/corpus-$target"
  log="$findings/$target.log"
  mkdir -p "$corpus"
  echo "== $target: ${seconds}s"
  # One input that runs 10 s counts as a hang; new inputs go to the first corpus directory.
  if "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$findings/$target-" "$corpus" "$here/seeds/$target" >"$log" 2>&1; then
    grep -E '^Done [0-9]+ runs' "$log" || true
  else
    echo "$target FAILED (log: $log); the input that did it is saved beside the log:" >&2
    tail -n 40 "$log" >&2
    failed+=("$target")
  fi
done

if ((${#failed[@]})); then
  echo "fuzzing found problems in: ${failed[*]}" >&2
  exit 1
fi
echo "all fuzz targets ran ${seconds}s each without findings"
