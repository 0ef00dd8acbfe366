#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The reference that README.md once held in its tables now lives in the man
# pages. This script keeps the move honest: it lists what a text documents
# as three kinds of lines,
#   function NAME          a library function
#   error NAME ERRNO       an error result documented for that function
#   option COMMAND OPTION  an option of a command of the vesk tool
# and checks that nothing listed before the move is missing after it.
#
#   check_reference.sh --from-readme README.md
#       the sets of a README that still carries the API table, the error
#       model's table and the tool's table (how docs/reference_before.txt
#       was made, from the README of version 1.2.0 before the move)
#   check_reference.sh --from-man MAN_DIR
#       the sets of the man page sources: the functions of each section 3
#       page's NAME line, the error numbers written on that page, and the
#       options written in each command's section of vesk.1
#   check_reference.sh BEFORE MAN_DIR
#       fails, listing them, when a line of BEFORE is not in the man pages'
#       sets; prints both sizes
set -u

# The error numbers that exist, from the kernel's headers, so that words in
# capitals ("INTERNAL ERROR") are not taken for one.
errno_names() {
  local dir
  for dir in /usr/include/asm-generic /usr/include/x86_64-linux-gnu/asm /usr/include/asm; do
    [[ -d $dir ]] || continue
    grep -hoE '^#define[[:space:]]+E[A-Z0-9]+' "$dir"/errno*.h 2>/dev/null | awk '{ print $2 }'
  done | sort -u
}

# error_words: the error numbers named on standard input, one per line.
error_words() {
  { grep -oE '(^|[^A-Za-z0-9_])-?E[A-Z0-9]{2,}' || true; } | grep -oE 'E[A-Z0-9]+$' | sort -u |
    comm -12 - <(errno_names)
}

from_readme() {
  local readme=$1 row name cmd
  # API table: "| `signature` | what | result | errors |".
  while IFS= read -r row; do
    name=$(grep -oE 'vesk[A-Z][A-Za-z]*\(' <<<"$row" | head -n 1 | tr -d '(')
    echo "function $name"
    error_words <<<"$row" | sed "s/^/error $name /"
  done < <(grep -E '^\| `[^`]*vesk[A-Z][A-Za-z]*\(' "$readme")
  # The error model's table holds the receives' errno values.
  while IFS= read -r row; do
    for name in veskRecvFrom veskRecv; do
      error_words <<<"$row" | sed "s/^/error $name /"
    done
  done < <(grep -E '^\| `E[A-Z0-9]+` \|' "$readme")
  # The tool's table: "| `vesk COMMAND options` | what |".
  while IFS= read -r row; do
    cmd=$(sed -E 's/^\| `vesk ([a-z]+).*/\1/' <<<"$row")
    sed -E 's/^\| `([^`]*)`.*/\1/' <<<"$row" | grep -oE '(^|[[ ])--?[A-Za-z]+' | tr -d '[ ' |
      sort -u | sed "s/^/option $cmd /"
  done < <(grep -E '^\| `vesk [a-z]+' "$readme")
}

from_man() {
  local dir=$1 page names name cmd
  for page in "$dir"/*.3.scd; do
    names=$(sed -nE '/^# NAME$/,/^# /{s/^(vesk[A-Za-z, ]*) - .*/\1/p}' "$page" | tr ',' ' ')
    for name in $names; do
      [[ $name =~ ^vesk[A-Z] && $name != veskBSD ]] || continue
      echo "function $name"
      error_words <"$page" | sed "s/^/error $name /"
    done
  done
  # vesk.1: "## COMMAND" sections; an option is written *--name* or *-x*.
  for cmd in $(sed -nE 's/^## ([a-z]+)$/\1/p' "$dir/vesk.1.scd"); do
    sed -n "/^## $cmd\$/,/^#/p" "$dir/vesk.1.scd" | sed '1d' |
      grep -oE '\*--?[A-Za-z]+\*' | tr -d '*' | sort -u | sed "s/^/option $cmd /"
  done
}

sets() {
  grep -v '^#' | sort -u
}

case ${1:-} in
--from-readme) from_readme "${2:?README}" | sort -u ;;
--from-man) from_man "${2:?MAN_DIR}" | sort -u ;;
'' | -*)
  echo "usage: $0 --from-readme README | --from-man MAN_DIR | BEFORE MAN_DIR" >&2
  exit 2
  ;;
*)
  before=$1
  dir=${2:?MAN_DIR}
  after=$(from_man "$dir" | sort -u)
  lost=$(comm -23 <(sets <"$before") <(echo "$after"))
  for kind in function error option; do
    printf '%-8s before %3d  after %3d\n' "$kind" \
      "$(sets <"$before" | grep -c "^$kind ")" "$(grep -c "^$kind " <<<"$after")"
  done
  if [[ -n $lost ]]; then
    echo "documented before, not in the man pages now:" >&2
    echo "$lost" >&2
    exit 1
  fi
  echo "nothing documented before is missing"
  ;;
esac
