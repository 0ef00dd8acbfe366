# SPDX-License-Identifier: MIT
# shared_server on loopback: four threads share one port; every client is
# answered, each by one thread only, the clients are spread over more than
# one thread, and a plain endpoint cannot take the port from them.
source "$(dirname "$0")/lib.sh"

clients=16
start_bg server "$EXAMPLES/shared_server" 0 4 1500
port=$(port_from server)
[[ $port -gt 0 && $port -le 65535 ]] || fail "shared_server printed port '$port'"
expect_line server '^shared server with 4 threads on port '

# A plain endpoint on the port is refused while the shared ones hold it.
run plain "$EXAMPLES/echo_server" "$port" 1 100
[[ $RC -eq 1 ]] || fail "echo_server on the shared port: exit status $RC, expected 1"
grep -q 'Address already in use' "$WORK/plain.err" || fail "echo_server was not refused the port"

for ((c = 1; c <= clients; ++c)); do
  run "client$c" "$EXAMPLES/echo_client" "127.0.0.1:$port" 3 2000
  [[ $RC -eq 0 ]] || fail "echo_client $c exit status $RC"
  expect_line "client$c" '^3 of 3 messages came back$'
done

for ((i = 0; i < 100; ++i)); do # the threads end 1.5 s after the last client
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
wait "$server_pid"
RC=$?
[[ $RC -eq 0 ]] || fail "shared_server exit status $RC"
expect_count server '^thread [0-3]: 127\.0\.0\.1:[0-9]+ [0-9]+ bytes$' $((clients * 3))
expect_line server "^answered $((clients * 3)) datagrams\$"

# Each client's port under one thread only; more than one thread busy.
split=$(sed -nE 's/^thread ([0-3]): 127\.0\.0\.1:([0-9]+) .*/\2 \1/p' "$WORK/server.out" |
  sort -u | awk '{ n[$1]++ } END { for (p in n) if (n[p] > 1) print p }')
[[ -z $split ]] || fail "clients answered by several threads: $split"
busy=$(grep -Ec '^thread [0-3] answered [1-9][0-9]* datagrams?$' "$WORK/server.out")
[[ $busy -ge 2 ]] || fail "all $clients clients went to one thread"
echo ok
