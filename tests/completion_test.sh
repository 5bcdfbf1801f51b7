#!/usr/bin/env bash
# Runs the bash completion function of packaging/mirl.bash on made-up command lines, against the
# built mirl and a temporary home, and checks what it offers.
#   completion_test.sh COMPLETION_SCRIPT MIRL

set -uo pipefail
script=${1:?completion script}
mirl=${2:?mirl binary}

home=$(mktemp -d "${TMPDIR:-/tmp}/mirl-completion-XXXXXX")
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/mirlery/bob" "$home/mirlery/bill" "$home/mirlery/with space"
: >"$home/mirlery/.registry"
: >"$home/mirlery/bare-file"
export VESK_HOME=$home
unset LOCALAPPDATA USERPROFILE

# shellcheck source=/dev/null
source "$script"

# Completes LINE (its last word is the one being completed) and prints one offer per line.
offers() {
    local line=$1
    read -ra COMP_WORDS <<<"$line"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_WORDS[0]=$mirl
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _mirl
    printf '%s\n' "${COMPREPLY[@]}"
}

# line | offers that must be there (comma-separated) | offers that must not | "exact" when the
# offers must be exactly the first list
cases=(
    "mirl |send,list,stop,doctor|--help,bob|"
    "mirl --|--help,--version|send|exact"
    "mirl s|send,stop|list,doctor|"
    "mirl send --|--from,--json,--help|--online,--all|"
    "mirl list --|--online,--live,--psyche,--json|--from,--all|"
    "mirl stop --|--all,--json|--fix|"
    "mirl send |bill,bob,with\\ space||exact"
    "mirl send b|bill,bob||exact"
    "mirl send w|with\\ space||exact"
    "mirl send --from |bill,bob,with\\ space||exact"
    "mirl send --from alice b|bill,bob||exact"
    "mirl send --json b|bill,bob||exact"
    "mirl send bob ||bob|exact"
    "mirl send bob -- -|||exact"
    "mirl stop |bill,bob,with\\ space||exact"
    "mirl forget b|bill,bob||exact"
    "mirl forget bob ||bob|exact"
    "mirl forget --|--json|--all|"
    "mirl inbox b|bill,bob||exact"
    "mirl run b|bill,bob||exact"
    "mirl run bob -- ||bob|exact"
    "mirl list ||bob|exact"
    "mirl doctor b|||exact"
    "mirl |hook||"
    "mirl hook |install,uninstall,session-start,prompt,stop,wait,session-end||exact"
    "mirl hook s|session-start,session-end,stop||exact"
    "mirl hook --|--project,--dry-run,--client,--help|--json|"
    "mirl hook install |claude,codex,gemini||exact"
    "mirl hook uninstall g|gemini||exact"
    "mirl hook install gemini ||gemini|exact"
    "mirl hook --client |claude,codex,gemini||exact"
    "mirl hook --client gemini s|session-start,session-end,stop||exact"
    "mirl |mcp||"
    "mirl mcp --|--as,--help|--json|"
    "mirl mcp --as b|bill,bob||exact"
    "mirl mcp --as bob ||bob|exact"
    "mirl |ring,log,whoami,forget||"
    "mirl ring --|--from,--timeout,--json|--all|"
    "mirl ring b|bill,bob||exact"
    "mirl ring --timeout 5 b|bill,bob||exact"
    "mirl ring --timeout |||exact"
    "mirl ring bob ||bob|exact"
    "mirl log --|--follow,--since,--json|--from|"
    "mirl log bob b|bill,bob||exact"
    "mirl log --since |||exact"
    "mirl whoami --|--json|--from|"
    "mirl |wait||"
    "mirl wait b|bill,bob||exact"
    "mirl wait bob ||bob|exact"
    "mirl hook install gemini --|--wake,--dry-run|--json|"
)

failures=0
for case in "${cases[@]}"; do
    IFS='|' read -r line want refuse mode <<<"$case"
    got=$(offers "$line" | sort)
    IFS=',' read -ra wanted <<<"$want"
    IFS=',' read -ra refused <<<"$refuse"
    problem=""
    for word in "${wanted[@]}"; do
        grep -qxF -- "$word" <<<"$got" || problem+=" lacks '$word';"
    done
    for word in "${refused[@]}"; do
        grep -qxF -- "$word" <<<"$got" && problem+=" offers '$word';"
    done
    if [[ $mode == exact ]]; then
        expected=$(printf '%s\n' "${wanted[@]}" | sort)
        [[ $got == "$expected" ]] || problem+=" offers exactly [$(echo $got)];"
    fi
    if [[ -n $problem ]]; then
        echo "FAIL '$line':$problem"
        failures=$((failures + 1))
    fi
done
echo "${#cases[@]} command lines, $failures failed"
((failures == 0))
