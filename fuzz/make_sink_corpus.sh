#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Writes fuzz/sink_corpus/: real datagrams of vesk stream, captured on
# loopback by vesk listen, in the sink fuzzer's input form (a table bound,
# then one raw record per datagram: flags, 2 bytes of clock advance, length,
# bytes). Usage: fuzz/make_sink_corpus.sh BUILD_DIR (with the tool built).
set -euo pipefail
cd "$(dirname "$0")/.."
vesk=${1:?build directory}/tools/vesk
out=fuzz/sink_corpus
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# capture NAME COUNT STREAM_ARGS...: one corpus file of the datagrams of a
# run of COUNT (and its 3 end datagrams).
capture() {
  local name=$1 count=$2 port=47231
  shift 2
  timeout 10 "$vesk" listen "$port" --hex --count $((count + 3)) >"$work/listen" &
  local listener=$!
  sleep 0.3
  "$vesk" stream "127.0.0.1:$port" --count "$count" "$@" >/dev/null
  wait "$listener"
  {
    printf '\x04'
    sed -nE 's/^[^ ]+ -> [^ ]+  ([0-9]+) bytes  (.*)$/\1 \2/p' "$work/listen" |
      while read -r len hex; do
        printf '\x00\x00\x01'
        printf "\\x$(printf %02x "$len")"
        xxd -r -p <<<"${hex// /}"
      done
  } >"$out/$name"
}
capture run_of_5 5 --rate 1000
capture run_of_20_size_40 20 --rate 2000 --size 40
capture run_of_3_size_255 3 --rate 1000 --size 255
ls -l "$out"
