# SPDX-License-Identifier: MIT
# Bad usage: each case exits with status 2, prints exactly one line on
# standard error, that line names the problem, and nothing goes to standard
# output. Then --help for every command and --version succeed.
source "$(dirname "$0")/lib.sh"

long_text=$(head -c 1473 /dev/zero | tr '\0' 'x')

# expected text in the message | arguments (one string, split on spaces)
cases=(
  "missing command|"
  "unknown command 'frobnicate'|frobnicate"
  "unknown option '--frob'|--frob"
  "address '300.1.2.3'|ping 300.1.2.3:7000"
  "address 'localhost'|ping localhost:7000"
  "has no port|ping 127.0.0.1"
  "port 70000 is outside 1..65535|ping 127.0.0.1:70000"
  "port '-1' is not a port number 1..65535|ping 127.0.0.1:-1"
  "address '127.0.0.01' is not an IPv4 address such as 127.0.0.1: a number has a leading zero|ping 127.0.0.01:7000"
  "--group '239.1.2.03' is not an IPv4 address such as 127.0.0.1: a number has a leading zero|listen 5000 --group 239.1.2.03"
  "port 0 is outside 1..65535|ping 127.0.0.1:0"
  "missing ADDRESS:PORT|ping"
  "unexpected argument 'extra'|ping 127.0.0.1:7000 extra"
  "-s 1473 is outside 8..1472|ping 127.0.0.1:7000 -s 1473"
  "-s 4 is outside 8..1472|ping 127.0.0.1:7000 -s 4"
  "-c 0 is outside|ping 127.0.0.1:7000 -c 0"
  "-c 'ten' is not a number|ping 127.0.0.1:7000 -c ten"
  "-i -5 is outside|ping 127.0.0.1:7000 -i -5"
  "-W 0 is outside|ping 127.0.0.1:7000 -W 0"
  "option -c needs a value|ping 127.0.0.1:7000 -c"
  "option --count needs a value|ping 127.0.0.1:7000 --count"
  "unknown option '--bogus'|ping 127.0.0.1:7000 --bogus"
  "unknown option '-z'|ping 127.0.0.1:7000 -z"
  "--port 65536 is outside 0..65535|echo --port 65536"
  "--port 'abc' is not a number|echo --port abc"
  "--port 99999999999999999999 is outside|echo --port 99999999999999999999"
  "option --quiet takes no value|echo --quiet=yes"
  "missing PORT|listen"
  "port 65536 is outside 0..65535|listen 65536"
  "--group 10.0.0.1 is not a multicast address|listen 5000 --group 10.0.0.1"
  "--group '239.1.2'|listen 5000 --group 239.1.2"
  "--iface needs --group|listen 5000 --iface 127.0.0.1"
  "--iface 'lo'|listen 5000 --group 239.1.2.3 --iface lo"
  "--wait 'soon' is not a number|send 127.0.0.1:5000 hi --wait soon"
  "--raw reads standard input|send 127.0.0.1:5000 hi --raw"
  "text is 1473 bytes|send 127.0.0.1:5000 $long_text"
  "--iface '1.2.3.4.5'|send 239.1.2.3:5000 hi --iface 1.2.3.4.5"
  "--interval -1 is outside|send 127.0.0.1:5000 hi --interval -1"
  "--ttl 256 is outside 0..255|send 239.1.2.3:5000 hi --ttl 256"
  "--ttl -1 is outside 0..255|stream 239.1.2.3:5000 --ttl -1"
  "--ttl 'x' is not a number|ping 239.1.2.3:7000 --ttl x"
  "--ttl is for multicast destinations (224.0.0.0/4), not 127.0.0.1|ping 127.0.0.1:7000 --ttl 1"
  "--no-loop is for multicast destinations (224.0.0.0/4), not 198.18.0.255|send 198.18.0.255:5000 hi --no-loop"
  "option --no-loop takes no value|stream 239.1.2.3:5000 --no-loop=1"
  "unexpected argument 'extra'|demo extra"
  "missing ADDRESS:PORT|stream"
  "a number has a leading zero|stream 127.0.0.01:5000"
  "--size 31 is outside 32..1472|stream 127.0.0.1:5000 --size 31"
  "--size 1473 is outside 32..1472|stream 127.0.0.1:5000 --size 1473"
  "--rate 0 is outside 1..10000000|stream 127.0.0.1:5000 --rate 0"
  "--rate 2e7 is outside 1..10000000|stream 127.0.0.1:5000 --rate 2e7"
  "--rate 'fast' is not a number|stream 127.0.0.1:5000 --rate fast"
  "--bitrate 100 is 0.195312 datagrams/s of 64 bytes, outside 1..10000000|stream 127.0.0.1:5000 --bitrate 100"
  "--bitrate '50Q' is not a bit rate|stream 127.0.0.1:5000 --bitrate 50Q"
  "--bitrate 200G is outside 1..100G|stream 127.0.0.1:5000 --bitrate 200G"
  "give --rate or --bitrate, not both|stream 127.0.0.1:5000 --rate 5 --bitrate 1M"
  "--segments 0 is outside 1..64|stream 127.0.0.1:5000 --segments 0"
  "--segments 65 is outside 1..64|stream 127.0.0.1:5000 --segments 65"
  "--duration 0 is outside 0.001..86400|stream 127.0.0.1:5000 --duration 0"
  "--duration 86401 is outside|stream 127.0.0.1:5000 --duration 86401"
  "give --duration or --count, not both|stream 127.0.0.1:5000 --duration 1 --count 5"
  "--count 0 is outside|stream 127.0.0.1:5000 --count 0"
  "--count 4294967297 is outside 1..4294967296|stream 127.0.0.1:5000 --count 4294967297"
  "--duration 86400 at 1000000 datagrams/s is 86400000000 datagrams, more than the 4294967296 sequence numbers|stream 127.0.0.1:5000 --rate 1000000 --duration 86400"
  "--iface 'eth0'|stream 239.1.2.3:5000 --iface eth0"
  "missing PORT|sink"
  "port 65536 is outside 0..65535|sink 65536"
  "--idle 0 is outside 1..86400000|sink 5000 --idle 0"
  "--interval 0.05 is outside 0.1..3600|sink 5000 --interval 0.05"
  "--group 10.0.0.1 is not a multicast address|sink 5000 --group 10.0.0.1"
  "--iface needs --group|sink 5000 --iface 127.0.0.1"
  "option --json takes no value|sink 5000 --json=yes"
  "--max-runs 0 is outside 1..1024|sink 5000 --max-runs 0"
  "--max-runs 1025 is outside 1..1024|sink 5000 --max-runs 1025"
  "--timeout 0 is outside 0.001..86400|sink 5000 --timeout 0"
  "--timeout 'soon' is not a number|sink 5000 --timeout soon"
  "address '[::1]:7000': IPv6 addresses are not supported|ping [::1]:7000"
  "IPv6 addresses are not supported|stream ::1:7000"
  "--iface '::1': IPv6 addresses are not supported|send 239.1.2.3:5000 hi --iface ::1"
  "give the port once: as PORT or as --port|echo 7000 --port 7001"
  "give the port once|sink 5000 -p 5000"
  "unexpected argument '7001'|listen 7000 7001"
  "unexpected argument '7001'|echo 7000 7001"
  "--port 65536 is outside 0..65535|listen --port 65536"
  "--timeout '5h' is not a number or a duration such as 500ms, 2s, 1m|listen 5000 --timeout 5h"
  "--idle 0s is outside 1..86400000 ms|sink 5000 --idle 0s"
  "--interval 50ms is outside 0.1..3600 s|sink 5000 --interval 50ms"
  "--duration 1441m is outside 0.001..86400 s|stream 127.0.0.1:5000 --duration 1441m"
  "-W 3601s is outside 1..3600000 ms|ping 127.0.0.1:7000 -W 3601s"
  "--tick 101 is outside 0..100 ms|stream 127.0.0.1:5000 --tick 101"
  "--rate 'maximum' is not a number|stream 127.0.0.1:5000 --rate maximum"
  "give --rate or --bitrate, not both|stream 127.0.0.1:5000 --rate max --bitrate 1M"
)

