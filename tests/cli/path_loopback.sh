# SPDX-License-Identifier: MIT
# What the network says, on loopback: vesk pmtu against vesk echo and
# against socat (any UDP echo will do) finds the most a datagram of the
# library carries; against a closed port it names the refusal; vesk sink
# reads kernel receive times and counts the TOS of vesk stream --tos; and a
# sink stopped while a stream runs says that the loss was its own receive
# buffer's, not the path's.
source "$(dirname "$0")/lib.sh"

# Against vesk echo: loopback takes anything, so nothing limits.
start_bg echo "$VESK" echo --port 0 --quiet --timeout 20000
wait_for_line "$WORK/echo.out" '^echo server on 0\.0\.0\.0:[0-9]+$'
port=$(bound_port "$WORK/echo.out")
run pmtu "$VESK" pmtu "127.0.0.1:$port" -W 1000
expect_rc pmtu 0
expect_line "$WORK/pmtu.out" "^pmtu 127\.0\.0\.1:$port: don't-fragment probes of 8 to 1472 payload bytes$"
expect_line "$WORK/pmtu.out" '^  8 bytes: echoed in [0-9]+\.[0-9]{3} ms$'
expect_line "$WORK/pmtu.out" '^  1472 bytes: echoed in '
expect_line "$WORK/pmtu.out" '^largest payload that crosses: 1472 bytes \(path MTU 1500\)$'
expect_line "$WORK/pmtu.out" '^limit: none up to 1472 bytes, the largest probed$'
run pmtu_max "$VESK" pmtu "127.0.0.1:$port" --max 600 -W 1000
expect_rc pmtu_max 0
expect_line "$WORK/pmtu_max.out" '^largest payload that crosses: 600 bytes \(path MTU 628\)$'
kill -INT "$echo_pid"
wait_exit "$echo_pid"

# Against socat's echo.
if command -v socat >/dev/null; then
  sport=$((20000 + RANDOM % 20000))
  start_bg socat socat -T 10 "UDP4-RECVFROM:$sport,bind=127.0.0.1,fork" PIPE
  for ((i = 0; i < 100; ++i)); do
    grep -q ":$(printf '%04X' $sport) " /proc/net/udp && break
    sleep 0.05
  done
  run pmtu_socat "$VESK" pmtu "127.0.0.1:$sport" -W 1000
  expect_rc pmtu_socat 0
  expect_line "$WORK/pmtu_socat.out" '^largest payload that crosses: 1472 bytes \(path MTU 1500\)$'
  kill "$socat_pid" 2>/dev/null

  # A forger in place of the echo: every probe is answered with as many
  # random bytes. No answer carries the probe's run and sequence number, so
  # none counts as an echo and no size is claimed.
  fport=$((20000 + RANDOM % 20000))
  start_bg forger socat -T 10 "UDP4-RECVFROM:$fport,bind=127.0.0.1,fork" \
    SYSTEM:'n=$(wc -c); head -c "$n" /dev/urandom'
  for ((i = 0; i < 100; ++i)); do
    grep -q ":$(printf '%04X' $fport) " /proc/net/udp && break
    sleep 0.05
  done
  run pmtu_forged "$VESK" pmtu "127.0.0.1:$fport" -W 200 --tries 1
  expect_rc pmtu_forged 1
  expect_line "$WORK/pmtu_forged.out" '^  8 bytes: no answer \(1 try of 200 ms\)$'
  expect_line "$WORK/pmtu_forged.err" "^vesk pmtu: no echo from 127\.0\.0\.1:$fport "
  if grep -q "largest payload that crosses" "$WORK/pmtu_forged.out"; then
    fail "a forged answer was taken for an echo: $(cat "$WORK/pmtu_forged.out")"
  fi
  kill "$forger_pid" 2>/dev/null
fi

# Nobody holds the port: the refusal, its sender, status 1.
run closed "$VESK" pmtu "127.0.0.1:$port" -W 300
expect_rc closed 1
expect_line "$WORK/closed.out" '^  8 bytes: from 127\.0\.0\.1: port unreachable$'
expect_line "$WORK/closed.err" "^vesk pmtu: nothing listens on 127\.0\.0\.1:$port; "
run ping "$VESK" ping "127.0.0.1:$port" -c 2 -i 0 -W 300
expect_rc ping 1
expect_count "$WORK/ping.out" '^From 127\.0\.0\.1: port unreachable$' 2

