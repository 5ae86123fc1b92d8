#!/usr/bin/env bash
# The cache of indexed files out of step with the index: meta.json deleted
# (or the index folder lost) while cache-metadata.json stays must give a
# fresh index with every log in it, and a damaged cache-metadata.json must
# neither stop a search (its start-up pass starts over, with a warning) nor
# the commands that throw it away (index rebuild, index vacuum, cache clear),
# and "index status" reports it with the fix.
source "$(dirname "$0")/support.bash" "$@"
export HYPERLINKS=0
mkdir -p "$home/.tovran" "$home/config"
cp -r "$here/../../../examples/logs/projects" "$home/.tovran/"
cache="$home/cache/threadseek"

finds() {  # finds NAME: a search finds the sample logs' messages
  local out
  out=$("$bin" search error 2>"$home/err")
  if [[ $? -ne 0 || "$out" != Found* ]]; then
    echo "FAIL $1: $(head -2 <<<"$out") $(head -2 "$home/err")"
    fails=$((fails + 1))
  fi
}
succeeds() {  # succeeds NAME ARGS...
  local name="$1"; shift
  if ! "$@" >"$home/out" 2>&1; then
    echo "FAIL $name: $(head -3 "$home/out")"
    fails=$((fails + 1))
  fi
}

"$bin" index rebuild >/dev/null 2>&1
finds "first search"

for lost in meta.json folder; do
  if [[ $lost == meta.json ]]; then
    rm -f "$cache/meta.json"
  else
    cp "$cache/cache-metadata.json" "$home/kept.json"
    rm -rf "$cache"
    mkdir -p "$cache"
    cp "$home/kept.json" "$cache/cache-metadata.json"
  fi
  finds "search after losing the index ($lost) with its cache kept"
done

damage() { printf '{"indexed_files": {' >"$cache/cache-metadata.json"; }

damage
if ! "$bin" -v search error 2>"$home/err" | grep -q '^Found'; then
  echo "FAIL search with a damaged cache: $(head -2 "$home/err")"
  fails=$((fails + 1))
fi
if ! grep -q 'WARN.*cache-metadata.json' "$home/err"; then
  echo "FAIL no warning for the damaged cache"
  fails=$((fails + 1))
fi
# "index status" reports the damage, names the file and the fix, and ends
# well; the lines it can still tell are there.
for damaged in '' '{"indexed_files": {' $'\xff'; do
  printf '%s' "$damaged" >"$cache/cache-metadata.json"
  status=$("$bin" index status 2>&1); code=$?
  check "index status with a damaged cache ($damaged) exit" 0 "$code"
  health=$(grep '^Index Health: Damaged' <<<"$status")
  check "index status names the damaged cache ($damaged)" "yes" \
    "$([[ $health == *"$cache/cache-metadata.json"*'run `threadseek index rebuild`' ]] && echo yes || echo no)"
  check "index status still tells the size ($damaged)" "1" "$(grep -c '^Index Size: ' <<<"$status")"
done
for command in "index rebuild" "index vacuum" "cache clear"; do
  damage
  # shellcheck disable=SC2086
  succeeds "$command with a damaged cache" "$bin" $command
done
finds "search after cache clear"

echo "$((fails == 0 ? 1 : 0)) passed, $fails failed"
[[ $fails -eq 0 ]]
