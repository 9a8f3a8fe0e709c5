# bash completion for treecopy                             -*- shell-script -*-
# Installed as <prefix>/share/bash-completion/completions/treecopy, where the
# bash-completion package loads it on first use. Works without that package
# too (source it from ~/.bashrc): it needs nothing from it.

# The text typed so far without its backslash escapes, in REPLY. $1: the
# text after an opening quote (as bash passes it to a completion function);
# $2: the word as typed, whose first character tells the quoting.
_treecopy_dequote()
{
    local text=$1 special='' out='' c
    case $2 in
        \'*) REPLY=$text; return ;;      # inside '...' a backslash is itself
        \"*) special="\$\`\"\\" ;;       # inside "..." it escapes these only
    esac
    while [[ -n $text ]]; do
        c=${text:0:1}
        text=${text:1}
        if [[ $c == \\ && -n $text && ( -z $special || $special == *"${text:0:1}"* ) ]]; then
            c=${text:0:1}
            text=${text:1}
        fi
        out+=$c
    done
    REPLY=$out
}

# Names of files ($1 = -f) or directories ($1 = -d) starting with the text
# typed ($2, after its opening quote; $3 as typed), each after prefix $4:
# bash quotes what it inserts as the word is quoted, and adds '/' to a
# directory.
_treecopy_files()
{
    local REPLY
    _treecopy_dequote "$2" "$3"
    compopt -o filenames 2>/dev/null
    # One name a line: names with blanks stay whole, and none is globbed.
    mapfile -t COMPREPLY < <(compgen "$1" -P "$4" -- "$REPLY")
}

# The words of $2 starting with $1, each after prefix $3.
_treecopy_words()
{
    mapfile -t COMPREPLY < <(compgen -P "$3" -W "$2" -- "$1")
}

# The last item of a comma-separated list $1 (after prefix $2): the
# attribute names not yet in it.
_treecopy_attributes()
{
    local head=${1%"${1##*,}"} word left=()
    for word in mode ownership timestamps links xattr all; do
        [[ ,$head == *",$word,"* ]] || left+=("$word")
    done
    _treecopy_words "${1##*,}" "${left[*]}" "$2$head"
    compopt -o nospace 2>/dev/null
}

# Completes the value of option $1, typed as $2 ($3: its text after an
# opening quote), after prefix $4.
_treecopy_value()
{
    case $1 in
        --on-existing-dir) _treecopy_words "$2" 'merge replace leave' "$4" ;;
        --progress) _treecopy_words "$2" 'auto always never' "$4" ;;
        --sparse) _treecopy_words "$2" 'auto always never' "$4" ;;
        --reflink) _treecopy_words "$2" 'auto always never' "$4" ;;
        --update) _treecopy_words "$2" 'all none none-fail older' "$4" ;;
        --backup) _treecopy_words "$2" 'none off numbered t existing nil simple never' "$4" ;;
        --preserve | --no-preserve) _treecopy_attributes "$2" "$4" ;;
        -j | --jobs) _treecopy_words "$2" '1 2 4 8 20 64' "$4" ;;
        -t | --target-directory) _treecopy_files -d "$3" "$2" "$4" ;;
        --exclude-from) _treecopy_files -f "$3" "$2" "$4" ;;
        *) COMPREPLY=() ;;
    esac
}

_treecopy()
{
    local cword=$COMP_CWORD cur=${COMP_WORDS[COMP_CWORD]} text=$2
    local prev=${COMP_WORDS[COMP_CWORD-1]} i

    # Options until a lone --; after it, only files.
    for ((i = 1; i < cword; i++)); do
        if [[ ${COMP_WORDS[i]} == -- ]]; then
            _treecopy_files -f "$text" "$cur" ''
            return
        fi
    done

    # --opt=value comes as three words (--opt, =, value), or as one where
    # '=' is not in COMP_WORDBREAKS.
    if [[ $cur == = && $prev == --* ]]; then
        _treecopy_value "$prev" '' '' ''
        return
    elif [[ $prev == = && $cword -ge 2 && ${COMP_WORDS[cword-2]} == --* ]]; then
        _treecopy_value "${COMP_WORDS[cword-2]}" "$cur" "$text" ''
        return
    elif [[ $cur == --*=* ]]; then
        _treecopy_value "${cur%%=*}" "${cur#*=}" "${text#*=}" "${cur%%=*}="
        return
    fi

    # Options whose value may be the next word (the optional values of
    # --preserve and --progress may not: a next word is an operand).
    [[ $prev =~ ^-[aRrdPLHpfnqvTbilsuxZ]*t$ ]] && prev=-t
    case $prev in
        --on-existing-dir | --no-preserve | -t | --target-directory | --exclude-from | -j | --jobs | --exclude | -S | --suffix | --sparse)
            _treecopy_value "$prev" "$cur" "$text" ''
            return
            ;;
    esac

    if [[ $cur == -* ]]; then
        local opts="-a --archive -r -R --recursive -d -P --no-dereference -L --dereference -H -p
            --preserve --preserve= --no-preserve= -f --force -n --no-clobber -v --verbose
            -t --target-directory= -T --no-target-directory -j --jobs= --exclude= --exclude-from=
            --dry-run --fsync --on-existing-dir= --json --fail-fast --progress --progress= -q --quiet
            --attributes-only -b --backup --backup= --copy-contents -i --interactive -l --link --parents
            --reflink --reflink= --remove-destination --sparse= --strip-trailing-slashes -s --symbolic-link
            -S --suffix= -u --update --update= -x --one-file-system -Z --context --debug --skip-unchanged
            --checksum --inplace --delete --delete-excluded
            --help --version"
        _treecopy_words "$cur" "$opts" ''
        # An option that takes its value after '=': no space after it.
        [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
        return
    fi

    _treecopy_files -f "$text" "$cur" ''
} &&
    complete -F _treecopy treecopy

# ex: filetype=sh
