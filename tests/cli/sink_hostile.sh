# SPDX-License-Identifier: MIT
# vesk sink against hostile senders on loopback: each hostile datagram of a
# table, put into a real run from the same socket, is counted under its
# reason and leaves the run's figures exact; 200,000 run ids keep the sink
# small; a flood of one-datagram runs does not keep real runs out, and a
# table of settled runs refuses newcomers. Then the stream's deadline, the
# sink's --timeout, and a stream nobody receives.
source "$(dirname "$0")/lib.sh"
[[ -x $STREAM_FORGER ]] || fail "no stream forger given"

# socket_drops PORT: datagrams the kernel dropped at the UDP socket on
# PORT because its receive buffer was full.
socket_drops() {
  awk -v p=":$(printf '%04X' "$1")" '$2 ~ p"$" { print $13 }' /proc/net/udp
}

# peak_kb PID: the process's peak resident size so far, in kB.
peak_kb() {
  awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"
}

# expect_small KB WHAT: under 32 MB, unless the build is sanitized.
expect_small() {
  if [[ -n ${VESK_SANITIZED:-} ]]; then
    echo "note: memory bound not checked under $VESK_SANITIZED (peak $1 kB $2)"
    return 0
  fi
  (($1 < 32 * 1024)) || fail "peak resident size $1 kB $2, want under 32 MB"
}

exact='received 1000, bytes 64000, rate [0-9.]+ datagrams/s \([0-9.]+ Mbit/s payload\), lost 0 of 1000 \(0\.0%\), out of order 0, duplicates 0'

