#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Compares the ratios of two runs of vesk_bench, workload by workload:
#
#   bench/compare.sh before.log after.log
#
# Reads the RESULT lines of both outputs and prints, for every workload and
# variant present in both, the ratio to the raw counterpart before and after
# and the change. Ratios, not times: each is measured against raw sockets in
# the same round, so two runs on a busy machine still compare. Judges
# nothing; the exit status is 0 unless an input is missing.
set -euo pipefail
export LC_ALL=C
if (($# != 2)) || [[ ! -r "$1" || ! -r "$2" ]]; then
  echo "usage: $0 before.log after.log" >&2
  exit 2
fi
ratios() {
  awk '$1 == "RESULT" {
         w = ""; v = ""; r = ""; vs = ""
         for (i = 2; i <= NF; i++) {
           split($i, kv, "=")
           if (kv[1] == "workload") w = kv[2]
           else if (kv[1] == "variant") v = kv[2]
           else if (kv[1] == "ratio") r = kv[2]
           else if (kv[1] == "vs") vs = kv[2]
         }
         if (vs != "self") print w "/" v "\t" r "\t" vs
       }' "$1" | sort
}
printf "%-44s %-16s %8s %8s %8s\n" "workload/variant" "vs" "before" "after" "change"
join -t $'\t' <(ratios "$1") <(ratios "$2") |
  awk -F'\t' '{ printf "%-44s %-16s %8.3f %8.3f %+7.1f%%\n", $1, $3, $2, $4, ($4 / $2 - 1) * 100 }'
