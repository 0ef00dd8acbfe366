#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# User-space instructions (valgrind's callgrind) and system calls
# (strace -c -f) per operation, for the library and for raw sockets.
#
#   bench/profile.sh [--quick] [path/to/vesk_bench]
#
# Each figure comes from running one `vesk_bench --profile MODE --count N`
# twice, with N1 and N2 operations, and dividing the difference of the two
# counts by N2 - N1, so that start-up and set-up cancel. Callgrind collects
# only inside the benchmark's loop_* functions (and what they call), which
# are the very loops the timed suite runs.
#
# Prints INSTR, SYSCALLS and BREAKDOWN lines, then CHECK lines. It exits 1
# when a system call count differs from what the library's design makes
# (those counts are exact: per datagram, and per batch of 64 for the batch
# road); instruction figures are printed, never judged by the exit status.
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
quick=0
bin=""
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    -h | --help)
      sed -n '2,17p' "$0"
      exit 0
      ;;
    *) bin=$arg ;;
  esac
done
if [[ -z "$bin" ]]; then
  bin=$root/build/bench/bench/vesk_bench
  if [[ ! -x "$bin" ]]; then
    (cd "$root" && cmake --preset bench >/dev/null &&
      cmake --build build/bench --target vesk_bench >/dev/null)
  fi
fi
for tool in valgrind strace callgrind_annotate; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIPPED profile reason=\"$tool is not installed\""
    exit 0
  fi
done

if ((quick)); then
  cg=(500 1500) pp=(200 600) st=(300 900)
else
  cg=(2000 6000) pp=(1000 3000) st=(1000 3000)
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

run_mode() { # mode count: the benchmark's own checks must pass
  if ! "$@" >"$work/last.out" 2>&1; then
    echo "FAILED command=\"$*\"" >&2
    cat "$work/last.out" >&2
    return 1
  fi
}

# --- Instructions ----------------------------------------------------------

callgrind_run() { # mode n
  run_mode valgrind --tool=callgrind --toggle-collect='loop_*' \
    --callgrind-out-file="$work/cg.$1.$2.%p" "$bin" --profile "$1" --count "$2"
}

# The output file of the process that ran loop_<pattern>.
callgrind_file() { # mode n pattern
  local f
  for f in "$work"/cg."$1"."$2".*; do
    if grep -q "loop_$3" "$f"; then
      echo "$f"
      return
    fi
  done
  echo "no callgrind output for $1 $2 $3" >&2
  return 1
}

callgrind_total() { # file
  awk '/^totals:/ { print $2; exit }' "$1"
}

per_op() { # a1 a2 n1 n2
  awk -v a="$1" -v b="$2" -v n="$3" -v m="$4" \
    'BEGIN { printf "%.1f", (b - a) / (m - n) }'
}

declare -A instr
instructions() { # mode pattern label n1 n2
  local mode=$1 pattern=$2 label=$3 n1=$4 n2=$5
  local f1 f2
  f1=$(callgrind_file "$mode" "$n1" "$pattern")
  f2=$(callgrind_file "$mode" "$n2" "$pattern")
  instr[$label]=$(per_op "$(callgrind_total "$f1")" "$(callgrind_total "$f2")" \
    "$n1" "$n2")
  echo "INSTR mode=$label per_op=${instr[$label]}"
}

# The libuv drains exist only in a build that found libuv.
libuv_modes=()
mode_list=$("$bin" --profile list --count 0 2>&1 || true)
if grep -qw drain_libuv <<<"$mode_list"; then
  libuv_modes=(drain_libuv drain_libuv_recvmmsg)
fi
for mode in drain_vesk drain_raw_select drain_raw_recvfrom \
  drain_raw_select_malloc drain_raw_select_pktinfo drain_vesk_batch \
  drain_raw_recvmmsg drain_raw_recvmmsg_pktinfo "${libuv_modes[@]}"; do
  callgrind_run "$mode" "${cg[0]}"
  callgrind_run "$mode" "${cg[1]}"
  instructions "$mode" drain "$mode" "${cg[@]}"
done
for variant in vesk raw_select raw_blocking vesk_batch raw_pktinfo; do
  mode=pingpong_$variant
  callgrind_run "$mode" "${pp[0]}"
  callgrind_run "$mode" "${pp[1]}"
  instructions "$mode" pingpong_server "${mode}_server" "${pp[@]}"
  instructions "$mode" pingpong_client "${mode}_client" "${pp[@]}"
