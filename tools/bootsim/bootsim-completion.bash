# Bash completion for bootsim. Subcommands, options and the values an option takes are read from
# the program's own --help, so the completion follows whatever bootsim is being completed.
_bootsim() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=""
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  local prog=${COMP_WORDS[0]} sub="" i
  COMPREPLY=()
  # The subcommand: the first word that is not an option.
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in -*) ;; *) sub=${COMP_WORDS[i]}; break ;; esac
  done
  if [[ -z $sub ]]; then
    local subs
    subs=$("$prog" --help 2>/dev/null | sed -n '/^Subcommands:/,$ s/^  \([a-z][a-z-]*\) .*/\1/p')
    COMPREPLY=($(compgen -W "$subs --help --version" -- "$cur"))
    return 0
  fi
  local help
  help=$("$prog" "$sub" --help 2>/dev/null) || return 0
  # An option line of the help: "  --name TYPE..." takes a value, "  --name   text" is a flag.
  if [[ $prev == -* ]]; then
    local line
    line=$(grep -E -- "^  (-[a-zA-Z],)?$prev [A-Z]" <<<"$help" | head -n 1)
    if [[ -n $line ]]; then
      if [[ $line == *':{'* ]]; then  # a set of values
        local values=${line#*:\{}
        values=${values%%\}*}
        COMPREPLY=($(compgen -W "${values//,/ }" -- "$cur"))
      elif [[ $line =~ in\ \[([0-9]+)\ -\ ([0-9]+)\] ]] && ((BASH_REMATCH[2] - BASH_REMATCH[1] < 16)); then
        COMPREPLY=($(compgen -W "$(seq "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}")" -- "$cur"))
      elif [[ $line == *directory* ]]; then
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -d -- "$cur"))
      elif [[ $line =~ ^\ \ [^\ ]+\ (TEXT|FILE) ]]; then
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
      fi
      return 0
    fi
  fi
  if [[ $cur == -* ]]; then
    local options
    options=$(grep -oE -- '^  (-[a-zA-Z],)?--[a-z][a-z-]*' <<<"$help" | sed 's/.*,//; s/^ *//')
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    return 0
  fi
  # Positional arguments are files (machine descriptions, images, variable files or directories).
  compopt -o filenames 2>/dev/null
  COMPREPLY=($(compgen -f -- "$cur"))
}
complete -F _bootsim bootsim
