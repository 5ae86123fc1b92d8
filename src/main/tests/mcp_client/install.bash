# Sourced by the test scripts that drive the server with the reference MCP
# TypeScript SDK client, as
#   source "$here/mcp_client/install.bash" "$bin"
# Installs the SDK pinned by package-lock.json with `npm ci` into a folder
# beside the build (reused while the lock file is unchanged) and sets
# $sdk_work to it; exits 0 with a note when Node.js or npm is missing.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "node or npm is not installed: the SDK client test is skipped"
  exit 0
fi
sdk_source="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
sdk_work="$(dirname "$1")/mcp_client"
mkdir -p "$sdk_work"
# Tests run side by side: one installs, the others wait for it.
exec {sdk_lock}>"$sdk_work/.install.lock"
flock "$sdk_lock"
if ! cmp -s "$sdk_source/package-lock.json" "$sdk_work/package-lock.json" || [[ ! -d "$sdk_work/node_modules" ]]; then
  cp "$sdk_source/package.json" "$sdk_source/package-lock.json" "$sdk_work/"
  (cd "$sdk_work" && npm ci --no-audit --no-fund --loglevel=error)
fi
cp "$sdk_source"/*.mjs "$sdk_work/"
flock -u "$sdk_lock"
