#!/usr/bin/env bash
# Sets up and builds the release configuration of everything, then runs the
# main job on the sample logs in examples/tovran: indexes them into a
# throw-away cache folder and prints a search ("docker compose", or the first
# argument).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build="${BUILD_DIR:-$root/build/release}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)"

demo=$(mktemp -d)
trap 'rm -rf "$demo"' EXIT
mkdir -p "$demo/config/threadseek-mcp"
printf 'index:\n  tovran_dir: %s\n  cache_dir: %s\n' "$root/examples/tovran" "$demo/cache" \
  >"$demo/config/threadseek-mcp/config.yaml"
export XDG_CONFIG_HOME="$demo/config"
"$build/src/main/threadseek" index rebuild
"$build/src/main/threadseek" search "${1:-docker compose}"
