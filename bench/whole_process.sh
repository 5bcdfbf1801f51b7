#!/usr/bin/env bash
# Whole-process comparison: each mirl command people and hooks run many times, timed as a whole
# process by hyperfine beside a baseline, in rounds that alternate which of the two goes first.
# Prints each side's median and the median of the per-round ratios.
#
#   bench/whole_process.sh BUILD_DIR     (make bench runs it on build-bench)
#
# Pairs:
#   mirl --version                      /bin/true
#   mirl send to an online agent        /bin/true
#   mirl send into a spool              the sqlite3 shell running the same pragmas, schema and
#                                       insert (SQLite's defaults otherwise: it checkpoints and
#                                       removes the log when it closes)
#   mirl list --json over 1000 perches  list_baseline: reads each info.json, tests the pid and
#                                       ready, counts the spool
#   mirl hook prompt, empty inbox       /bin/true (the Claude Code hook of every prompt, MIRL set)
#   mirl hook prompt, 10 messages       /bin/true; the 10 messages are put back before each run
# and last the flushes of one send into an existing spool beside the sqlite3 shell's (strace).
#
# The online agent is `mirl run bench-online -- sleep 1000`. Everything lives in a temporary
# VESK_HOME below a mkdtemp directory that is removed at the end, with the agent, which is
# ended by its id.
#
# WHOLE_ROUNDS (default 10) and WHOLE_RUNS (runs per side per round, default 10) set the effort.

set -euo pipefail

build=${1:?usage: whole_process.sh BUILD_DIR}
rounds=${WHOLE_ROUNDS:-10}
runs=${WHOLE_RUNS:-10}
mirl=$(realpath "$build/mirl")
fixture=$(realpath "$build/bench/whole_process_fixture")
list_baseline=$(realpath "$build/bench/list_baseline")
for tool in hyperfine sqlite3 strace; do
  command -v "$tool" >/dev/null || { echo "whole_process.sh: $tool is missing" >&2; exit 1; }
done

root=$(mktemp -d "${TMPDIR:-/tmp}/mirl-whole-XXXXXX")
agent=""
finish() {
  if [ -n "$agent" ]; then
    # The agent leads its own process group, so its children (sleep) go with it.
    kill -TERM -- "-$agent" 2>/dev/null || kill -TERM "$agent" 2>/dev/null || true
    wait "$agent" 2>/dev/null || true
  fi
  rm -rf "$root"
}
trap finish EXIT

home_of() { echo "$root/$1"; }
mirlery_of() { mkdir -p "$root/$1/mirlery" && echo "$root/$1/mirlery"; }

# --- the homes ---------------------------------------------------------------------------------

online_mirlery=$(mirlery_of online)
VESK_HOME=$(home_of online) setsid "$mirl" run bench-online -- sleep 1000 >/dev/null 2>&1 &
agent=$!
# The wrapper registers before it writes ready, and a send before ready would be queued.
registered() {
  [ -e "$online_mirlery/bench-online/ready" ] && [ -e "$online_mirlery/.registry" ] &&
    [ "$(sqlite3 "$online_mirlery/.registry" \
         "SELECT COUNT(*) FROM agents WHERE id = 'bench-online'" 2>/dev/null)" = 1 ]
}
for _ in $(seq 100); do registered && break; sleep 0.1; done
registered || { echo "whole_process.sh: the agent did not register within 10 s" >&2; exit 1; }
# The wrapper makes the perch's spool itself, so only the send's own word tells where it went.
if [ "$(VESK_HOME=$(home_of online) "$mirl" send bench-online "first")" != "sent to bench-online" ]; then
  echo "whole_process.sh: warning: the online send went to the spool, not to the agent" >&2
fi

offline_mirlery=$(mirlery_of offline)
mkdir -p "$offline_mirlery/bench-offline" "$offline_mirlery/bench-shell"
VESK_HOME=$(home_of offline) "$mirl" send bench-offline "first" >/dev/null
shell_command="sqlite3 '$offline_mirlery/bench-shell/spool.db'"
while IFS= read -r statement; do
  shell_command+=" \"$statement\""
done < <("$fixture" spool-sql bench-sender "hello from the benchmark")

hook_mirlery=$(mirlery_of hook)
mkdir -p "$hook_mirlery/bench-hook/inbox" "$root/ten"
for i in $(seq 10); do
  printf '__REPLY_TO__:bench-sender\nmessage %s of the benchmark, a line of ordinary length\n' "$i" \
    >"$root/ten/$(printf '%020d-%010d-%010d' $((1700000000000000000 + i)) 1 "$i").msg"
