#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Shell completion of tresk-cli: bash-completion loads it from where it is installed and it answers
# prefixes; and the completions and the man page know every command and option tresk-cli has.
source "$(dirname "$0")/common.sh"
: "${TRESK_CLI:?path of the tresk-cli binary}"

# bash: from a data folder laid out as the install lays it out, found by bash-completion's loader.
mkdir -p "$work/share/bash-completion/completions" "$work/cwd/adir"
cp "$SOURCE/packaging/completion/tresk-cli.bash" "$work/share/bash-completion/completions/tresk-cli"
touch "$work/cwd/afile"

# complete LINE: what Tab offers at the end of LINE, sorted, on one line.
complete_line() {
  (cd "$work/cwd" && XDG_DATA_DIRS=$work/share bash --norc --noprofile -c '
    source /usr/share/bash-completion/bash_completion
    __load_completion tresk-cli
    completion=$(complete -p tresk-cli) || exit 3
    [[ $completion =~ -F\ ([^ ]+) ]] || exit 4
    read -ra COMP_WORDS <<<"$1"
    [[ $1 == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) COMP_LINE=$1 COMP_POINT=${#1}
    "${BASH_REMATCH[1]}" tresk-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" 2>/dev/null
    printf "%s\n" "${COMPREPLY[@]}" | sort | paste -sd " " -' _ "$1")
}

[ "$(XDG_DATA_DIRS=$work/share bash --norc --noprofile -c \
    'source /usr/share/bash-completion/bash_completion; __load_completion tresk-cli; complete -p tresk-cli')" \
  = "complete -F _tresk_cli tresk-cli" ] || fail "bash-completion does not load the completion of tresk-cli"

while IFS='|' read -r line expected; do
  actual=$(complete_line "$line")
  [ "$actual" = "$expected" ] || fail "\"$line<Tab>\" offers \"$actual\", not \"$expected\""
done <<'CASES'
tresk-cli ex|export
tresk-cli --|--help --settings --version
tresk-cli --settings my.json li|list
tresk-cli export --format |bitwarden-csv csv kdbx keepass-xml
tresk-cli export --format kdbx --cipher |aes chacha20
tresk-cli export --format kdbx --kdf argon2|argon2d argon2id
tresk-cli import --format kdbx --key-file a|adir afile
tresk-cli import --format keepassx|keepassxc-csv
tresk-cli find --field |AccountName DomainName EMail ID MoreInformation Password
tresk-cli find --field Do|DomainName
tresk-cli clip --copy T|TOTP
tresk-cli otp --set-qr a|adir afile
tresk-cli edit --password |-
tresk-cli rm --y|--yes
tresk-cli list --d|--database
tresk-cli passwd --d|
tresk-cli export -o a|adir afile
tresk-cli import a|adir afile
tresk-cli backup a|adir
tresk-cli init --kdf-ops |
tresk-cli nosuch --|
CASES

# Every command tresk-cli lists, and every option of each, is in both completions and the man page.
commands=$("$TRESK_CLI" --help | sed -n '/^Commands:/,/^$/{s/^  \([a-z][a-z-]*\) .*/\1/p}')
[ -n "$commands" ] || fail "tresk-cli --help lists no commands"
all=$(complete_line "tresk-cli ")
[ "$all" = "$(sort <<<"$commands" | paste -sd ' ' -)" ] \
  || fail "bash offers the commands \"$all\"; tresk-cli has \"$(paste -sd ' ' - <<<"$commands")\""
zsh_file=$SOURCE/packaging/completion/_tresk-cli
man_page=$SOURCE/packaging/man/tresk-cli.1.in
for command in $commands; do
  options=$("$TRESK_CLI" "$command" --help | sed -n '/^Options:/,/^$/p' | grep -o -- '--[a-z][a-z-]*' | sort -u \
            | grep -vx -e --help -e --settings) || true
  bash_options=$(complete_line "tresk-cli $command --")
  zsh_branch=$(sed -n "/^ *$command) /,/;;/p" "$zsh_file")
  grep -q "^ *'$command:" "$zsh_file" || fail "the zsh completion lacks the command $command"
  [ -n "$zsh_branch" ] || fail "the zsh completion has no branch for $command"
  man_block=$(sed -n "/^\.SS \"$command[ \"]/,/^\.S[SH]/p" "$man_page" | sed '$d')
  [ -n "$man_block" ] || fail "tresk-cli.1 has no .SS section for the command $command"
  for option in $options; do
    grep -qw -- "$option" <<<"${bash_options// /$'\n'}" || fail "bash does not offer $option after $command"
    if [ "$option" = --database ]; then
      grep -q '\$database' <<<"$zsh_branch" || fail "zsh does not offer --database after $command"
    else
      grep -Eq -- "(^|[' ,{\"])$option([][}]|$)" <<<"$zsh_branch" || fail "zsh does not offer $option after $command"
    fi
    grep -q -- "${option//-/\\\\-}" <<<"$man_block" || fail "tresk-cli.1 does not document $command $option"
  done
done

# zsh: the file parses, and compinit takes it as the completion of tresk-cli.
zsh -n "$zsh_file" || fail "the zsh completion does not parse"
mkdir -p "$work/zfunc"
cp "$zsh_file" "$work/zfunc/"
[ "$(zsh -f -c "fpath=($work/zfunc \$fpath); autoload -Uz compinit; compinit -u -d $work/zcompdump; print -r -- \$_comps[tresk-cli]")" \
  = _tresk-cli ] || fail "zsh's compinit does not take _tresk-cli"
echo "PASS"
