# SPDX-License-Identifier: MIT
# vesk demo: the echo thread answers every request of the ping client.
source "$(dirname "$0")/lib.sh"

run demo "$VESK" demo -c 20 -i 0 -s 200
expect_rc demo 0
out=$WORK/demo.out
expect_line "$out" '^echo server on 127\.0\.0\.1:[0-9]+ \(thread of this process\)$'
expect_count "$out" '^200 bytes from 127\.0\.0\.1:[0-9]+: seq=[0-9]+ time=' 20
expect_line "$out" '^20 sent, 20 received, 0 lost \(0\.0%\), 0 duplicated, 0 out of order'
expect_line "$out" '^rtt min/avg/median/p99/max = '
expect_line "$out" '^echo server answered 20 datagrams, 4000 bytes$'
echo "ok"
