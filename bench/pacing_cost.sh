#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What pacing costs the sender: vesk stream beside iperf3 -u at one paced
# rate on loopback, and the jitter that vesk sink reports at a low rate:
#
#   bench/pacing_cost.sh [--seconds S] [--rounds N] [--rate R] [VESK]
#
# Each round runs, one after the other, for S seconds (default 5) each:
#   iperf3        iperf3 -u -l 64 -b (R x 512) bit/s: R datagrams/s of 64
#                 bytes (default R = 100000), into iperf3 -s
#   vesk_tick     vesk stream --rate R --size 64 (default tick, 1 ms) into
#                 vesk sink --once
#   vesk_tick0    the same with --tick 0: a wake-up per datagram, as the
#                 stream paced before it had ticks
#   jitter_tick   vesk stream --rate 1000 --size 64 into vesk sink --once
#                 --json: the summary's jitter_ms, with the default tick
#   jitter_tick0  the same with --tick 0
# and prints a RESULT line for each: the sender's processor time (user and
# system, seconds, from the shell's `time`), the datagrams it sent per
# second, and for the jitter rows the sink's jitter figure in ms. After the
# rounds a MEDIAN line per row, and the ratio of vesk_tick's processor time
# to iperf3's.
#
# VESK defaults to build/bench/tools/vesk. The sender and the receiver are
# pinned to the last two processors this process may use. Everything goes
# to 127.0.0.1. iperf3 is a comparator only (Debian: iperf3); without it
# those rows are left out and say so. Every program runs under timeout.
set -euo pipefail
export LC_ALL=C

seconds=5
rounds=3
rate=100000
while (($# > 0)); do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --rate) rate=$2; shift 2 ;;
    -*) echo "usage: $0 [--seconds S] [--rounds N] [--rate R] [VESK]" >&2; exit 2 ;;
    *) break ;;
  esac
done
vesk=${1:-build/bench/tools/vesk}
if [[ ! -x $vesk ]]; then
  echo "$0: $vesk is not the vesk tool (build it first)" >&2
  exit 2
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

allowed=$(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{ if (NF == 2) for (i = $1; i <= $2; i++) print i; else print $1 }')
read -r rx_cpu tx_cpu <<<"$(tail -n 2 <<<"$allowed" | tr '\n' ' ')"
tx_cpu=${tx_cpu:-$rx_cpu}
port=47831
TIMEFORMAT='%3U %3S'

# cpu_of FILE: user + system seconds from the last `time` line of FILE.
cpu_of() { awk 'NF == 2 && $1 ~ /^[0-9.]+$/ { t = $1 + $2 } END { printf "%.3f", t }' "$1"; }

result() { # row cpu_seconds datagrams_per_s [jitter_ms]
  printf 'RESULT row=%s cpu_s=%s datagrams_per_s=%s%s\n' "$1" "$2" "$3" \
    "${4:+ jitter_ms=$4}" | tee -a "$work/results"
}

run_iperf3() {
  if ! command -v iperf3 >/dev/null; then
    echo "NOTE iperf3 is not installed: its row is left out"
    return
  fi
  taskset -c "$rx_cpu" timeout $((seconds + 10)) iperf3 -s -1 -p "$port" >/dev/null 2>&1 &
  local server=$!
  sleep 0.5
  { time taskset -c "$tx_cpu" timeout $((seconds + 10)) iperf3 -u -c 127.0.0.1 -p "$port" \
    -l 64 -b $((rate * 64 * 8)) -t "$seconds" -J >"$work/iperf3.json"; } 2>"$work/iperf3.time" || true
  wait "$server" || true
  local packets
  packets=$(grep -o '"packets":[[:space:]]*[0-9]*' "$work/iperf3.json" | tail -n 1 | grep -o '[0-9]*$')
  result iperf3 "$(cpu_of "$work/iperf3.time")" "$((${packets:-0} / seconds))"
}

run_vesk() { # row rate tick
  local row=$1 r=$2 tick=$3
  taskset -c "$rx_cpu" timeout $((seconds + 10)) "$vesk" sink "$port" --once --idle 1000 --json \
    >"$work/sink.out" 2>"$work/sink.err" &
  local sink=$!
  sleep 0.3
  { time taskset -c "$tx_cpu" timeout $((seconds + 10)) "$vesk" stream "127.0.0.1:$port" \
    --rate "$r" --size 64 --duration "$seconds" --tick "$tick" >"$work/stream.out"; } 2>"$work/stream.time" || true
  wait "$sink" || true
  local sent jitter=""
  sent=$(sed -nE 's/^sent ([0-9]+) datagrams.*/\1/p' "$work/stream.out")
  [[ $row == jitter_* ]] &&
    jitter=$(sed -n 's/.*"event":"summary".*"jitter_ms":\([0-9.]*\).*/\1/p' "$work/sink.out" | tail -n 1)
  result "$row" "$(cpu_of "$work/stream.time")" "$((${sent:-0} / seconds))" "$jitter"
}

echo "INFO rate=$rate seconds=$seconds rounds=$rounds tx_cpu=$tx_cpu rx_cpu=$rx_cpu vesk=$vesk"
for ((round = 1; round <= rounds; ++round)); do
  run_iperf3
  run_vesk vesk_tick "$rate" 1
  run_vesk vesk_tick0 "$rate" 0
  run_vesk jitter_tick 1000 1
  run_vesk jitter_tick0 1000 0
done

median() { # row field
  sed -n "s/^RESULT row=$1 .*$2=\\([0-9.]*\\).*/\\1/p" "$work/results" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}
for row in iperf3 vesk_tick vesk_tick0 jitter_tick jitter_tick0; do
  cpu=$(median "$row" cpu_s)
  [[ -n $cpu ]] || continue
  jitter=$(median "$row" jitter_ms)
  echo "MEDIAN row=$row cpu_s=$cpu datagrams_per_s=$(median "$row" datagrams_per_s)${jitter:+ jitter_ms=$jitter}"
done
iperf=$(median iperf3 cpu_s)
tick=$(median vesk_tick cpu_s)
if [[ -n $iperf && -n $tick ]]; then
  awk -v t="$tick" -v i="$iperf" 'BEGIN { printf "RATIO vesk_tick/iperf3 cpu=%.2f\n", (i > 0 ? t / i : 0) }'
fi
