# SPDX-License-Identifier: MIT
# Network failures, status 1: a ping against a peer that receives but never
# answers (every request lost), against a port that nobody holds, and an
# echo server on a port that is taken.
source "$(dirname "$0")/lib.sh"

start_bg silent "$VESK" listen 0 --timeout 20000
wait_for_line "$WORK/silent.out" 'listening on 0\.0\.0\.0:[0-9]+'
port=$(bound_port "$WORK/silent.out")

run ping "$VESK" ping "127.0.0.1:$port" -c 3 -i 0 -W 100 -s 32
expect_rc ping 1
expect_line "$WORK/ping.out" '^3 sent, 0 received, 3 lost \(100\.0%\), 0 duplicated, 0 out of order'
grep -q '^rtt' "$WORK/ping.out" && fail "rtt line without replies: $(cat "$WORK/ping.out")"
# The requests did arrive, carrying the run's header and sequence numbers.
wait_for_line "$WORK/silent.out" '  32 bytes  .*\\x00\\x00\\x00\\x03'
expect_count "$WORK/silent.out" "^127\\.0\\.0\\.1:[0-9]+ -> 127\\.0\\.0\\.1:$port  32 bytes  " 3

# The port is taken: an echo server cannot open it, a network failure.
run taken "$VESK" echo --port "$port"
expect_rc taken 1
expect_line "$WORK/taken.err" "^vesk echo: cannot open UDP port $port: Address already in use$"

kill -INT "$silent_pid"
wait_exit "$silent_pid"
[[ $RC -eq 0 ]] || fail "listen exit status $RC after SIGINT"

# The listener is gone: loopback answers each request with an ICMP port
# unreachable, and every round says so and counts as refused, not lost.
run refused "$VESK" ping "127.0.0.1:$port" -c 4 -i 0 -W 100
expect_rc refused 1
expect_line "$WORK/refused.out" '^4 sent, 0 received, 4 refused, 0 lost \(0\.0%\)'
expect_count "$WORK/refused.out" "^From 127\.0\.0\.1: port unreachable$" 4
grep -q '^rtt' "$WORK/refused.out" && fail "rtt line without replies: $(cat "$WORK/refused.out")"
[[ -s $WORK/refused.err ]] && fail "ping wrote to stderr: $(cat "$WORK/refused.err")"
echo "ok"
