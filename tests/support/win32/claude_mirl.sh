#!/bin/sh
# The Claude Code CLI for Windows under Wine, started by `mirl.exe run` with the hooks that
# `mirl.exe hook install` wrote, against the tests' stand-in model:
#   claude_mirl.sh WINE_PREFIX MIRL_EXE CLAUDE_EXE BASH_EXE SLEEPER_EXE TESTS_DIR
# A message queued while alice was away is shown to the model once; a message sent during the
# turn is shown once; the model's Bash `mirl send` reaches bob signed as alice.
set -eu
prefix=$1 mirl=$2 claude=$3 bash_exe=$4 sleeper=$5 tests=$6
export WINEPREFIX="$prefix" WINEDEBUG=-all LC_ALL=C.UTF-8
work=$(mktemp -d)
model= bob=
profile=
cleanup() {
  for p in $bob $model; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  [ -z "$profile" ] || rm -rf "$profile/.claude" "$profile/.claude.json"
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; for f in "$work"/*.out "$work"/*.err "$work"/bash.log; do [ -f "$f" ] && { echo "--- $f"; tail -n 40 "$f"; }; done; exit 1; }
m() { timeout 60 wine "$mirl" "$@"; }
until_true() { n=0; while ! "$@"; do n=$((n + 1)); [ $n -lt 60 ] || return 1; sleep 0.5; done; }

# The model: a Bash call that sends to bob, held back long enough for a message to arrive
# during the turn, then a text.
cat > "$work/script.json" <<'JSON'
{"turns": [{"tool_use": {"name": "Bash", "input": {"command": "mirl send bob 'hello from the model'",
                                                   "description": "Send a message"}}, "delay_ms": 4000},
           {"text": "sent"}],
 "then": {"text": "ok"}}
JSON
node "$tests/support/stand_in_model.mjs" --log "$work/requests.jsonl" --script "$work/script.json" > "$work/port" &
model=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(head -n 1 "$work/port")
[ -n "$port" ] || fail "the stand-in model did not start"

mkdir -p "$work/project"
# Wine gives every program the prefix's own profile folder, whatever the environment says: the
# hooks go into the Claude Code settings there, in the tests' own prefix, and leave with the test.
profile=$(winepath -u "$(wine cmd /c echo %USERPROFILE% | tr -d '\r')")
case "$profile" in "$prefix"/drive_c/*|"$prefix"/dosdevices/c:/*) ;; *) profile=; fail "the profile folder is not inside the tests' prefix";; esac
[ -d "$profile" ] || { profile=; fail "no profile folder in the prefix"; }
rm -rf "$profile/.claude" "$profile/.claude.json"
VESK_HOME=$(winepath -w "$work/home")
# Git Bash finds mirl.exe on PATH, as a user's would.
WINEPATH=$(winepath -w "$(dirname "$mirl")")
CLAUDE_CODE_GIT_BASH_PATH=$(winepath -w "$bash_exe")
BASH_STANDIN_LOG=$(winepath -w "$work/bash.log")
export VESK_HOME WINEPATH BASH_STANDIN_LOG CLAUDE_CODE_GIT_BASH_PATH ANTHROPIC_BASE_URL="http://127.0.0.1:$port" \
       ANTHROPIC_API_KEY=sk-stand-in-key DISABLE_AUTOUPDATER=1 DISABLE_TELEMETRY=1 \
       CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1

m init > "$work/init.out" 2>&1 || fail "init"
m hook install > "$work/install.out" 2>&1 || fail "hook install"
settings="$profile/.claude/settings.json"
[ -f "$settings" ] || fail "hook install wrote no $settings"
# The hooks name mirl.exe by a path Git Bash reads: forward slashes, quoted.
grep -q "hook prompt" "$settings" || fail "no prompt hook in $settings"
if grep -q 'mirl.exe\\\\' "$settings"; then fail "a hook names mirl.exe with backslashes"; fi

agent=$(winepath -w "$sleeper")
wine "$mirl" run bob -- "$agent" 600 > "$work/bob.out" 2>&1 &
bob=$!
bob_online() { m list --online --json 2>/dev/null | grep -q '"bob"'; }
until_true bob_online || fail "bob never came online"
# alice's perch from a short run, then a message queued while she is away.
m run alice -- "$agent" 0 > "$work/alice0.out" 2>&1 || true
m send --from bob alice "queued-4242" > "$work/send1.out" 2>&1 || fail "queued send"
grep -q "queued" "$work/send1.out" || fail "the message was not queued"

(cd "$work/project" && timeout 240 wine "$mirl" run alice -- "$(winepath -w "$claude")" -p "tell bob hello" \
   > "$work/alice.out" 2> "$work/alice.err") &
alice=$!
# During the model's Bash turn (held 4 s), a second message.
turn_started() { grep -q "queued-4242" "$work/requests.jsonl"; }
until_true turn_started || fail "the queued message never reached the model"
m send --from bob alice "during-7373" > "$work/send2.out" 2>&1 || fail "the send during the turn"
wait $alice || fail "mirl run alice -- claude.exe -p failed"

count() { grep -o "$1" "$work/requests.jsonl" | wc -l; }
# Each request carries the conversation so far: a text shown once is in the first request that
# has it and in every later one, so the number of requests holding it twice must be none.
twice() { grep -c "$1.*$1" "$work/requests.jsonl" || true; }
[ "$(twice queued-4242)" = 0 ] || fail "the queued message was shown more than once"
[ "$(count during-7373)" -gt 0 ] || fail "the message sent during the turn never reached the model"
[ "$(twice during-7373)" = 0 ] || fail "the message sent during the turn was shown more than once"
m inbox --json bob > "$work/bob-inbox.out" 2>&1 || fail "bob's inbox"
grep -q '"from":"alice","text":"hello from the model"' "$work/bob-inbox.out" || fail "the model's send did not reach bob signed as alice"
m stop bob > /dev/null 2>&1 || true
echo "claude.exe under mirl.exe run: a queued message and one sent during the turn shown once, the model's send signed"
