#!/usr/bin/env bash
# The MCP server driven by the reference MCP TypeScript SDK client (installed
# by mcp_client/install.bash; skipped, with a note, without Node.js or npm).
set -euo pipefail
bin="$1"
here=$(cd "$(dirname "$0")" && pwd)
golden="$here/../../mcp/tests/data"
source "$here/mcp_client/install.bash" "$bin"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache"
node "$sdk_work/client.mjs" "$bin" "$golden"
