#!/bin/sh
# mirl.exe end to end under Wine: tool_e2e.sh WINE_PREFIX MIRL_EXE SLEEPER_EXE [LINUX_MIRL]
# A home made by init; an offline send queued and read back; an agent run (a sleeper that
# starts a child), sent to directly, read, listed and stopped with its process and child gone;
# a ring answered. With the Linux mirl, the same home is read and written by both: registry,
# info, spool, inbox and log files are the same on the two systems.
set -eu
prefix=$1 mirl=$2 sleeper=$3 linux_mirl=${4:-}
export WINEPREFIX="$prefix" WINEDEBUG=-all LC_ALL=C.UTF-8
work=$(mktemp -d)
runner=
cleanup() {
  if [ -n "$runner" ]; then kill "$runner" 2>/dev/null || true; wait "$runner" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; for f in "$work"/*.out; do [ -f "$f" ] && { echo "--- $f"; cat "$f"; }; done; exit 1; }
# The home's path as Windows names it, with a blank and a letter outside ASCII.
mkdir -p "$work/home dir"
home_unix="$work/home dir/zoë"
VESK_HOME=$(winepath -w "$home_unix")
export VESK_HOME
m() { timeout 60 wine "$mirl" "$@"; }
# Each wine start costs a second or more: a bounded poll of a condition, 60 tries.
until_true() { n=0; while ! "$@"; do n=$((n + 1)); [ $n -lt 60 ] || return 1; sleep 0.5; done; }

m init > "$work/init.out" 2>&1 || fail "init"
[ -d "$home_unix/mirlery" ] && [ -d "$home_unix/status" ] || fail "init made no home at $home_unix"

SLEEPER_PIDS=$(winepath -w "$work/pids")
export SLEEPER_PIDS
agent="$(winepath -w "$sleeper")"
online() { m list --online --json 2>/dev/null | grep -q '"alice"'; }
offline() { ! online; }

# A first run makes alice's perch; stopped, she is offline and a send waits in her spool.
wine "$mirl" run alice -- "$agent" 600 > "$work/run1.out" 2>&1 &
runner=$!
until_true online || fail "alice never came online"
m stop alice > "$work/stop1.out" 2>&1 || fail "the first stop"
wait "$runner" || true
runner=
until_true offline || fail "alice stayed online after stop"
m send --from bob --json alice "queued while away" > "$work/send1.out" 2>&1 || fail "offline send"
grep -q '"status":"queued"' "$work/send1.out" || fail "the offline send was not queued"

# Run again, with a child: the queued message reaches the inbox.
: > "$work/pids"
wine "$mirl" run alice -- "$agent" 600 child > "$work/run.out" 2>&1 &
runner=$!
until_true online || fail "alice never came online"
drained() { m inbox --json alice > "$work/inbox1.out" 2>&1 && grep -q "queued while away" "$work/inbox1.out"; }
until_true drained || fail "the queued message did not reach alice's inbox"

# A direct send while alice runs.
m send --from bob alice "hello directly" > "$work/send2.out" 2>&1 || fail "send to a running agent"
grep -q "sent to alice" "$work/send2.out" || fail "the send did not go directly"
m inbox --json alice > "$work/inbox2.out" 2>&1 || fail "inbox"
grep -q "hello directly" "$work/inbox2.out" || fail "the direct message is not in the inbox"

# A ring: bob asks alice, and the answer sent to the ring's reply id ends it.
m ring --from bob --timeout 60 alice "are you there" > "$work/ring.out" 2>&1 &
ringer=$!
asked() { m inbox --json alice > "$work/inbox3.out" 2>&1 && grep -q "are you there" "$work/inbox3.out"; }
until_true asked || fail "the ring's question never arrived"
reply_to=$(sed -n 's/.*"from":"\(bob\.ring-[0-9a-f]*\)".*/\1/p' "$work/inbox3.out" | head -n 1)
[ -n "$reply_to" ] || fail "the ring's question carries no reply id"
m send --from alice "$reply_to" "yes I am" > "$work/send3.out" 2>&1 || fail "the answer"
wait $ringer || fail "the ring failed"
grep -q "yes I am" "$work/ring.out" || fail "the ring did not print the answer"

# Stop: the wrapper, the agent and its child all end.
m stop alice > "$work/stop.out" 2>&1 || fail "stop"
wait "$runner" || true
runner=
gone() { ! pgrep -f "sleeper.exe 600" > /dev/null; }
until_true gone || fail "the agent or its child outlived stop"
m list --json > "$work/list.out" 2>&1 || fail "list"
grep -q '"alice"' "$work/list.out" || fail "alice is not listed"
if grep -q '"online":true' "$work/list.out"; then fail "alice is still online"; fi
[ "$(grep -c . "$work/pids")" = 2 ] || fail "the agent and its child did not both start"

# An id with a letter outside ASCII and a blank: made, listed, sent to, read and stopped.
wine "$mirl" run "zoë b" -- "$agent" 600 > "$work/zoe.out" 2>&1 &
runner=$!
zoe_online() { m list --online --json 2>/dev/null | grep -q '"id":"zoë b"'; }
until_true zoe_online || fail "zoë b never came online"
m send --from bob "zoë b" "grüße" > "$work/send-zoe.out" 2>&1 || fail "the send to zoë b"
grep -q "sent to zoë b" "$work/send-zoe.out" || fail "the send to zoë b did not go directly"
m inbox --json "zoë b" > "$work/inbox-zoe.out" 2>&1 || fail "zoë b's inbox"
grep -q '"text":"grüße"' "$work/inbox-zoe.out" || fail "zoë b's message is not in her inbox"
m stop "zoë b" > "$work/stop-zoe.out" 2>&1 || fail "stopping zoë b"
wait "$runner" || true
runner=

# whoami, doctor and the MCP server, as a client would start it (a line of JSON each way).
MIRL=alice m whoami --json > "$work/whoami.out" 2>&1 || fail "whoami"
grep -q '^{"mirl_id":"alice","is_live":false}' "$work/whoami.out" || fail "whoami does not name alice"
m doctor --json > "$work/doctor.out" 2>&1 || true
grep -q '"name":"vesk layout","status":"pass"' "$work/doctor.out" || fail "the doctor does not find the home whole"
printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}}' \
  '{"jsonrpc":"2.0","method":"notifications/initialized"}' '{"jsonrpc":"2.0","id":2,"method":"tools/list"}' |
  m mcp --as alice > "$work/mcp.out" 2>&1 || fail "mcp"
