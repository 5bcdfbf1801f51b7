# bash completion for mirl: commands, their options, perch ids for send, ring, stop, forget,
# inbox, run, wait, log and after --from and --as, and the actions and clients of hook.
# Commands and options are read from the --help of the mirl being completed, so they follow the
# program; perch ids are the directories of the mirlery in the home that mirl would use. Needs
# nothing from the bash-completion package.

# The home mirl would use, as it chooses it; nothing when no variable names one.
_mirl_home() {
    if [[ -n ${VESK_HOME-} ]]; then
        printf '%s\n' "$VESK_HOME"
    elif [[ -n ${LOCALAPPDATA-} ]]; then
        printf '%s\n' "$LOCALAPPDATA/vesk"
    elif [[ -n ${USERPROFILE+set} ]]; then
        printf '%s\n' "$USERPROFILE/AppData/Local/vesk"
    elif [[ ${XDG_DATA_HOME-} == /* ]]; then
        printf '%s\n' "$XDG_DATA_HOME/vesk"
    elif [[ -n ${HOME-} ]]; then
        printf '%s\n' "$HOME/.local/share/vesk"
    fi
}

# Adds the perch ids that begin with $1 to COMPREPLY, quoted for the command line.
_mirl_ids() {
    local home mirlery entry name
    home=$(_mirl_home)
    [[ -n $home ]] || return 0
    mirlery=$home/mirlery
    for entry in "$mirlery"/*/ "$mirlery"/.*/; do
        [[ -d $entry ]] || continue
        name=${entry%/}
        name=${name##*/}
        [[ $name == . || $name == .. || $name != "$1"* ]] && continue
        COMPREPLY+=("$(printf '%q' "$name")")
    done
}

# The commands, or with an argument that command's long options, as the program lists them.
_mirl_help_words() {
    local mirl=$1
    shift
    if (($# == 0)); then
        "$mirl" --help 2>/dev/null | sed -nE '/^Subcommands:/,/^$/ s/^  ([a-z][a-z0-9-]*)( .*)?$/\1/p'
    else
        "$mirl" "$1" --help 2>/dev/null | sed -nE 's/^ +(-[A-Za-z],)?(--[A-Za-z0-9][A-Za-z0-9-]*).*/\2/p'
    fi
}

_mirl() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    local mirl=${COMP_WORDS[0]} command="" first="" positionals=0 after_dashes=0 i word
    COMPREPLY=()
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ -z $command ]]; then
            [[ $word != -* ]] && command=$word
        elif ((after_dashes)); then
            ((positionals++))
        elif [[ $word == -- ]]; then
            after_dashes=1
        elif [[ $word == --from || $word == --as || $word == --timeout || $word == --since || $word == --wait ||
                $word == --client ]]; then
            ((i++))
        elif [[ $word != -* ]]; then
            [[ -z $first ]] && first=$word
            ((positionals++))
        fi
    done

    if [[ -z $command ]]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "--help --version" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$(_mirl_help_words "$mirl")" -- "$cur"))
        fi
        return 0
    fi
    # What follows "mirl run ID --" is the command the agent runs.
    if [[ $command == run ]] && ((after_dashes)); then
        compopt -o default 2>/dev/null
        return 0
    fi
    if ((!after_dashes)) && [[ $prev == --from || $prev == --as ]]; then
        _mirl_ids "$cur"
        return 0
    fi
    if ((!after_dashes)) && [[ $prev == --client ]]; then
        COMPREPLY=($(compgen -W "claude codex gemini" -- "$cur"))
        return 0
    fi
    # A number or a duration: nothing to offer.
    if ((!after_dashes)) && [[ $prev == --timeout || $prev == --since || $prev == --wait ]]; then
        return 0
    fi
    if ((!after_dashes)) && [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$(_mirl_help_words "$mirl" "$command")" -- "$cur"))
        return 0
    fi
    case $command in
        send | ring | stop | forget | inbox | run | wait) ((positionals == 0)) && _mirl_ids "$cur" ;;
        log) _mirl_ids "$cur" ;;
        hook)
            if ((positionals == 0)); then
                COMPREPLY=($(compgen -W "install uninstall session-start prompt stop wait session-end" -- "$cur"))
            elif ((positionals == 1)) && [[ $first == install || $first == uninstall ]]; then
                COMPREPLY=($(compgen -W "claude codex gemini" -- "$cur"))
            fi ;;
    esac
    return 0
}

complete -F _mirl mirl
