# bash completion for sorvane-convert
_sorvane_convert() {
    local cur prev
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    case $prev in
        -o|--output)
            COMPREPLY=($(compgen -d -- "$cur"))
            return ;;
        --files-from)
            COMPREPLY=($(compgen -f -- "$cur"))
            return ;;
        -j|--jobs)
            COMPREPLY=($(compgen -W "0 1 2 4 8 16" -- "$cur"))
            return ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "-o --output= -r --recursive -j --jobs= -q --quiet -n --dry-run --files-from=
            -0 --null --json -h --help --version" -- "$cur"))
        [[ ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
        return
    fi
    # Folders, and the kinds of files that are converted.
    COMPREPLY=($(compgen -d -- "$cur") $(compgen -f -X '!*.@(mid|MID|midi|MIDI|kar|KAR|rmi|RMI)' -- "$cur"))
}
complete -o filenames -F _sorvane_convert sorvane-convert
