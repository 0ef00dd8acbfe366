#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# vesk stream into vesk sink on loopback, beside iperf3 on the same path:
#
#   bench/stream_compare.sh [--seconds S] [--rounds N] [VESK]
#
# Each round runs, one after the other and each for S seconds (default 3):
#   vesk_64_plain        vesk stream --size 64 paced to 1.5 M datagrams/s
#                        into vesk sink --no-coalesce
#   vesk_64_coalescing   the same at 4 M/s into vesk sink (coalescing on)
#   vesk_1400_coalescing 1400-byte datagrams at 2.2 M/s (24.6 Gbit/s)
#                        into vesk sink
#   iperf3_64            iperf3 -u -b 0 -l 64 (client and server)
# and prints a RESULT line for each: datagrams per second received, Gbit/s
# of UDP payload, and the datagrams lost. After the rounds a MEDIAN line
# per variant gives the median rate over the rounds and the lost ones in
# all, and the ratio of vesk_64_coalescing to iperf3_64.
#
# VESK defaults to build/bench/tools/vesk. Receiver and sender are pinned
# to two processors (the two idlest this process may use, sampled at the
# start), the same two for every variant. Everything goes to 127.0.0.1. iperf3 is a comparator
# only (Debian: iperf3); without it those rows are left out and say so.
# Every program runs under timeout, so a round ends whatever happens.
set -euo pipefail
export LC_ALL=C

