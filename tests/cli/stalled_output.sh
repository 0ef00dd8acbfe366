# SPDX-License-Identifier: MIT
# echo and listen writing into a pipe that nobody reads: the echo server
# keeps answering and counts the lines it could not write, the listener
# keeps counting, and the first SIGTERM ends either at once, with the totals
# when the pipe has room for them and without them when it has none.
source "$(dirname "$0")/lib.sh"

# stalled_pipe NAME: a FIFO held open for reading on descriptor 3 (read and
# write, so opening never waits), read by nobody unless the test says so.
stalled_pipe() {
  mkfifo "$WORK/$1.fifo" || fail "mkfifo"
  exec 3<>"$WORK/$1.fifo"
}

# Fills the pipe on descriptor 3 until it takes no more.
fill_pipe() {
  dd if=/dev/zero bs=4096 count=64 oflag=nonblock >&3 2>/dev/null
}

# Reads what the pipe on descriptor 3 holds, without waiting; the filler's
# zero bytes are left out.
drain_pipe() {
  dd iflag=nonblock bs=65536 count=64 <&3 2>/dev/null | tr -d '\0'
}

# stop_within PID SECONDS: SIGTERM once; the process must be gone in time.
stop_within() {
  kill -TERM "$1"
  wait_exit "$1" "$2"
  [[ $RC -eq 0 ]] || fail "exit status $RC after SIGTERM"
}

# The echo server keeps answering into a full pipe, and the first SIGTERM
# ends it while the pipe is still full: it gives up its totals rather than
# wait for a reader.
stalled_pipe echo
"$VESK" echo --port 0 >"$WORK/echo.fifo" 2>"$WORK/echo.err" &
echo_pid=$!
BG_PIDS+=("$echo_pid")
read -r -t 10 first <&3 || fail "no start-up line from echo"
[[ $first =~ ^echo\ server\ on\ 0\.0\.0\.0:([0-9]+)$ ]] || fail "start-up line: $first"
port=${BASH_REMATCH[1]}
fill_pipe
run ping "$VESK" ping "127.0.0.1:$port" -c 20 -i 0 -W 1000 -q
expect_rc ping 0
expect_line "$WORK/ping.out" '^20 sent, 20 received, 0 lost'
stop_within "$echo_pid" 5
drain_pipe >"$WORK/echo.lines"
[[ -s $WORK/echo.lines ]] && fail "echo wrote into a full pipe: $(cat "$WORK/echo.lines")"
[[ -s $WORK/echo.err ]] && fail "echo wrote to stderr: $(cat "$WORK/echo.err")"
exec 3>&-

# The listener keeps counting into a full pipe; once the reader is back,
# its lines and totals get through, and the totals say how many lines were
# lost.
stalled_pipe listen
"$VESK" listen 0 >"$WORK/listen.fifo" 2>"$WORK/listen.err" &
listen_pid=$!
BG_PIDS+=("$listen_pid")
read -r -t 10 first <&3 || fail "no start-up line from listen"
[[ $first =~ ^listening\ on\ 0\.0\.0\.0:([0-9]+)$ ]] || fail "start-up line: $first"
port=${BASH_REMATCH[1]}
fill_pipe
head -c 5000 /dev/zero >"$WORK/raw.in"
run send "$VESK" send "127.0.0.1:$port" --raw <"$WORK/raw.in"
expect_rc send 0
# Only once the listener has taken them is the pipe read again.
wait_consumed "$port" "$listen_pid"
drain_pipe >"$WORK/listen.lines"
run send2 "$VESK" send "127.0.0.1:$port" one more
expect_rc send2 0
for ((i = 0; i < 200; ++i)); do # until the listener has printed it
  drain_pipe >>"$WORK/listen.lines"
  grep -q '  8 bytes  one more$' "$WORK/listen.lines" && break
  sleep 0.05
done
expect_line "$WORK/listen.lines" '^127\.0\.0\.1:[0-9]+ .* 8 bytes  one more$'
stop_within "$listen_pid" 5
drain_pipe >>"$WORK/listen.lines"
written=$(grep -Ec '^127\.0\.0\.1:[0-9]+ .* (1472|584) bytes  ' "$WORK/listen.lines")
[[ $written -lt 4 ]] || fail "every line was written into a full pipe: $(cat "$WORK/listen.lines")"
expect_line "$WORK/listen.lines" "^received 5 datagrams, 5008 bytes \(full datagram lengths\), 0 truncated, $((4 - written)) lines? not written \(output stalled\)$"
exec 3>&-
echo "ok"
