#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The whole test suite built with AddressSanitizer + UndefinedBehaviorSanitizer
# (leak checking on), then the concurrency tests built with ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/../.."

# The network fault tests drop packets with nftables.
source .ci/lib.sh
need_packages nftables

start=$SECONDS
cmake --workflow --preset asan
echo "sanitizers: asan+ubsan suite took $((SECONDS - start)) s"

start=$SECONDS
cmake --workflow --preset tsan
echo "sanitizers: tsan concurrency tests took $((SECONDS - start)) s"
