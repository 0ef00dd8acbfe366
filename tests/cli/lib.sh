# SPDX-License-Identifier: MIT
# Shared helpers for the command-line tests. Each test script is run as
#   bash SCRIPT VESK_BINARY EXAMPLES_DIR SHUFFLING_ECHO STREAM_FORGER
# and sources this file. Every wait is bounded; background processes started
# here are stopped on exit.
set -uo pipefail

VESK=${1:?path to the vesk binary}
EXAMPLES=${2:?directory of the example programs}
SHUFFLING_ECHO=${3:-}
STREAM_FORGER=${4:-}
source "$(dirname "${BASH_SOURCE[0]}")/../support/script_base.sh"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# wait_for_line FILE REGEX [SECONDS]: until a line of FILE matches.
wait_for_line() {
  local file=$1 regex=$2 seconds=${3:-10} i
  for ((i = 0; i < seconds * 20; ++i)); do
    grep -Eq -- "$regex" "$file" 2>/dev/null && return 0
    sleep 0.05
  done
  fail "no line matching '$regex' in $file within ${seconds}s: $(cat "$file" 2>/dev/null)"
}

# The port from a "... on 0.0.0.0:PORT" start-up line.
bound_port() {
  sed -nE 's/.* on 0\.0\.0\.0:([0-9]+).*/\1/p' "$1" | head -n 1
}

# start_sink NAME ARGS...: vesk sink on a free port that ends after the
# first run (--once); sets PORT.
start_sink() {
  local name=$1
  shift
  start_bg "$name" "$VESK" sink 0 --once "$@"
  local where="$WORK/$name.out"
  [[ " $* " == *" --json "* ]] && where="$WORK/$name.err"
  wait_for_line "$where" '^sink on 0\.0\.0\.0:[0-9]+$'
  PORT=$(bound_port "$where")
}

# wait_consumed PORT PID [SECONDS]: until the UDP socket on PORT has nothing
# queued and process PID is back waiting in select (poll on a coalescing
# endpoint), i.e. it has taken and handled every datagram sent to it so far.
wait_consumed() {
  local hex pid=$2 seconds=${3:-10} i queued wchan
  hex=$(printf '%04X' "$1")
  for ((i = 0; i < seconds * 100; ++i)); do
    queued=$(awk -v p=":$hex" '$2 ~ p"$" { split($5, q, ":"); print q[2] }' /proc/net/udp)
    wchan=$(cat "/proc/$pid/wchan" 2>/dev/null)
    [[ $queued == 00000000 && ($wchan == do_select || $wchan == do_sys_poll) ]] && return 0
    sleep 0.01
  done
  fail "process $pid did not take the datagrams on port $1 within ${seconds}s (queue: $queued)"
}

# wait_exit PID [SECONDS]: waits for a background process and sets RC to
# its exit status; fails if it is still running after SECONDS. (Not in a
# command substitution: only this shell can wait for its children.)
wait_exit() {
  local pid=$1 seconds=${2:-10} i
  for ((i = 0; i < seconds * 20; ++i)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -0 "$pid" 2>/dev/null && fail "process $pid still running after ${seconds}s"
  wait "$pid"
  RC=$?
}

# run NAME COMMAND...: runs COMMAND in the foreground (at most 30 s), with
# output in $WORK/NAME.out and .err; sets RC.
run() {
  local name=$1
  shift
  timeout 30 "$@" >"$WORK/$name.out" 2>"$WORK/$name.err"
  RC=$?
  [[ $RC -ne 124 ]] || fail "$name did not finish within 30 s"
}

expect_rc() {
  local name=$1 want=$2
  [[ $RC -eq $want ]] ||
    fail "$name: exit status $RC, want $want; stdout: $(cat "$WORK/$name.out"); stderr: $(cat "$WORK/$name.err")"
}

# expect_line FILE REGEX: some line of FILE matches.
expect_line() {
  grep -Eq -- "$2" "$1" || fail "no line matching '$2' in $(basename "$1"): $(cat "$1")"
}

# expect_count FILE REGEX N: exactly N lines of FILE match.
expect_count() {
  local got
  got=$(grep -Ec -- "$2" "$1")
  [[ $got -eq $3 ]] || fail "$got lines matching '$2' in $(basename "$1"), want $3: $(cat "$1")"
}

require_root_netns() {
  [[ $(id -u) -eq 0 ]] || skip "needs root to create network namespaces"
  command -v unshare >/dev/null || fail "unshare (util-linux) is missing"
  command -v ip >/dev/null || fail "ip (iproute2) is missing"
}

# Runs the calling test script again inside a network namespace of its own,
# for at most SECONDS, and exits with its status; in that second run it
# returns at once. Usage: enter_own_netns SECONDS "$0" "$@"
enter_own_netns() {
  local seconds=$1
  shift
  [[ -n ${VESK_IN_NETNS:-} ]] && return 0
  require_root_netns
  VESK_IN_NETNS=1 timeout "$seconds" unshare --net bash "$@"
  exit $?
}
