#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The high-rate receiver example on loopback:
#   bash high_rate_receiver_test.sh path/to/high_rate_receiver
# It must take every datagram sent to it (count and bytes), stop at its
# datagram limit, print a rate line each second even on a quiet port, end
# promptly on SIGINT with its totals, and refuse a bad port. Every wait is
# bounded; the receivers end by themselves within their time limits anyway.
set -uo pipefail
BIN=${1:?path to high_rate_receiver}
WORK=$(mktemp -d)
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "$WORK"/*.out "$WORK"/*.err; do
    [[ -s $f ]] && { echo "--- $f" >&2; cat "$f" >&2; }
  done
  exit 1
}

# start NAME ARGS...: starts the receiver and sets PORT from its first line.
start() {
  local name=$1 i
  shift
  "$BIN" "$@" >"$WORK/$name.out" 2>"$WORK/$name.err" &
  PIDS+=($!)
  LAST_PID=$!
  for ((i = 0; i < 200; ++i)); do
    PORT=$(sed -nE 's/^receiving on port ([0-9]+) .*/\1/p' "$WORK/$name.out")
    [[ -n $PORT ]] && return 0
    sleep 0.05
  done
  fail "$name did not start"
}

# finish PID SECONDS: waits for the process to end; sets RC.
finish() {
  local pid=$1 seconds=$2 i
  for ((i = 0; i < seconds * 20; ++i)); do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid"
      RC=$?
      return 0
    fi
    sleep 0.05
  done
  fail "process $pid still running after ${seconds}s"
}

payload=$(printf 'd%.0s' {1..64}) # 64 bytes

# 1. Every datagram counted, and the limit ends the run. Sent in bursts of 50
#    so that even a slow receiver's default buffer holds a whole burst.
start counted 0 20 500
exec 3>"/dev/udp/127.0.0.1/$PORT"
for ((burst = 0; burst < 10; ++burst)); do
  for ((i = 0; i < 50; ++i)); do printf '%s' "$payload" >&3; done
  sleep 0.02
done
exec 3>&-
finish "$LAST_PID" 20
[[ $RC -eq 0 ]] || fail "exit status $RC after its datagram limit"
grep -Eq '^received 500 datagrams, 32000 bytes in [0-9.]+ s \([0-9]+ datagrams/s\)$' \
  "$WORK/counted.out" || fail "totals line wrong"

# 2. A quiet port still reports each second; SIGINT ends the run at once.
start quiet 0 30
for ((i = 0; i < 60; ++i)); do
  grep -Eq '^ +[0-9]+\.[0-9] s +0 datagrams/s +0\.00 MB/s  last from -:0$' \
    "$WORK/quiet.out" && break
  sleep 0.05
done
((i < 60)) || fail "no per-second report on a quiet port within 3 s"
kill -INT "$LAST_PID"
finish "$LAST_PID" 3
[[ $RC -eq 0 ]] || fail "exit status $RC after SIGINT"
grep -Eq '^received 0 datagrams, 0 bytes in .*, interrupted$' "$WORK/quiet.out" ||
  fail "no interrupted totals line"

# 3. The sender of the last datagram appears in the report.
start sender 0 3
exec 3>"/dev/udp/127.0.0.1/$PORT"
printf '%s' "$payload" >&3
exec 3>&-
finish "$LAST_PID" 6
[[ $RC -eq 0 ]] || fail "exit status $RC after its time limit"
grep -Eq 'datagrams/s .* last from 127\.0\.0\.1:[1-9][0-9]*$' "$WORK/sender.out" ||
  fail "the report does not name the sender"
grep -Eq '^received 1 datagram, 64 bytes in ' "$WORK/sender.out" ||
  fail "one datagram not counted"

# 4. A bad argument is refused with a message naming it.
"$BIN" 70000 >"$WORK/bad.out" 2>"$WORK/bad.err"
RC=$?
[[ $RC -eq 2 ]] || fail "bad port: exit status $RC, not 2"
grep -q 70000 "$WORK/bad.err" || fail "bad port not named"
echo ok
