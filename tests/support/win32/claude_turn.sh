#!/bin/sh
# One turn of the Claude Code CLI for Windows under Wine against the tests' stand-in model,
# with a UserPromptSubmit hook run through the stand-in Git Bash:
#   claude_turn.sh WINE_PREFIX CLAUDE_EXE BASH_EXE TESTS_DIR
# The model's answer must come back as the whole output, and both the prompt and the hook's
# output must have reached the model.
set -eu
prefix=$1 claude=$2 bash_exe=$3 tests=$4
work=$(mktemp -d)
model=
cleanup() {
  if [ -n "$model" ]; then kill "$model" 2>/dev/null || true; wait "$model" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/config"
echo '{"turns": [{"text": "stand-in answer"}]}' > "$work/script.json"
node "$tests/support/stand_in_model.mjs" --log "$work/requests.jsonl" --script "$work/script.json" > "$work/port" &
model=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(head -n 1 "$work/port")
[ -n "$port" ] || { echo "the stand-in model did not start"; exit 1; }

export WINEPREFIX="$prefix" WINEDEBUG=-all LC_ALL=C.UTF-8
# The hook is a POSIX word list, as Git Bash reads it: a Windows path with forward slashes
# (backslashes would be escapes), quotes keeping words together. echo_words prints its words.
echo_words=$(winepath -w "$(dirname "$bash_exe")/echo_words.exe" | tr '\\' /)
cat > "$work/settings.json" <<JSON
{"hooks": {"UserPromptSubmit": [{"hooks": [{"type": "command",
  "command": "'$echo_words' 'context from' \\"the hook\\""}]}]}}
JSON
CLAUDE_CONFIG_DIR=$(winepath -w "$work/config")
CLAUDE_CODE_GIT_BASH_PATH=$(winepath -w "$bash_exe")
export CLAUDE_CONFIG_DIR CLAUDE_CODE_GIT_BASH_PATH ANTHROPIC_BASE_URL="http://127.0.0.1:$port" ANTHROPIC_API_KEY=sk-stand-in-key \
       DISABLE_AUTOUPDATER=1 DISABLE_TELEMETRY=1 CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1
status=0
out=$(cd "$work" && timeout 180 wine "$claude" -p "hello from wine" ${CLAUDE_TURN_DEBUG:+--debug-to-stderr} --settings "$(winepath -w "$work/settings.json")" \
       2>"$work/err") || status=$?
if [ "$status" != 0 ] || [ "$out" != "stand-in answer" ]; then
  echo "claude.exe -p exited with $status, printed:"; printf '%s\n' "$out"; cat "$work/err"; exit 1
fi
grep -q 'hello from wine' "$work/requests.jsonl" || { echo "the prompt never reached the model"; exit 1; }
grep -qF 'context from\nthe hook' "$work/requests.jsonl" || {
  echo "the hook's output never reached the model"; cat "$work/settings.json"; grep -i hook "$work/err" | head -20; exit 1; }
echo "claude.exe -p: a turn against the stand-in model, a hook run through bash.exe"
