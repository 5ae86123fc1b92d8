#!/usr/bin/env bash
# "cmake --install" of the build tree that made the program puts the program
# in bin/ under the prefix, and the installed copy runs.
set -uo pipefail
bin="$1"
build=$(dirname "$bin")
while [[ "$build" != / && ! -f "$build/CMakeCache.txt" ]]; do build=$(dirname "$build"); done
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  echo "FAIL no build tree above $bin"
  exit 1
fi
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fails=0
cmake --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1 || { cat "$prefix.log"; fails=1; }
rm -f "$prefix.log"
if [[ ! -x "$prefix/bin/threadseek" ]]; then
  echo "FAIL no program in $prefix/bin: $(cd "$prefix" && find . -type f | head)"
  fails=1
elif [[ "$("$prefix/bin/threadseek" --version)" != "threadseek 1.7.0" ]]; then
  echo "FAIL the installed program does not run"
  fails=1
fi
if ((fails > 0)); then exit 1; fi
echo "install rules checked"
