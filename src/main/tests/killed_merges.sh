#!/usr/bin/env bash
# Start-up passes killed with SIGKILL while they merge, at a random moment
# after "Starting merge" (seen on standard error with -vv), then further
# passes over logs changed again: the index must answer as a clean rebuild
# of the same logs into another cache folder does (date-ordered searches,
# with the message counts of their sessions, and the totals). Each pass
# commits once, so merges need passes: the index is brought once to the
# last pass before a merge, and every trial starts from a copy of it. The
# kills are few and their draws seeded, so that a failure repeats.
source "$(dirname "$0")/support.bash" "$@"
export HYPERLINKS=0 THREADSEEK_INDEX_WORKERS=8
RANDOM=23
gen=""
for g in "$repo/../shared/tools/gen-corpus.py" /work/shared/tools/gen-corpus.py; do
  [[ -f "$g" ]] && gen="$g" && break
done
if [[ -z "$gen" ]] || ! python3 "$gen" "$home/gen" --mb 3 --seed 9 >/dev/null 2>&1; then
  echo "the corpus generator is not at hand"
  exit 77
fi
mkdir -p "$home/.tovran" "$home/config"
cp -r "$home/gen/projects" "$home/.tovran/"
# Short sessions: many logs for little indexing. The sessions' own logs
# (not the side agents'), in the order a pass lists them.
while IFS= read -r f; do
  head -30 "$f" >"$f.part" && mv "$f.part" "$f"
done < <(find "$home/.tovran/projects" -name '*.jsonl')
mapfile -t logs < <(find "$home/.tovran/projects" -mindepth 2 -maxdepth 2 -name '*.jsonl' | LC_ALL=C sort)
cache="$home/cache/threadseek"

segments() { grep -c '"segment_id"' "$cache/meta.json"; }
grow() {  # grow FIRST N: log FIRST and N logs drawn after it gain copies of their first lines
  local i f
  head -3 "${logs[$1]}" >>"${logs[$1]}"
  for ((i = 0; i < $2; i++)); do
    f="${logs[$(($1 + 1 + RANDOM % (${#logs[@]} - $1 - 1)))]}"
    head -3 "$f" >>"$f"
  done
}
answers() {  # answers CACHE-HOME: the hits' sessions with their message counts, and the totals
  local q
  for q in error the; do
    echo "== [$q]"
    # Equal dates (a log's copied lines) may come in another order than a
    # rebuild's: the heading lines are compared as a set.
    XDG_CACHE_HOME="$1" "$bin" search "$q" --limit 100 --sort date-desc 2>&1 |
      grep -E '^(Found|[0-9]+\. )' | sed -E 's/^[0-9]+\. //' | sort
  done
  XDG_CACHE_HOME="$1" "$bin" stats 2>&1 | grep -E 'Total messages|Unique sessions|messages\)'
  XDG_CACHE_HOME="$1" "$bin" index status 2>&1 | grep -E 'Total (Files|Entries)'
}
# A start-up pass killed $1 seconds after it logs "Starting merge"; the
# reader goes on draining the log so that the pass never waits for it.
# Succeeds when the kill came before the merge's end was logged.
pass_killed_in_merge() {
  local fifo="$home/stderr.fifo" line pid killer="" ended=1
  rm -f "$fifo"
  mkfifo "$fifo"
  "$bin" -vv search nothingatall >/dev/null 2>"$fifo" &
  pid=$!
  while IFS= read -r line; do
    if [[ -z "$killer" && $line == *"Starting merge"* ]]; then
      { sleep "$1"; kill -9 "$pid" 2>/dev/null; } &
      killer=$!
    elif [[ -n "$killer" && $line == *"End merge"* ]]; then
      ended=0
    fi
  done <"$fifo"
  wait "$pid" 2>/dev/null
  [[ -n "$killer" ]] && wait "$killer"
  rm -f "$fifo"
  [[ -n "$killer" && $ended -ne 0 ]]
}

# The base: a first build, then passes until one more commit starts a
# merge, each over two neighbouring logs: the last pair then shares the
# newest segment, which no merge lists first.
"$bin" index rebuild >/dev/null 2>&1 || { echo "FAIL the first build"; exit 1; }
for ((n = 0; n < 16 && $(segments) != 7; n++)); do
  pair=$((RANDOM % (${#logs[@]} - 3)))
  grow "$pair" 0
  grow "$((pair + 1))" 0
  "$bin" search nothingatall >/dev/null 2>&1
done
if [[ $(segments) -ne 7 ]]; then
  echo "FAIL the passes left $(segments) segments, not the 7 before a merge"
  exit 1
fi
cp -rp "$home/.tovran/projects" "$home/base-projects"
cp -rp "$cache" "$home/base-cache"

trials=5 inside=0
for ((trial = 1; trial <= trials; trial++)); do
  rm -rf "$home/.tovran/projects" "$cache"
  cp -rp "$home/base-projects" "$home/.tovran/projects"
  cp -rp "$home/base-cache" "$cache"
  # The killed pass changes the second log of the pair and others after
  # it, dating that segment's deletes at its commit; the next pass changes
  # the first (the first it lists, so its first delete), and others.
  grow "$((pair + 1))" $((1 + RANDOM % 8))
  delay="0.$((RANDOM % 2))$((RANDOM % 10))"
  pass_killed_in_merge "$delay" && inside=$((inside + 1))
  grow "$pair" $((1 + RANDOM % 8))
  "$bin" search nothingatall >/dev/null 2>&1
  rm -rf "$home/rebuilt"
  XDG_CACHE_HOME="$home/rebuilt" "$bin" index rebuild >/dev/null 2>&1
  answers "$home/rebuilt" >"$home/expected.txt"
  answers "$home/cache" >"$home/got.txt"
  if ! cmp -s "$home/expected.txt" "$home/got.txt"; then
    echo "FAIL trial $trial (killed ${delay}s after the merge started): the answers differ from a rebuild's"
    diff "$home/expected.txt" "$home/got.txt" | head -8
    fails=$((fails + 1))
  fi
done
# Kills that came after the merge had ended test less: say how many did not.
echo "$inside of $trials kills came while the merge ran"

echo "$((fails == 0 ? 1 : 0)) passed, $fails failed"
[[ $fails -eq 0 ]]
