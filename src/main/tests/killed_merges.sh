#!/usr/bin/env bash
# Start-up passes killed with SIGKILL while they merge, at a random moment
# after "Starting merge" (seen on standard error with -vv), then a further
# pass over logs changed again: the index must hold what a clean rebuild of
# the same logs into another cache folder holds (the changed sessions read
# back from the index, date-ordered searches with the message counts of
# their sessions, and the totals). Each pass commits once, so merges need
# passes: the index is brought once to the last pass before a merge, and
# every trial starts from a copy of it. The kills are few and their draws
# seeded, so that a failure repeats.
#
# The losing sequence needs a segment whose deletes file the killed pass
# dated at its commit, that keeps live documents (a segment left empty is
# dropped, and with it the merge), that the merge does not list first, and
# whose documents the next pass deletes first: that pass's writer begins at
# the killed pass's opstamp, so its first delete carries the very opstamp
# that dates the file. The last pass of the base therefore changes a run of
# neighbouring logs, which then share the newest segment alone: the trials
# change only logs of that run, the first of them in the next pass only,
# the second in the killed pass, and never the last, which keeps the
# segment alive.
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
append() {  # append I...: logs I gain copies of their first lines
  local i
  for i; do head -3 "${logs[$i]}" >>"${logs[$i]}"; done
}
some() {  # some I...: each of I with even odds, into $drawn (in this shell: RANDOM stays seeded)
  local i
  drawn=()
  for i; do ((RANDOM % 2)) && drawn+=("$i"); done
  return 0
}
answers() {  # answers CACHE-HOME: what the index holds of the run's sessions, the hits, the totals
  local q i out
  # With the logs out of sight (another HOME), a session is read from the
  # index: every live document of it, a document come back beside its
  # replacement showing twice. Its lines are sorted: messages of equal
  # sequence numbers (a log's copied lines) come in score order, which a
  # rebuild's other segments may change.
  for i in "${run[@]}"; do
    echo "== session $i"
    out=$(HOME="$home/elsewhere" XDG_CACHE_HOME="$1" "$bin" session "$(basename "${logs[$i]}" .jsonl)" \
      --limit 0 --truncate 60 2>&1)
    # Read from its log, the session would say nothing of the index.
    [[ $out == *"from index"* ]] || echo "not read from the index"
    LC_ALL=C sort <<<"$out"
  done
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

# The base: a first build, then passes over runs of six neighbouring logs
# until one more commit starts a merge (one at least, so that the newest
# segment is a run's). A pass that empties an older segment leaves the
# count where it was, and another run follows.
width=6
if ((${#logs[@]} < width)); then
  echo "the corpus gave ${#logs[@]} logs, fewer than $width"
  exit 77
fi
"$bin" index rebuild >/dev/null 2>&1 || { echo "FAIL the first build"; exit 1; }
for ((n = 0; n < 16 && (n == 0 || $(segments) != 7); n++)); do
  first=$((RANDOM % (${#logs[@]} - width + 1)))
  mapfile -t run < <(seq "$first" "$((first + width - 1))")
  append "${run[@]}"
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
  # The killed pass changes the run's second log, and some of the middle
  # ones; the next pass the first (the first it lists: its first delete),
  # and some of the middle ones.
  some "${run[@]:2:width-3}"
  append "${run[1]}" "${drawn[@]}"
  # A merge of so few documents takes some tens of milliseconds in an
  # optimised build: later kills would mostly come after its end.
  delay="0.0$((RANDOM % 3))"
  pass_killed_in_merge "$delay" && inside=$((inside + 1))
  some "${run[@]:2:width-3}"
  append "${run[0]}" "${drawn[@]}"
  "$bin" search nothingatall >/dev/null 2>&1
  rm -rf "$home/rebuilt"
  XDG_CACHE_HOME="$home/rebuilt" "$bin" index rebuild >/dev/null 2>&1
  answers "$home/rebuilt" >"$home/expected.txt"
  answers "$home/cache" >"$home/got.txt"
  same_files "trial $trial (killed ${delay}s after the merge started): the index differs from a rebuild's" \
    "$home/expected.txt" "$home/got.txt"
done
# Kills that came after the merge had ended test less: say how many did not.
echo "$inside of $trials kills came while the merge ran"

echo "$((fails == 0 ? 1 : 0)) passed, $fails failed"
[[ $fails -eq 0 ]]
