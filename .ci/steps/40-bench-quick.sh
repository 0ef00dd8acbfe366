#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Benchmark suite, quick mode: builds it (Release, bench preset), runs
# `vesk_bench --quick` and `bench/profile.sh --quick`. Figures are printed,
# never judged: no time is asserted. profile.sh fails only when a hot path
# makes other system calls than the library's design (2 per receive, 1 per
# send, 0 per packet operation), which is a count, not a time.
set -euo pipefail
cd "$(dirname "$0")/../.."

source .ci/lib.sh
need_packages valgrind strace

start=$SECONDS
cmake --preset bench >/dev/null
cmake --build build/bench --target vesk_bench
timeout 170 build/bench/bench/vesk_bench --quick
timeout 300 bench/profile.sh --quick build/bench/bench/vesk_bench
echo "bench stage: $((SECONDS - start)) s"
