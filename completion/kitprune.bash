# bash completion for kitprune: the base names of the sets in a directory (each *.b01 file
# without its extension) for the two base names, and the informational options alone.

# Offers the base names of the sets in the directory of the word being completed, and the
# directories there to reach sets elsewhere. A set whose name begins with "-" is offered as
# ./-name, the only way to name it.
_kitprune_set_names() {
  local cur=$1 directory= file name
  [[ $cur == */* ]] && directory=${cur%/*}/
  for file in "$directory"*.b01; do
    [[ -f $file ]] || continue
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
  # Words 1 and 2 are the principal and the output base name; the rest name applications.
  ((COMP_CWORD <= 2)) && _kitprune_set_names "$cur"
  return 0
}

complete -F _kitprune kitprune
