#!/usr/bin/env bash
# Installs the Debian packages the build needs, skipping those already present.
set -euo pipefail
# gcc: the fault tests compile a small C interposer with cc. jq: scripts/run.sh reads the JSON it prints.
# libarchive-dev: backups and support bundles are written and read through libarchive.
# nodejs, npm, curl: the HTTP and MCP tests' independent clients.
# libicu-dev: Unicode general categories for the o200k_base pre-tokenizer.
# chromium: the HTTP tests load a page in the headless browser to check what a browser lets it read.
# clang-format: CI checks that every source file is as .clang-format makes it.
pkgs=(g++ gcc cmake ninja-build make pkg-config libboost1.81-dev nlohmann-json3-dev libre2-dev libicu-dev
      libssl-dev libarchive-dev libgtest-dev libgmock-dev jq nodejs npm curl chromium clang-format)
missing=()
for p in "${pkgs[@]}"; do
  # Some Node.js packages carry npm themselves.
  if [ "$p" = npm ] && command -v npm >/dev/null 2>&1; then continue; fi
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
