#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Three SVG charts from the RESULT lines of one vesk_bench run:
#
#   bench/plot.sh [--png] RUN-OUTPUT [OUT-DIR]
#
#   OUT-DIR/bench-cost.svg     time per operation of every library (and
#                              libuv) variant of the one-thread workloads
#                              (pingpong, drain, send) beside its raw
#                              counterpart, labelled with the median
#                              same-round ratio
#   OUT-DIR/bench-threads.svg  aggregate send rate against the number of
#                              threads, one line per send road (raw dashed)
#   OUT-DIR/bench-spread.svg   aggregate receive rate against the number of
#                              threads on one shared port (spread workload),
#                              each point labelled with its balance
#
# OUT-DIR defaults to the current directory; --png draws PNG files of the
# same names instead. Needs gnuplot (Debian: gnuplot-nox). The times are that run's medians; the ratios are the figures
# to compare (see docs/performance.md).
set -euo pipefail
export LC_ALL=C

ext=svg
terminal="svg dynamic enhanced font \"sans,11\" background \"white\""
if [[ ${1:-} == --png ]]; then
  ext=png
  terminal="pngcairo enhanced font \"sans,10\" background \"white\""
  shift
fi
if (($# < 1 || $# > 2)) || [[ ! -r "$1" ]]; then
  echo "usage: $0 [--png] RUN-OUTPUT [OUT-DIR]" >&2
  exit 2
fi
run=$1
out=${2:-.}
if ! command -v gnuplot >/dev/null; then
  echo "$0: gnuplot is not installed (Debian: apt-get install gnuplot-nox)" >&2
  exit 2
fi
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# RESULT lines as tab-separated workload, variant, threads, median, ratio,
# vs; a further comparison of a row (ratio_vs_NAME=R) follows it as a row of
# its own with ratio R against NAME.
awk '$1 == "RESULT" {
       delete f
       n = 0
       for (i = 2; i <= NF; i++)
         if ((k = index($i, "=")) > 0) {
           key = substr($i, 1, k - 1)
           f[key] = substr($i, k + 1)
           if (key ~ /^ratio_vs_/) also[++n] = key
         }
       row = f["workload"] "\t" f["variant"] "\t" f["threads"] "\t" f["median"]
       print row "\t" f["ratio"] "\t" f["vs"]
       for (j = 1; j <= n; j++)
         print row "\t" f[also[j]] "\t" substr(also[j], 10)
     }' "$run" >"$work/rows"
if [[ ! -s "$work/rows" ]]; then
  echo "$0: no RESULT lines in $run" >&2
  exit 1
fi
cpu=$(sed -n 's/^INFO suite=vesk_bench .*cpu="\([^"]*\)".*/\1/p' "$run" | head -1)
mode=$(sed -n 's/^INFO suite=vesk_bench .*mode=\([a-z]*\) rounds=\([0-9]*\).*/\1 run, \2 rounds/p' "$run" | head -1)
about="${mode:-one run}${cpu:+, $cpu}; medians of that run"
caption="$about, labels: median same-round ratio"

# --- Chart 1: each variant beside its raw counterpart ------------------------

# One file per workload: label, variant time, counterpart time, ratio.
for w in pingpong drain send; do
  awk -F'\t' -v w="$w" '
      $1 == w {
        if (!($2 in t)) t[$2] = $4
        v[++n] = $2; r[n] = $5; vs[n] = $6
      }
      END {
        for (i = 1; i <= n; i++) {
          if (v[i] ~ /^raw_/ || vs[i] == "self" || !(vs[i] in t)) continue
          printf "\"%s\\nvs %s\"\t%s\t%s\t%s\n", v[i], vs[i], t[v[i]], t[vs[i]], r[i]
        }
      }' "$work/rows" >"$work/cost.$w"
done
units() { # workload -> its unit
  awk -v w="$1" '$1 == "RESULT" && index($0, "workload=" w " ") {
                   for (i = 2; i <= NF; i++) if ($i ~ /^unit=/) { print substr($i, 6); exit } }' "$run"
}

{
  cat <<EOF
set terminal $terminal size 1200,1200
set output "$out/bench-cost.$ext"
set multiplot layout 3,1 title "Library and peers beside their raw counterparts (lower is faster)\n{/*0.8 $caption}"
set style data histograms
set style histogram clustered gap 1.5
set style fill solid 0.85 border -1
set boxwidth 0.9
set grid ytics
set yrange [0:*]
set key above
set xtics noenhanced font ",8"
set bmargin 4
EOF
  for w in pingpong drain send; do
    [[ -s "$work/cost.$w" ]] || continue
    cat <<EOF
set title "$w" noenhanced
set ylabel "$(units "$w")" noenhanced
set offsets 0, 0, graph 0.12, 0
plot "$work/cost.$w" using 2:xtic(1) title "library / peer" linecolor rgb "#2a6fb0", \
     "" using 3 title "raw counterpart" linecolor rgb "#b0b0b0", \
     "" using (\$0 - 0.22):2:(sprintf("%.3f", \$4)) with labels offset 0,0.6 font ",8" notitle
unset key
EOF
  done
  echo "unset multiplot"
} >"$work/cost.gp"
# A run of other workloads only (--only) leaves an existing chart alone.
if cat "$work/cost.pingpong" "$work/cost.drain" "$work/cost.send" | grep -q .; then
  gnuplot "$work/cost.gp"
