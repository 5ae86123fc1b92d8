#!/usr/bin/env bash
# A search whose best hits all lie in one session: the newest session holds
# forty messages with the word (each three times, so they also score best),
# five older sessions one each. Keeping one result per session leaves three
# times the limit short; the search must go on to the next hits and still
# print the limit when enough sessions match.
source "$(dirname "$0")/support.bash" "$@"
export HYPERLINKS=0
line() {  # line DIR SESSION UUID TIME TEXT
  mkdir -p "$home/.tovran/projects/$1"
  printf '%s\n' '{"type":"user","uuid":"'"$3"'","sessionId":"'"$2"'","timestamp":"'"$4"'","cwd":"/home/u/'"${1##*-}"'","message":{"role":"user","content":"'"$5"'"}}' \
    >>"$home/.tovran/projects/$1/$2.jsonl"
}
for ((k = 10; k < 50; k++)); do
  line -home-u-proj crowd000 "c-$k" "2025-03-01T12:00:${k}Z" "pytest pytest pytest run $k"
done
for k in 1 2 3 4; do
  line -home-u-other "older00$k" "o-$k" "2025-02-1${k}T09:00:00Z" "pytest passed in the older session $k"
done
line -home-u-proj older005 o-5 "2025-02-15T09:00:00Z" "pytest passed in the older session 5"

sessions() {  # the short session ids of the printed results, in order
  grep -o '^[0-9]*\. .*' | grep -o 'crowd000\|older00[0-9]' | tr '\n' ' '
}
found() { grep -o '^Found [0-9]* results'; }

out=$("$bin" search pytest --sort date-desc --limit 5 -C 0)
check "newest first, limit 5" "Found 5 results" "$(found <<<"$out")"
check "newest first, limit 5: sessions" "crowd000 older005 older004 older003 older002 " "$(sessions <<<"$out")"

out=$("$bin" search pytest --sort date-desc --limit 10 -C 0)
check "newest first, more than there are" "Found 6 results" "$(found <<<"$out")"
check "newest first, every session" "crowd000 older005 older004 older003 older002 older001 " "$(sessions <<<"$out")"

out=$("$bin" search pytest --limit 3 -C 0)
check "by relevance, limit 3" "Found 3 results" "$(found <<<"$out")"
check "by relevance: the crowded session first" "crowd000" "$(sessions <<<"$out" | cut -d' ' -f1)"

out=$("$bin" search pytest --sort date-desc --limit 3 --exclude-pattern '^/home/u/other' -C 0)
check "pattern left two sessions" "crowd000 older005 " "$(sessions <<<"$out")"

out=$("$bin" search pytest --sort date-asc --limit 2 --exclude-project other -C 0)
check "oldest first, project excluded" "older005 crowd000 " "$(sessions <<<"$out")"

if ((fails > 0)); then exit 1; fi
echo "all crowded search checks passed"
