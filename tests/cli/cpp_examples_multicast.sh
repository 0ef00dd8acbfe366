# SPDX-License-Identifier: MIT
# The C++ face's multicast subscriber inside a network namespace this test
# creates (only loopback, up): joined on 127.0.0.1, it takes what vesk send
# sends to the group through 127.0.0.1, several datagrams per batch.
source "$(dirname "$0")/lib.sh"
enter_own_netns 60 "$0" "$@"
ip link set lo up || fail "cannot bring lo up in the new namespace"
CPP="$EXAMPLES/cpp"
group=239.1.2.4

start_bg sub "$CPP/cpp_mcast_subscriber" $group:5010 127.0.0.1 40 5000
wait_for_line "$WORK/sub.out" "^joined $group:5010 on 127\.0\.0\.1$"
seq -f 'message %g' 40 >"$WORK/forty.in"
run send "$VESK" send $group:5010 --iface 127.0.0.1 <"$WORK/forty.in"
expect_rc send 0
wait_exit "$sub_pid"
[[ $RC -eq 0 ]] || fail "cpp_mcast_subscriber exit status $RC: $(cat "$WORK/sub.err")"
expect_count "$WORK/sub.out" '^127\.0\.0\.1:[0-9]+: message [0-9]+$' 40
grep -Eo 'message [0-9]+$' "$WORK/sub.out" | diff - "$WORK/forty.in" >/dev/null ||
  fail "the messages came in another order or not all: $(cat "$WORK/sub.out")"
expect_line "$WORK/sub.out" '^40 datagrams$'

# Idle for its time-out with fewer than asked: status 1.
start_bg idle "$CPP/cpp_mcast_subscriber" $group:5011 127.0.0.1 2 300
wait_for_line "$WORK/idle.out" "^joined $group:5011 on 127\.0\.0\.1$"
run one "$VESK" send $group:5011 --iface 127.0.0.1 only one
wait_exit "$idle_pid"
[[ $RC -eq 1 ]] || fail "cpp_mcast_subscriber exit status $RC, expected 1"
expect_line "$WORK/idle.out" '^127\.0\.0\.1:[0-9]+: only one$'
expect_line "$WORK/idle.out" '^1 datagrams$'

# Joining on an address no interface holds is refused with the reason;
# a group that is not one is a usage error.
run nojoin "$CPP/cpp_mcast_subscriber" $group:5012 198.18.0.77
expect_rc nojoin 1
expect_line "$WORK/nojoin.err" "^cannot join $group:5012 on 198\.18\.0\.77: "
run unicast "$CPP/cpp_mcast_subscriber" 127.0.0.1:5012 127.0.0.1
expect_rc unicast 2
echo "ok"
