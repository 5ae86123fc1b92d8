#!/usr/bin/env bash
# A full disk and a read-only cache folder, with the real program: the cache
# folder lies on a small tmpfs (mounting needs root: without it the script is
# skipped with status 77).
#  - a fresh index that does not fit names the cause, "No space left on
#    device";
#  - an update that does not fit leaves the old index answering, with a
#    warning naming the cause, and removes what it wrote: no segment file
#    that meta.json does not name stays to keep the disk full;
#  - a rebuild that does not fit fails naming the cause and keeps the old
#    index, which goes on answering; so do the MCP reindex tool's
#    incremental and full passes, whose replies name the cause;
#  - a data sync that fails with EIO anywhere in a pass is reported by the
#    front end that ran it: `index rebuild`, the start-up pass of a search,
#    an MCP full reindex (with strace, which puts the fault in);
#  - a read-only cache folder is searched as it is, and `index status` says
#    the lock is unusable instead of "Locked by another process".
source "$(dirname "$0")/support.bash" "$@"
if [[ $(id -u) != 0 ]]; then
  echo "skipped: mounting a small tmpfs for the cache folder needs root"
  exit 77
fi
mnt="$home/cache"
mkdir -p "$mnt"
if ! mount -t tmpfs -o size=4m tmpfs "$mnt"; then
  rm -rf "$home"
  echo "skipped: cannot mount a tmpfs here"
  exit 77
fi
trap 'umount "$mnt"; rm -rf "$home"' EXIT
export HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$mnt" NO_COLOR=1 HYPERLINKS=0
cache="$mnt/threadseek"
has() {  # has NAME TEXT FILE: the file holds the text
  if ! grep -qF -- "$2" "$3"; then
    echo "FAIL $1: no [$2] in:"
    sed 's/^/    /' "$3"
    fails=$((fails + 1))
  fi
}

# Fills the tmpfs, then gives back about $1 KiB.
fill_leaving() {
  rm -f "$mnt/filler"
  dd if=/dev/zero of="$mnt/filler" bs=4k 2>/dev/null
  truncate -s "-$1K" "$mnt/filler"
}
unfill() { rm -f "$mnt/filler"; }

# The segment files of the cache folder that its meta.json does not name.
strays() {
  python3 - "$cache" <<'PY'
import json, os, re, sys
folder = sys.argv[1]
named = {s["segment_id"].replace("-", "") for s in json.load(open(os.path.join(folder, "meta.json")))["segments"]}
print(sum(1 for f in os.listdir(folder) if re.fullmatch(r"[0-9a-f]{32}", f.split(".")[0]) and f.split(".")[0] not in named))
PY
}

# A log of about 2 MB of new words: indexing it does not fit in what is left.
big_log() {
  python3 - "$home/.tovran/projects/-home-dev-big/big-session.jsonl" <<'PY'
import json, os, random, sys
os.makedirs(os.path.dirname(sys.argv[1]), exist_ok=True)
rng = random.Random(3)
with open(sys.argv[1], "w") as f:
    for m in range(2000):
        text = " ".join(f"big{rng.randrange(200000)}" for _ in range(120))
        f.write(json.dumps({"type": "user", "uuid": f"big-{m}", "sessionId": "big-session",
                            "timestamp": "2025-04-01T10:00:00Z", "cwd": "/home/dev/big",
                            "message": {"role": "user", "content": text}}) + "\n")
PY
}

cp -r "$here/../../../examples/logs" "$home/.tovran"
big_log

# A fresh index on a full disk: the error names the cause.
fill_leaving 64
"$bin" index rebuild >"$home/out" 2>"$home/err"; check "fresh index on a full disk status" 1 $?
has "fresh index on a full disk cause" "No space left on device" "$home/err"
unfill
rm -rf "$cache"

# An index that fits, then an update that does not: the old index answers.
rm -rf "$home/.tovran/projects/-home-dev-big"
"$bin" index rebuild >/dev/null 2>"$home/err"; check "rebuild with room status" 0 $?
before=$("$bin" search docker 2>/dev/null | head -1)
check "search with room" "Found" "${before%% *}"
big_log
fill_leaving 64
out=$("$bin" search docker 2>"$home/err"); check "search on a full disk status" 0 $?
check "search on a full disk answers from the old index" "$before" "$(printf '%s\n' "$out" | head -1)"
has "search on a full disk warns" "Warning: the index could not be updated" "$home/err"
has "search on a full disk names the cause" "No space left on device" "$home/err"
check "search on a full disk leaves no partial segments" 0 "$(strays)"
reply=$(printf '%s\n' '{"jsonrpc":"2.0","id":0,"method":"initialize"}' \
  '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_conversations","arguments":{"query":"docker"}}}' |
  "$bin" mcp 2>"$home/err")
