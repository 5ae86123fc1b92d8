#!/usr/bin/env bash
# Index folders left in a state no clean run leaves, on the sample log folder:
#  - a start-up pass killed after it wrote a deletes file but before its
#    meta.json: the next passes must index the appended log all the same,
#    and remove the temporary files that killed writes left;
#  - a bit flipped in a stored message: "index status" names the file, and
#    a search rebuilds the index with its warning and answers as the sound
#    index, never showing the changed text;
#  - a stored block that does not decode, its file's checksum written to
#    match: a search that reads it names the fix;
#  - bytes flipped and cut in every index file: "search" and "index status"
#    end with a clear error or an answer, never a crash or a sanitizer report.
source "$(dirname "$0")/support.bash" "$@"
export HYPERLINKS=0
export XDG_RUNTIME_DIR="$home/run"
mkdir -p "$home/run"
cp -r "$examples" "$home/.tovran"
# Logs dated an hour back: a log whose time is that of the second it was
# indexed in is read again by the next pass, which would replace every
# document of the index here, not only those of the log changed below.
find "$home/.tovran" -name '*.jsonl' -exec touch -d '1 hour ago' {} +
cache="$home/cache/threadseek"
log="$home/.tovran/projects/-home-dev-shop-api/8a3e6d10-92c4-4f5b-b1e7-0c9d2a7f6e41.jsonl"

restore() {  # restore FOLDER: the cache folder as the snapshot holds it
  rm -rf "$cache"
  mkdir -p "$cache"
  cp -a "$1/." "$cache/"
}

check "rebuild" "Index rebuild completed successfully." "$("$bin" index rebuild)"
check "status of a sound index" "Index Check: OK" "$("$bin" index status | grep '^Index Check')"

# --- A deletes file left by a killed start-up pass ---
# The line goes before the log's old ones: a log that only grew would be
# indexed by its new lines alone, with no deletes file to leave.
printf '%s\n' '{"parentUuid": null, "isSidechain": false, "cwd": "/home/dev/shop-api", "sessionId": "8a3e6d10-92c4-4f5b-b1e7-0c9d2a7f6e41", "type": "user", "message": {"role": "user", "content": "appendedword after the kill"}, "uuid": "8a3e6d10-0099-4000-8000-000000000099", "timestamp": "2026-11-22T10:00:00.000Z"}' | cat - "$log" >"$home/rewritten.jsonl"
cat "$home/rewritten.jsonl" >"$log"
before="$home/before"
cp -a "$cache" "$before"
out=$("$bin" search appendedword -C 0 2>"$home/err"); check "pass that writes the deletes file" 0 $?
check "appended message found" "Found 1 results (-C 0):" "$(printf '%s\n' "$out" | head -1)"
del=$(comm -13 <(ls "$before") <(ls "$cache") | grep '\.del$' | head -1)
check "the pass wrote a deletes file" "yes" "$([[ -n "$del" ]] && echo yes || echo no)"
if [[ -n "$del" ]]; then
  cp "$cache/$del" "$home/orphan.del"
  restore "$before"
  cp "$home/orphan.del" "$cache/$del"  # the kill came after the deletes file, before meta.json
  # Replacements of .managed.json or meta.json that earlier kills cut short;
  # the other names are not the engine's temporaries and stay.
  for name in .tmpKiLL01 .tmp9zZ9aA .tmpshort .tmpTooLong1 .managed.json.tmp; do printf 'x' >"$cache/$name"; done
  for run in 1 2; do
    out=$("$bin" search appendedword -C 0 2>"$home/err"); check "search after the kill ($run)" 0 $?
    check "search after the kill stderr ($run)" "" "$(cat "$home/err")"
    check "appended message after the kill ($run)" "Found 1 results (-C 0):" "$(printf '%s\n' "$out" | head -1)"
  done
  check "the pass removed the temporaries of killed writes, only those" ".managed.json.tmp .tmpTooLong1 .tmpshort" \
    "$(cd "$cache" && ls -A | grep -e '^\.tmp' -e '\.tmp$' | sort | xargs)"
  reply=$(printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"initialize"}' | "$bin" mcp 2>"$home/err")
  check "mcp after the kill" 0 $?
  check "mcp answers initialize" '"id":1' "$(printf '%s\n' "$reply" | grep -o '"id":1')"
  check "status after the kill" "Index Check: OK" "$("$bin" index status | grep '^Index Check')"
