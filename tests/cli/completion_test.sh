#!/usr/bin/env bash
# The bash completion, through bash-completion as an interactive shell loads
# it: options, folders after -o and --output=, any file after --files-from=,
# thread counts after -j, and the MIDI files in any letter case.
#   bash completion_test.sh COMPLETION_FILE [BASH_COMPLETION]
set -u
completion=$(realpath "$1")
framework=${2:-/usr/share/bash-completion/bash_completion}
if [ ! -f "$framework" ]; then
    echo "FAIL: bash-completion is not installed ($framework)"
    exit 1
fi
# shellcheck disable=SC1090
source "$framework"
# shellcheck disable=SC1090
source "$completion"
cd "$(mktemp -d)" || exit 1
trap 'rm -rf "$PWD"' EXIT
mkdir songs out
touch a.mid b.KAR c.Mid d.RmI notes.txt titles.txt tango.mid
failed=0

# Splits a line into words as readline does with the default COMP_WORDBREAKS
# for these lines: at blanks, and "=" a word of its own.
complete_line() {
    local line=$1 word
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMP_WORDS=()
    for word in $line; do
        while [[ $word == *=* ]]; do
            [ -n "${word%%=*}" ] && COMP_WORDS+=("${word%%=*}")
            COMP_WORDS+=("=")
            word=${word#*=}
        done
        [ -n "$word" ] && COMP_WORDS+=("$word")
    done
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _sorvane_convert
    [ ${#COMPREPLY[@]} -gt 0 ] && printf "%s\n" "${COMPREPLY[@]}" | sort -u | tr "\n" " "
}

cores=$(seq 0 "$(_ncpus)" | sort | tr '\n' ' ')
while IFS='|' read -r line want; do
    got=$(complete_line "$line")
    if [ "$got" != "$want" ]; then
        echo "FAIL: completing '$line': got '$got', want '$want'"
        failed=1
    fi
done <<CASES
sorvane-convert --j|--jobs= --json 
sorvane-convert --fi|--files-from= 
sorvane-convert --dr|--dry-run 
sorvane-convert -o o|out 
sorvane-convert --output=|out songs 
sorvane-convert --output=s|songs 
sorvane-convert --files-from=t|tango.mid titles.txt 
sorvane-convert --files-from t|tango.mid titles.txt 
sorvane-convert -j 0|0 
sorvane-convert --jobs=|$cores
sorvane-convert -o out |a.mid b.KAR c.Mid d.RmI out songs tango.mid 
sorvane-convert -o out c|c.Mid 
sorvane-convert --version |
CASES
exit $failed