# case | the sink's line on standard error | implausible in the run
table=(
  "short|1 datagram ignored: too short for a stream header|0"
  "magic|1 datagram ignored: wrong magic number|0"
  "version|1 datagram ignored: unknown format version|0"
  "random|1 datagram ignored: wrong magic number|0"
  "seq-jump|1 datagram left out: implausible sequence number or send time|1"
  "seq-max|1 datagram left out: implausible sequence number or send time|1"
  "time-zero|1 datagram left out: implausible sequence number or send time|1"
  "time-max|1 datagram left out: implausible sequence number or send time|1"
  "end-early|1 datagram left out: implausible sequence number or send time|1"
)
for entry in "${table[@]}"; do
  IFS='|' read -r kind why implausible <<<"$entry"
  name=${kind//-/_} # a shell name: its pid lands in h_NAME_pid
  pid_var="h_${name}_pid"
  # The run must arrive whole; where the kernel dropped some of it at the
  # sink's full receive buffer (a stalled machine), the case is run again.
  for try in 1 2 3; do
    start_sink "h_$name" --idle 300
    run "f_$name" "$STREAM_FORGER" "$PORT" table "$kind"
    expect_rc "f_$name" 0
    drops=$(socket_drops "$PORT")
    wait_exit "${!pid_var}" 10
    ((drops == 0)) && break
    echo "note: $kind, try $try: the kernel dropped $drops datagrams at the sink's receive buffer"
  done
  ((drops == 0)) || fail "$kind: the kernel dropped datagrams at the sink in three tries"
  id=$(sed -nE 's/^run ([0-9a-f]{16})$/\1/p' "$WORK/f_$name.out")
  [[ $RC -eq 0 ]] || fail "$kind: sink exit status $RC: $(cat "$WORK/h_$name.err")"
  expect_count "$WORK/h_$name.out" '^summary' 1
  expect_line "$WORK/h_$name.out" "^summary  run $id from 127\\.0\\.0\\.1:[0-9]+: $exact, implausible $implausible, jitter 0\\.[0-9]{3} ms, in [0-9]+ reads?(, coalesced)?$"
  expect_line "$WORK/h_$name.err" "^vesk sink: $why$"
  [[ $(wc -l <"$WORK/h_$name.err") -eq 1 ]] ||
    fail "$kind: more than the one reason: $(cat "$WORK/h_$name.err")"
done

# 200,000 datagrams of distinct run ids: the table keeps 64 runs, the
# output stays at a line per run left in it, and the sink stays small.
start_sink ids --idle 2000
sink_pid=$ids_pid
run f_ids "$STREAM_FORGER" "$PORT" runs 200000 50000
expect_rc f_ids 0
peak=$(peak_kb "$sink_pid")
drops=$(socket_drops "$PORT")
wait_exit "$sink_pid" 10
[[ $RC -eq 0 ]] || fail "sink exit status $RC after 200,000 run ids"
echo "peak resident size under 200,000 run ids: $peak kB"
expect_small "$peak" "under 200,000 run ids"
lines=$(grep -c '^summary' "$WORK/ids.out")
((lines <= 64)) || fail "$lines summaries for one-datagram runs, want at most 64"
# Each run id that arrived took one of the 64 places or displaced a run.
expect_line "$WORK/ids.err" "^vesk sink: $((200000 - 64 - drops)) runs displaced \\(run table full; summarised when of more than one datagram\\)$"

# The flood of forged one-datagram runs at 50,000/s (4 s), a real run
# started during it and one just after it: both complete. Their rate
# (2000/s, 5 s each) leaves the sink's receive buffer slack on a loaded
# machine. The sink's idle time, after which it also closes a run that
# went quiet, is long enough for a stalled sanitized build.
start_sink flood --idle 3000 --json
flood_sink=$flood_pid
start_bg forger "$STREAM_FORGER" "$PORT" runs 200000 50000
sleep 1
start_bg real1 "$VESK" stream "127.0.0.1:$PORT" --rate 2000 --count 10000
wait_exit "$forger_pid" 20
[[ $RC -eq 0 ]] || fail "forger exit status $RC"
run real2 "$VESK" stream "127.0.0.1:$PORT" --rate 2000 --count 10000
expect_rc real2 0
wait_exit "$real1_pid" 10
[[ $RC -eq 0 ]] || fail "stream started in the flood: exit status $RC"
peak=$(peak_kb "$flood_sink")
drops=$(socket_drops "$PORT")
wait_exit "$flood_sink" 10
[[ $RC -eq 0 ]] || fail "sink exit status $RC after the flood"
echo "peak resident size in the flood: $peak kB; receive buffer overflows: $drops"
expect_small "$peak" "in the flood"
# Both complete, unless the kernel dropped datagrams at a full receive
# buffer (a stalled machine): then no more lost than it dropped. A run
# kept out of the table would lose thousands.
lost_total=0
for r in real1 real2; do
  id=$(sed -nE 's/.*, run ([0-9a-f]{16})$/\1/p' "$WORK/$r.out")
  expect_count "$WORK/flood.out" "^\\{\"event\":\"summary\",\"run\":\"$id\"" 1
  line=$(grep "^{\"event\":\"summary\",\"run\":\"$id\"" "$WORK/flood.out")
  [[ $line == *'"sent":10000,'* ]] || fail "$r: no sender's total: $line"
  lost=$(sed -nE 's/.*"lost":([0-9]+),.*/\1/p' <<<"$line")
  received=$(sed -nE 's/.*"received":([0-9]+),.*/\1/p' <<<"$line")
  ((received + lost == 10000)) || fail "$r: received $received, lost $lost: $line"
  ((lost_total += lost))
done
((lost_total <= drops)) ||
  fail "real runs lost $lost_total datagrams, the kernel dropped $drops: $(grep -v '"received":1,' "$WORK/flood.out")"

# Runs that have settled are never displaced: with room for one, a run of
# 8 datagrams or more keeps its place and newcomers are refused.
start_sink settled --idle 500 --max-runs 1 --interval 0.1
start_bg own "$VESK" stream "127.0.0.1:$PORT" --rate 1000 --count 1000
wait_for_line "$WORK/settled.out" '^interval [0-9a-f]{16}: '
run newcomers "$STREAM_FORGER" "$PORT" runs 20 1000
expect_rc newcomers 0
wait_exit "$own_pid" 10
[[ $RC -eq 0 ]] || fail "stream exit status $RC"
wait_exit "$settled_pid" 10
expect_count "$WORK/settled.out" '^summary' 1
expect_line "$WORK/settled.out" "^summary .*: ${exact/1000, bytes 64000/1000, bytes 64000}"
expect_line "$WORK/settled.err" '^vesk sink: 20 datagrams ignored: runs refused \(run table full\)$'

# The duration is a deadline: at a rate out of reach the stream ends on
# time and says what it reached. (A coalescing sink lets the stream reach
# 10 M/s on loopback; one that reads each datagram alone keeps it out of
# reach, since the loopback delivers to it on the sender's time.)
start_sink fast --idle 2000 --no-coalesce
run deadline "$VESK" stream "127.0.0.1:$PORT" --rate 10000000 --duration 1
expect_rc deadline 0
secs=$(sed -nE 's/.* in ([0-9.]+) s: .*/\1/p' "$WORK/deadline.out")
awk -v s="$secs" 'BEGIN { exit !(s >= 0.9 && s <= 1.1) }' ||
  fail "a 1 s stream took $secs s: $(cat "$WORK/deadline.out")"
expect_line "$WORK/deadline.err" '^vesk stream: reached [0-9]{1,3}(,[0-9]{3})*/s of the 10,000,000/s asked$'
# With --count there is no deadline: every datagram goes, however long.
run all "$VESK" stream "127.0.0.1:$PORT" --rate 10000000 --count 200000
expect_rc all 0
expect_line "$WORK/all.out" '^sent 200000 datagrams of 64 bytes '
expect_line "$WORK/all.err" '^vesk stream: reached [0-9,]+/s of the 10,000,000/s asked$'
# ... and at a rate in reach it stays quiet; one datagram is one. A busy
# machine can hold a stream back past its deadline so that it truly falls
# short and says so (1 % of a second: held back 10 ms near its end): that
# warning must agree with its own figures (more than 1 % below the rate),
# and a stream that always falls short fails, so of three tries at most
# two may be held back.
quiet=0
for try in 1 2 3; do
  run reach "$VESK" stream "127.0.0.1:$PORT" --rate 2000 --duration 1
  expect_rc reach 0
  if [[ ! -s $WORK/reach.err ]]; then
    quiet=1
    break
  fi
  reached=$(sed -nE 's/.* s: ([0-9.]+) datagrams\/s, .*/\1/p' "$WORK/reach.out")
  [[ $(wc -l <"$WORK/reach.err") -eq 1 ]] &&
    grep -Eq '^vesk stream: reached [0-9,]+/s of the 2,000/s asked$' "$WORK/reach.err" &&
    awk -v r="$reached" 'BEGIN { exit !(r != "" && r < 0.99 * 2000) }' ||
    fail "a stream in reach warned: $(cat "$WORK/reach.out" "$WORK/reach.err")"
  echo "note: try $try of the stream in reach was held back: $(cat "$WORK/reach.out")"
done
((quiet)) || fail "a stream in reach fell short three times: $(cat "$WORK/reach.out" "$WORK/reach.err")"
run one "$VESK" stream "127.0.0.1:$PORT" --count 1
expect_rc one 0
expect_line "$WORK/one.out" '^sent 1 datagram of 64 bytes to '
wait_exit "$fast_pid" 10

# --timeout ends a sink that got no stream datagram, even with other
# datagrams arriving.
start_sink timeout --timeout 0.5
exec 5>"/dev/udp/127.0.0.1/$PORT" || fail "cannot open /dev/udp"
printf 'not a stream' >&5
exec 5>&-
wait_exit "$timeout_pid" 5
[[ $RC -eq 1 ]] || fail "sink --timeout: exit status $RC, want 1"
expect_line "$WORK/timeout.err" '^vesk sink: no stream datagram in 0\.5 s \(--timeout\), giving up$'
expect_line "$WORK/timeout.err" '^vesk sink: 1 datagram ignored: too short for a stream header$'

# A stream that nobody receives (every datagram refused): status 1. The
# stream counts a refusal when the port unreachable of one send is back
# before the next; on a busy machine the kernel may hand that work to a
# thread (ksoftirqd) that waits its turn, so the sends are 100 ms apart.
run nobody "$VESK" stream "127.0.0.1:$PORT" --count 10 --rate 10
expect_rc nobody 1
expect_line "$WORK/nobody.out" '^sent 10 datagrams of 64 bytes'
expect_line "$WORK/nobody.err" "^vesk stream: 127\\.0\\.0\\.1:$PORT refused every datagram \\(port unreachable\\): nobody listens there$"
echo "ok"
