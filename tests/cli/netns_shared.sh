# SPDX-License-Identifier: MIT
# Receivers side by side on one port, in a network namespace this test
# creates (only loopback, up): two vesk listen --group on one port both get
# every group datagram, and two vesk sink --group both report a whole
# stream run; --exclusive and receivers without a group refuse to share;
# vesk listen --shared spreads unicast senders over the listeners,
# each sender to one of them; two vesk echo --shared answer every client
# between them.
source "$(dirname "$0")/lib.sh"
enter_own_netns 60 "$0" "$@"
ip link set lo up || fail "cannot bring lo up in the new namespace"

group=239.1.2.9

# Contradicting choices are refused before anything is opened.
run both "$VESK" listen 5000 --shared --exclusive
expect_rc both 2
expect_line "$WORK/both.err" '^vesk listen: --shared and --exclusive exclude each other$'

# Two listeners to one group on one port, sharing by default: each gets
# both datagrams.
for l in g1 g2; do
  start_bg $l "$VESK" listen 5001 --group $group --iface 127.0.0.1 --count 2 --timeout 10000
  wait_for_line "$WORK/$l.out" "^listening on 0\.0\.0\.0:5001, group $group on 127\.0\.0\.1$"
done
# A receiver without a group, or one that refuses to share, cannot have
# the port while they hold it.
run plain "$VESK" listen 5001 --timeout 100
expect_rc plain 1
expect_line "$WORK/plain.err" '^vesk listen: cannot open UDP port 5001: Address already in use$'
run excl "$VESK" listen 5001 --group $group --iface 127.0.0.1 --exclusive --timeout 100
expect_rc excl 1
expect_line "$WORK/excl.err" '^vesk listen: cannot open UDP port 5001: Address already in use$'
printf 'to the group\nsecond\n' >"$WORK/two.in"
run send "$VESK" send $group:5001 --iface 127.0.0.1 <"$WORK/two.in"
expect_rc send 0
for l in g1 g2; do
  pid=${l}_pid
  wait_exit "${!pid}"
  [[ $RC -eq 0 ]] || fail "$l exit status $RC: $(cat "$WORK/$l.err")"
  expect_line "$WORK/$l.out" '^127\.0\.0\.1:[0-9]+ -> [0-9.]+:5001  12 bytes  to the group$'
  expect_line "$WORK/$l.out" '^127\.0\.0\.1:[0-9]+ -> [0-9.]+:5001  6 bytes  second$'
  expect_line "$WORK/$l.out" '^received 2 datagrams, '
done

# A group listener that refuses to share holds the port against a second.
start_bg solo "$VESK" listen 5002 --group $group --iface 127.0.0.1 --exclusive --timeout 3000
wait_for_line "$WORK/solo.out" '^listening on 0\.0\.0\.0:5002, '
run second "$VESK" listen 5002 --group $group --iface 127.0.0.1 --timeout 100
expect_rc second 1
expect_line "$WORK/second.err" '^vesk listen: cannot open UDP port 5002: Address already in use$'
kill -INT "$solo_pid"
wait_exit "$solo_pid"

# Two sinks of one group on one port, sharing by default: both report the
# whole run, every datagram once, none lost against the sender's total.
for k in k1 k2; do
  start_bg $k "$VESK" sink 5005 --once --group $group --iface 127.0.0.1 --idle 1000 --timeout 20
  wait_for_line "$WORK/$k.out" "^sink on 0\.0\.0\.0:5005, group $group on 127\.0\.0\.1"
done
run stream "$VESK" stream $group:5005 --iface 127.0.0.1 --count 500 --rate 2000
expect_rc stream 0
for k in k1 k2; do
  pid=${k}_pid
  wait_exit "${!pid}" 15
  [[ $RC -eq 0 ]] || fail "$k exit status $RC: $(cat "$WORK/$k.err")"
  expect_count "$WORK/$k.out" '^summary  run ' 1
  expect_line "$WORK/$k.out" '^summary  run [0-9a-f]{16} from 127\.0\.0\.1:[0-9]+: received 500, bytes 32000, .* lost 0 of 500 \(0\.0%\), out of order 0, duplicates 0, '
done

# Unicast to two --shared listeners: 16 senders of two datagrams each, every
# datagram received once, all of one sender's by the same listener.
senders=16
for l in u1 u2; do
  start_bg $l "$VESK" listen 5003 --shared --timeout 4000
  wait_for_line "$WORK/$l.out" '^listening on 0\.0\.0\.0:5003$'
done
for ((s = 1; s <= senders; ++s)); do
  printf 'sender %d one\nsender %d two\n' $s $s >"$WORK/s$s.in"
  run "s$s" "$VESK" send 127.0.0.1:5003 <"$WORK/s$s.in"
  expect_rc "s$s" 0
done
for l in u1 u2; do
  pid=${l}_pid
  wait_exit "${!pid}" 10
  [[ $RC -eq 0 ]] || fail "$l exit status $RC: $(cat "$WORK/$l.err")"
done
cat "$WORK/u1.out" "$WORK/u2.out" >"$WORK/unicast.all"
expect_count "$WORK/unicast.all" '  sender [0-9]+ (one|two)$' $((senders * 2))
for ((s = 1; s <= senders; ++s)); do
  expect_count "$WORK/unicast.all" "  sender $s one\$" 1
  expect_count "$WORK/unicast.all" "  sender $s two\$" 1
  in1=$(grep -Ec "  sender $s (one|two)\$" "$WORK/u1.out")
  [[ $in1 -eq 0 || $in1 -eq 2 ]] || fail "sender $s was split between the listeners"
done

# Two shared echo servers answer every client between them.
for e in e1 e2; do
  start_bg $e "$VESK" echo --port 5004 --shared --quiet --timeout 4000
  wait_for_line "$WORK/$e.out" '^echo server on 0\.0\.0\.0:5004$'
done
run plainecho "$VESK" echo --port 5004 --timeout 100
expect_rc plainecho 1
expect_line "$WORK/plainecho.err" '^vesk echo: cannot open UDP port 5004: Address already in use$'
clients=6
for ((c = 1; c <= clients; ++c)); do
  run "p$c" "$VESK" ping 127.0.0.1:5004 -c 3 -i 0 -q
  expect_rc "p$c" 0
  expect_line "$WORK/p$c.out" '3 sent, 3 received'
done
total=0
for e in e1 e2; do
  pid=${e}_pid
  wait_exit "${!pid}" 10
  [[ $RC -eq 0 ]] || fail "$e exit status $RC: $(cat "$WORK/$e.err")"
  n=$(sed -nE 's/^echoed ([0-9]+) datagrams?, .*/\1/p' "$WORK/$e.out")
  total=$((total + ${n:-0}))
done
[[ $total -eq $((clients * 3)) ]] || fail "the shared echo servers answered $total of $((clients * 3))"
echo "ok"
