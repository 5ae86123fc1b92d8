# Sourced by the test scripts beside it, as
#   source "$(dirname "$0")/support.bash" "$@"
# with the program's path as the first argument. Gives what every script
# starts with: the strict mode, $bin, the folders ($here, $repo, $examples:
# the sample logs), a temporary $home removed at the end, the program's
# folders under it (settings in $home/config, cache in $home/cache, no
# colours), the failure count $fails with `check`, and `one_message_log`.
# Named .bash, not .sh, so that CMake does not take it for a test.
set -uo pipefail
bin="$1"
here=$(cd "$(dirname "$0")" && pwd)
repo="$here/../../.."
examples="$repo/examples/logs"
fails=0
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" NO_COLOR=1

check() {  # check NAME EXPECTED ACTUAL
  if [[ "$2" != "$3" ]]; then
    echo "FAIL $1: expected [$2] got [$3]"
    fails=$((fails + 1))
  fi
}

# one_message_log SESSION: a log of session SESSION in the project
# -home-u-proj holding one user message, "docker compose".
one_message_log() {
  mkdir -p "$home/.tovran/projects/-home-u-proj"
  printf '%s\n' '{"type":"user","uuid":"u-1","sessionId":"'"$1"'","timestamp":"2025-03-01T10:00:00Z","cwd":"/home/u/proj","message":{"role":"user","content":"docker compose"}}' \
    >"$home/.tovran/projects/-home-u-proj/$1.jsonl"
}
