# bash completion of corvane: the commands, the options of update, manifest and verify,
# directories where they are wanted, commands for --check, and the exports of the library for
# call (from 'corvane call --help').
_corvane() {
    local cur prev command i
    COMPREPLY=()
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    command=
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
        --config) ((i++)) ;;
        -*) ;;
        *) command=${COMP_WORDS[i]}; break ;;
        esac
    done
    case $prev in
    --installed | --staging | --config)
        COMPREPLY=($(compgen -d -- "$cur"))
        return
        ;;
    --check)
        COMPREPLY=($(compgen -c -- "$cur"))
        return
        ;;
    --check-timeout)
        return
        ;;
    esac
    case $command in
    "")
        COMPREPLY=($(compgen -W "update status recover commit rollback forget history manifest
            verify call demo help --config --help --version" -- "$cur"))
        ;;
    update)
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "--installed --staging --no-commit --dry-run --quiet
                --verbose --json --config --trust-writers --require-signature --check
                --check-timeout --keep-packages --help -n -q -v -h" -- "$cur"))
        else
            COMPREPLY=($(compgen -d -- "$cur"))
        fi
        ;;
    status | recover | commit | rollback | history)
        COMPREPLY=($(compgen -W "--installed --json --config --help" -- "$cur"))
        ;;
    forget)
        COMPREPLY=($(compgen -W "--installed --config --help" -- "$cur"))
        ;;
    call)
        if ((COMP_CWORD == i + 1)); then
            COMPREPLY=($(compgen -W "$("${COMP_WORDS[0]}" call --help 2>/dev/null |
                sed -n 's/^  \([a-zA-Z]*\).*/\1/p')" -- "$cur"))
        else
            COMPREPLY=($(compgen -f -- "$cur"))
        fi
        ;;
    manifest)
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "--sign --installed --force --help" -- "$cur"))
        elif [[ $prev != --sign ]]; then
            COMPREPLY=($(compgen -d -- "$cur"))
        fi
        ;;
    verify)
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "--installed --require-signature --json --help" -- "$cur"))
        else
            COMPREPLY=($(compgen -d -- "$cur"))
        fi
        ;;
    demo)
        COMPREPLY=($(compgen -d -- "$cur"))
        ;;
    help)
        COMPREPLY=($(compgen -W "update status recover commit rollback forget history manifest
            verify call demo help" -- "$cur"))
        ;;
    esac
}
complete -F _corvane corvane