done
for mode in send_vesk send_vesk_pkt send_vesk_pkt_reuse send_raw \
  sendto_vesk_pkt sendto_vesk_pkt_reuse sendto_raw send_vesk_batch \
  send_raw_sendmmsg sendto_vesk_buf alloc_free_vesk alloc_free_malloc \
  ref_free_vesk ref_free_atomic; do
  callgrind_run "$mode" "${cg[0]}"
  callgrind_run "$mode" "${cg[1]}"
  instructions "$mode" "" "$mode" "${cg[@]}"
done

# Where the instructions go: each function's own cost per operation, and
# the sums per group (allocator, mutex, the library's own code, the libc
# system-call wrappers, the benchmark's loop), for a receive loop.
self_costs() { # file -> "group<TAB>function<TAB>cost" lines
  callgrind_annotate --auto=no --threshold=100 --show-percs=no "$1" \
    2>/dev/null |
    awk '/^ *[0-9,]+  [^ ]*:/ && !/PROGRAM TOTALS/ {
           cost = $1; gsub(",", "", cost)
           line = $0; sub(/^ *[0-9,]+  /, "", line)
           object = ""
           if (match(line, / \[[^]]*\]$/)) object = substr(line, RSTART)
           name = line; sub(/ \[[^]]*\]$/, "", name); sub(/^[^:]*:/, "", name)
           sub(/^\(anonymous namespace\)::/, "", name)
           sub(/\(.*$/, "", name); sub(/@.*$/, "", name)
           if (object ~ /libveskBSD/) group = "library"
           else if (object ~ /vesk_bench/) group = "loop"
           else if (name ~ /^(_int_)?(malloc|free)$|unlink_chunk|alloc_perturb|consolidate|tcache/)
             group = "allocator"
           else if (name ~ /pthread_mutex/) group = "mutex"
           else if (name ~ /^(select|pselect|recvfrom|recv|sendto|send|recvmsg|sendmsg|recvmmsg|sendmmsg)$/)
             group = "syscall_wrappers"
           else group = "other"
           sum[group "\t" name] += cost
         }
         END { for (k in sum) print k "\t" sum[k] }'
}
breakdown() { # mode pattern n1 n2
  local f1 f2
  f1=$(callgrind_file "$1" "$3" "$2")
  f2=$(callgrind_file "$1" "$4" "$2")
  join -t $'\t' -a 2 -e 0 -o 0,1.2,2.2 \
    <(self_costs "$f1" | awk -F'\t' '{ print $1 "/" $2 "\t" $3 }' | sort) \
    <(self_costs "$f2" | awk -F'\t' '{ print $1 "/" $2 "\t" $3 }' | sort) |
    awk -F'\t' -v n="$3" -v m="$4" -v mode="$1_$2" '{
          d = ($3 - $2) / (m - n)
          split($1, part, "/")
          group[part[1]] += d
          if (d >= 0.5)
            printf "BREAKDOWN mode=%s group=%s function=%s per_op=%.1f\n", mode, part[1], part[2], d
        }
        END {
          line = "GROUPS mode=" mode
          for (g in group) line = line sprintf(" %s=%.1f", g, group[g])
          print line
        }'
}
breakdown drain_vesk drain "${cg[@]}"
breakdown drain_raw_select drain "${cg[@]}"
breakdown pingpong_vesk pingpong_server "${pp[@]}"
breakdown pingpong_raw_select pingpong_server "${pp[@]}"
breakdown drain_vesk_batch drain "${cg[@]}"
breakdown drain_raw_recvmmsg_pktinfo drain "${cg[@]}"
breakdown pingpong_vesk_batch pingpong_server "${pp[@]}"
breakdown pingpong_vesk_batch pingpong_client "${pp[@]}"
breakdown pingpong_raw_pktinfo pingpong_server "${pp[@]}"

# --- System calls ----------------------------------------------------------

