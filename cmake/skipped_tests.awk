# SPDX-License-Identifier: MIT
# Reads a CTest log (Testing/Temporary/LastTest.log) and prints every test
# that was skipped, with its reason, sorted by name:
#   - GoogleTest's GTEST_SKIP() (CTest's skip expression "[  SKIPPED ]"):
#     the lines between "FILE:LINE: Skipped" and "[  SKIPPED ] NAME";
#   - a script that printed "SKIP: reason" (or CMake's "-- SKIP: reason")
#     and then exited with the skip code or matched the skip expression.
# Prints nothing when no test was skipped.

function finish() {
  if (name == "")
    return
  if (last ~ /^(-- )?SKIP: /)
    skipped = 1
  if (skipped) {
    why = gtest_reason != "" ? gtest_reason : script_reason
    if (why == "")
      why = "(the test gave no reason)"
    found[name] = why
    count++
  }
  name = ""
}

/^[0-9]+\/[0-9]+ Testing: / {
  finish()
  name = substr($0, index($0, "Testing: ") + 9)
  in_output = 0; after_header = 0; in_gtest = 0; skipped = 0
  gtest_reason = ""; script_reason = ""; last = ""
  next
}
name == "" { next }
/^Output:$/ && !in_output { after_header = 1; next }
after_header { after_header = 0; in_output = 1; next } # the dashes under "Output:"
in_output && /^<end of output>$/ { in_output = 0; next }
in_output {
  if (in_gtest) {
    if ($0 ~ /^\[  SKIPPED \] /) {
      in_gtest = 0
    } else if ($0 != "") {
      gtest_reason = gtest_reason == "" ? $0 : gtest_reason " " $0
    }
  } else if ($0 ~ /: Skipped$/) {
    in_gtest = 1
  }
  if ($0 ~ /^(-- )?SKIP: /) {
    script_reason = $0
    sub(/^(-- )?SKIP: /, "", script_reason)
  }
  if ($0 != "")
    last = $0
  next
}
/^Skip regular expression found in output/ { skipped = 1 }

END {
  finish()
  if (count == 0)
    exit 0
  n = 0
  for (t in found)
    names[++n] = t
  for (i = 2; i <= n; i++) { # insertion sort: mawk has no asort
    v = names[i]
    for (j = i - 1; j >= 1 && names[j] > v; j--)
      names[j + 1] = names[j]
    names[j + 1] = v
  }
  printf "Skipped (%d), and why:\n", count
  for (i = 1; i <= n; i++)
    printf "\t%s: %s\n", names[i], found[names[i]]
}
