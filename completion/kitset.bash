# bash completion for kitset: its verbs, the options of each verb, and the base names of
# the sets in a directory (each *.b01 file without its extension) where a verb takes a set.
# The hidden files that a run keeps beside a set (.BASE.*kitprune*) are never offered.

# Offers the base names of the sets in the directory of the word being completed, and the
# directories there to reach sets elsewhere. A set whose name begins with "-" is offered as
# ./-name.
_kitset_set_names() {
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
  compopt -o filenames 2>/dev/null
  return 0
}

_kitset() {
  local cur=${COMP_WORDS[COMP_CWORD]} verb= word i positional=0 options_end=0
  COMPREPLY=()
  # The verb is the first word that is no option ("-" is none: it names standard input);
  # the positional words after it are counted up to the one being completed.
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if ((!options_end)) && [[ $word == -- ]]; then
      options_end=1
    elif ((options_end)) || [[ $word == - || $word != -* ]]; then
      if [[ -z $verb ]]; then verb=$word; else ((positional++)); fi
    fi
  done
  if [[ -z $verb ]]; then
    if [[ $cur == -* ]]; then
      COMPREPLY=($(compgen -W '--help -h --version' -- "$cur"))
    else
      COMPREPLY=($(compgen -W 'build dump check plan diff recover undo' -- "$cur"))
    fi
    return 0
  fi
  if ((!options_end)) && [[ $cur == -* ]]; then
    # Each verb's options as its --help lists them (the completion test holds them to it).
    local options='--help -h'
    case $verb in
      build) options+=' --force' ;;
      recover) options+=' --trust-owner' ;;
      undo) options+=' --show --json --forget' ;;
      dump | check | plan | diff) options+=' --json' ;;
    esac
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    # The description of build may be -, standard input.
    [[ $verb == build ]] && ((positional == 0)) && [[ - == "$cur"* ]] && COMPREPLY+=(-)
    return 0
  fi
  case $verb in
    build)
      if ((positional == 0)); then
        # The description: a file, or - for standard input; never a set's hidden file (a
        # kept generation, a lock, a record or a staging file).
        local IFS=$'\n' file
        for file in $(compgen -f -- "$cur"); do
          [[ ${file##*/} == .*kitprune* ]] || COMPREPLY+=("$file")
        done
        [[ - == "$cur"* ]] && COMPREPLY+=(-)
        compopt -o filenames 2>/dev/null
      elif ((positional == 1)); then
        _kitset_set_names "$cur"
      fi
      ;;
    dump | check | recover | plan | undo) ((positional == 0)) && _kitset_set_names "$cur" ;;
    diff) ((positional <= 1)) && _kitset_set_names "$cur" ;;
  esac
  return 0
}

complete -F _kitset kitset
