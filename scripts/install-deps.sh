#!/usr/bin/env bash
# Installs the Debian packages the build needs, skipping those already present.
set -euo pipefail
# gcc: the fault tests compile a small C interposer with cc. jq: scripts/run.sh reads the JSON it prints.
pkgs=(g++ gcc cmake ninja-build make pkg-config libboost1.81-dev nlohmann-json3-dev libre2-dev
      libssl-dev libgtest-dev libgmock-dev jq)
# nodejs: the MCP tests drive real npm clients; some Node.js builds bring npm along.
pkgs+=(nodejs)
command -v npm >/dev/null 2>&1 || pkgs+=(npm)
missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}" >&2
if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
