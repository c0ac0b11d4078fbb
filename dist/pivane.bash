# bash completion for pivane: options, commands (as "pivane --help" lists
# them), each command's sub-words and options, the command words of "send"
# and the names of the AirPlay receivers found on the network.

# The receivers whose names start with $2, asked of pivane ($1) for a second.
_pivane_receivers() {
  local name
  while IFS= read -r name; do
    [[ $name == "$2"* ]] && COMPREPLY+=("$(printf '%q' "$name")")
  done < <("$1" airplay devices --timeout 1 2>/dev/null | cut -f1)
}

_pivane() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local i word=""
  COMPREPLY=()
  # The command is the first word after the options of pivane itself.
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      --root | --timeout) ((i++)) ;;
      -*) ;;
      *)
        word=${COMP_WORDS[i]}
        break
        ;;
    esac
  done
  if [[ -z $word ]]; then
    case $prev in
      --root)
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        return
        ;;
      --timeout) return ;;
    esac
    if [[ $cur == -* ]]; then
      mapfile -t COMPREPLY < <(compgen -W '--root --timeout --help --version' -- "$cur")
    else
      local commands
      commands=$("$1" --help 2>/dev/null | sed -n '/^Commands:/,/^$/s/^  \([a-z]\+\) .*/\1/p')
      mapfile -t COMPREPLY < <(compgen -W "help $commands" -- "$cur")
    fi
    return
  fi
  local count=$((COMP_CWORD - i - 1)) sub=${COMP_WORDS[i + 1]}
  local words=""
  # Every command takes --help.
  if [[ $cur == --h* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "--help" -- "$cur")
    return
  fi
  case $word in
    airplay)
      if ((count == 0)); then
        words="play pause resume seek stop state devices"
      elif [[ $sub == play ]] && ((count == 1)); then
        _pivane_receivers "$1" "$cur"
        return
      elif [[ $sub == play ]] && ((count > 2)); then
        words="--start"
      elif [[ $sub == state ]]; then
        words="--watch"
      elif [[ $sub == devices ]]; then
        words="--timeout"
      fi
      ;;
    download) words="--title --output --duration --retries --detach" ;;
    downloads)
      if ((count == 0)); then
        words="--json --watch pause resume cancel retry remove clear"
      elif [[ $sub == -* ]]; then
        words="--json --watch"
      fi
      ;;
    listen) words="--count --timeout" ;;
    send)
      if ((count == 0)); then
        words="addDownload import startAirplay stopAirplay pauseAirplay airplayState"
      else
        words="--empty-payload"
      fi
      ;;
    import)
      if [[ $cur == -* ]]; then
        words="--duration"
      else
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        return
      fi
      ;;
    help)
      if ((count == 0)); then
        words=$("$1" --help 2>/dev/null | sed -n '/^Commands:/,/^$/s/^  \([a-z]\+\) .*/\1/p')
      fi
      ;;
  esac
  mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
}
complete -F _pivane pivane
