#!/usr/bin/env bash
# The zsh completion script in a real zsh: loaded with compinit in an
# interactive shell on a pseudo-terminal (zsh_complete.zsh), Tab after each
# line below must offer the listed candidates and no error message.
# (zsh -n only checks the syntax; an entry that _arguments refuses shows only
# when completion runs.)
source "$(dirname "$0")/support.bash" "$@"
if ! command -v zsh >/dev/null; then
  echo "zsh is not installed (scripts/packages.txt lists it)"
  exit 1
fi
export HOME="$home"

"$bin" completions zsh >"$home/_threadseek"; check "script status" 0 $?

# The line typed (Tab follows it) | candidates that must all be offered.
cases=(
  'threadseek |index search topics stats session summary cache completions mcp install help'
  'threadseek -|--verbose --help --version'
  'threadseek search docker --|--project --session --limit --exclude-project --exclude-pattern --sort --after --before --include --truncate --help'
  'threadseek search docker --sort |relevance date-desc date-asc'
  'threadseek search docker --include |thinking tools'
  'threadseek index |status rebuild vacuum help'
  'threadseek cache |info clear'
  'threadseek completions |bash elvish fish powershell zsh'
  'threadseek help |index search cache'
  'threadseek session s1 --|--full --center --truncate --offset --limit'
  'threadseek -v search x --sort |relevance date-desc date-asc'
)
lines=()
for c in "${cases[@]}"; do lines+=("${c%%|*}"); done
timeout 120 zsh "$here/zsh_complete.zsh" "$home/_threadseek" "$home/offered" "${lines[@]}"
check "zsh session status" 0 $?

for c in "${cases[@]}"; do
  line="${c%%|*}"
  offered=$(awk -v want="#$line" '$0 == want { on = 1; next } /^#/ { on = 0 } on' "$home/offered")
  missing=""
  for word in ${c#*|}; do
    grep -qxF -- "$word" <<<"$offered" || missing+=" $word"
  done
  check "completes [$line]" "" "$missing"
done
transcript=$(sed -n '/^#TRANSCRIPT$/,$p' "$home/offered")
for bad in 'command not found' 'invalid argument' 'invalid option definition' '_arguments:'; do
  check "no [$bad] in the shell" "0" "$(grep -c -- "$bad" <<<"$transcript")"
done

if ((fails > 0)); then
  sed -n '/^#TRANSCRIPT$/,$p' "$home/offered" | cat -v | tail -30
  exit 1
fi
echo "all zsh completion checks passed"
