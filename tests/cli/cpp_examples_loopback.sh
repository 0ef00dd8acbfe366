# SPDX-License-Identifier: MIT
# The C++ face's examples over loopback: the echo server answers from the
# address each client contacted and says what the packet held, the client
# keeps a time-out per request and tells late echoes apart, and SIGINT
# ends the server with its count.
source "$(dirname "$0")/lib.sh"
CPP="$EXAMPLES/cpp"

start_bg server "$CPP/cpp_echo_server" 0
wait_for_line "$WORK/server.out" '^echo server on port [0-9]+$'
port=$(sed -nE 's/^echo server on port ([0-9]+)$/\1/p' "$WORK/server.out")

run client "$CPP/cpp_echo_client" "127.0.0.1:$port" 3 2000
expect_rc client 0
expect_count "$WORK/client.out" '^hello #[1-3]  back in [0-9.]+ ms$' 3
expect_line "$WORK/client.out" '^3 of 3 came back$'

# A connected client takes echoes only from the address it sent to, so
# these come back only if they leave from 127.0.0.2.
run second "$CPP/cpp_echo_client" "127.0.0.2:$port" 2 2000
expect_rc second 0
expect_line "$WORK/second.out" '^2 of 2 came back$'
expect_count "$WORK/server.out" '^127\.0\.0\.1:[0-9]+ -> 127\.0\.0\.2  8 bytes$' 2

# A datagram longer than the payload area is echoed with what the packet
# holds, 1472 bytes, not its full length (which would send nothing).
# (bash's /dev/udp is a connected socket; dd takes one datagram per read.)
exec 3<>"/dev/udp/127.0.0.1/$port" || fail "bash cannot open /dev/udp"
printf '%2000s' x >&3
echoed=$(timeout 5 dd bs=4096 count=1 <&3 2>/dev/null | wc -c)
exec 3<&-
[[ $echoed -eq 1472 ]] || fail "a 2000-byte datagram was echoed with $echoed bytes, want 1472"
expect_line "$WORK/server.out" '^127\.0\.0\.1:[0-9]+ -> 127\.0\.0\.1  1472 bytes$'

kill -INT "$server_pid"
wait_exit "$server_pid"
[[ $RC -eq 0 ]] || fail "cpp_echo_server exit status $RC after SIGINT: $(cat "$WORK/server.err")"
expect_line "$WORK/server.out" '^answered 6 datagrams$'

# Against a server that holds each odd request until the next one and then
# answers the later one twice and the earlier one last: requests 1 and 3
# time out, 2 and 4 come back, and the echoes that come after their
# request's time-out are told as late.
[[ -x $SHUFFLING_ECHO ]] || fail "no shuffling echo server given"
start_bg shuffle "$SHUFFLING_ECHO" 2
wait_for_line "$WORK/shuffle.out" '^shuffling echo on 0\.0\.0\.0:[0-9]+'
sport=$(bound_port "$WORK/shuffle.out")
run late "$CPP/cpp_echo_client" "127.0.0.1:$sport" 4 300
expect_rc late 1
expect_count "$WORK/late.out" '^hello #[13]  no echo: Connection timed out$' 2
expect_count "$WORK/late.out" '^hello #[24]  back in [0-9.]+ ms$' 2
expect_line "$WORK/late.out" '^late echo of hello #2$'
expect_line "$WORK/late.out" '^late echo of hello #1$'
expect_line "$WORK/late.out" '^2 of 4 came back$'

# Nobody on the port: each request ends at once with the refusal.
start_bg gone "$CPP/cpp_echo_server" 0
wait_for_line "$WORK/gone.out" '^echo server on port [0-9]+$'
gport=$(sed -nE 's/^echo server on port ([0-9]+)$/\1/p' "$WORK/gone.out")
kill -TERM "$gone_pid"
wait_exit "$gone_pid"
run refused "$CPP/cpp_echo_client" "127.0.0.1:$gport" 2 5000
expect_rc refused 1
expect_count "$WORK/refused.out" '^hello #[12]  no echo: Connection refused$' 2

run badclient "$CPP/cpp_echo_client" 127.0.0.300:7
expect_rc badclient 2
run badserver "$CPP/cpp_echo_server" 70000
expect_rc badserver 2
echo "ok"
