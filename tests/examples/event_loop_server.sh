# SPDX-License-Identifier: MIT
# An event-loop example (epoll_server, libuv_server, cpp_asio_server) on
# three endpoints on ports the system chose: 100,000 datagrams sent to them
# in segmented batches all arrive and are counted, each on its port, and
# the server ends by itself at that count. Then SIGINT ends a quiet server
# with its totals, and a bad argument is refused.
#   bash event_loop_server.sh EXAMPLES_DIR DELAYED_ECHO SERVER FLOOD_SENDER
source "$(dirname "$0")/lib.sh"
SERVER=${3:?path to the event-loop server}
FLOOD=${4:?path to the flood sender}
COUNT=100000

start_bg server "$SERVER" "$COUNT" 60 0 0 0
for ((i = 0; i < 100; ++i)); do
  grep -Eq '^listening on ports [0-9]+ [0-9]+ [0-9]+,' "$WORK/server.out" && break
  sleep 0.05
done
((i < 100)) || fail "the server printed no ports"
read -r -a ports < <(sed -nE 's/^listening on ports ([0-9 ]+),.*/\1/p' "$WORK/server.out")
[[ ${#ports[@]} -eq 3 ]] || fail "three ports expected, got '${ports[*]}'"

run sender "$FLOOD" "$COUNT" "${ports[@]}"
[[ $RC -eq 0 ]] || fail "the flood sender failed with status $RC"
for ((i = 0; i < 600; ++i)); do
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.05
done
kill -0 "$server_pid" 2>/dev/null && fail "the server did not end at $COUNT datagrams within 30 s"
wait "$server_pid"
RC=$?
[[ $RC -eq 0 ]] || fail "server exit status $RC"
expect_line server "^received $COUNT datagrams$"
for port in "${ports[@]}"; do
  want=$(sed -nE "s/^sent ([0-9]+) to $port\$/\\1/p" "$WORK/sender.out")
  [[ -n $want ]] || fail "the sender did not report port $port"
  expect_line server "^port $port: $want datagrams$"
done

# A quiet server ends on SIGINT with its totals.
start_bg quiet "$SERVER" 10 30 0
for ((i = 0; i < 100; ++i)); do
  grep -q '^listening on ports' "$WORK/quiet.out" && break
  sleep 0.05
done
kill -INT "$quiet_pid"
for ((i = 0; i < 100; ++i)); do
  kill -0 "$quiet_pid" 2>/dev/null || break
  sleep 0.05
done
kill -0 "$quiet_pid" 2>/dev/null && fail "SIGINT did not end the server within 5 s"
wait "$quiet_pid"
expect_line quiet '^received 0 datagrams, interrupted$'

run bad "$SERVER" 10 30 70000
[[ $RC -eq 2 ]] || fail "port 70000: exit status $RC, not 2"
echo ok
