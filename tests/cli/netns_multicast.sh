# SPDX-License-Identifier: MIT
# Multicast inside a network namespace this test creates (only loopback,
# up): the publisher/subscriber examples, and vesk listen --group receiving
# what vesk send sends to the group. Groups are joined on 127.0.0.1 and sent
# through 127.0.0.1, where the datagrams loop back.
source "$(dirname "$0")/lib.sh"
enter_own_netns 60 "$0" "$@"
ip link set lo up || fail "cannot bring lo up in the new namespace"

group=239.1.2.3

# The examples: three messages published, each one received and
# acknowledged by the subscriber.
start_bg sub "$EXAMPLES/mcast_subscriber" $group:5000 127.0.0.1 3 5000
wait_for_line "$WORK/sub.out" "^joined $group on 127\.0\.0\.1, port 5000$"
run pub "$EXAMPLES/mcast_publisher" $group:5000 127.0.0.1 3 200
expect_rc pub 0
expect_count "$WORK/pub.out" "^published \"message [1-3] of 3\" to $group:5000$" 3
expect_count "$WORK/pub.out" '^  ack from 127\.0\.0\.1:5000: message [1-3] of 3$' 3
expect_line "$WORK/pub.out" '^3 published, 3 acknowledgements$'
wait_exit "$sub_pid"
[[ $RC -eq 0 ]] || fail "mcast_subscriber exit status $RC: $(cat "$WORK/sub.err")"
expect_count "$WORK/sub.out" '^127\.0\.0\.1:[0-9]+: message [1-3] of 3$' 3

# The tool: listen joined to the group, send to the group through lo.
start_bg listen "$VESK" listen 5001 --group $group --iface 127.0.0.1 --count 2 --timeout 10000
wait_for_line "$WORK/listen.out" "^listening on 0\.0\.0\.0:5001, group $group on 127\.0\.0\.1$"
printf 'to the group\nsecond\n' >"$WORK/two.in"
run send "$VESK" send $group:5001 --iface 127.0.0.1 <"$WORK/two.in"
expect_rc send 0
wait_exit "$listen_pid"
[[ $RC -eq 0 ]] || fail "listen --group exit status $RC: $(cat "$WORK/listen.err")"
expect_line "$WORK/listen.out" '^127\.0\.0\.1:[0-9]+ -> [0-9.]+:5001  12 bytes  to the group$'
expect_line "$WORK/listen.out" '^127\.0\.0\.1:[0-9]+ -> [0-9.]+:5001  6 bytes  second$'

# Joined on two interfaces (lo and one end of a veth pair), listen gets
# what is sent through each, and leaves the group on each at the end.
ip link add veth_a type veth peer name veth_b || fail "cannot create a veth pair"
ip addr add 198.18.0.1/24 dev veth_a || fail "address on veth_a"
ip link set veth_a up && ip link set veth_b up || fail "veth up"
start_bg two "$VESK" listen 5005 --group $group --iface 127.0.0.1 --iface 198.18.0.1 --count 2 --timeout 10000
wait_for_line "$WORK/two.out" "^listening on 0\.0\.0\.0:5005, group $group on 127\.0\.0\.1, 198\.18\.0\.1$"
run via_lo "$VESK" send $group:5005 --iface 127.0.0.1 through lo
expect_rc via_lo 0
run via_veth "$VESK" send $group:5005 --iface 198.18.0.1 through veth
expect_rc via_veth 0
wait_exit "$two_pid"
[[ $RC -eq 0 ]] || fail "listen on two interfaces exit status $RC: $(cat "$WORK/two.err")"
expect_line "$WORK/two.out" '^127\.0\.0\.1:[0-9]+ -> [0-9.]+:5005  10 bytes  through lo$'
expect_line "$WORK/two.out" '^198\.18\.0\.1:[0-9]+ -> [0-9.]+:5005  12 bytes  through veth$'
[[ -s $WORK/two.err ]] && fail "listen on two interfaces: $(cat "$WORK/two.err")"
run twice "$VESK" listen 5006 --group $group --iface 127.0.0.1 --iface 127.0.0.1 --timeout 100
expect_rc twice 1
expect_line "$WORK/twice.err" "^vesk listen: cannot join group $group on 127\.0\.0\.1: Address already in use$"

# Without an outgoing interface this namespace has no route for the group,
# and joining on an address no interface holds is refused: both are network
# failures, status 1, with the reason.
run noroute "$VESK" send $group:5001 hello
expect_rc noroute 1
expect_line "$WORK/noroute.err" "^vesk send: send to $group:5001 failed: Network is unreachable$"
run nojoin "$VESK" listen 5002 --group $group --iface 198.18.0.77 --timeout 100
expect_rc nojoin 1
expect_line "$WORK/nojoin.err" "^vesk listen: cannot join group $group on 198\.18\.0\.77: "

# A stream to the group, sent in batches through lo, reaches a sink that
# joined it, every datagram once and in order.
start_bg msink "$VESK" sink 5003 --once --group $group --iface 127.0.0.1 --idle 500
wait_for_line "$WORK/msink.out" "^sink on 0\.0\.0\.0:5003, group $group on 127\.0\.0\.1$"
run mstream "$VESK" stream $group:5003 --iface 127.0.0.1 --count 500 --rate 1000
expect_rc mstream 0
expect_line "$WORK/mstream.out" "^sent 500 datagrams of 64 bytes to $group:5003 in "
wait_exit "$msink_pid"
[[ $RC -eq 0 ]] || fail "sink --group exit status $RC: $(cat "$WORK/msink.err")"
expect_line "$WORK/msink.out" '^summary  run [0-9a-f]{16} from 127\.0\.0\.1:[0-9]+: received 500, bytes 32000, .* lost 0 of 500 \(0\.0%\), out of order 0, duplicates 0, '
run nojoin2 "$VESK" sink 5004 --group $group --iface 198.18.0.77
expect_rc nojoin2 1
expect_line "$WORK/nojoin2.err" "^vesk sink: cannot join group $group on 198\.18\.0\.77: "
echo "ok"