check "server on a full disk status" 0 $?
check "server on a full disk answers" "2" "$(printf '%s\n' "$reply" | grep -c '"result"')"
has "server on a full disk logs the cause" "No space left on device" "$home/err"
# The reindex tool on a full disk, incremental and full: each fails naming
# the cause, and the server goes on answering from the old index.
printf '%s\n' '{"jsonrpc":"2.0","id":0,"method":"initialize"}' \
  '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"reindex","arguments":{}}}' \
  '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"reindex","arguments":{"full":true}}}' \
  '{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"search_conversations","arguments":{"query":"docker"}}}' |
  "$bin" mcp >"$home/replies" 2>"$home/err"
check "reindex on a full disk server status" 0 $?
grep '"id":1,' "$home/replies" >"$home/reply"
has "incremental reindex on a full disk fails" '"error"' "$home/reply"
has "incremental reindex on a full disk names the cause" "No space left on device" "$home/reply"
grep '"id":2,' "$home/replies" >"$home/reply"
has "full reindex on a full disk fails" '"error"' "$home/reply"
has "full reindex on a full disk keeps the index" "the previous index was kept" "$home/reply"
has "full reindex on a full disk names the cause" "No space left on device" "$home/reply"
check "search after the failed reindexes" 1 "$(grep '"id":3,' "$home/replies" | grep -c '"result"')"

# A rebuild on a full disk: it fails naming the cause, the old index stays.
"$bin" index rebuild >"$home/out" 2>"$home/err"; check "rebuild on a full disk status" 1 $?
has "rebuild on a full disk cause" "No space left on device" "$home/err"
has "rebuild on a full disk keeps the index" "the previous index was kept" "$home/err"
check "no rebuild folder left" "no" "$([[ -e "$cache/.rebuild" ]] && echo yes || echo no)"
check "search after the failed rebuild" "$before" "$("$bin" search docker 2>/dev/null | head -1)"
unfill
rm -rf "$home/.tovran/projects/-home-dev-big"

# A data sync that fails with EIO during a pass, in each front end that runs
# one: `index rebuild`, the start-up pass of a search (over a grown log) and a
# full reindex of the MCP server. Whichever sync of the index's files, of the
# engine's record of its files or of the cache of indexed files it hits, the
# failure is said naming it (the rebuild fails, the search warns, the reindex
# replies with an error), never a success, and a search after it answers.
# strace puts the fault into the k-th sync of each thread, for every k up to
# the most syncs a thread makes (skipped without strace). The records that
# only spare later work (checked segments, listed folders, the tag scanner)
# are left out. For the rebuild, some fifty more logs and eight workers make
# its segments merge after its last commit, which syncs the merged files,
# meta.json and the engine's record of its files once more.
if command -v strace >/dev/null; then
  "$bin" index rebuild >/dev/null 2>&1
  many_logs() {  # some fifty logs more, in four folders
    python3 - "$home/.tovran/projects" <<'PY'
import json, os, random, sys
rng = random.Random(5)
for f in range(48):
    folder = os.path.join(sys.argv[1], f"-home-dev-many{f % 4}")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, f"many-{f}.jsonl"), "w") as out:
        for m in range(40):
            text = " ".join(f"w{rng.randrange(5000)}" for _ in range(30))
            out.write(json.dumps({"type": "user", "uuid": f"m-{f}-{m}", "sessionId": f"many-{f}",
                                  "timestamp": "2025-04-01T10:00:00Z", "cwd": "/home/dev/many",
                                  "message": {"role": "user", "content": "docker " + text}}) + "\n")