for entry in "${cases[@]}"; do
  want=${entry%%|*}
  read -r -a argv <<<"${entry#*|}"
  timeout 10 "$VESK" "${argv[@]}" >"$WORK/out" 2>"$WORK/err" </dev/null
  rc=$?
  label="vesk ${argv[*]:0:4}"
  [[ $rc -eq 2 ]] || fail "$label: exit status $rc, want 2 ($(cat "$WORK/err"))"
  [[ $(wc -l <"$WORK/err") -eq 1 ]] || fail "$label: stderr is not one line: $(cat "$WORK/err")"
  grep -qF -- "$want" "$WORK/err" || fail "$label: message '$(cat "$WORK/err")' does not say '$want'"
  [[ -s $WORK/out ]] && fail "$label: wrote to stdout: $(cat "$WORK/out")"
done

# A line of standard input too long for one datagram is bad input too.
head -c 1500 /dev/zero | tr '\0' 'y' >"$WORK/long_line"
timeout 10 "$VESK" send 127.0.0.1:9 <"$WORK/long_line" >/dev/null 2>"$WORK/err"
rc=$?
[[ $rc -eq 2 ]] || fail "long stdin line: exit status $rc, want 2"
grep -qF "line 1 is 1500 bytes" "$WORK/err" || fail "long stdin line: $(cat "$WORK/err")"

