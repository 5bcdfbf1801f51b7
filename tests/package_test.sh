#!/usr/bin/env bash
# Builds the Debian package from the build tree into a temporary directory, unpacks it into a
# temporary root with dpkg -x, and runs what it holds: mirl --version, man -l on the manual page
# and the bash completion.
#   package_test.sh CPACK_CONFIG MIRL static|shared
# With "static" the package must depend on nothing.

set -euo pipefail
config=${1:?CPackConfig.cmake}
built_mirl=${2:?mirl binary}
linking=${3:?static or shared}

work=$(mktemp -d "${TMPDIR:-/tmp}/mirl-package-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cpack --config "$config" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
debs=("$work"/out/mirl_*.deb)
[[ ${#debs[@]} == 1 && -f ${debs[0]} ]] || fail "expected one mirl_*.deb, found: ${debs[*]}"
deb=${debs[0]}

depends=$(dpkg-deb -f "$deb" Depends)
if [[ $linking == static ]]; then
    [[ -z $depends ]] || fail "a static mirl depends on nothing, yet the package says: $depends"
fi
# `mirl up` runs a team's agents in tmux windows.
[[ ", $(dpkg-deb -f "$deb" Recommends), " == *", tmux, "* ]] || fail "the package does not recommend tmux"

root=$work/root
dpkg -x "$deb" "$root"
for file in usr/bin/mirl usr/share/man/man1/mirl.1.gz usr/share/bash-completion/completions/mirl \
            usr/share/zsh/vendor-completions/_mirl usr/share/mirl/claude-plugin/.claude-plugin/plugin.json \
            usr/share/mirl/claude-plugin/hooks/hooks.json usr/share/mirl/claude-plugin/.mcp.json; do
    [[ -f $root/$file ]] || fail "the package lacks /$file"
done

version=$("$root/usr/bin/mirl" --version)
[[ $version == "$("$built_mirl" --version)" ]] || fail "installed mirl says '$version'"
[[ $version =~ ^mirl\ [0-9]+\.[0-9]+\.[0-9]+\ \(commit\ ([0-9a-f]+|unknown)\)$ ]] ||
    fail "unexpected version line '$version'"

page=$(MANPAGER=cat MANWIDTH=100 man -l "$root/usr/share/man/man1/mirl.1.gz" 2>"$work/man.err") ||
    fail "man -l failed: $(cat "$work/man.err")"
[[ ! -s $work/man.err ]] || fail "man -l complained: $(cat "$work/man.err")"
for heading in NAME SYNOPSIS COMMANDS "EXIT STATUS" ENVIRONMENT FILES "mirl send" "--from TEXT" \
               "empty_message" ".registry" "mirl hook"; do
    grep -qF -- "$heading" <<<"$page" || fail "the manual page lacks '$heading'"
done

# The completion as installed, completing the installed program's commands.
offered=$(
    # shellcheck source=/dev/null
    source "$root/usr/share/bash-completion/completions/mirl"
    COMP_WORDS=("$root/usr/bin/mirl" "se")
    COMP_CWORD=1
    _mirl
    printf '%s\n' "${COMPREPLY[@]}"
)
[[ $offered == send ]] || fail "the installed completion offers '$offered' for 'mirl se'"
echo "package $(basename "$deb"): Depends: $depends; version, manual page and completion work"
