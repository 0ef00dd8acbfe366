# SPDX-License-Identifier: MIT
# The echo server and client examples talking over loopback.
source "$(dirname "$0")/lib.sh"

# The examples take explicit ports; try a few random ones in case one is
# taken by someone else.
for attempt in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 40000))
  start_bg server "$EXAMPLES/echo_server" "$port" 5 5000
  for ((i = 0; i < 100; ++i)); do # until it is up or has given up
    grep -q . "$WORK/server.out" "$WORK/server.err" && break
    sleep 0.05
  done
  grep -q "echo server on port $port" "$WORK/server.out" && break
  wait_exit "$server_pid"
  [[ $attempt -lt 5 ]] || fail "echo_server found no free port: $(cat "$WORK/server.err")"
done

run client "$EXAMPLES/echo_client" "127.0.0.1:$port" 5 2000
expect_rc client 0
expect_count "$WORK/client.out" '^sent hello #[1-5] +got back hello #[1-5]  \([0-9]+ bytes, rtt' 5
expect_line "$WORK/client.out" '^5 of 5 messages came back$'
wait_exit "$server_pid"
[[ $RC -eq 0 ]] || fail "echo_server exit status $RC"
expect_count "$WORK/server.out" '^127\.0\.0\.1:[0-9]+  [0-9]+ bytes$' 5
expect_line "$WORK/server.out" '^answered 5 datagrams$'

# Bad arguments are refused with a message naming them.
run badclient "$EXAMPLES/echo_client" 127.0.0.300:7000
expect_rc badclient 2
expect_line "$WORK/badclient.err" "127\.0\.0\.300"
# example | arguments | what the message names
bad_args=(
  "mcast_subscriber|10.1.2.3:5000 127.0.0.1 1 100|10\.1\.2\.3"
  "mcast_subscriber|239.1.2.3:0 127.0.0.1 1 100|'0'"
  "mcast_subscriber|239.1.2.3:5000 127.0.0.1 0|'0'"
  "mcast_subscriber|239.1.2.3 5000 127.0.0.1|not ADDRESS:PORT.*'239\.1\.2\.3'"
  "echo_client|127.0.0.1 7000|not ADDRESS:PORT.*'127\.0\.0\.1'"
  "echo_client|:7000|not ADDRESS:PORT.*':7000'"
  "echo_client|127.0.0.1:|'' *$"
  "discovery_announce|198.18.0.255:65536|'65536'"
  "mcast_publisher|239.1.2.3:5000:1 127.0.0.1|239\.1\.2\.3:5000"
)
for entry in "${bad_args[@]}"; do
  IFS='|' read -r program args names <<<"$entry"
  read -r -a argv <<<"$args"
  run bad "$EXAMPLES/$program" "${argv[@]}"
  expect_rc bad 2
  expect_line "$WORK/bad.err" "$names"
  [[ -s $WORK/bad.out ]] && fail "$program $args wrote to stdout: $(cat "$WORK/bad.out")"
done
echo "ok"
