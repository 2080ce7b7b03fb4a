#!/usr/bin/env bash
# The installed manual page renders without a warning and documents every option of --help;
# the installed bash completion registers itself and completes commands, options and exports.
# Usage: man_and_completion.sh PREFIX MANDIR DATADIR
set -euo pipefail
prefix=$1 mandir=$2 datadir=$3
fail() { echo "FAIL: $*" >&2; exit 1; }
page=$prefix/$mandir/man1/corvane.1
completion=$prefix/$datadir/bash-completion/completions/corvane
corvane=$prefix/bin/corvane
[ -f "$page" ] || fail "no $page"
[ -f "$completion" ] || fail "no $completion"

warnings=$(MANWIDTH=80 man -l --warnings -P cat "$page" 2>&1 >/dev/null) || fail "man -l $page failed"
[ -z "$warnings" ] || fail "man -l $page warns: $warnings"
text=$(MANWIDTH=200 man -l -P cat "$page" 2>/dev/null | sed 's/\xe2\x80\x90/-/g')
for command in update status recover commit rollback history manifest verify call demo; do
  grep -q -- "$command" <<<"$text" || fail "the manual page does not document $command"
done
for option in $( { "$corvane" --help; for c in update status recover commit rollback history manifest verify; do
                   "$corvane" "$c" --help; done; } | grep -o -- '--[a-z][a-z-]*' | sort -u); do
  grep -q -- "$option" <<<"$text" || fail "the manual page does not document $option"
done
for status in 0 1 2 3 4 130; do
  grep -qE "^ +$status\b" <<<"$text" || fail "the manual page does not give the exit status $status"
done

registered=$(bash --norc --noprofile -c "source '$completion'; complete -p corvane")
[ "$registered" = "complete -F _corvane corvane" ] || fail "complete -p corvane: $registered"
complete_line() { # the words of a command line, the last one being completed
  bash --norc --noprofile -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    _corvane; printf "%s\n" "${COMPREPLY[@]}"' _ "$completion" "$@"
}
[ "$(complete_line "$corvane" up)" = update ] || fail "corvane up does not complete to update"
[ "$(complete_line "$corvane" update --dr)" = --dry-run ] || fail "update --dr: $(complete_line "$corvane" update --dr)"
[ "$(complete_line "$corvane" --config /etc update --js)" = --json ] || fail "update --js after --config"
got=$(complete_line "$corvane" call getR | sort | tr '\n' ' ')
[ "$got" = "getRefName getRetryAvailable getRollbackAvailable " ] || fail "call getR: $got"
[ "$(complete_line "$corvane" call prepare)" = prepareMaj ] || fail "call prepare"
[ "$(complete_line "$corvane" rec)" = recover ] || fail "corvane rec does not complete to recover"
[ "$(complete_line "$corvane" status --ins)" = --installed ] || fail "status --ins"
[ "$(complete_line "$corvane" ver)" = verify ] || fail "corvane ver does not complete to verify"
[ "$(complete_line "$corvane" verify --req)" = --require-signature ] || fail "verify --req"
[ "$(complete_line "$corvane" manifest --s)" = --sign ] || fail "manifest --s"
[ "$(complete_line "$corvane" manifest --i)" = --installed ] || fail "manifest --i"
[ "$(complete_line "$corvane" manifest --installed /etc --f)" = --force ] || fail "manifest --installed /etc --f"
[ "$(complete_line "$corvane" update --require)" = --require-signature ] || fail "update --require"
got=$(complete_line "$corvane" update --che | sort | tr '\n' ' ')
[ "$got" = "--check --check-timeout " ] || fail "update --che: $got"
[ "$(complete_line "$corvane" his)" = history ] || fail "corvane his does not complete to history"
[ "$(complete_line "$corvane" history --j)" = --json ] || fail "history --j"
echo "manual page and bash completion installed and working"
