# SPDX-License-Identifier: MIT
# Base of the shell test libraries (tests/cli/lib.sh, tests/examples/lib.sh):
# a scratch directory, background processes that are stopped on exit, and
# CTest's "skipped" exit. Source it; it defines WORK, BG_PIDS, skip and
# start_bg, and sets the exit trap.

WORK=$(mktemp -d)
BG_PIDS=()

cleanup() {
  local pid
  for pid in "${BG_PIDS[@]}"; do
    kill "$pid" 2>/dev/null
  done
  wait 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

# Exit code CTest reads as "skipped".
skip() {
  echo "SKIP: $*"
  exit 77
}

# start_bg NAME COMMAND...: runs COMMAND in the background with its output
# in $WORK/NAME.out and .err; its pid lands in the variable NAME_pid.
start_bg() {
  local name=$1
  shift
  "$@" >"$WORK/$name.out" 2>"$WORK/$name.err" &
  BG_PIDS+=($!)
  printf -v "${name}_pid" '%s' "$!"
}
