# SPDX-License-Identifier: MIT
# The beacon of vesk(1) and docs/multicast.md between two hosts: network
# namespaces made by this test, joined by a veth pair on 198.18.0.0/24.
# Every host listens on the group's port (shared, the default with --group)
# and announces itself with a time-to-live of 1 and loopback off: each
# hears the other's beacon, never its own, and a second listener on a host
# hears the same. A time-to-live of 0 does not leave the host.
source "$(dirname "$0")/lib.sh"
enter_own_netns 60 "$0" "$@"

unshare --net sleep 50 &
host_b=$!
BG_PIDS+=("$host_b")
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
for ((i = 0; i < 100; ++i)); do # until both ends carry traffic
  ping -c 1 -W 1 198.18.0.2 >/dev/null 2>&1 && break
  sleep 0.05
done

group=239.255.74.1
started='^listening on 0\.0\.0\.0:7400, group 239\.255\.74\.1 on '

# Two listeners on A, one on B, each for two datagrams at most.
for name in a1 a2; do
  start_bg $name "$VESK" listen 7400 --group $group --iface 198.18.0.1 --count 2 --timeout 3000
done
start_bg b1 "${on_b[@]}" "$VESK" listen 7400 --group $group --iface 198.18.0.2 --count 2 --timeout 3000
for name in a1 a2 b1; do
  wait_for_line "$WORK/$name.out" "$started"
done

# The beacons.
run beacon_a "$VESK" send $group:7400 --iface 198.18.0.1 --ttl 1 --no-loop beacon host-a
expect_rc beacon_a 0
expect_line "$WORK/beacon_a.out" "^sent 1 datagram, 13 bytes to $group:7400$"
run beacon_b "${on_b[@]}" "$VESK" send $group:7400 --iface 198.18.0.2 --ttl 1 --no-loop beacon host-b
expect_rc beacon_b 0
# A time-to-live of 0 with loopback on: B's own listener gets it, A not.
run local_b "${on_b[@]}" "$VESK" send $group:7400 --iface 198.18.0.2 --ttl 0 only on b
expect_rc local_b 0

# A's listeners time out with one datagram, B's: B's beacon, and the one
# that stayed on B.
for name in a1 a2; do
  pid_var=${name}_pid
  wait_exit "${!pid_var}"
  [[ $RC -eq 1 ]] || fail "listener $name exit status $RC: $(cat "$WORK/$name.err")"
  expect_count "$WORK/$name.out" '^198\.18\.0\.2:[0-9]+ -> 198\.18\.0\.1:7400  13 bytes  beacon host-b$' 1
  expect_count "$WORK/$name.out" ' bytes  ' 1
done
wait_exit "$b1_pid"
[[ $RC -eq 0 ]] || fail "listener b1 exit status $RC: $(cat "$WORK/b1.err")"
expect_line "$WORK/b1.out" '^198\.18\.0\.1:[0-9]+ -> 198\.18\.0\.2:7400  13 bytes  beacon host-a$'
expect_line "$WORK/b1.out" '^198\.18\.0\.2:[0-9]+ -> 198\.18\.0\.2:7400  9 bytes  only on b$'
echo "ok"
