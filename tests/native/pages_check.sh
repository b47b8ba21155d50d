#!/usr/bin/env bash
# The bash completion and the man page that the build generates: the completion offers every
# command, option, product and choice that --help lists, the man page renders without a warning
# and holds them too, and cmake --install puts both where bash and man look.
#   pages_check.sh PELVANOXCTL PAGES_DIR BUILD_DIR WORKDIR
set -euo pipefail
ctl=$1 pages=$2 build=$3 work=$4
rm -rf "$work" && mkdir -p "$work"
fail=0
complete_words() {  # the words bash offers for a command line ending in the word being typed
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _pelvanoxctl
    ((${#COMPREPLY[@]} == 0)) || printf "%s\n" "${COMPREPLY[@]}"' \
    _ "$pages/pelvanoxctl" "$@"
}
expect() {  # what, expected word, command line
  local what=$1 word=$2
  shift 2
  # Taken whole first: grep -q stops reading at the first match, and under pipefail the writer's
  # SIGPIPE would count as a miss.
  local words
  words=$(complete_words "$@")
  if ! grep -qxF -- "$word" <<<"$words"; then
    echo "completion of '$*' lacks $word ($what): $(tr '\n' ' ' <<<"$words")"
    fail=1
  fi
}

commands=$("$ctl" --help | sed -n '/^Subcommands:/,/^$/p' | awk 'NR > 1 && NF {print $1}')
[ -n "$commands" ] || { echo "no commands in --help"; exit 1; }
for command in $commands; do
  expect "a command" "$command" pelvanoxctl "${command:0:2}"
  expect "help's topic" "$command" pelvanoxctl help ""
  # Every option its --help lists.
  for option in $("$ctl" "$command" --help | grep -oE '^ +(-[a-zA-Z],)?--[a-z][a-z-]*' | tr ',' ' '); do
    expect "an option of $command" "$option" pelvanoxctl "$command" -
    man_text=$(MANWIDTH=200 man -l "$pages/pelvanoxctl.1" 2>/dev/null)
    grep -qF -- "$option" <<<"$man_text" || { echo "the man page lacks $command's $option"; fail=1; }
  done
  grep -qE "^ +$command( |$)" <<<"$(MANWIDTH=200 man -l "$pages/pelvanoxctl.1")" ||
    { echo "the man page has no section for $command"; fail=1; }
done
refuse() {  # what, word not expected, command line
  local what=$1 word=$2
  shift 2
  local words
  words=$(complete_words "$@")
  if grep -qxF -- "$word" <<<"$words"; then
    echo "completion of '$*' offers $word ($what): $(tr '\n' ' ' <<<"$words")"
    fail=1
  fi
}
exactly() {  # what, the words expected in order, command line
  local what=$1 want=$2
  shift 2
  local words
  words=$(complete_words "$@" | tr '\n' ' ')
  [ "$words" = "$want" ] || { echo "completion of '$*' offers '$words', not '$want' ($what)"; fail=1; }
}
# The products, as the tool names them from the library's table: an empty store lists them all.
: >"$work/empty.reg"
mapfile -t names < <("$ctl" check --json --store "$work/empty.reg" | sed -n 's/.*"name":"\([^"]*\)".*/\1/p')
[ ${#names[@]} -ge 4 ] || { echo "check --json names no products"; exit 1; }
all_but() {  # the names, in order, without the rows given
  local row s skip out=
  for row in "${!names[@]}"; do
    skip=
    for s in "$@"; do [ "$row" = "$s" ] && skip=1; done
    [ -n "$skip" ] || out+="${names[$row]} "
  done
  printf '%s' "$out"
}
exactly "each product once, by name" "$(all_but)" pelvanoxctl get ""
exactly "a number once a digit is typed" "3 " pelvanoxctl get 3
exactly "a name in any case" "Pellino " pelvanoxctl get p
exactly "a name in any case" "Pellino " pelvanoxctl get PEL
exactly "one product for get" "" pelvanoxctl get 1 ""
exactly "the products not yet named" "$(all_but 1 3)" pelvanoxctl check pellino 3 ""
exactly "the products not yet named, by number" "0 " pelvanoxctl check Pellino 3 --json 0
exactly "all named" "" pelvanoxctl check 0 pellino 2 MERKOVA $(seq 4 $((${#names[@]} - 1))) ""
expect "a product to check" Ordexa pelvanoxctl check or
refuse "a product twice" Pellino pelvanoxctl check 1 p
expect "a product after an option's value" Pellino pelvanoxctl --store x.reg set Pel
expect "a format" gpp pelvanoxctl export 1 --format ""
expect "a view" 32 pelvanoxctl export 1 --view ""
touch "$work/file-to-complete.reg"
(cd "$work" && expect "a file" file-to-complete.reg pelvanoxctl get 1 --store fi) || fail=1

warnings=$(groff -man -Tutf8 -ww -z "$pages/pelvanoxctl.1" 2>&1)
[ -z "$warnings" ] || { echo "groff warns about the man page: $warnings"; fail=1; }
rendered=$(MANWIDTH=200 man -l "$pages/pelvanoxctl.1")
for code in 0 1 2 3 4 5 6; do
  grep -qE "^ +$code( |\$)" <<<"$rendered" || { echo "the man page's EXIT STATUS lacks $code"; fail=1; }
done
grep -q "not encryption" <<<"$rendered" || { echo "the man page does not say the form is not encryption"; fail=1; }
for section in ENVIRONMENT EXAMPLES "SEE ALSO" "JSON OUTPUT"; do
  grep -q "^$section" <<<"$rendered" || { echo "the man page has no $section section"; fail=1; }
done
for phrase in PELVANOX_REGISTRY set-user-ID '"record"' '"number"' '"library"' '"access"' '--stored' 'reg import'; do
  grep -qF -- "$phrase" <<<"$rendered" || { echo "the man page lacks $phrase"; fail=1; }
done
# encipher reads no store.
encipher_section=$(sed -n '/^ *encipher PRODUCT/,/^ *set PRODUCT/p' <<<"$rendered" | sed '$d')
if grep -qE -- '--store( |$)' <<<"$encipher_section"; then echo "the man page lists --store under encipher"; fail=1; fi

cmake --install "$build" --prefix "$work/prefix" >/dev/null
for file in share/bash-completion/completions/pelvanoxctl share/man/man1/pelvanoxctl.1; do
  cmp -s "$work/prefix/$file" "$pages/$(basename "$file")" || { echo "cmake --install did not put $file"; fail=1; }
done
[ "$fail" = 0 ] && echo "completion and man page cover every command, option, product and exit code"
exit "$fail"
