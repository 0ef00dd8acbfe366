# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Shared by .ci/run and the .ci/steps scripts; source it, do not run it.

# need_packages pkg...: installs, in one apt-get call, those of the given
# Debian packages that are not installed yet; does nothing when all are.
need_packages() {
  local p missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}
