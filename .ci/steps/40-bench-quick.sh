#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Benchmark suite, quick mode: builds it (Release, bench preset) with libuv
# as a peer, runs `vesk_bench --quick`, draws its charts with
# bench/plot.sh, runs `bench/profile.sh --quick` and one short round of
# `bench/stream_compare.sh` (vesk stream into vesk sink beside iperf3).
# Figures are printed,
# never judged: no time is asserted. profile.sh fails only when a hot path
# makes other system calls than the library's design (2 per receive, 1 per
# send, 0 per packet operation; one select and one recvmmsg per batch
# received, one sendmmsg or segmented sendmsg per batch sent), which is a
# count, not a time.
set -euo pipefail
cd "$(dirname "$0")/../.."

source .ci/lib.sh
need_packages valgrind strace pkg-config libuv1-dev gnuplot-nox
# A comparator of the stream figures only, never a dependency of the
# library or the tool.
need_packages iperf3

start=$SECONDS
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cmake --preset bench >/dev/null
cmake --build build/bench --target vesk_bench vesk
timeout 240 build/bench/bench/vesk_bench --quick | tee "$out/quick.txt"
# Every workload ran (none skipped) and the charts can be drawn from it.
if grep -q '^SKIPPED' "$out/quick.txt"; then
  echo "a benchmark workload was skipped" >&2
  exit 1
fi
bench/plot.sh "$out/quick.txt" "$out"
timeout 300 bench/profile.sh --quick build/bench/bench/vesk_bench
# vesk stream into vesk sink beside iperf3 on loopback, one short round.
timeout 120 bench/stream_compare.sh --seconds 1 --rounds 1 build/bench/tools/vesk
# The stream's processor time at a paced rate beside iperf3, one short round.
timeout 120 bench/pacing_cost.sh --seconds 1 --rounds 1 build/bench/tools/vesk
echo "bench stage: $((SECONDS - start)) s"
