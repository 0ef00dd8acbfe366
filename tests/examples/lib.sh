# SPDX-License-Identifier: MIT
# Shared helpers of the example tests, run as
#   bash SCRIPT EXAMPLES_DIR DELAYED_ECHO
# Every wait is bounded; background processes started here are stopped on
# exit.
set -uo pipefail

EXAMPLES=${1:?directory of the example programs}
DELAYED_ECHO=${2:?path to the delayed echo server}
source "$(dirname "${BASH_SOURCE[0]}")/../support/script_base.sh"

fail() {
  echo "FAIL: $*" >&2
  for f in "$WORK"/*; do
    [[ -f $f ]] && { echo "--- $(basename "$f")"; cat "$f"; } >&2
  done
  exit 1
}

# port_from NAME: waits up to 5 s for "... on port N" in NAME.out, prints N.
port_from() {
  local i port
  for ((i = 0; i < 100; ++i)); do
    port=$(sed -nE 's/.* on port ([0-9]+)$/\1/p' "$WORK/$1.out" | head -n 1)
    [[ -n $port ]] && { echo "$port"; return 0; }
    sleep 0.05
  done
  fail "$1 printed no port"
}

# run NAME COMMAND...: COMMAND in the foreground; its status in RC.
run() {
  local name=$1
  shift
  "$@" >"$WORK/$name.out" 2>"$WORK/$name.err"
  RC=$?
}

# expect_line NAME REGEX: a line of NAME.out matches.
expect_line() {
  grep -Eq -- "$2" "$WORK/$1.out" || fail "no line matching '$2' in $1.out"
}

# expect_count NAME REGEX N: exactly N lines of NAME.out match.
expect_count() {
  local n
  n=$(grep -Ec -- "$2" "$WORK/$1.out")
  [[ $n -eq $3 ]] || fail "$n lines matching '$2' in $1.out, expected $3"
}
