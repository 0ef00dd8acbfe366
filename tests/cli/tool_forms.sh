# SPDX-License-Identifier: MIT
# The tool used the way other network tools are: a sink that keeps
# listening across runs, ports and durations given in every form, a closed
# port reported as refused, descriptors inherited from the parent, the
# stream's ticks and --rate max, interval lines that fit a terminal.
source "$(dirname "$0")/lib.sh"

num='[0-9]+'

# A sink without --once keeps listening: two runs one after the other, each
# summarised while it still runs (--idle 300 ms lies between them), then
# SIGINT ends it with status 0.
start_bg keep "$VESK" sink -p 0 --idle 300 --interval 100ms
wait_for_line "$WORK/keep.out" '^sink on 0\.0\.0\.0:[0-9]+$'
PORT=$(bound_port "$WORK/keep.out")
for run in 1 2; do
  run "s$run" "$VESK" stream "127.0.0.1:$PORT" --rate 2000 --count 400
  expect_rc "s$run" 0
  wait_for_line "$WORK/keep.out" "^summary .*received 400, .*lost 0 of 400 " 5
done
sleep 0.5 # longer than --idle: a sink of 1.2.0 ended here
kill -0 "$keep_pid" 2>/dev/null || fail "sink ended after a run: $(cat "$WORK/keep.out" "$WORK/keep.err")"
run s3 "$VESK" stream "127.0.0.1:$PORT" --rate 2000 --count 400
expect_rc s3 0
wait_for_line "$WORK/keep.out" "run $(sed -nE 's/.*run ([0-9a-f]{16})$/\1/p' "$WORK/s3.out") .*received 400, " 5
kill -INT "$keep_pid"
wait_exit "$keep_pid" 5
[[ $RC -eq 0 ]] || fail "sink exit status $RC after SIGINT"
expect_count "$WORK/keep.out" '^summary ' 3
# Interval lines are short; the rest of the figures are in the summary.
long=$(grep '^interval' "$WORK/keep.out" | awk 'length($0) >= 100' | head -n 1)
[[ -z $long ]] || fail "an interval line of ${#long} columns: $long"
expect_line "$WORK/keep.out" "^interval [0-9a-f]{16}: rate ($num|-)/s, "

# --once ends after the first run, --idle after its last datagram.
start_bg once "$VESK" sink 0 --once --idle 200
wait_for_line "$WORK/once.out" '^sink on 0\.0\.0\.0:[0-9]+$'
PORT=$(bound_port "$WORK/once.out")
run o1 "$VESK" stream "127.0.0.1:$PORT" --rate 2000 --count 200
wait_exit "$once_pid" 5
[[ $RC -eq 0 ]] || fail "sink --once exit status $RC"
expect_count "$WORK/once.out" '^summary .*received 200, ' 1

# Every receiver takes its port as PORT or -p/--port; durations take units.
for cmd in "echo 0 --timeout 200ms -q" "echo -p 0 --timeout 0.2s -q" "echo --port=0 --timeout 200 -q" \
  "listen 0 --timeout 0.2s" "listen -p 0 --timeout 200ms" "sink 0 --timeout 200ms" \
  "sink --port 0 --timeout 0.2"; do
  read -r -a argv <<<"$cmd"
  start=$(date +%s%N)
  run form "$VESK" "${argv[@]}"
  ms=$((($(date +%s%N) - start) / 1000000))
  expect_line "$WORK/form.out" ' on 0\.0\.0\.0:[1-9][0-9]*'
  # The sink without datagrams gives up with status 1, the others end well.
  [[ ${argv[0]} == sink ]] && want=1 || want=0
  expect_rc form "$want"
  ((ms >= 150 && ms < 5000)) || fail "vesk $cmd took $ms ms, not about 200"
done

# A closed port (a port just released) is refused, with send --wait as with
# ping; not "no reply".
run probe "$VESK" listen 0 --timeout 1
closed=$(bound_port "$WORK/probe.out")
run refused "$VESK" send "127.0.0.1:$closed" hello --wait 300ms
expect_rc refused 1
expect_line "$WORK/refused.err" "^vesk send: 127\\.0\\.0\\.1:$closed refused 1 datagram \\(port unreachable\\): nobody listens there$"
grep -q 'no reply' "$WORK/refused.err" && fail "send --wait to a closed port: $(cat "$WORK/refused.err")"
# Lines one after another: each refusal is counted, every line still sent.
printf 'a\nb\nc\n' >"$WORK/lines"
run lines "$VESK" send "127.0.0.1:$closed" --interval 20ms <"$WORK/lines"
expect_rc lines 0
expect_line "$WORK/lines.out" "^sent 3 datagrams, 3 bytes to 127\\.0\\.0\\.1:$closed$"
expect_line "$WORK/lines.err" "refused [12] datagrams? \\(port unreachable\\)"
run ping "$VESK" ping "127.0.0.1:$closed" -c 1 -W 1s
expect_rc ping 1
expect_line "$WORK/ping.out" "port unreachable"

