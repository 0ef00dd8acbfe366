#!/usr/bin/env bash
# The whole test suite built with AddressSanitizer + UndefinedBehaviorSanitizer
# (leak checking on), then the concurrency tests built with ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/../.."

# The network fault tests drop packets with nftables.
if ! dpkg-query -W -f='${Status}' nftables 2>/dev/null | grep -q "ok installed"; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends nftables
fi

start=$SECONDS
cmake --workflow --preset asan
echo "sanitizers: asan+ubsan suite took $((SECONDS - start)) s"

start=$SECONDS
cmake --workflow --preset tsan
echo "sanitizers: tsan concurrency tests took $((SECONDS - start)) s"
