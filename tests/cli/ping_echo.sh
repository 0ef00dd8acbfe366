# SPDX-License-Identifier: MIT
# vesk echo in the background, vesk ping -c 50 against it: every request
# answered in order, the summary counts and times consistent, a status line
# only on a terminal, and the echo server stopping on SIGTERM with matching
# totals.
source "$(dirname "$0")/lib.sh"

start_bg echo "$VESK" echo --port 0
wait_for_line "$WORK/echo.out" 'echo server on 0\.0\.0\.0:[0-9]+'
port=$(bound_port "$WORK/echo.out")

run ping "$VESK" ping "127.0.0.1:$port" -c 50 -i 2 -s 100 -W 2000
expect_rc ping 0
out=$WORK/ping.out
expect_line "$out" '^50 sent, 50 received, 0 lost \(0\.0%\), 0 duplicated, 0 out of order, time [0-9]+ ms$'
expect_count "$out" "^100 bytes from 127\.0\.0\.1:$port: seq=[0-9]+ time=[0-9.]+ ms$" 50
# Replies numbered 1..50, each once, in order.
seqs=$(sed -nE 's/.* seq=([0-9]+) .*/\1/p' "$out" | tr '\n' ' ')
[[ $seqs == "$(seq -s ' ' 1 50) " ]] || fail "reply sequence: $seqs"
# min <= median <= p99 <= max and min <= avg <= max.
rtt=$(sed -nE 's|^rtt min/avg/median/p99/max = ([0-9.]+)/([0-9.]+)/([0-9.]+)/([0-9.]+)/([0-9.]+) ms$|\1 \2 \3 \4 \5|p' "$out")
[[ -n $rtt ]] || fail "no rtt line: $(cat "$out")"
awk -v r="$rtt" 'BEGIN { split(r, v, " ");
  exit !(v[1] > 0 && v[1] <= v[3] && v[3] <= v[4] && v[4] <= v[5] &&
         v[1] <= v[2] && v[2] <= v[5]) }' || fail "inconsistent rtt figures: $rtt"
[[ -s $WORK/ping.err ]] && fail "ping wrote to stderr (not a terminal): $(cat "$WORK/ping.err")"

# A request sent to another address of the host is answered from that
# address, so the ping's connected endpoint takes every reply.
run other "$VESK" ping "127.0.0.2:$port" -c 10 -i 0 -s 64 -W 2000
expect_rc other 0
expect_line "$WORK/other.out" '^10 sent, 10 received, 0 lost \(0\.0%\)'
expect_count "$WORK/other.out" "^64 bytes from 127\\.0\\.0\\.2:$port: seq=" 10

# On a terminal a long run shows one updating status line on stderr.
if command -v script >/dev/null; then
  run tty script -qec "$VESK ping 127.0.0.1:$port -c 25 -i 5 -q" /dev/null
  expect_rc tty 0
  grep -q $'\r\e\[Kping [0-9]*/25: [0-9]* received' "$WORK/tty.out" ||
    fail "no progress line on a terminal: $(cat -A "$WORK/tty.out")"
  expect_line "$WORK/tty.out" '^25 sent, 25 received, 0 lost'
  served=85 bytes=7040
else
  echo "note: script(1) missing, terminal progress not checked"
  served=60 bytes=5640
fi

# A datagram longer than a packet holds is echoed cut, and the totals count
# the bytes sent back.
head -c 2000 /dev/zero >"/dev/udp/127.0.0.1/$port" || fail "cannot send via /dev/udp"
wait_for_line "$WORK/echo.out" '^127\.0\.0\.1:[0-9]+ -> 127\.0\.0\.1:[0-9]+  2000 bytes \(truncated to 1472\)$'
kill -TERM "$echo_pid"
wait_exit "$echo_pid"
[[ $RC -eq 0 ]] || fail "echo exit status $RC after SIGTERM"
expect_line "$WORK/echo.out" "^echoed $((served + 1)) datagrams, $((bytes + 1472)) bytes sent back$"
expect_count "$WORK/echo.out" "^127\\.0\\.0\\.1:[0-9]+ -> 127\\.0\\.0\\.1:$port  100 bytes$" 50
expect_count "$WORK/echo.out" "^127\\.0\\.0\\.1:[0-9]+ -> 127\\.0\\.0\\.2:$port  64 bytes$" 10
# Replies answered twice and out of order are counted as such, none lost:
# requests 1, 2 get replies 2, 2, 1 (request 1 waits out -W first).
[[ -x $SHUFFLING_ECHO ]] || fail "no shuffling echo server given"
start_bg shuffle "$SHUFFLING_ECHO" 2
wait_for_line "$WORK/shuffle.out" 'shuffling echo on 0\.0\.0\.0:[0-9]+'
sport=$(bound_port "$WORK/shuffle.out")
run odd "$VESK" ping "127.0.0.1:$sport" -c 4 -i 100 -W 300
expect_rc odd 0
expect_line "$WORK/odd.out" '^4 sent, 4 received, 0 lost \(0\.0%\), 2 duplicated, 2 out of order,'
expect_count "$WORK/odd.out" ': seq=[24] time=[0-9.]+ ms \(DUP!\)$' 2
expect_count "$WORK/odd.out" ': seq=[13] time=[0-9.]+ ms \(out of order\)$' 2
echo "ok"
