# SPDX-License-Identifier: MIT
# echo_client against a server whose first answer comes after the client's
# time-out: round 1 times out, its reply is counted late during round 2,
# and every later round still gets its own reply. The late reply comes
# halfway through round 2 (1.5 s after round 1 began, rounds of 1 s), so a
# loaded machine has half a second either way.
source "$(dirname "$0")/lib.sh"

start_bg server "$DELAYED_ECHO" 1500 4 5000
port=$(port_from server)
run client "$EXAMPLES/echo_client" "127.0.0.1:$port" 4 1000
[[ $RC -eq 1 ]] || fail "echo_client exit status $RC, expected 1 (one round timed out)"
expect_line client '^sent hello #1 +no reply within 1000 ms$'
expect_line client '^late reply to hello #1 \(during round [2-4]\)$'
for i in 2 3 4; do
  expect_line client "^sent hello #$i +got back hello #$i  \\([0-9]+ bytes, rtt"
done
expect_count client 'got back' 3
expect_line client '^3 of 4 messages came back$'
expect_line client '^1 late, 0 unexpected$'
echo ok
