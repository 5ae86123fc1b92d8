#!/usr/bin/env bash
# The MCP server's reindex reads every log afresh and its notes are said once,
# through the reference MCP SDK client (mcp_client/live_reindex.mjs):
#  - a log written through a hard link outside the projects folder, or
#    through a shared mapping, is reindexed and its new words are found; a
#    change indexed meanwhile by a command-line search leaves no stale note;
#  - a log that can never be indexed (its time lies before 1970) is said once
#    in a note, is not counted as a new file by the note or by reindex, and
#    passes do not say it again;
#  - a project folder made readable but not searchable for a reindex keeps
#    its logs' entries: meanwhile they are not counted as modified and each
#    is noted once; afterwards nothing is stale, new or indexed again.
#    Root searches such a folder all the same, so as root the server runs in
#    a new user namespace without a mapping for root, where it loses the
#    right to override permissions (skipped without user namespaces);
#  - a file system mounted over a watched project folder: reindex indexes a
#    log written under it, counts none of the logs it hides, and after the
#    unmount finds those as they were (needs root and a mount namespace,
#    skipped without).
source "$(dirname "$0")/support.bash" "$@"
source "$here/mcp_client/install.bash" "$bin"
export HYPERLINKS=0

fresh_logs() {
  rm -rf "$home/.tovran" "$home/cache" "$home/outside"
  cp -r "$examples" "$home/.tovran"
  # Times long past: a change made now always gives another time.
  find "$home/.tovran" -name '*.jsonl' -exec touch -d '2026-01-01 00:00:00' {} +
}

fresh_logs
old="$home/.tovran/projects/-home-dev-old"
mkdir -p "$old"
printf '%s\n' '{"type":"user","uuid":"u-old","sessionId":"s-old","timestamp":"1969-06-01T10:00:00Z","cwd":"/home/dev/old","message":{"role":"user","content":"docker from long ago"}}' \
  >"$old/s-old.jsonl"
python3 -c 'import os, sys; os.utime(sys.argv[1], (-18000000, -18000000))' "$old/s-old.jsonl"
node "$sdk_work/live_reindex.mjs" changes "$bin" || fails=$((fails + 1))

fresh_logs
as_file_owner "the unsearchable folder"
if ((${#as_owner[@]} > 0)); then
  node "$sdk_work/live_reindex.mjs" unsearchable "${as_owner[@]}" || fails=$((fails + 1))
  chmod 755 "$home/.tovran/projects/-home-dev-shop-api"
fi

fresh_logs
if [[ $(id -u) == 0 ]] && unshare --mount true 2>/dev/null; then
  # A namespace of its own (private): the mounts stay inside it.
  unshare --mount node "$sdk_work/live_reindex.mjs" mounted "$bin" || fails=$((fails + 1))
else
  echo "skipped the mounted folder: needs root and a mount namespace"
fi

if ((fails > 0)); then exit 1; fi
echo "all live reindex checks passed"
