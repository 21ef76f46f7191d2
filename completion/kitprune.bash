# bash completion for kitprune: the base names of the sets in a directory (each *.b01 file
# without its extension) for the two base names, the applications of the principal set for
# the words after them, and the informational options alone. The hidden files that a run
# keeps beside a set (.BASE.*kitprune*) are never offered.

# Offers the base names of the sets in the directory of the word being completed, and the
# directories there to reach sets elsewhere. A set whose name begins with "-" is offered as
# ./-name, the only way to name it.
_kitprune_set_names() {
  local cur=$1 directory= file name
  [[ $cur == */* ]] && directory=${cur%/*}/
  for file in "$directory"*.b01; do
    [[ -f $file && ${file##*/} != .*kitprune* ]] || continue
    name=${file%.b01}
    [[ $name == -* ]] && name=./$name
    [[ $name == "$cur"* ]] && COMPREPLY+=("$name")
  done
  local IFS=$'\n'
  COMPREPLY+=($(compgen -d -- "$cur"))
  # Names are quoted as file names are, and a directory takes its "/".
  compopt -o filenames 2>/dev/null
  return 0
}

# A word as the shell will pass it, for the simple quotings: 'word', "word" and \x.
_kitprune_dequoted() {
  local word=$1
  if [[ $word == \'*\' && ${#word} -ge 2 ]]; then
    word=${word:1:${#word}-2}
  elif [[ $word == \"*\" && ${#word} -ge 2 ]]; then
    word=${word:1:${#word}-2}
  else
    word=$(printf '%s' "$word" | sed 's/\\\(.\)/\1/g')
  fi
  printf '%s' "$word"
}

# Offers the names of the applications of the set $2 that begin with $1, read as
# `kitset dump` reads them (the application run of its .b01), each once and quoted for the
# shell. A name that the command line cannot carry (empty, or beginning with "-") is not
# offered; nothing is where kitset is not found or cannot read the set.
_kitprune_application_names() {
  local cur=$1 base=$2 line name
  local -A offered=()
  command -v kitset >/dev/null 2>&1 || return 0
  [[ $base == -* ]] && return 0
  local pattern='^app record=[0-9]+ number=([0-9]+|"([^"\\]|\\.)*") name="(([^"\\]|\\.)*)"'
  local -a lines=()
  mapfile -t lines < <(kitset dump -- "$base" 2>/dev/null | grep '^app ')
  for line in "${lines[@]}"; do
    [[ $line =~ $pattern ]] || continue
    name=${BASH_REMATCH[3]}
    [[ $name == *'\x00'* ]] && continue
    # dump's escapes: \xNN, \" and \\ (printf %b knows the first and the last).
    printf -v name '%b' "${name//\\\"/\\x22}"
    [[ -n ${name// /} && $name != -* && $name == "$cur"* && -z ${offered[$name]} ]] || continue
    offered[$name]=1
    printf -v name '%q' "$name"
    COMPREPLY+=("$name")
  done
  return 0
}

_kitprune() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  COMPREPLY=()
  if [[ $cur == -* ]]; then
    # The options stand alone, as the only word.
    if ((COMP_CWORD == 1 && ${#COMP_WORDS[@]} == 2)); then
      COMPREPLY=($(compgen -W '--help -h --version' -- "$cur"))
    fi
    return 0
  fi
  # Words 1 and 2 are the principal and the output base name; words 3 to 9 (at most 7)
  # name applications of the principal set.
  if ((COMP_CWORD <= 2)); then
    _kitprune_set_names "$cur"
  elif ((COMP_CWORD <= 9)); then
    _kitprune_application_names "$(_kitprune_dequoted "$cur")" \
      "$(_kitprune_dequoted "${COMP_WORDS[1]}")"
  fi
  return 0
}

complete -F _kitprune kitprune
