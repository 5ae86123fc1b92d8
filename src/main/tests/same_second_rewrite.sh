#!/usr/bin/env bash
# A log written again to the same size within the second in which it was
# indexed keeps its size and its time in whole seconds, which is all the
# cache of indexed files holds: its new words must still be found by the
# next search. A time set an hour ahead stands for "the same second as the
# indexing" whatever the machine's speed; the rounds without it are real
# rewrites at once after the search, most of them within its second.
source "$(dirname "$0")/support.bash" "$@"
export HYPERLINKS=0
dir="$home/.tovran/projects/-home-u-proj"
mkdir -p "$dir"
log="$dir/s-1.jsonl"
write() {  # write WORD: the log holds one message with WORD (words of one length)
  printf '%s\n' '{"type":"user","uuid":"u-1","sessionId":"s-1","timestamp":"2025-03-01T10:00:00Z","cwd":"/home/u/proj","message":{"role":"user","content":"'"$1"' compose"}}' >"$log"
}
finds() { "$bin" search "$1" 2>&1 | grep -c '^Found 1 results'; }

ahead="@$(($(date +%s) + 3600))"
write alphaword
touch -d "$ahead" "$log"
check "ahead: the first words" 1 "$(finds alphaword)"
write bravoword
touch -d "$ahead" "$log"
check "ahead: the words written after the indexing" 1 "$(finds bravoword)"
check "ahead: the old words are gone" 0 "$(finds alphaword)"

words=(charlieno deltaword echoworde foxtrotwd)
for ((i = 1; i < ${#words[@]}; i++)); do
  write "${words[i - 1]}"
  check "round $i: the first words" 1 "$(finds "${words[i - 1]}")"
  write "${words[i]}"
  check "round $i: the words written at once after" 1 "$(finds "${words[i]}")"
done

if ((fails > 0)); then exit 1; fi
echo "all same-second rewrite checks passed"
