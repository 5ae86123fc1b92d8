# Sourced by the test scripts beside it, as
#   source "$(dirname "$0")/support.bash" "$@"
# with the program's path as the first argument. Gives what every script
# starts with: the strict mode, $bin, the folders ($here, $repo, $examples:
# the sample logs), a temporary $home removed at the end, the program's
# folders under it (settings in $home/config, cache in $home/cache, no
# colours), the failure count $fails with `check` and `same_files`,
# `one_message_log` and `as_file_owner`.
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

same_files() {  # same_files NAME EXPECTED-FILE ACTUAL-FILE: a failure with the diff's first lines
  if ! cmp -s "$2" "$3"; then
    echo "FAIL $1:"
    diff "$2" "$3" | head -20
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

# as_file_owner WHAT: sets the array as_owner to a command that runs the
# program with the rights of a file's owner and no more: the program itself,
# or as root the program in a new user namespace without a mapping for root,
# where the process keeps its file owner but loses the right to override
# permissions. Empty, with a note that WHAT is skipped, when root has no user
# namespaces.
as_file_owner() {
  as_owner=("$bin")
  if [[ $(id -u) == 0 ]]; then
    if unshare --user true 2>/dev/null; then
      as_owner=(unshare --user "$bin")
    else
      as_owner=()
      echo "skipped $1: no user namespace to run without root's rights"
    fi
  fi
}