seconds=3
rounds=3
# Paced rates, datagrams per second (vesk stream's --rate, at most 10 M).
rate_plain=1500000
rate_coalescing=4000000
rate_1400=2200000
while (($# > 0)); do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    -*) echo "usage: $0 [--seconds S] [--rounds N] [VESK]" >&2; exit 2 ;;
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

# The two processors this process may use that were idlest over the last
# half second (a shared machine's other jobs pin processors too), leaving
# out processor 0, which tends to take the device interrupts, when there
# are others.
allowed=$(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{ if (NF == 2) for (i = $1; i <= $2; i++) print i; else print $1 }')
if [[ $(wc -l <<<"$allowed") -gt 2 ]]; then
  allowed=$(grep -vx 0 <<<"$allowed")
fi
idle_times() { awk '$1 ~ /^cpu[0-9]+$/ { print substr($1, 4), $5 + $6 }' /proc/stat; }
idle_times >"$work/idle.0"
sleep 0.5
idle_times >"$work/idle.1"
cpus=$(join "$work/idle.0" "$work/idle.1" | awk '{ print $3 - $2, $1 }' |
  sort -k2,2 | join -1 2 -2 1 - <(sort <<<"$allowed") | sort -k2,2nr | head -2 |
  awk '{ print $1 }' | tr '\n' ' ')
read -r tx_cpu rx_cpu <<<"$cpus"
rx_cpu=${rx_cpu:-$tx_cpu}
port=47811

# A field of the last summary line of vesk sink --json.
field() { # file name
  sed -n 's/.*"event":"summary".*"'"$2"'":\([0-9.]*\).*/\1/p' "$1" | tail -1
}

result() { # variant datagrams/s bytes lost
  awk -v v="$1" -v r="$2" -v b="$3" -v l="$4" 'BEGIN {
        printf "RESULT workload=stream variant=%s datagrams_per_s=%.0f gbit_per_s=%.3f lost=%s\n",
               v, r, r * b * 8 / 1e9, l }' | tee -a "$work/results"
}

run_vesk() { # variant size rate sink-options...
  local variant=$1 size=$2 rate=$3
  shift 3
  taskset -c "$rx_cpu" timeout $((seconds + 10)) "$vesk" sink "$port" --once --idle 1000 --json "$@" \
    >"$work/sink.out" 2>"$work/sink.err" &
  local sink=$!
  sleep 0.3
  # --duration is a deadline: the run ends after S seconds whatever it sent.
  taskset -c "$tx_cpu" timeout $((seconds + 10)) "$vesk" stream "127.0.0.1:$port" \
    --rate "$rate" --duration "$seconds" --size "$size" >"$work/stream.out" 2>&1 || true
  wait "$sink" || true
  local received lost sent
  received=$(field "$work/sink.out" received)
  lost=$(field "$work/sink.out" lost)
  sent=$(field "$work/sink.out" sent)
  if [[ -z $received || -z $lost || -z $sent ]]; then
    echo "SKIPPED workload=stream variant=$variant reason=\"no summary with the sender's total: $(head -c 300 "$work/stream.out" "$work/sink.err" | tr '\n' ' ')\""
    return
  fi
  # The sink's rate runs from its first datagram to its last; lost is
  # against the total the stream's end datagrams carry.
  result "$variant" "$(field "$work/sink.out" rate)" "$size" "$lost"
}

run_iperf3() {
  if ! command -v iperf3 >/dev/null; then
    echo "SKIPPED workload=stream variant=iperf3_64 reason=\"iperf3 is not installed\""
    return
  fi
  taskset -c "$rx_cpu" timeout $((seconds + 10)) iperf3 -s -1 -B 127.0.0.1 -p "$port" \
    >/dev/null 2>&1 &
  local server=$!
  sleep 0.3
  taskset -c "$tx_cpu" timeout $((seconds + 10)) iperf3 -c 127.0.0.1 -p "$port" -u -b 0 -l 64 \
    -t "$seconds" -J >"$work/iperf3.json" 2>&1 || true
  wait "$server" || true
  # The receiver's sum: packets, lost packets, seconds.
  local line
  line=$(awk '/"sum_received"/ { on = 1 } on && /"seconds"|"packets"|"lost_packets"/ {
                gsub(/[",:]/, " "); v[$1] = $2 }
              on && /}/ { print v["packets"], v["lost_packets"], v["seconds"]; exit }' \
    "$work/iperf3.json")
  if [[ -z $line ]]; then
    echo "SKIPPED workload=stream variant=iperf3_64 reason=\"no receiver sum in iperf3's output\""
    return
  fi
  local packets lost secs
  read -r packets lost secs <<<"$line"
  result iperf3_64 "$(awk -v p="$packets" -v s="$secs" 'BEGIN { print p / s }')" 64 "$lost"
}

echo "INFO suite=stream_compare seconds=$seconds rounds=$rounds cpus=$tx_cpu,$rx_cpu"
for ((round = 1; round <= rounds; round++)); do
  run_vesk vesk_64_plain 64 "$rate_plain" --no-coalesce
  run_vesk vesk_64_coalescing 64 "$rate_coalescing"
  run_vesk vesk_1400_coalescing 1400 "$rate_1400"
  run_iperf3
done
[[ -s $work/results ]] || exit 1
awk '{
       for (i = 2; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
       v = f["variant"]; n[v]++; r[v, n[v]] = f["datagrams_per_s"] + 0
       g[v, n[v]] = f["gbit_per_s"] + 0; lost[v] += f["lost"]
       if (!(v in seen)) { seen[v] = 1; order[++m] = v }
     }
     function median(a, v, k,   i, j, t, x) {
       for (i = 1; i <= k; i++) x[i] = a[v, i]
       for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++)
         if (x[j] < x[i]) { t = x[i]; x[i] = x[j]; x[j] = t }
       return k % 2 ? x[(k + 1) / 2] : (x[k / 2] + x[k / 2 + 1]) / 2
     }
     END {
       for (i = 1; i <= m; i++) {
         v = order[i]; med[v] = median(r, v, n[v])
         printf "MEDIAN workload=stream variant=%s rounds=%d datagrams_per_s=%.0f gbit_per_s=%.3f lost_in_all=%d\n",
                v, n[v], med[v], median(g, v, n[v]), lost[v]
       }
       if (("vesk_64_coalescing" in med) && ("iperf3_64" in med) && med["iperf3_64"] > 0)
         printf "RATIO vesk_64_coalescing_vs_iperf3_64=%.2f\n", med["vesk_64_coalescing"] / med["iperf3_64"]
     }' "$work/results"
