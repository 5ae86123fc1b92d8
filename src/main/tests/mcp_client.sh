#!/usr/bin/env bash
# The MCP server driven by the reference MCP TypeScript SDK client. The SDK is
# pinned by mcp_client/package-lock.json and installed with `npm ci` into a
# folder beside the build (reused while the lock file is unchanged). Skips,
# with a note, when Node.js or npm is missing.
set -euo pipefail
bin="$1"
here=$(cd "$(dirname "$0")" && pwd)
golden="$here/../../mcp/tests/data"
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "node or npm is not installed: the SDK client test is skipped"
  exit 0
fi
work="$(dirname "$bin")/mcp_client"
mkdir -p "$work"
if ! cmp -s "$here/mcp_client/package-lock.json" "$work/package-lock.json" || [[ ! -d "$work/node_modules" ]]; then
  cp "$here/mcp_client/package.json" "$here/mcp_client/package-lock.json" "$work/"
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
fi
cp "$here/mcp_client/client.mjs" "$work/"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache"
node "$work/client.mjs" "$bin" "$golden"
