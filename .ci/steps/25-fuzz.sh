#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Bounded runs of the fuzzers (libFuzzer, ASan + UBSan): the sink fuzzer
# (vesk sink's datagram parsing and run table, no network), the control-data
# fuzzer (the library's readers of control data and error records, no
# network), then the API fuzzer inside a network namespace of its own that
# has only loopback, so that nothing it sends can leave the machine. New
# inputs go to build/fuzz/corpus, build/fuzz/sink_corpus and
# build/fuzz/control_corpus, crashes to build/fuzz/artifacts; a crash fails
# this step and must be added to fuzz/regressions/ (or fuzz/sink_corpus/,
# fuzz/control_corpus/) together with its fix.
set -euo pipefail
cd "$(dirname "$0")/../.."

FUZZ_SECONDS=${FUZZ_SECONDS:-60}
SINK_FUZZ_SECONDS=${SINK_FUZZ_SECONDS:-25}
CONTROL_FUZZ_SECONDS=${CONTROL_FUZZ_SECONDS:-20}

if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ missing (installed by .ci/run)" >&2
  exit 1
fi

cmake --preset fuzz
cmake --build --preset fuzz

mkdir -p build/fuzz/corpus build/fuzz/sink_corpus build/fuzz/control_corpus build/fuzz/artifacts
build/fuzz/fuzz/vesk_sink_fuzzer \
  -max_total_time="$SINK_FUZZ_SECONDS" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix=build/fuzz/artifacts/sink- \
  build/fuzz/sink_corpus fuzz/sink_corpus
echo "fuzz: sink ${SINK_FUZZ_SECONDS} s clean; $(ls build/fuzz/sink_corpus | wc -l) inputs in build/fuzz/sink_corpus"

build/fuzz/fuzz/vesk_control_fuzzer \
  -max_total_time="$CONTROL_FUZZ_SECONDS" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix=build/fuzz/artifacts/control- \
  build/fuzz/control_corpus fuzz/control_corpus
echo "fuzz: control data ${CONTROL_FUZZ_SECONDS} s clean; $(ls build/fuzz/control_corpus | wc -l) inputs in build/fuzz/control_corpus"

if [[ $(id -u) -ne 0 ]]; then
  echo "fuzz: API fuzzer skipped: needs root for a network namespace of its own (unshare -n)"
  exit 0
fi
unshare -n -- sh -c '
  ip link set lo up
  exec build/fuzz/fuzz/vesk_api_fuzzer \
    -max_total_time="$1" -max_len=512 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix=build/fuzz/artifacts/ \
    build/fuzz/corpus fuzz/corpus fuzz/regressions
' fuzz "$FUZZ_SECONDS"
echo "fuzz: API ${FUZZ_SECONDS} s clean; $(ls build/fuzz/corpus | wc -l) inputs in build/fuzz/corpus"
