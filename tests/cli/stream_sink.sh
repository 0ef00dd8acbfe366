# SPDX-License-Identifier: MIT
# vesk stream into vesk sink on loopback: counts and bytes of two runs kept
# apart, the JSON lines, the stream's result line; then hand-made datagrams
# (one sender, sequence numbers out of order and twice) to check the sink's
# accounting through the real receive path; the sink's ends (idle, signal,
# nothing received); the status line only on a terminal.
source "$(dirname "$0")/lib.sh"

num='[0-9]+'
dec1='[0-9]+\.[0-9]'
dec3='[0-9]+\.[0-9]{3}'

# Two runs, one paced by datagrams per second and one by bit rate
# (400 kbit/s of 100-byte datagrams is 500 datagrams/s: 200 in 0.4 s). The
# rates leave the sink's receive buffer over 100 ms of slack, so that a
# loaded machine loses nothing.
start_sink json --json --idle 1000 --interval 0.2
run a "$VESK" stream "127.0.0.1:$PORT" --rate 1000 --count 1000 --size 200
expect_rc a 0
expect_line "$WORK/a.out" "^sent 1000 datagrams of 200 bytes to 127\\.0\\.0\\.1:$PORT in $dec3 s: $dec1 datagrams/s, $dec3 Mbit/s payload, run [0-9a-f]{16}$"
run b "$VESK" stream "127.0.0.2:$PORT" --bitrate 400k --size 100 --duration 0.4
expect_rc b 0
expect_line "$WORK/b.out" "^sent 200 datagrams of 100 bytes to 127\\.0\\.0\\.2:$PORT in $dec3 s: "
# The sends that carried them: at 1000/s about one per datagram (a late
# wake-up sends what fell due together), never more than 64 a send.
expect_line "$WORK/a.out" "^in $num sends of up to 64, segmented$"
sends=$(sed -nE 's/^in ([0-9]+) sends .*/\1/p' "$WORK/a.out")
((sends >= 16 && sends <= 1000)) || fail "1000 datagrams in $sends sends"
[[ $(wc -l <"$WORK/a.out") -eq 2 && ! -s $WORK/a.err ]] ||
  fail "stream printed more than its result: $(cat "$WORK/a.out" "$WORK/a.err")"
wait_exit "$json_pid" 20
[[ $RC -eq 0 ]] || fail "sink exit status $RC: $(cat "$WORK/json.err")"
out=$WORK/json.out
fields="\"from\":\"127\\.0\\.0\\.1:$num\",\"received\":$num,\"bytes\":$num,\"rate\":($dec1|null),\"mbits\":($dec3|null),\"lost\":$num,\"sent\":($num|null),\"out_of_order\":$num,\"duplicates\":$num,\"implausible\":$num,\"jitter_ms\":$dec3,\"reads\":$num,\"coalesced\":(true|false)"
line_re="^\\{\"event\":\"(interval|summary)\",\"run\":\"[0-9a-f]{16}\",$fields\\}$"
# Each summary is followed by the run's "path" object (path_loopback.sh
# checks its fields).
bad=$(grep -Ev '^\{"event":"path","run":"[0-9a-f]{16}",' "$out" | grep -Evc "$line_re")
[[ $(grep -c '^{"event":"path",' "$out") -eq $(grep -c '^{"event":"summary",' "$out") ]] ||
  fail "not one path object per summary: $(cat "$out")"
[[ $bad -eq 0 ]] || fail "$bad lines are not the sink's JSON: $(cat "$out")"
expect_count "$out" '"event":"summary"' 2
expect_count "$out" '"event":"summary",.*"received":1000,"bytes":200000,.*"lost":0,"sent":1000,"out_of_order":0,"duplicates":0,"implausible":0,' 1
expect_count "$out" '"event":"summary",.*"received":200,"bytes":20000,.*"lost":0,"sent":200,"out_of_order":0,"duplicates":0,"implausible":0,' 1
runs=$(grep '"summary"' "$out" | sed -E 's/.*"run":"([0-9a-f]+)".*/\1/' | sort -u | wc -l)
[[ $runs -eq 2 ]] || fail "the two runs share an id: $(cat "$out")"
expect_line "$out" '"event":"interval"'

# Hand-made datagrams from one socket: sequence numbers 0 1 3 2 3 5 of one
# run, then a datagram too short for a header. No end datagram: the
# sender's total is unknown.
start_sink text --idle 500
# datagram SEQ: the header (magic, version 1, no flags), run
# 0a0b0c0d01020304, send time 1 s, 7 bytes of payload. Written to a file
# first: each write to a UDP descriptor is a datagram of its own.
datagram() {
  printf 'VSTM\x01\x00\x00\x00\x0a\x0b\x0c\x0d\x01\x02\x03\x04'
  printf "\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x$(printf %02x "$1")"
  printf '\x00\x00\x00\x00\x3b\x9a\xca\x00payload'
}
exec 5>"/dev/udp/127.0.0.1/$PORT" || fail "cannot open /dev/udp"
for seq in 0 1 3 2 3 5; do
  datagram "$seq" >"$WORK/datagram"
  cat "$WORK/datagram" >&5
