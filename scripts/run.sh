#!/usr/bin/env bash
# Sets up and builds the release program, then runs its main job on the
# sample logs in examples/logs: a throw-away HOME whose ~/.tovran is a copy of
# them, "threadseek index rebuild", and a search for "docker compose" (or the
# first argument). Nothing outside the temporary HOME is read or written.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build="${BUILD_DIR:-$root/build/release}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTHREADSEEK_SANITIZE=OFF
cmake --build "$build" -j "$(nproc)" --target threadseek

demo=$(mktemp -d)
trap 'rm -rf "$demo"' EXIT
cp -r "$root/examples/logs" "$demo/.tovran"
export HOME="$demo" XDG_CONFIG_HOME="$demo/.config" XDG_CACHE_HOME="$demo/.cache"
unset XDG_RUNTIME_DIR
"$build/src/main/threadseek" index rebuild
"$build/src/main/threadseek" search "${1:-docker compose}"