PY
  }
  reindex_requests() {
    printf '%s\n' '{"jsonrpc":"2.0","id":0,"method":"initialize"}' \
      '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"reindex","arguments":{"full":true}}}' \
      '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"search_conversations","arguments":{"query":"docker"}}}'
  }
  grown=$(find "$home/.tovran/projects" -name '*.jsonl' | sort | head -1)
  cp -p "$grown" "$home/grown-before"
  appended=0
  # traced FRONT K: runs the front end under strace, the K-th sync of each
  # thread failing (none for K 0); its status in $status, what it said (the
  # replies of the server) in $home/said.
  traced() {
    local inject=()
    if (($2 > 0)); then inject=(-e "inject=fsync,fdatasync:error=EIO:when=$2"); fi
    local trace=(strace -f -qq -y -o "$home/trace" -e trace=fsync,fdatasync "${inject[@]}")
    case $1 in
      rebuild) "${trace[@]}" "$bin" index rebuild >"$home/said" 2>&1 ;;
      search)
        appended=$((appended + 1))
        printf '%s\n' '{"type":"user","uuid":"grown-'"$appended"'","sessionId":"grown","timestamp":"2025-03-01T10:00:00Z","cwd":"/home/u/proj","message":{"role":"user","content":"docker grown"}}' >>"$grown"
        "${trace[@]}" "$bin" search docker >"$home/said" 2>&1
        ;;
      reindex) reindex_requests | "${trace[@]}" "$bin" mcp >"$home/said" 2>"$home/err" ;;
    esac
    status=$?
  }
  for front in search reindex rebuild; do
    # The rebuild, which the full reindex shares, runs over the logs whose
    # segments merge.
    if [[ $front == rebuild ]]; then
      many_logs
      export THREADSEEK_INDEX_WORKERS=8
    fi
    traced "$front" 0
    most=$(grep -oE '^[0-9]+' "$home/trace" | sort | uniq -c | sort -n | tail -1 | awk '{print $1}')
    check "$front: syncs counted" "yes" "$( ((${most:-0} > 0)) && echo yes || echo no)"
    for ((k = 1; k <= ${most:-0}; k++)); do
      traced "$front" "$k"
      hit=$(grep INJECTED "$home/trace" | grep -v -e checked-segments -e listed-folders -e tag-scanner | head -1)
      case $front in
        rebuild) said=$(cat "$home/said"); ok="$( ((status == 0)) && echo yes || echo no)" ;;
        search)
          said=$(cat "$home/said")
          ok="$(grep -q 'could not be updated' "$home/said" && echo no || echo yes)"
          check "search status with sync $k failing" 0 "$status"
          ;;
        reindex)
          check "server status with sync $k failing" 0 "$status"
          said=$(grep '"id":1,' "$home/said")
          ok="$(grep -q '"error"' <<<"$said" && echo no || echo yes)"
          check "search after sync $k failed" 1 "$(grep '"id":2,' "$home/said" | grep -c '"result"')"
          ;;
      esac
      if [[ -n "$hit" ]] && { [[ $ok == yes ]] || ! grep -q 'Input/output error' <<<"$said"; }; then
        echo "FAIL $front with sync $k failing (${hit%%)*})): it said: $said"
        fails=$((fails + 1))
      fi
      check "$front: search after sync $k failed" "Found" "$("$bin" search docker 2>/dev/null | head -1 | cut -d' ' -f1)"
    done
  done
  mv "$home/grown-before" "$grown"
  rm -rf "$home/.tovran/projects"/-home-dev-many*
  unset THREADSEEK_INDEX_WORKERS
fi

# A read-only cache folder: searched as it is; the lock is not "busy".
"$bin" index rebuild >/dev/null 2>&1
mount -o remount,ro "$mnt"
out=$("$bin" search docker 2>"$home/err"); check "read-only search status" 0 $?
check "read-only search" "$before" "$(printf '%s\n' "$out" | head -1)"
out=$("$bin" index status 2>"$home/err"); check "read-only status status" 0 $?
check "read-only lock line" "Lock Status: Unusable (Read-only file system (os error 30))" \
  "$(printf '%s\n' "$out" | sed -n 3p)"
check "read-only status reads the cache" "Total Files: 4" "$(printf '%s\n' "$out" | grep 'Total Files')"
reply=$(printf '%s\n' '{"jsonrpc":"2.0","id":0,"method":"initialize"}' \
  '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_conversations","arguments":{"query":"docker"}}}' |
  "$bin" mcp 2>"$home/err")
check "read-only server status" 0 $?
check "read-only server answers" "2" "$(printf '%s\n' "$reply" | grep -c '"result"')"
"$bin" index rebuild >/dev/null 2>"$home/err"; check "read-only rebuild status" 1 $?
has "read-only rebuild cause" "Read-only file system" "$home/err"
mount -o remount,rw "$mnt"

if ((fails > 0)); then exit 1; fi
echo "all disk fault checks passed"
