# SPDX-License-Identifier: MIT
# vesk listen receiving what vesk send sends on loopback: lines of standard
# input, raw chunks, hex display, a datagram cut to 1472 bytes, totals on
# SIGINT, and send --wait printing an echo server's replies.
source "$(dirname "$0")/lib.sh"

# start_listener NAME ARGS...: vesk listen on a free port; sets PORT.
start_listener() {
  local name=$1
  shift
  start_bg "$name" "$VESK" listen 0 "$@"
  wait_for_line "$WORK/$name.out" 'listening on 0\.0\.0\.0:[0-9]+'
  PORT=$(bound_port "$WORK/$name.out")
}

# Standard input line by line, one datagram each, an empty line included.
start_listener lines --count 4 --timeout 10000
printf 'first line\n\nthird\twith tab\nlast, no newline' >"$WORK/lines.in"
run send "$VESK" send "127.0.0.1:$PORT" <"$WORK/lines.in"
expect_rc send 0
expect_line "$WORK/send.out" "^sent 4 datagrams, 40 bytes to 127\.0\.0\.1:$PORT$"
wait_exit "$lines_pid"
[[ $RC -eq 0 ]] || fail "listen exit status $RC: $(cat "$WORK/lines.err")"
out=$WORK/lines.out
to="-> 127\\.0\\.0\\.1:$PORT"
expect_line "$out" "^127\\.0\\.0\\.1:[0-9]+ $to  10 bytes  first line$"
expect_line "$out" "^127\\.0\\.0\\.1:[0-9]+ $to  0 bytes  $"
expect_line "$out" "^127\\.0\\.0\\.1:[0-9]+ $to  14 bytes  third\\\\twith tab$"
expect_line "$out" "^127\\.0\\.0\\.1:[0-9]+ $to  16 bytes  last, no newline$"
expect_line "$out" '^received 4 datagrams, 40 bytes \(full datagram lengths\), 0 truncated$'

# --raw: 3000 bytes go out as 1472 + 1472 + 56; --hex shows the bytes.
start_listener raw --count 3 --timeout 10000 --hex
{ printf 'AB\000\377'; head -c 2996 /dev/zero; } >"$WORK/raw.in"
run send "$VESK" send "127.0.0.1:$PORT" --raw <"$WORK/raw.in"
expect_rc send 0
expect_line "$WORK/send.out" '^sent 3 datagrams, 3000 bytes'
wait_exit "$raw_pid"
[[ $RC -eq 0 ]] || fail "listen --raw exit status $RC"
expect_line "$WORK/raw.out" '^127\.0\.0\.1:[0-9]+ -> 127\.0\.0\.1:[0-9]+  1472 bytes  41 42 00 ff 00 00 '
expect_count "$WORK/raw.out" '  1472 bytes  ' 2
expect_line "$WORK/raw.out" '^127\.0\.0\.1:[0-9]+ -> 127\.0\.0\.1:[0-9]+  56 bytes  00( 00){55}$'

# A datagram longer than a packet holds is reported with its full length
# and marked as cut. Bash's /dev/udp sends it as one datagram.
start_listener big --count 1 --timeout 10000
head -c 2000 /dev/zero | tr '\0' 'z' >"$WORK/big.in"
cat "$WORK/big.in" >"/dev/udp/127.0.0.1/$PORT" || fail "cannot send via /dev/udp"
wait_exit "$big_pid"
[[ $RC -eq 0 ]] || fail "listen (long datagram) exit status $RC"
expect_line "$WORK/big.out" '^127\.0\.0\.1:[0-9]+ -> 127\.0\.0\.1:[0-9]+  2000 bytes \(truncated to 1472\)  z{1472}$'
expect_line "$WORK/big.out" '^received 1 datagram, 2000 bytes \(full datagram lengths\), 1 truncated$'

# A datagram sent to another loopback address is shown with the local
# address it reached.
start_listener second --count 1 --timeout 10000
run send "$VESK" send "127.0.0.2:$PORT" to the second
expect_rc send 0
wait_exit "$second_pid"
[[ $RC -eq 0 ]] || fail "listen (127.0.0.2) exit status $RC"
expect_line "$WORK/second.out" "^127\\.0\\.0\\.1:[0-9]+ -> 127\\.0\\.0\\.2:$PORT  13 bytes  to the second$"

# SIGINT stops a listener without --count cleanly, with its totals.
start_listener open
run send "$VESK" send "127.0.0.1:$PORT" one datagram
expect_rc send 0
wait_for_line "$WORK/open.out" '  12 bytes  one datagram$'
kill -INT "$open_pid"
wait_exit "$open_pid"
[[ $RC -eq 0 ]] || fail "listen exit status $RC after SIGINT"
expect_line "$WORK/open.out" '^received 1 datagram, 12 bytes \(full datagram lengths\), 0 truncated$'

# --count with a time-out that passes first: network failure, status 1.
run short "$VESK" listen 0 --count 1 --timeout 300
expect_rc short 1
expect_line "$WORK/short.err" 'timed out after 0 of 1 datagrams'

# A burst that vesk stream sends segmented (150 datagrams of one length
# and its 3 end datagrams): every datagram is printed on its own, with and
# without coalescing, and --count takes no more than it prints.
for coalesce in "" --no-coalesce; do
  start_listener burst --count 153 --timeout 10000 $coalesce
  run stream "$VESK" stream "127.0.0.1:$PORT" --count 150 --rate 10000000 --size 100
  expect_rc stream 0
  wait_exit "$burst_pid"
  [[ $RC -eq 0 ]] || fail "listen $coalesce exit status $RC: $(cat "$WORK/burst.err")"
  expect_count "$WORK/burst.out" '  100 bytes  VSTM' 153
  expect_line "$WORK/burst.out" '^received 153 datagrams, 15300 bytes \(full datagram lengths\), 0 truncated$'
  [[ -s $WORK/burst.err ]] && fail "listen $coalesce said: $(cat "$WORK/burst.err")"
  start_listener few --count 10 --timeout 10000 $coalesce
  run stream "$VESK" stream "127.0.0.1:$PORT" --count 150 --rate 10000000 --size 100
  wait_exit "$few_pid"
  [[ $RC -eq 0 ]] || fail "listen --count 10 $coalesce exit status $RC"
  expect_count "$WORK/few.out" '  100 bytes  VSTM' 10
  expect_line "$WORK/few.out" '^received 10 datagrams, 1000 bytes '
done

# send --wait prints the replies of an echo server ...
start_bg echo "$VESK" echo --port 0 --quiet
wait_for_line "$WORK/echo.out" 'echo server on 0\.0\.0\.0:[0-9]+'
eport=$(bound_port "$WORK/echo.out")
printf 'alpha\nbeta\n' >"$WORK/two.in"
run wait "$VESK" send "127.0.0.1:$eport" --wait 2000 <"$WORK/two.in"
expect_rc wait 0
expect_line "$WORK/wait.out" "^reply from 127\.0\.0\.1:$eport  5 bytes  alpha$"
expect_line "$WORK/wait.out" "^reply from 127\.0\.0\.1:$eport  4 bytes  beta$"
expect_line "$WORK/wait.out" '^received 2 replies$'

# ... and fails with status 1 when nobody answers.
start_listener silent --timeout 10000
run nowait "$VESK" send "127.0.0.1:$PORT" hello --wait 200
expect_rc nowait 1
expect_line "$WORK/nowait.err" '^vesk send: no reply within 200 ms$'
echo "ok"
