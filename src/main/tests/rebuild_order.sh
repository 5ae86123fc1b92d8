#!/usr/bin/env bash
# Rebuilds of the same logs answer the same, byte for byte, with eight
# indexing workers: the sample logs plus a small generated folder are
# rebuilt several times (committing at the end only and after every file,
# and with one worker, so the segments and merges differ from run to
# run) and the outputs of many searches (relevance and both date orders,
# with context windows), of session views and of the cache's figures are
# compared with those of the first rebuild. Also: with one worker a budget
# of 4096 MiB (more than one worker can use) still indexes.
source "$(dirname "$0")/support.bash" "$@"
export HYPERLINKS=0
export THREADSEEK_INDEX_WORKERS=8
mkdir -p "$home/.tovran" "$home/config"
cp -r "$repo/examples/logs/projects" "$home/.tovran/"

# A generated folder of about 1 MiB when the corpus generator is at hand.
for gen in "$repo/../shared/tools/gen-corpus.py" /work/shared/tools/gen-corpus.py; do
  if [[ -f "$gen" ]]; then
    python3 "$gen" "$home/gen" --mb 1 --seed 11 >/dev/null 2>&1 && cp -r "$home/gen/projects/." "$home/.tovran/projects/"
    break
  fi
done

queries=(error "rust OR python" the)

answers() {
  local q s
  for q in "${queries[@]}"; do
    for s in relevance date-desc date-asc; do
      echo "== search [$q] $s"
      "$bin" search "$q" --limit 40 --sort "$s" -C 3 2>&1
    done
  done
  echo "== sessions"
  local id
  for id in $(sed -n 's/.*"sessionId": *"\([^"]*\)".*/\1/p' $(find "$home/.tovran/projects" -name '*.jsonl' | sort | head -8) | sort -u | head -6); do
    "$bin" session "$id" -C 2 2>&1 | head -40
  done
  echo "== status"
  "$bin" index status 2>&1 | grep -E 'Total (Files|Entries)'
}

rebuild() {  # rebuild [COMMIT_INTERVAL_MS]
  if [[ -n "${1:-}" ]]; then
    THREADSEEK_COMMIT_INTERVAL_MS="$1" "$bin" index rebuild >"$home/rebuild.out" 2>&1
  else
    "$bin" index rebuild >"$home/rebuild.out" 2>&1
  fi || { echo "FAIL rebuild ${1:-}: $(cat "$home/rebuild.out")"; fails=$((fails + 1)); }
}

rebuild
answers >"$home/first.txt"
if ! grep -q '^Found [1-9]' "$home/first.txt"; then
  echo "FAIL the searches found nothing"
  fails=$((fails + 1))
fi
for interval in 0; do
  rebuild "$interval"
  answers >"$home/again.txt"
  same_files "rebuild with commit interval [${interval}] answers differently" "$home/first.txt" "$home/again.txt"
done

# One worker and 4096 MiB: the per-worker budget is cut, not refused.
printf 'index:\n  writer_heap_mb: 4096\n' >"$home/config/threadseek-mcp/config.yaml" 2>/dev/null || {
  mkdir -p "$home/config/threadseek-mcp"
  printf 'index:\n  writer_heap_mb: 4096\n' >"$home/config/threadseek-mcp/config.yaml"
}
if ! THREADSEEK_INDEX_WORKERS=1 "$bin" index rebuild >"$home/big.out" 2>&1; then
  echo "FAIL rebuild with one worker and 4096 MiB: $(cat "$home/big.out")"
  fails=$((fails + 1))
fi
THREADSEEK_INDEX_WORKERS=1 answers >"$home/big.txt"
same_files "one worker answers differently from eight" "$home/first.txt" "$home/big.txt"

echo "$((fails == 0 ? 1 : 0)) passed, $fails failed"
[[ $fails -eq 0 ]]
