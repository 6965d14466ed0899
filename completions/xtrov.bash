# bash completion for xtrov: its switches, and paths after -d=, -e= and -o=.

# The argument under the cursor as typed (quotes and backslashes kept), cut
# from the line by hand: bash's own words break at '=' as well.
_xtrov_typed_argument() {
  local line=${COMP_LINE:0:COMP_POINT} argument= quote= c i
  for ((i = 0; i < ${#line}; i++)); do
    c=${line:i:1}
    if [[ -n $quote ]]; then
      [[ $c == "$quote" ]] && quote=
    elif [[ $c == \\ ]]; then
      argument+=$c
      ((i++))
      c=${line:i:1}
    elif [[ $c == [\"\'] ]]; then
      quote=$c
    elif [[ $c == [[:blank:]] ]]; then
      argument=
      continue
    fi
    argument+=$c
  done
  printf '%s' "$argument"
}

_xtrov() {
  local typed word=${COMP_WORDS[COMP_CWORD]}
  typed=$(_xtrov_typed_argument)
  # A word-break character standing alone is bash's word, but the text it
  # replaces is what follows it.
  [[ $word == [=:] ]] && word=
  [[ $typed == *"$word" ]] || word=$typed
  # Bash replaces only that text: what comes before it stays.
  local kept=${typed%"$word"}
  local candidates=() candidate
  COMPREPLY=()
  case $typed in
    -[dDeE]=* | -[oO]=*)
      local lead=${typed:0:3} value
      # The folder or file as the shell will pass it.
      eval "value=${typed:3}" 2>/dev/null || value=${typed:3}
      if [[ $lead == -[oO]= ]]; then
        mapfile -t candidates < <(compgen -f -- "$value")
      else
        mapfile -t candidates < <(compgen -d -- "$value")
      fi
      for candidate in "${candidates[@]}"; do
        [[ -d $candidate ]] && candidate+=/
        printf -v candidate '%q' "$candidate"
        candidate=$lead$candidate
        COMPREPLY+=("${candidate#"$kept"}")
      done
      # A folder is completed further, inside it.
      if ((${#COMPREPLY[@]} == 1)) && [[ ${COMPREPLY[0]} == */ ]]; then
        compopt -o nospace 2>/dev/null
      fi
      ;;
    -*)
      mapfile -t candidates < <(compgen -W '-d= -e= -w -or -c -dd -df -t= -b= -all -count -o= -quote=d -quote=s
                                             -p -0 -h -v --help --version' -- "$typed")
      for candidate in "${candidates[@]}"; do
        COMPREPLY+=("${candidate#"$kept"}")
      done
      # A switch that takes a value goes on right after its '='.
      if ((${#candidates[@]} == 1)) && [[ ${candidates[0]} == *= ]]; then
        compopt -o nospace 2>/dev/null
      fi
      ;;
  esac
  return 0
}

complete -F _xtrov xtrov
