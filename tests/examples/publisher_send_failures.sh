# SPDX-License-Identifier: MIT
# mcast_publisher counts only the messages it sent: in a network namespace
# of its own (loopback only), a firewall rule drops every second datagram to
# the group on the way out, which the send reports as a failure.
source "$(dirname "$0")/lib.sh"

# nft and ip live in the sbin directories, which a root shell's PATH may
# lack (su without -, some CI runners): look there too, as the test bed does.
PATH=$PATH:/usr/sbin:/sbin
[[ $(id -u) -eq 0 ]] || skip "needs root for a network namespace and nftables"
command -v nft >/dev/null || skip "nft (nftables) is not installed"
command -v unshare >/dev/null || skip "unshare is not installed"

# The namespace's set-up (exit 90: lo, 91: the rules) can fail on a machine
# busy with other tests; each attempt is a fresh namespace, tried again after
# a growing pause, and a set-up that never works is a failure, not a skip.
for attempt in 1 2 3 4 5; do
  run publisher unshare -n bash -c '
    ip link set lo up || exit 90
    nft add table inet vt_pub &&
      nft add chain inet vt_pub out "{ type filter hook output priority 0; }" &&
      nft add rule inet vt_pub out ip daddr 239.255.18.9 udp dport 5900 \
        numgen inc mod 2 == 1 drop || exit 91
    exec "$1" 239.255.18.9:5900 127.0.0.1 4 50
  ' publisher "$EXAMPLES/mcast_publisher"
  [[ $RC -eq 90 || $RC -eq 91 ]] || break
  echo "namespace set-up failed (status $RC, attempt $attempt): $(cat "$WORK/publisher.err")"
  sleep "0.$((2 * attempt))"
done
[[ $RC -eq 90 || $RC -eq 91 ]] && fail "the namespace's set-up failed 5 times (status $RC)"
[[ $RC -eq 1 ]] || fail "mcast_publisher exit status $RC, expected 1 (sends failed)"
expect_count publisher '^published "message [1-4] of 4"' 2
expect_line publisher '^2 published, [0-9]+ acknowledgements$'
expect_line publisher '^2 not sent$'
grep -Eq '^send of "message [1-4] of 4" to the group: ' "$WORK/publisher.err" ||
  fail "no send failure reported on standard error"
echo ok