done
printf 'hi' >&5
exec 5>&-
wait_exit "$text_pid" 20
[[ $RC -eq 0 ]] || fail "sink exit status $RC: $(cat "$WORK/text.err")"
expect_line "$WORK/text.out" "^summary  run 0a0b0c0d01020304 from 127\\.0\\.0\\.1:$num: received 6, bytes 234, rate (-|$dec1) datagrams/s \\((-|$dec3) Mbit/s payload\\), lost 1 \\(16\\.7%; sender's total unknown\\), out of order 1, duplicates 1, implausible 0, jitter $dec3 ms, in [1-6] reads?, coalesced$"
expect_line "$WORK/text.err" '^vesk sink: 1 datagram ignored: too short for a stream header$'

# Batches of the stream, which the library sends segmented, into a sink
# that coalesces (its default) and one that does not: every datagram counts
# on its own. 150 datagrams at a rate out of reach leave in batches of up
# to 64 at once; all of them fit the default receive buffer (about 180 KiB
# read one by one), so a sink that is slow to run loses none.
for coalesce in "" --no-coalesce; do
  start_sink batches --json --idle 500 $coalesce
  run s "$VESK" stream "127.0.0.1:$PORT" --rate 10000000 --count 150 --size 300
  expect_rc s 0
  wait_exit "$batches_pid" 20
  [[ $RC -eq 0 ]] || fail "sink $coalesce exit status $RC: $(cat "$WORK/batches.err")"
  expect_count "$WORK/batches.out" '"event":"summary",.*"received":150,"bytes":45000,.*"lost":0,"sent":150,"out_of_order":0,"duplicates":0,"implausible":0,' 1
  grep -q 'coalescing' "$WORK/batches.err" && fail "sink $coalesce: $(cat "$WORK/batches.err")"
done

# Stopped by SIGTERM: the summary still comes, status 0; without any
# datagram, status 1 and the reason.
start_sink stopped --idle 60000
run c "$VESK" stream "127.0.0.1:$PORT" --count 50 --rate 10000
expect_rc c 0
for ((i = 0; i < 100; ++i)); do # until the sink has its first report
  grep -q '^interval' "$WORK/stopped.out" && break
  sleep 0.05
done
kill -TERM "$stopped_pid"
wait_exit "$stopped_pid" 5
[[ $RC -eq 0 ]] || fail "sink exit status $RC after SIGTERM"
expect_line "$WORK/stopped.out" '^summary  run [0-9a-f]{16} from .*: received 50, bytes 3200, .*lost 0 of 50 \(0\.0%\)'
start_sink empty
kill -INT "$empty_pid"
wait_exit "$empty_pid" 5
[[ $RC -eq 1 ]] || fail "sink without datagrams: exit status $RC, want 1"
expect_line "$WORK/empty.err" '^vesk sink: no stream datagram received$'

# A sink that starts late on the port: the refused sends are sent again
# and every datagram still counts as sent; the stream ends with status 0,
# and the sink counts what it missed against the sender's total.
start_bg early "$VESK" stream "127.0.0.1:$PORT" --count 2000 --rate 2000
sleep 0.3
start_bg late "$VESK" sink "$PORT" --once --idle 500
wait_exit "$early_pid" 10
[[ $RC -eq 0 ]] || fail "stream to a late sink: exit status $RC"
expect_line "$WORK/early.out" '^sent 2000 datagrams of 64 bytes'
expect_line "$WORK/early.err" '^vesk stream: [0-9]+ sends? refused by 127\.0\.0\.1:'
wait_exit "$late_pid" 10
expect_line "$WORK/late.out" '^summary  run .* lost [1-9][0-9]* of 2000 '

# A status line on a terminal only.
if command -v script >/dev/null; then
  start_sink tty --idle 300
  run tty script -qec "$VESK stream 127.0.0.1:$PORT --rate 5000 --count 2000" /dev/null
  expect_rc tty 0
  grep -q $'\r\e\[Kstream [0-9]*/2000 sent' "$WORK/tty.out" ||
    fail "no progress line on a terminal: $(cat -A "$WORK/tty.out")"
  wait_exit "$tty_pid" 10
else
  echo "note: script(1) missing, terminal progress not checked"
fi
echo "ok"