# Per-operation count of each system call, from `strace -c -f` summaries.
# sendmmsg and recvmmsg are the harness's own batched fill and flush of
# queues (one call per 256 datagrams) and are left out.
declare -A calls
syscalls() { # mode
  local mode=$1 n
  for n in "${st[@]}"; do
    run_mode strace -c -f -o "$work/st.$mode.$n" "$bin" --profile "$mode" \
      --count "$n"
  done
  local line
  line=$(awk -v n="${st[0]}" -v m="${st[1]}" -v mode="$mode" '
      FNR == 1 { file++ }
      $1 ~ /^[0-9.]+$/ && $NF != "total" { c[$NF, file] = $4; names[$NF] = 1 }
      END {
        total = 0; other = 0; out = ""
        for (s in names) {
          if (s == "sendmmsg" || s == "recvmmsg") continue
          d = (c[s, 2] - c[s, 1]) / (m - n)
          if (d < 0) d = -d
          if (d >= 0.005) { out = out sprintf(" %s=%.3f", s, d); total += d }
          else other += d
        }
        printf "per_op=%.3f%s other=%.3f", total, out, other
      }' "$work/st.$mode.${st[0]}" "$work/st.$mode.${st[1]}")
  local first=${line%% *}
  calls[$mode]=${first#per_op=}
  echo "SYSCALLS mode=$mode $line"
}

for mode in drain_vesk drain_raw_select drain_raw_recvfrom \
  pingpong_vesk pingpong_raw_select pingpong_raw_blocking \
  send_vesk send_vesk_pkt send_vesk_pkt_reuse send_raw \
  sendto_vesk_pkt sendto_vesk_pkt_reuse sendto_raw \
  alloc_free_vesk ref_free_vesk; do
  syscalls "$mode"
done

# The batch modes make sendmmsg and recvmmsg calls of their own, which
# `strace -c` cannot tell from the harness's. Their counts come from a full
# trace instead, with raw arguments: the harness's fill and flush always
# pass 256 messages (0x100) and are left out; the measured loops pass at
# most 64. The counts are multiples of 256, so that every fill is one of
# whole 256-message calls.
bt=(1024 3072)
syscalls_traced() { # mode
  local mode=$1 n
  for n in "${bt[@]}"; do
    run_mode strace -f -qq -e raw=recvmmsg,sendmmsg -o "$work/tr.$mode.$n" \
      "$bin" --profile "$mode" --count "$n"
  done
  local line
  line=$(awk -v n="${bt[0]}" -v m="${bt[1]}" '
      FNR == 1 { file++ }
      {
        sub(/^[0-9]+ +/, "")
        if (!match($0, /^[a-z_0-9]+\(/)) next  # resumed halves, signals, exits
        name = substr($0, 1, RLENGTH - 1)
        if (name == "recvmmsg" || name == "sendmmsg") {
          split(substr($0, RLENGTH + 1), arg, ", ")
          if (arg[3] == "0x100") next
        }
        c[name, file]++
        names[name] = 1
      }
      END {
        total = 0; out = ""; other = 0
        for (s in names) {
          d = (c[s, 2] - c[s, 1]) / (m - n)
          if (d < 0) d = -d
          if (d >= 0.005) { out = out sprintf(" %s=%.6f", s, d); total += d }
          else other += d
        }
        printf "per_op=%.6f%s other=%.6f", total, out, other
      }' "$work/tr.$mode.${bt[0]}" "$work/tr.$mode.${bt[1]}")
  local first=${line%% *}
  calls[$mode]=${first#per_op=}
  echo "SYSCALLS mode=$mode $line"
}
for mode in drain_vesk_batch drain_raw_recvmmsg_pktinfo drain_raw_select_pktinfo \
  pingpong_vesk_batch pingpong_raw_pktinfo send_vesk_batch \
  send_raw_sendmmsg sendto_vesk_buf; do
  syscalls_traced "$mode"
done

# --- Checks ----------------------------------------------------------------

check_calls() { # mode expected what
  local got=${calls[$1]} met=yes
  if [[ "$got" != "$2.000" ]]; then
    met=no
    status=1
  fi
  echo "CHECK syscalls mode=$1 per_op=$got expected=$2 ($3) met=$met"
}
check_calls drain_vesk 2 "select + recvmsg per received datagram"
check_calls drain_raw_select 2 "the raw counterpart"
check_calls pingpong_vesk 6 "per round trip, both processes"
check_calls pingpong_raw_select 6 "the raw counterpart"
check_calls send_vesk 1 "veskSend"
check_calls send_vesk_pkt 1 "veskSendPkt"
check_calls sendto_vesk_pkt 1 "veskSendPktTo"
check_calls alloc_free_vesk 0 "veskAllocPacket + veskFreePacket"
check_calls ref_free_vesk 0 "veskRefPacket + veskFreePacket"

# Batch counts are per datagram; a full batch of 64 makes whole calls.
check_batch_calls() { # mode expected-per-64 what
  local got=${calls[$1]} met=yes per64
  per64=$(awk -v g="$got" 'BEGIN { printf "%.3f", g * 64 }')
  if [[ "$per64" != "$2.000" ]]; then
    met=no
    status=1
  fi
  echo "CHECK syscalls mode=$1 per_64=$per64 expected=$2 ($3) met=$met"
}
check_exact_calls() { # mode expected what (six decimals)
  local got=${calls[$1]} met=yes
  if [[ "$got" != "$2.000000" ]]; then
    met=no
    status=1
  fi
  echo "CHECK syscalls mode=$1 per_op=$got expected=$2 ($3) met=$met"
}
check_batch_calls drain_vesk_batch 2 "select + recvmmsg per batch of 64"
check_batch_calls drain_raw_recvmmsg_pktinfo 2 "the raw counterpart"
check_exact_calls drain_raw_select_pktinfo 2 "select + recvmsg per datagram"
check_exact_calls pingpong_vesk_batch 6 "per round trip, both processes"
check_exact_calls pingpong_raw_pktinfo 6 "the raw counterpart"
check_batch_calls send_vesk_batch 1 "one segmented sendmsg per batch of 64 equal packets"
check_batch_calls send_raw_sendmmsg 1 "the raw counterpart"
check_exact_calls sendto_vesk_buf 1 "veskSendTo"

extra() { # what vesk raw target
  local d met=info
  d=$(awk -v a="${instr[$2]}" -v b="${instr[$3]}" 'BEGIN { printf "%.1f", a - b }')
  if [[ -n "$4" ]]; then
    met=$(awk -v d="$d" -v t="$4" 'BEGIN { print (d <= t) ? "yes" : "no" }')
  fi
  echo "CHECK instructions what=$1 vesk_minus_raw=$d target=${4:-none} met=$met"
}
extra drain_per_datagram drain_vesk drain_raw_select 450
extra drain_allocation_alone drain_raw_select_malloc drain_raw_select ""
extra pingpong_server_per_datagram pingpong_vesk_server pingpong_raw_select_server 450
extra pingpong_client_per_round_trip pingpong_vesk_client pingpong_raw_select_client ""
extra send_per_datagram send_vesk send_raw ""
extra sendpkt_per_datagram send_vesk_pkt send_raw ""
extra sendpkt_reuse_per_datagram send_vesk_pkt_reuse send_raw ""
extra sendpktto_per_datagram sendto_vesk_pkt sendto_raw ""
extra sendpktto_reuse_per_datagram sendto_vesk_pkt_reuse sendto_raw ""
extra alloc_free_per_op alloc_free_vesk alloc_free_malloc ""
extra drain_destination_raw drain_raw_select_pktinfo drain_raw_select ""
extra drain_vs_raw_pktinfo drain_vesk drain_raw_select_pktinfo ""
extra drain_batch_per_datagram drain_vesk_batch drain_raw_recvmmsg_pktinfo ""
extra drain_batch_vs_plain_recvmmsg drain_vesk_batch drain_raw_recvmmsg ""
extra pingpong_server_vs_raw_pktinfo pingpong_vesk_server pingpong_raw_pktinfo_server ""
extra pingpong_batch_server_per_datagram pingpong_vesk_batch_server pingpong_raw_select_server 150
extra pingpong_batch_server_vs_raw_pktinfo pingpong_vesk_batch_server pingpong_raw_pktinfo_server ""
extra pingpong_batch_client_per_round_trip pingpong_vesk_batch_client pingpong_raw_select_client ""
instr[pingpong_vesk_batch_both]=$(awk -v a="${instr[pingpong_vesk_batch_server]}" \
  -v b="${instr[pingpong_vesk_batch_client]}" 'BEGIN { printf "%.1f", a + b }')
instr[pingpong_raw_select_both]=$(awk -v a="${instr[pingpong_raw_select_server]}" \
  -v b="${instr[pingpong_raw_select_client]}" 'BEGIN { printf "%.1f", a + b }')
extra pingpong_batch_round_trip_both_sides pingpong_vesk_batch_both pingpong_raw_select_both 150
extra sendbatch_per_datagram send_vesk_batch send_raw_sendmmsg ""
extra sendto_buffer_per_datagram sendto_vesk_buf sendto_raw ""
if ((${#libuv_modes[@]})); then
  extra libuv_drain_vs_batch drain_libuv drain_vesk_batch ""
  extra libuv_recvmmsg_drain_vs_batch drain_libuv_recvmmsg drain_vesk_batch ""
fi
extra ref_free_per_op ref_free_vesk ref_free_atomic ""
exit $status
