#!/usr/bin/env bash
# The bash completion offers the options, folders after -o, and MIDI files.
set -u
shopt -s extglob
source "$1"
cd "$(mktemp -d)" || exit 1
trap 'rm -rf "$PWD"' EXIT
mkdir songs out
touch a.mid b.KAR notes.txt
failed=0
complete_line() {  # the words typed; the last is being completed
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMPREPLY=()
    _sorvane_convert
    printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
}
expect() {
    local want=$1; shift
    local got
    got=$(complete_line "$@")
    if [ "$got" != "$want" ]; then
        echo "FAIL: completing '$*': got '$got', want '$want'"
        failed=1
    fi
}
expect "--jobs= --json " sorvane-convert --j
expect "--files-from= " sorvane-convert --fi
expect "--dry-run " sorvane-convert --dr
expect "out " sorvane-convert -o o
expect "a.mid b.KAR out songs " sorvane-convert -o out ""
expect "0 " sorvane-convert -j 0
exit $failed