# TOS and kernel times in the sink's summary.
start_sink tos --idle 1000 --timeout 20
run stream "$VESK" stream "127.0.0.1:$PORT" --tos 0xb9 --count 200 --rate 4000
expect_rc stream 0
wait_exit "$tos_pid" 15
[[ $RC -eq 0 ]] || fail "sink exit status $RC: $(cat "$WORK/tos.err")"
expect_line "$WORK/tos.out" '^summary  run [0-9a-f]{16} from 127\.0\.0\.1:[0-9]+: received 200, '
expect_line "$WORK/tos.out" "^  times: kernel receive times \(CLOCK_REALTIME\); by the sink's own clock jitter [0-9.]+ ms$"
expect_line "$WORK/tos.out" '^  transit: min [0-9.]+ ms, avg [0-9.]+ ms '
expect_line "$WORK/tos.out" '^  tos 0xb9 200$'
expect_line "$WORK/tos.out" '^  ECN CE 0, ECT\(0\) 0, ECT\(1\) 200, not-ECT 0$'
expect_line "$WORK/tos.out" "^  loss: 0 by this host's receive buffer, 0 before it$"

# A sink that cannot keep up (stopped for a moment while the stream runs):
# what its receive buffer dropped is all the loss, and it says so.
# Without coalescing: the stream's segmented sends would otherwise queue as
# lumps of up to 64 datagrams, and the buffer would hold them all.
start_sink slow --json --no-coalesce --idle 1500 --timeout 20
kill -STOP "$slow_pid"
# 30,000 datagrams while it is stopped: more than even a receive buffer
# of 8 MB (the 4 MB the sink asks for, doubled) holds.
start_bg fast "$VESK" stream "127.0.0.1:$PORT" --count 60000 --rate 30000
sleep 1
kill -CONT "$slow_pid"
wait_exit "$fast_pid" 20
[[ $RC -eq 0 ]] || fail "stream exit status $RC: $(cat "$WORK/fast.err")"
wait_exit "$slow_pid" 20
[[ $RC -eq 0 ]] || fail "sink exit status $RC: $(cat "$WORK/slow.err")"
path=$(grep '"event":"path"' "$WORK/slow.out") || fail "no path line: $(cat "$WORK/slow.out")"
lost=$(sed -nE 's/.*"event":"summary".*"lost":([0-9]+),.*/\1/p' "$WORK/slow.out")
dropped=$(sed -nE 's/.*"dropped_here":([0-9]+),.*/\1/p' <<<"$path")
[[ ${lost:-0} -gt 0 ]] || fail "the stopped sink lost nothing: $(cat "$WORK/slow.out")"
# Nearly all: loopback's own queue before the socket may drop a few too,
# and those are rightly counted as lost before it.
((dropped * 10 >= lost * 9 && dropped <= lost)) || fail "dropped here $dropped, lost $lost: $path"
before=$(sed -nE 's/.*"lost_before":([0-9]+)}.*/\1/p' <<<"$path")
[[ $before -eq $((lost - dropped)) ]] || fail "lost before this host $before, want $((lost - dropped)): $path"
expect_line "$WORK/slow.err" "^vesk sink: this host's receive buffer dropped $dropped datagrams: the sink did not keep up; that loss is not the path's$"

# The same with coalescing: the buffer drops coalesced reads whole and
# counts each once, so the sink must not put the rest of the loss on the
# path.
start_sink lumps --idle 1500 --timeout 20
kill -STOP "$lumps_pid"
start_bg lumpy "$VESK" stream "127.0.0.1:$PORT" --count 600000 --rate max
sleep 1
kill -CONT "$lumps_pid"
wait_exit "$lumpy_pid" 20
[[ $RC -eq 0 ]] || fail "stream exit status $RC: $(cat "$WORK/lumpy.err")"
wait_exit "$lumps_pid" 20
[[ $RC -eq 0 ]] || fail "sink exit status $RC: $(cat "$WORK/lumps.err")"
if ! grep -q "reads, coalesced" "$WORK/lumps.out"; then
  echo "note: the system did not coalesce; the coalesced-drop case is not shown"
else
  expect_line "$WORK/lumps.out" "^  loss: [0-9]+ to [0-9]+ by this host's receive buffer, 0 to [0-9]+ before it: the sink fell behind$"
  expect_line "$WORK/lumps.out" "^  \([0-9]+ coalesced reads dropped whole, up to 64 datagrams each\)$"
  expect_line "$WORK/lumps.err" "^vesk sink: this host's receive buffer dropped [0-9]+ coalesced reads? \(up to 64 datagrams each\): the sink did not keep up"
fi
echo "ok"
