#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A bounded run of the API fuzzer (libFuzzer, ASan + UBSan) inside a network
# namespace of its own that has only loopback, so nothing it sends can leave
# the machine. New inputs go to build/fuzz/corpus, crashes to
# build/fuzz/artifacts; a crash fails this step and must be added to
# fuzz/regressions/ together with its fix.
set -euo pipefail
cd "$(dirname "$0")/../.."

FUZZ_SECONDS=${FUZZ_SECONDS:-60}

if [[ $(id -u) -ne 0 ]]; then
  echo "fuzz: skipped: needs root for a network namespace of its own (unshare -n)"
  exit 0
fi
if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ missing (installed by .ci/run)" >&2
  exit 1
fi

cmake --preset fuzz
cmake --build --preset fuzz

mkdir -p build/fuzz/corpus build/fuzz/artifacts
unshare -n -- sh -c '
  ip link set lo up
  exec build/fuzz/fuzz/vesk_api_fuzzer \
    -max_total_time="$1" -max_len=512 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix=build/fuzz/artifacts/ \
    build/fuzz/corpus fuzz/corpus fuzz/regressions
' fuzz "$FUZZ_SECONDS"
echo "fuzz: ${FUZZ_SECONDS} s clean; $(ls build/fuzz/corpus | wc -l) inputs in build/fuzz/corpus"