done
refill="sh -c 'cp $root/ten/*.msg $hook_mirlery/bench-hook/inbox/'"

list_mirlery=$(mirlery_of list)
"$fixture" perches "$list_mirlery" 1000 $$

# --- the rounds --------------------------------------------------------------------------------

# name|home|ours|baseline|target|prepare (run before each timed run, untimed)
pairs=(
  "mirl --version vs /bin/true|online|$mirl --version|/bin/true|1.3"
  "mirl send, online agent vs /bin/true|online|$mirl send bench-online hello from the benchmark|/bin/true|2"
  "mirl send, into a spool vs sqlite3 shell|offline|$mirl send bench-offline hello from the benchmark|$shell_command|0.6"
  "mirl list --json, 1000 perches vs baseline|list|$mirl list --json|$list_baseline $list_mirlery|1.3"
  "mirl hook prompt, empty inbox vs /bin/true|hook|$mirl hook prompt|/bin/true|1.4"
  "mirl hook prompt, 10 messages vs /bin/true|hook|$mirl hook prompt|/bin/true|2|$refill"
)

results="$root/results"
: >"$results"
echo "whole process: $rounds rounds of $runs runs per side, alternating"
for round in $(seq "$rounds"); do
  for index in "${!pairs[@]}"; do
    IFS='|' read -r _ home ours baseline _ prepare <<<"${pairs[$index]}"
    first=$ours second=$baseline
    if [ $((round % 2)) = 0 ]; then first=$baseline second=$ours; fi
    json="$root/round.json"
    # The hooks act for the agent MIRL names; for the other commands MIRL is left as it is.
    sender=${MIRL-}
    [ "$home" = hook ] && sender=bench-hook
    if ! VESK_HOME=$(home_of "$home") MIRL=$sender hyperfine -N --style none --warmup 2 --runs "$runs" \
        ${prepare:+--prepare "$prepare"} \
        --export-json "$json" "$first" "$second" >/dev/null 2>"$root/hyperfine.err"; then
      cat "$root/hyperfine.err" >&2
      exit 1
    fi
    # One median per command, in the order the commands were given.
    read -r m1 m2 <<<"$(grep -o '"median": *[0-9.eE+-]*' "$json" | awk '{ printf "%s ", $2 }')"
    if [ $((round % 2)) = 0 ]; then echo "$index $m2 $m1"; else echo "$index $m1 $m2"; fi >>"$results"
  done
  printf '.' >&2
done
echo >&2

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
printf '%-44s %10s %10s %7s %7s\n' job ours baseline ratio target
for index in "${!pairs[@]}"; do
  IFS="|" read -r name _ _ _ target _ <<<"${pairs[$index]}"
  ours=$(awk -v i="$index" '$1 == i { print $2 }' "$results" | median)
  base=$(awk -v i="$index" '$1 == i { print $3 }' "$results" | median)
  ratio=$(awk -v i="$index" '$1 == i { print $2 / $3 }' "$results" | median)
  verdict=$(awk -v r="$ratio" -v t="$target" 'BEGIN { print (r <= t) ? "" : "missed" }')
  awk -v n="$name" -v o="$ours" -v b="$base" -v r="$ratio" -v t="$target" -v v="$verdict" \
    'BEGIN { printf "%-44s %7.2f ms %7.2f ms %6.2fx %6sx %s\n", n, o * 1000, b * 1000, r, t, v }'
done

# The flushes (fsync and fdatasync, of files and directories) one send into an existing spool
# makes, counted by strace, beside the sqlite3 shell's for the same insert; a flush costs
# milliseconds on a disk, more than all else a send does.
flushes() {
  local trace="$root/flushes.trace"
  VESK_HOME=$(home_of offline) strace -f -qq -e trace=fsync,fdatasync -o "$trace" "$@" >/dev/null
  grep -c -E '^([0-9]+ +)?f(data)?sync\(' "$trace" || true
}
ours_flushes=$(flushes "$mirl" send bench-offline "one more")
shell_flushes=$(eval "flushes $shell_command")
printf '%-44s %10s %10s %7s %7s %s\n' "flushes of a send into a spool vs sqlite3" "$ours_flushes" "$shell_flushes" "" 1 \
  "$([ "$ours_flushes" -le 1 ] || echo missed)"