# Descriptors 3 to 19 left open by the parent: every command still opens its
# endpoints, says nothing of it unless --verbose.
(
  for fd in $(seq 3 19); do eval "exec $fd</dev/null"; done
  "$VESK" demo -c 2 -i 0 >"$WORK/fds.out" 2>"$WORK/fds.err"
  echo $? >"$WORK/fds.rc"
  "$VESK" demo -c 1 -i 0 --verbose >"$WORK/fdsv.out" 2>"$WORK/fdsv.err"
  echo $? >"$WORK/fdsv.rc"
  "$VESK" echo 0 --timeout 300ms -q >"$WORK/fdse.out" 2>"$WORK/fdse.err" &
  echo_pid=$!
  for ((i = 0; i < 100; ++i)); do
    grep -q 'on 0\.0\.0\.0:' "$WORK/fdse.out" && break
    sleep 0.01
  done
  eport=$(bound_port "$WORK/fdse.out")
  "$VESK" ping "127.0.0.1:$eport" -c 1 >"$WORK/fdsp.out" 2>"$WORK/fdsp.err"
  echo $? >"$WORK/fdsp.rc"
  wait "$echo_pid"
)
[[ $(cat "$WORK/fds.rc") -eq 0 ]] || fail "demo with descriptors 3-19 open: $(cat "$WORK/fds.out" "$WORK/fds.err")"
[[ -s $WORK/fds.err ]] && fail "demo without --verbose wrote to stderr: $(cat "$WORK/fds.err")"
[[ $(cat "$WORK/fdsv.rc") -eq 0 ]] || fail "demo --verbose: $(cat "$WORK/fdsv.err")"
expect_line "$WORK/fdsv.err" "^vesk: moved 17 inherited descriptors out of the library's range 0\\.\\.19: 3->$num, "
[[ $(cat "$WORK/fdsp.rc") -eq 0 ]] || fail "ping to an echo server, both with descriptors 3-19 open: $(cat "$WORK/fdsp.out" "$WORK/fdsp.err" "$WORK/fdse.err")"

# Ticks: the schedule is absolute, so the count is exact; at 20000/s a 1 ms
# tick sends the 20 datagrams due in one send (500 in 0.5 s, a late tick
# makes fewer), one wake-up per datagram (--tick 0) makes one send for
# each (or a few, when a wake-up comes late on a busy machine),
# and a 10 ms tick sends 200 datagrams in 4 sends of up to 64.
start_bg ticks "$VESK" sink 0 --idle 300 --json
wait_for_line "$WORK/ticks.err" '^sink on 0\.0\.0\.0:[0-9]+$'
PORT=$(bound_port "$WORK/ticks.err")
sends() { sed -nE 's/^in ([0-9]+) sends? of up to 64, segmented$/\1/p' "$WORK/$1.out"; }
for tick in 0 1ms 10; do
  name=t${tick//[^0-9]/}
  run "$name" "$VESK" stream "127.0.0.1:$PORT" --rate 20000 --duration 0.5 --tick "$tick"
  expect_rc "$name" 0
  expect_line "$WORK/$name.out" '^sent 10000 datagrams of 64 bytes '
  [[ -n $(sends "$name") ]] || fail "no line of sends: $(cat "$WORK/$name.out")"
done
(($(sends t0) > 2500)) || fail "--tick 0: $(sends t0) sends for 10000 datagrams"
(($(sends t1) <= 1000)) || fail "--tick 1ms: $(sends t1) sends in 0.5 s"
(($(sends t10) <= 250)) || fail "--tick 10: $(sends t10) sends in 0.5 s"

# --rate max: batches of 64 back to back until the deadline.
run max "$VESK" stream "127.0.0.1:$PORT" --rate max --duration 100ms
expect_rc max 0
expect_line "$WORK/max.out" "^sent $num datagrams of 64 bytes to 127\\.0\\.0\\.1:$PORT in 0\\.1[0-9]{2} s: "
sent=$(sed -nE 's/^sent ([0-9]+) datagrams.*/\1/p' "$WORK/max.out")
((sent > 1000 && sent <= 64 * $(sends max))) || fail "--rate max: $sent datagrams in $(sends max) sends"
grep -q 'reached' "$WORK/max.err" && fail "--rate max reported a shortfall: $(cat "$WORK/max.err")"
kill -INT "$ticks_pid"
wait_exit "$ticks_pid" 5
expect_count "$WORK/ticks.out" '"event":"summary",.*"received":10000,.*"lost":0,"sent":10000,' 3
expect_line "$WORK/ticks.out" "\"event\":\"summary\",.*\"reads\":$num,\"coalesced\":true\\}$"
echo "ok"
