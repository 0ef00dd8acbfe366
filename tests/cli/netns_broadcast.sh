# SPDX-License-Identifier: MIT
# Broadcast discovery between two hosts: two network namespaces made by this
# test, joined by a veth pair on 198.18.0.0/24. Host A (198.18.0.1, this
# shell's namespace) announces to 198.18.0.255; host B (198.18.0.2) answers
# straight back. Also vesk send to the broadcast address with --wait against
# vesk echo on B, and vesk ping across the link.
source "$(dirname "$0")/lib.sh"
enter_own_netns 90 "$0" "$@"

# Host B is the namespace of a sleeping process; it disappears (with its
# end of the veth pair) when that process is stopped by cleanup.
unshare --net sleep 80 &
host_b=$!
BG_PIDS+=("$host_b")
# nsenter execs the command itself, so a background pid is the program's.
on_b=(nsenter --target "$host_b" --net)
for ((i = 0; i < 100; ++i)); do # until unshare has switched namespaces
  [[ $(readlink "/proc/$host_b/ns/net") != $(readlink /proc/self/ns/net) ]] &&
    [[ $(readlink "/proc/$host_b/exe") == */sleep ]] && break
  sleep 0.05
done

ip link set lo up || fail "lo up"
ip link add veth_a type veth peer name veth_b || fail "cannot create a veth pair"
ip link set veth_b netns "$host_b" || fail "cannot move veth_b to host B"
ip addr add 198.18.0.1/24 brd + dev veth_a || fail "address on A"
ip link set veth_a up || fail "veth_a up"
"${on_b[@]}" ip link set lo up || fail "lo up on B"
"${on_b[@]}" ip addr add 198.18.0.2/24 brd + dev veth_b || fail "address on B"
"${on_b[@]}" ip link set veth_b up || fail "veth_b up on B"

# The examples: B answers the announcement with its name.
start_bg responder "${on_b[@]}" "$EXAMPLES/discovery_responder" 6000 host-b 1 10000
wait_for_line "$WORK/responder.out" '^host-b waiting for announcements on port 6000$'
run announce "$EXAMPLES/discovery_announce" 198.18.0.255:6000 1500
expect_rc announce 0
expect_line "$WORK/announce.out" '^announced to 198\.18\.0\.255:6000$'
expect_line "$WORK/announce.out" '^answer from 198\.18\.0\.2:6000: HERE host-b$'
expect_line "$WORK/announce.out" '^1 host answered$'
wait_exit "$responder_pid"
[[ $RC -eq 0 ]] || fail "discovery_responder exit status $RC"
expect_line "$WORK/responder.out" '^answered 198\.18\.0\.1:[0-9]+$'

# Nobody listening on B: the announcer waits its time and reports failure.
run lonely "$EXAMPLES/discovery_announce" 198.18.0.255:6002 300
expect_rc lonely 1
expect_line "$WORK/lonely.out" '^0 hosts answered$'

# The tool: a broadcast send collects the echo from B, then a ping over the
# link.
start_bg echo "${on_b[@]}" "$VESK" echo --port 6001
wait_for_line "$WORK/echo.out" '^echo server on 0\.0\.0\.0:6001$'
run bsend "$VESK" send 198.18.0.255:6001 anyone there --wait 1500
expect_rc bsend 0
expect_line "$WORK/bsend.out" '^reply from 198\.18\.0\.2:6001  12 bytes  anyone there$'
run ping "$VESK" ping 198.18.0.2:6001 -c 10 -i 0
expect_rc ping 0
expect_line "$WORK/ping.out" '^10 sent, 10 received, 0 lost \(0\.0%\)'
kill -TERM "$echo_pid"
wait_exit "$echo_pid"
[[ $RC -eq 0 ]] || fail "echo on B exit status $RC"
expect_line "$WORK/echo.out" '^echoed 11 datagrams, '

# A stream to the subnet's broadcast address, sent in batches, reaches a
# sink on B whole. The rate leaves the sink's receive buffer (about 160 of
# these datagrams) well over 100 ms of slack on a loaded machine.
start_bg bsink "${on_b[@]}" "$VESK" sink 6003 --once --idle 500
wait_for_line "$WORK/bsink.out" '^sink on 0\.0\.0\.0:6003$'
run bstream "$VESK" stream 198.18.0.255:6003 --count 500 --rate 1000 --size 500
expect_rc bstream 0
expect_line "$WORK/bstream.out" '^sent 500 datagrams of 500 bytes to 198\.18\.0\.255:6003 in '
wait_exit "$bsink_pid"
[[ $RC -eq 0 ]] || fail "sink on B exit status $RC: $(cat "$WORK/bsink.err")"
expect_line "$WORK/bsink.out" '^summary  run [0-9a-f]{16} from 198\.18\.0\.1:[0-9]+: received 500, bytes 250000, .* lost 0 of 500 \(0\.0%\), out of order 0, duplicates 0, '
echo "ok"
