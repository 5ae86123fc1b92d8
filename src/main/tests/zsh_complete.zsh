#!/usr/bin/env zsh
# zsh_complete.zsh SCRIPT OUT WORDS...: loads the completion SCRIPT with
# compinit in an interactive zsh on a pseudo-terminal, types each WORDS line
# followed by Tab, and writes every candidate the completion system offered
# for it to OUT (one "#<line>" header, then one candidate a line), followed by
# the whole terminal output, so that error messages of the script show too.
# Run it under a time-out: a shell that never comes back blocks the read.
zmodload zsh/zpty || exit 2
script=$1 out=$2
shift 2
: >"$out"
rc=$(mktemp)
cat >"$rc" <<RC
PS1='zq> '
unsetopt autolist automenu menucomplete listbeep beep
autoload -Uz compinit && compinit -u -D
source ${(q)script}
# Every candidate goes through compadd: record those it adds, then add them.
compadd() {
  local -a __found
  builtin compadd -O __found "\$@"
  (( \$#__found )) && print -rl -- \$__found >>${(q)out}
  builtin compadd "\$@"
}
RC
TERM=xterm zpty -b comp "zsh -f -i"
zpty -w comp "source ${(q)rc}; print -r -- __REA''DY__"
# Keys typed before the line editor is back reach the terminal in its line
# mode (a Tab is then only echoed): each line waits for the prompt, which the
# line editor draws once it reads keys itself.
zpty -r comp buf '*__READY__*zq> *' || exit 3
typeset transcript=""
for line in "$@"; do
  print -r -- "#$line" >>"$out"
  zpty -w -n comp "$line"$'\t'
  # Ctrl-U clears what was typed; the marker tells when the shell is back.
  zpty -w comp $'\x15'"print -r -- __DO''NE__"
  # Blocks until the marker and the next prompt come back: the caller bounds
  # the run with a time-out.
  buf=""
  zpty -r comp buf '*__DONE__*zq> *' || exit 3
  transcript+=$buf
done
zpty -w comp "exit"
zpty -d comp
rm -f "$rc"
print -r -- "#TRANSCRIPT" >>"$out"
print -r -- "$transcript" >>"$out"