# Each --help succeeds, and it and vesk(1) list the same options:
# - every option of the help's synopsis is in vesk(1)'s synopsis line of the
#   command and in the help's own option list;
# - the help's option list (lines "  TERM  text", TERM holding the short and
#   long forms) and the terms of vesk(1)'s section of the command (a line
#   followed by a tab-indented description) name the same options, short
#   and long.
manual=$(dirname "$0")/../../docs/man/vesk.1.scd
option_words() { grep -oE -- '(^|[][ ,|*])--?[A-Za-z][A-Za-z-]*' | sed -E 's/^[][ ,|*]//' | sort -u; }
for cmd in echo send listen ping demo stream sink pmtu; do
  timeout 10 "$VESK" "$cmd" --help >"$WORK/out" 2>"$WORK/err"
  rc=$?
  [[ $rc -eq 0 ]] || fail "vesk $cmd --help: exit status $rc"
  grep -q "^usage: vesk $cmd" "$WORK/out" || fail "vesk $cmd --help: $(cat "$WORK/out")"
  synopsis=$(sed -n "/^\*vesk $cmd\*/,/^\$/p" "$manual")
  [[ -n $synopsis ]] || fail "vesk(1) has no synopsis line for vesk $cmd"
  help_list=$(grep -E '^  [^ ]' "$WORK/out" | sed -E 's/^  //; s/  .*//' | option_words)
  man_list=$(sed -n "/^## $cmd\$/,/^#/p" "$manual" |
    awk 'prev != "" && /^\t/ { print prev } { prev = ($0 ~ /^[^\t]/) ? $0 : "" }' | option_words)
  for option in $(sed '/^$/q' "$WORK/out" | option_words); do
    [[ $synopsis == *"*$option*"* ]] || fail "vesk(1)'s synopsis of vesk $cmd lacks $option: $synopsis"
    grep -qxF -- "$option" <<<"$help_list" || fail "vesk $cmd --help has $option in its synopsis, not in its list"
  done
  [[ $help_list == "$man_list" ]] ||
    fail "vesk $cmd: --help and vesk(1) list different options: $(diff <(echo "$help_list") <(echo "$man_list") | grep '^[<>]' | tr '\n' ' ')"
done
run help "$VESK" --help
expect_rc help 0
expect_line "$WORK/help.out" '^usage: vesk COMMAND'
# The tool's own version and the loaded library's, each on its line; built
# together here, so they agree.
run version "$VESK" --version
expect_rc version 0
expect_line "$WORK/version.out" '^vesk [0-9]+\.[0-9]+\.[0-9]+ \(tool\)$'
expect_line "$WORK/version.out" '^libveskBSD [0-9]+\.[0-9]+\.[0-9]+ \(loaded library\)$'
tool_version=$(sed -nE 's/^vesk ([0-9.]+) .*/\1/p' "$WORK/version.out")
lib_version=$(sed -nE 's/^libveskBSD ([0-9.]+) .*/\1/p' "$WORK/version.out")
[[ $tool_version == "$lib_version" ]] || fail "tool $tool_version, library $lib_version"
echo "ok: ${#cases[@]} bad-usage cases"
