# bash completion for treecopy                             -*- shell-script -*-
# Installed as <prefix>/share/bash-completion/completions/treecopy, where the
# bash-completion package loads it on first use. Works without that package
# too (source it from ~/.bashrc).

_treecopy()
{
    local cur prev words cword split=false
    if declare -F _init_completion >/dev/null 2>&1; then
        _init_completion -s || return
    else
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD-1]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
        # --opt=value arrives as three words: --opt, =, value.
        if [[ $cur == = && $prev == --* ]]; then
            cur=
            split=true
        elif [[ $prev == = && $cword -ge 2 && ${COMP_WORDS[cword-2]} == --* ]]; then
            prev=${COMP_WORDS[cword-2]}
            split=true
        fi
    fi

    local attrs="mode ownership timestamps links xattr all"
    case $prev in
        --on-existing-dir)
            COMPREPLY=($(compgen -W 'merge replace leave' -- "$cur"))
            return
            ;;
        --progress)
            # Only as --progress=WHEN: a separate word is an operand.
            if $split; then
                COMPREPLY=($(compgen -W 'auto always never' -- "$cur"))
                return
            fi
            ;;
        --preserve | --no-preserve)
            if $split || [[ $prev == --no-preserve ]]; then
                # A comma-separated list: complete its last item.
                local head=${cur%"${cur##*,}"}
                COMPREPLY=($(compgen -P "$head" -W "$attrs" -- "${cur##*,}"))
                compopt -o nospace 2>/dev/null
                return
            fi
            ;;
        -t | --target-directory)
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -d -- "$cur"))
            return
            ;;
        --exclude-from)
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
            return
            ;;
        -j | --jobs)
            COMPREPLY=($(compgen -W '1 2 4 8 20 64' -- "$cur"))
            return
            ;;
        --exclude)
            return
            ;;
    esac

    # Options until a lone --; after it, only files.
    local i
    for ((i = 1; i < cword; i++)); do
        if [[ ${words[i]} == -- ]]; then
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
            return
        fi
    done

    if [[ $cur == -* ]]; then
        local opts="-a --archive -r -R --recursive -d -P --no-dereference -L --dereference -H -p
            --preserve --preserve= --no-preserve= -f --force -n --no-clobber -v --verbose
            -t --target-directory= -T --no-target-directory -j --jobs= --exclude= --exclude-from=
            --dry-run --fsync --on-existing-dir= --json --fail-fast --progress --progress= -q --quiet
            --help --version"
        COMPREPLY=($(compgen -W "$opts" -- "$cur"))
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace 2>/dev/null
        return
    fi

    compopt -o filenames 2>/dev/null
    COMPREPLY=($(compgen -f -- "$cur"))
} &&
    complete -F _treecopy treecopy

# ex: filetype=sh