grep -q '"serverInfo":{"name":"mirl"' "$work/mcp.out" || fail "the MCP server did not answer initialize"
grep -q '"id":2,"result":{"tools":\[{"name":"send"' "$work/mcp.out" || fail "the MCP server lists no send tool"

if [ -n "$linux_mirl" ] && [ -x "$linux_mirl" ]; then
  # Linux reads what Windows wrote: the registry and info (alice listed, offline) and the log.
  VESK_HOME="$home_unix" "$linux_mirl" list --json > "$work/linux-list.out" 2>&1 || fail "the Linux list"
  grep -q '"offline":\[{"id":"alice"' "$work/linux-list.out" || fail "Linux does not list alice offline"
  VESK_HOME="$home_unix" "$linux_mirl" log --json > "$work/linux-log.out" 2>&1 || fail "the Linux log"
  grep -q '"text":"hello directly"' "$work/linux-log.out" || fail "Linux does not read the log Windows wrote"
  # Windows reads what Linux wrote: a message queued in alice's spool, and one in bob's inbox.
  VESK_HOME="$home_unix" "$linux_mirl" send --from carol alice "queued on linux" > "$work/linux-send.out" 2>&1 ||
    fail "the Linux send"
  grep -q "queued" "$work/linux-send.out" || fail "the Linux send was not queued"
  m list --json > "$work/list2.out" 2>&1 || fail "list after the Linux send"
  grep -q '"id":"alice","pending":1' "$work/list2.out" || fail "Windows does not count the message Linux queued"
  m log --json > "$work/log2.out" 2>&1 || fail "the log after the Linux send"
  grep -q '"text":"queued on linux"' "$work/log2.out" || fail "Windows does not read the log Linux wrote"
fi
echo "mirl.exe: init, a queued send, run, a direct send, inbox, ring, list, stop, whoami, doctor, mcp"