fi

# --- One bit of a stored message flipped ---
sound="$home/sound"
rm -rf "$sound"
cp -a "$cache" "$sound"
# The same hits as the sound index: a rebuilt index holds no deleted
# documents, whose terms the sound one still counts in its scores, so the
# order may differ.
hits() { sed 's/^[0-9]*\. //' | sort; }
query=(error --sort date-desc --limit 50 -C 0)
sound_answer=$("$bin" search "${query[@]}" 2>/dev/null | hits)
check "the query finds messages" "yes" "$([[ -n "$sound_answer" ]] && echo yes || echo no)"
restore "$sound"
store=$(cd "$cache" && ls ./*.store | head -1)
python3 - "$cache/$store" <<'PY'
import sys
p = sys.argv[1]
b = bytearray(open(p, "rb").read())
b[len(b) // 3] ^= 0x04  # inside the blocks, far from the footers
open(p, "wb").write(b)
PY
out=$("$bin" index status); check "status of a flipped store" 0 $?
check "status names the damage" "Index Check: 1 damaged file; run \`threadseek index rebuild\`" \
  "$(printf '%s\n' "$out" | grep '^Index Check')"
check "status names the file" "  ${store#./}: " "$(printf '%s\n' "$out" | grep -o "^  ${store#./}: ")"
out=$("$bin" search "${query[@]}" 2>"$home/err"); check "search over a flipped store" 0 $?
check "search over a flipped store warns of the rebuild" 1 \
  "$(grep -c '^Warning: the index in .* could not be read and was rebuilt' "$home/err")"
check "search over a flipped store answers as the sound index" "$sound_answer" "$(hits <<<"$out")"
check "status after the rebuild" "Index Check: OK" "$("$bin" index status | grep '^Index Check')"
restore "$sound"

# --- meta.json damaged ---
# Garbage: "index status" says the damage once, with the fix.
printf 'garbage{' >"$cache/meta.json"
out=$("$bin" index status); check "status of a garbage meta.json" 0 $?
check "status says the garbage once" 1 "$(grep -c 'Meta file cannot be deserialized' <<<"$out")"
check "status names the fix for the garbage" 1 \
  "$(grep -c '^Index Check: Unable to open the index (.*); run `threadseek index rebuild`$' <<<"$out")"
check "status has no second line for the garbage" 0 "$(grep -c '^Index Health' <<<"$out")"
restore "$sound"
# One bit of "record" after "session_id" flipped ("becord"): the key is
# refused, never skipped. "index status" names it; a search rebuilds the
# index with its warning and answers as the sound index.
sound_answer=$("$bin" search "docker build" -C 0 2>/dev/null | hits)
python3 - "$cache/meta.json" <<'PY'
import sys
p = sys.argv[1]
b = bytearray(open(p, "rb").read())
i = b.index(b'"record"', b.index(b'"name": "session_id"')) + 1
b[i] ^= 0x10
open(p, "wb").write(b)
PY
out=$("$bin" index status); check "status of a renamed key" 0 $?
check "status names the renamed key" 1 \
  "$(grep -c '^Index Check: Unable to open the index (.*unknown field `becord`.*); run `threadseek index rebuild`$' <<<"$out")"
out=$("$bin" search "docker build" -C 0 2>"$home/err"); check "search over a renamed key" 0 $?
check "search over a renamed key warns of the rebuild" 1 "$(grep -c '^Warning: the index in .* could not be read and was rebuilt' "$home/err")"
check "search over a renamed key answers as the sound index" "$sound_answer" "$(hits <<<"$out")"
restore "$sound"
# A digit of a max_doc changed: the segment's files disagree with it.
python3 - "$cache/meta.json" <<'PY'
import re, sys
p = sys.argv[1]
t = open(p).read()
m = re.search(r'"max_doc": (\d+)', t)
t = t[:m.end(1) - 1] + chr(ord(t[m.end(1) - 1]) ^ 1) + t[m.end(1):]
open(p, "w").write(t)
PY
out=$("$bin" index status); check "status of a changed max_doc" 0 $?
check "status names the changed max_doc" "Index Check: 1 damaged file; run \`threadseek index rebuild\`" \
  "$(grep '^Index Check' <<<"$out")"
check "status says the changed max_doc once" 0 "$(grep -c '^Index Health' <<<"$out")"
check "status says what disagrees" 1 "$(grep -c -e '^  [0-9a-f]*\..*meta.json says' -e '^  [0-9a-f]*\..*the segment has' <<<"$out")"
restore "$sound"

# --- A stored block that does not decode ---
# Damage the checksum does not see (the footer written again to match): a
# search that reads the block fails with the fix named, on the command line
# and through the MCP tool alike.
python3 - "$cache/$store" <<'PY'
import json, struct, sys, zlib
p = sys.argv[1]
b = bytearray(open(p, "rb").read())
footer_len, magic = struct.unpack("<II", b[-8:])
body = b[: len(b) - 8 - footer_len]
footer = json.loads(b[len(body) : len(b) - 8])
body[400:416] = b"\xff" * 16  # inside the first block: its decoding stops there
footer["crc"] = zlib.crc32(body)
text = json.dumps(footer, separators=(",", ":")).encode()
open(p, "wb").write(body + text + struct.pack("<II", len(text), magic))
PY
"$bin" search '*' --limit 1000 -C 0 >/dev/null 2>"$home/err"
check "search over a damaged block fails" 1 $?
check "search over a damaged block names the fix" "yes" \
  "$(grep -qF "Error: the index in $cache is damaged: run \`threadseek index rebuild\`" "$home/err" && echo yes || echo no)"
reply=$(printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"initialize"}' \
  '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"search_conversations","arguments":{"query":"*","limit":300,"-C":0,"include":["current_session"]}}}' |
  "$bin" mcp 2>/dev/null)
check "mcp search over a damaged block names the fix" "yes" \
  "$(grep '"id":2' <<<"$reply" | grep -qF 'is damaged: run `threadseek index rebuild`' && echo yes || echo no)"
restore "$sound"

# --- Bytes flipped and cut in every index file ---
# A clear error (status 1) or an answer (status 0); a crash, a sanitizer
# report or a stop with a message ("panicked") is a failure.
# One more message, before the log's old ones, so that each search runs an
# indexing pass that reads the log whole (deletes, adds, a commit) over the
# damaged files too.
printf '%s\n' '{"parentUuid": null, "isSidechain": false, "cwd": "/home/dev/shop-api", "sessionId": "8a3e6d10-92c4-4f5b-b1e7-0c9d2a7f6e41", "type": "user", "message": {"role": "user", "content": "one more docker question"}, "uuid": "8a3e6d10-0100-4000-8000-000000000100", "timestamp": "2026-11-22T11:00:00.000Z"}' | cat - "$log" >"$home/rewritten.jsonl"
cat "$home/rewritten.jsonl" >"$log"
# One damage a file of four kinds, flips and cuts in turn (the engine's own
# fuzz test tries every file at many more positions; each run here is a
# whole program run under the sanitizers).
n=0
for file in $(cd "$sound" && ls -A | grep -e '\.store$' -e '\.fast$' -e '\.term$' -e '^meta.json$' | sort -u -t. -k2,2); do
  size=$(stat -c %s "$sound/$file")
  damages=("flip 0.5" "cut 0.6" "flip 0.9" "cut 0.97")
  n=$((n + 1))
  for damage in "${damages[$((n % 4))]}"; do
    restore "$sound"
    python3 - "$cache/$file" $damage <<'PY'
import sys
p, kind, where = sys.argv[1], sys.argv[2], float(sys.argv[3])
b = bytearray(open(p, "rb").read())
if b:
    i = min(int(len(b) * where), len(b) - 1)
    if kind == "flip":
        b[i] ^= 0x10
    else:
        del b[i:]
open(p, "wb").write(b)
PY
    for cmd in "search docker" "index status"; do
      # shellcheck disable=SC2086
      "$bin" $cmd >/dev/null 2>"$home/err"
      status=$?
      if ((status > 1)) || grep -q -e 'AddressSanitizer' -e 'runtime error' -e 'panicked' "$home/err"; then
        echo "FAIL $cmd on $file ($size bytes, $damage): status $status"
        head -5 "$home/err"
        fails=$((fails + 1))
      fi
    done
  done
done

if ((fails > 0)); then exit 1; fi
echo "all damaged-index checks passed"
