# bash completion for sorvane-convert                       -*- shell-script -*-

_sorvane_convert()
{
    local cur prev words cword split
    # -s: "--output=DIR" is completed like "--output DIR".
    _init_completion -s || return

    case $prev in
        -o | --output)
            _filedir -d
            return
            ;;
        --files-from)
            _filedir
            return
            ;;
        -j | --jobs)
            # 0 is one thread per core; more threads than cores gain nothing.
            COMPREPLY=($(compgen -W "$(seq 0 "$(_ncpus)")" -- "$cur"))
            return
            ;;
        -h | --help | --version)
            return
            ;;
    esac
    $split && return

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '-o --output= -r --recursive -j --jobs= -q
            --quiet -n --dry-run --files-from= -0 --null --json -h --help --version' -- "$cur"))
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace 2>/dev/null
        return
    fi

    # Folders, and the kinds of files that are converted in any letter case
    # (_filedir's own pattern knows only all-lower and all-upper).
    _filedir -d
    local name
    while IFS= read -r name; do
        [[ ! -d $name && ${name,,} == *.@(mid|midi|kar|rmi) ]] && COMPREPLY+=("$name")
    done < <(compgen -f -- "$cur")
} &&
    complete -F _sorvane_convert sorvane-convert

# ex: filetype=sh