else
  echo "$0: no pingpong, drain or send rows in $run; bench-cost.$ext not drawn" >&2
fi

# --- Chart 2: aggregate send rate against threads ----------------------------

awk -F'\t' '$1 ~ /^threads_send_t[0-9]+$/ && $4 > 0 {
              printf "%s\t%s\t%.6f\n", $2, $3, 1000 / $4   # millions per second
            }' "$work/rows" | sort -k1,1 -k2,2n >"$work/rates"
if [[ -s "$work/rates" ]]; then
  roads=$(cut -f1 "$work/rates" | awk '!seen[$0]++')
  {
    cat <<EOF
set terminal $terminal size 1000,650
set output "$out/bench-threads.$ext"
set title "Aggregate send rate, each thread on its own endpoint (64-byte datagrams)\n{/*0.8 $about}"
set xlabel "threads"
set ylabel "million datagrams per second (log scale)"
set logscale y
set logscale x 2
set xrange [0.85:9.5]
set xtics (1, 2, 4, 8)
set grid xtics ytics
set key outside right top noenhanced
EOF
    plot="plot"
    sep=""
    for v in $roads; do
      grep -P "^$v\t" "$work/rates" >"$work/rate.$v"
      # One colour per road: a library variant shares it with its raw
      # counterpart, which is drawn dashed.
      case $v in
        *sendbatch | *sendmmsg) color="#2a6fb0" ;;
        vesk_sendto | raw_sendto) color="#2e9b4f" ;;
        vesk_sendpktto_reuse) color="#8fbf3a" ;;
        vesk_sendpktto) color="#d08a1e" ;;
        vesk_send | raw_send) color="#c0392b" ;;
        *) color="#7f5fa8" ;;
      esac
      dash=1
      [[ $v == raw_* ]] && dash=2
      plot+="$sep \"$work/rate.$v\" using 2:3 with linespoints dashtype $dash lw 2 pt 7 lc rgb \"$color\" title \"$v\""
      sep=","
    done
    echo "$plot"
  } >"$work/threads.gp"
  gnuplot "$work/threads.gp"
else
  echo "$0: no threads_send rows in $run; bench-threads.$ext not drawn" >&2
fi
# --- Chart 3: receive spread over threads -----------------------------------

awk '$1 == "RESULT" {
       delete f
       for (i = 2; i <= NF; i++)
         if ((k = index($i, "=")) > 0) f[substr($i, 1, k - 1)] = substr($i, k + 1)
       if (f["workload"] ~ /^spread_t[0-9]+$/ && f["median"] > 0)
         printf "%s\t%s\t%.6f\t%s\n", f["variant"], f["threads"], 1000 / f["median"], f["balance"]
     }' "$run" | sort -k1,1 -k2,2n >"$work/spread"
if [[ -s "$work/spread" ]]; then
  {
    cat <<EOF
set terminal $terminal size 1000,650
set output "$out/bench-spread.$ext"
set title "Aggregate receive rate on one port, 64 senders queued first, then drained by all threads at once\n{/*0.8 $about; labels: balance, fewest over most datagrams per thread}"
set xlabel "threads"
set ylabel "million datagrams per second"
set logscale x 2
set xrange [0.85:9.5]
set yrange [0:*]
set xtics (1, 2, 4, 8)
set grid xtics ytics
set key outside right top noenhanced
EOF
    plot="plot"
    sep=""
    for v in $(cut -f1 "$work/spread" | awk '!seen[$0]++'); do
      grep -P "^$v\t" "$work/spread" >"$work/spread.$v"
      # The shared endpoints and their raw counterpart (dashed) share a colour.
      case $v in
        vesk_shared) color="#2a6fb0" dash=1 lift=-1.2 ;;
        raw_*) color="#2a6fb0" dash=2 lift=0 ;;
        *) color="#c0392b" dash=1 lift=1 ;;
      esac
      plot+="$sep \"$work/spread.$v\" using 2:3 with linespoints dashtype $dash lw 2 pt 7 lc rgb \"$color\" title \"$v\""
      # The raw sockets see the same split as the shared endpoints (same
      # senders, same port): one label per point is enough.
      [[ $v == raw_* ]] ||
        plot+=", \"$work/spread.$v\" using 2:3:4 with labels offset 0,$lift font \",8\" tc rgb \"$color\" notitle"
      sep=","
    done
    echo "$plot"
  } >"$work/spread.gp"
  gnuplot "$work/spread.gp"
else
  echo "$0: no spread rows in $run; bench-spread.$ext not drawn" >&2
fi
ls "$out/bench-cost.$ext" "$out/bench-threads.$ext" "$out/bench-spread.$ext" 2>/dev/null
