# SPDX-License-Identifier: GPL-3.0-or-later
# bash completion for tresk-cli.
# A new command: one line in _tresk_cli_options (its options; the key is the command's name), and,
# when it takes them, one in _tresk_cli_formats (its --format values) or _tresk_cli_arguments
# (what its argument is: file or dir).

declare -gA _tresk_cli_options=(
    [init]="--database --kdf-ops --kdf-mem"
    [list]="--database"
    [find]="--database --field --show-password"
    [add]="--database --domain --email --account --notes --password --generate --length -L --lower -l --upper -U --digits -n --symbols -s --exclude-similar --every-group --words -W --separator --wordlist -w"
    [edit]="--database --domain --email --account --notes --password --generate --length -L --lower -l --upper -U --digits -n --symbols -s --exclude-similar --every-group --words -W --separator --wordlist -w"
    [rm]="--database --yes -y"
    [export]="--database --format --output -o --force --key-file --cipher --kdf --kdf-memory --kdf-iterations"
    [import]="--database --format --key-file"
    [passwd]="--program --recovery --new-database-key"
    [backup]="--database"
    [config]=""
    [clip]="--database --field --id --copy --timeout"
    [otp]="--database --uri --show-password --set --allow-secret-on-command-line --set-qr --remove"
    [generate]="--length -L --lower -l --upper -U --digits -n --symbols -s --exclude-similar --every-group --count -c --words -W --separator --wordlist -w --verbose -v"
    [analyze]="--database --hibp --show-password"
    [merge]="--database --conflicts --old-settings"
    [history]="--database --show-password"
    [restore]="--database"
    [browser]="--database --host"
    [sync]="--database"
    [kdbx]="--database --key-file --cipher --kdf --kdf-memory --kdf-iterations"
    [secret-service]="--database --replace"
    [ssh]="--database --key -k"
    [ssh-agent]="--csh"
)
declare -gA _tresk_cli_formats=(
    [export]="csv keepass-xml bitwarden-csv kdbx"
    [import]="csv keepassxc-csv keepass-xml bitwarden-csv kdbx"
)
declare -gA _tresk_cli_arguments=(
    [import]=file
    [backup]=dir
    [merge]=file
)
_tresk_cli_fields="ID DomainName EMail AccountName Password MoreInformation"
_tresk_cli_preferences="ClipboardClearSeconds LockAfterIdleSeconds LockOnScreenLock GeneratorLength GeneratorGroups AutoTypeSequence AutoTypeShowAfter HistoryMaxVersions SecretService"

_tresk_cli()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    local i command=
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            --settings) ((i++)) ;;
            -*) ;;
            *) command=${COMP_WORDS[i]}; break ;;
        esac
    done
    COMPREPLY=()

    case $prev in
        --settings | --database | --old-settings | --output | -o | --wordlist | -w | --hibp | --set-qr | --host | --key | -k | --key-file)
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
            return ;;
        --format)
            [[ -n $command ]] && COMPREPLY=($(compgen -W "${_tresk_cli_formats[$command]}" -- "$cur"))
            return ;;
        --field)
            COMPREPLY=($(compgen -W "$_tresk_cli_fields" -- "$cur"))
            return ;;
        --copy)
            COMPREPLY=($(compgen -W "$_tresk_cli_fields TOTP" -- "$cur"))
            return ;;
        --password | --set)
            COMPREPLY=($(compgen -W "-" -- "$cur"))
            return ;;
        --domain | --email | --account | --notes)
            return ;;
        --kdf-ops | --kdf-mem | --id | --timeout | --length | -L | --count | -c | --words | -W | --separator)
            return ;;
        --cipher)
            COMPREPLY=($(compgen -W "aes chacha20" -- "$cur"))
            return ;;
        --kdf)
            COMPREPLY=($(compgen -W "argon2id argon2d aes-kdf" -- "$cur"))
            return ;;
        --kdf-memory | --kdf-iterations)
            return ;;
    esac

    if [[ -z $command ]]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "--settings --help --version" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "${!_tresk_cli_options[*]}" -- "$cur"))
        fi
        return
    fi
    [[ -v "_tresk_cli_options[$command]" ]] || return
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "${_tresk_cli_options[$command]} --settings --help" -- "$cur"))
        return
    fi
    if [[ $command == browser && $prev == browser ]]; then
        COMPREPLY=($(compgen -W "setup list forget doctor" -- "$cur"))
        return
    fi
    if [[ $command == ssh && $prev == ssh ]]; then
        COMPREPLY=($(compgen -W "add list remove" -- "$cur"))
        return
    fi
    if [[ $command == ssh-agent && $prev == ssh-agent ]]; then
        COMPREPLY=($(compgen -W "env" -- "$cur"))
        return
    fi
    if [[ $command == kdbx && $prev == kdbx ]]; then
        COMPREPLY=($(compgen -W "link sync unlink" -- "$cur"))
        return
    fi
    if [[ $command == kdbx && $prev == link ]]; then
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
        return
    fi
    if [[ $command == sync && $prev == sync ]]; then
        COMPREPLY=($(compgen -W "check" -- "$cur"))
        return
    fi
    if [[ $command == secret-service && $prev == secret-service ]]; then
        COMPREPLY=($(compgen -W "enable disable status list migrate" -- "$cur"))
        return
    fi
    if [[ $command == config && $prev == config ]]; then
        COMPREPLY=($(compgen -W "$_tresk_cli_preferences" -- "$cur"))
        return
    fi
    case ${_tresk_cli_arguments[$command]-} in
        file) compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- "$cur")) ;;
        dir) compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -d -- "$cur")) ;;
    esac
}
complete -F _tresk_cli tresk-cli
