# SPDX-License-Identifier: MIT
# echo_server on port 0 tells the port the system chose, and a client
# reaches it there.
source "$(dirname "$0")/lib.sh"

start_bg server "$EXAMPLES/echo_server" 0 3 5000
port=$(port_from server)
[[ $port -gt 0 && $port -le 65535 ]] || fail "echo_server printed port '$port'"
run client "$EXAMPLES/echo_client" "127.0.0.1:$port" 3 2000
[[ $RC -eq 0 ]] || fail "echo_client exit status $RC"
expect_line client '^3 of 3 messages came back$'
expect_count client '^sent hello #[1-3] +got back hello #[1-3]  ' 3
echo ok
