#!/usr/bin/env bash
# Passes killed with SIGKILL at random moments keep what they committed and
# the next pass completes the work: rebuilds killed part way, then a search
# (whose start-up pass resumes), and start-up passes killed while indexing
# appended logs, then another search. Each time the answers must be those
# of an uninterrupted run: the date-ordered searches byte for byte, the
# relevance searches as the same set of result lines (scores count the
# replaced documents until merges drop them, so their order may differ).
# Commits come after every file, so that most kills land between commits.
source "$(dirname "$0")/support.bash" "$@"
export HYPERLINKS=0
export THREADSEEK_INDEX_WORKERS=8 THREADSEEK_COMMIT_INTERVAL_MS=0
mkdir -p "$home/.tovran" "$home/config" "$home/pristine"
cp -r "$repo/examples/logs/projects" "$home/pristine/"
for gen in "$repo/../shared/tools/gen-corpus.py" /work/shared/tools/gen-corpus.py; do
  if [[ -f "$gen" ]]; then
    python3 "$gen" "$home/gen" --mb 1 --seed 5 >/dev/null 2>&1 && cp -r "$home/gen/projects/." "$home/pristine/projects/"
    break
  fi
done
mapfile -t logs < <(find "$home/pristine/projects" -name '*.jsonl' | sort)
# The logs that gain lines. A session kept in several logs (a main log and
# its subagents' logs) shows its messages in windows in the order of their
# documents in the index, which a killed pass taken up again changes for the
# log it reads whole: such sessions' logs are not grown here.
appendable=()
for f in "${logs[@]}"; do
  [[ "$f" == */subagents/* || -d "${f%.jsonl}/subagents" ]] || appendable+=("$f")
done

restore() { rm -rf "$home/.tovran/projects"; cp -rp "$home/pristine/projects" "$home/.tovran/projects"; }
append() {  # a few logs gain copies of their first lines, with ids and times of their own
  # Two messages of one id and time are told apart by the order of their
  # documents in the index, which a killed pass that is taken up again (a
  # grown log indexed whole, not by its new lines) changes: the answers of
  # such twins are those of either order.
  local k f
  for k in 1 3 5; do
    f="${appendable[$((k % ${#appendable[@]}))]}"
    f="$home/.tovran/${f#"$home/pristine/"}"
    head -4 "$f" | sed -E 's/"timestamp": ?"20/"timestamp": "21/; s/"uuid": ?"/&copy-/' >>"$f"
  done
}
answers() {
  local q
  for q in error the; do
    echo "== [$q] date-desc"; "$bin" search "$q" --limit 200 --sort date-desc 2>&1
    echo "== [$q] date-asc"; "$bin" search "$q" --limit 200 --sort date-asc 2>&1
    echo "== [$q] relevance"; "$bin" search "$q" --limit 200 2>&1 | sort
  done
  "$bin" index status 2>&1 | grep -E 'Total (Files|Entries)'
}
compare() {  # compare NAME EXPECTED-FILE
  answers >"$home/got.txt"
  same_files "$1" "$2" "$home/got.txt"
}
# Runs the command in the background and kills it after a random delay.
kill_at_random() {
  "$@" >/dev/null 2>&1 &
  local pid=$!
  sleep "0.$((RANDOM % 10))$((RANDOM % 10))"
  kill -9 "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

# Uninterrupted references.
restore
"$bin" index rebuild >/dev/null 2>&1 || { echo "FAIL reference rebuild"; fails=$((fails + 1)); }
answers >"$home/rebuilt.txt"
append
"$bin" search nothingatall >/dev/null 2>&1
answers >"$home/appended.txt"

# A rebuild killed once its cache records some files: those stay indexed
# and the next pass parses only the others. (No cache beforehand, so that
# what the poll sees is the rebuild's own.)
restore
rm -rf "$home/cache"
"$bin" index rebuild >/dev/null 2>&1 &
pid=$!
recorded=0
while kill -0 "$pid" 2>/dev/null; do
  recorded=$(grep -c '"entry_count"' "$home/cache/threadseek/cache-metadata.json" 2>/dev/null)
  if [[ "${recorded:-0}" -gt 0 ]]; then
    kill -9 "$pid"
    break
  fi
  sleep 0.01
done
wait "$pid" 2>/dev/null
# The pass may have saved the cache again between the read above and the
# kill: what it recorded is what the file holds once it is gone.
if [[ "${recorded:-0}" -gt 0 ]]; then
  recorded=$(grep -c '"entry_count"' "$home/cache/threadseek/cache-metadata.json" 2>/dev/null)
fi
if [[ "${recorded:-0}" -eq 0 ]]; then
  echo "FAIL the rebuild recorded no file before it ended"
  fails=$((fails + 1))
else
  parsed=$("$bin" -vv search nothingatall 2>&1 >/dev/null | grep -c 'Processing: ')
  if [[ $((parsed + recorded)) -ne ${#logs[@]} ]]; then
    echo "FAIL after a kill with $recorded files recorded, the next pass parsed $parsed of ${#logs[@]}"
    fails=$((fails + 1))
  fi
  compare "rebuild killed after its first commits, then a start-up pass" "$home/rebuilt.txt"
fi

# A rebuild killed before it emptied the folder leaves the previous index,
# which must then hold these same logs for the answers to be a rebuild's.
restore
"$bin" index rebuild >/dev/null 2>&1
for trial in 1 2; do
  restore
  kill_at_random "$bin" index rebuild
  "$bin" search nothingatall >/dev/null 2>&1
  compare "rebuild killed (trial $trial), then a start-up pass" "$home/rebuilt.txt"
done

for trial in 1 2; do
  restore
  "$bin" index rebuild >/dev/null 2>&1
  append
  kill_at_random "$bin" search nothingatall
  "$bin" search nothingatall >/dev/null 2>&1
  compare "start-up pass over appended logs killed (trial $trial), then another" "$home/appended.txt"
done

echo "$((fails == 0 ? 1 : 0)) passed, $fails failed"
[[ $fails -eq 0 ]]
