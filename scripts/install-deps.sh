#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12. Safe to run again.
set -euo pipefail
pkgs=(
  build-essential cmake ninja-build ccache pkg-config git
  libcurl4-openssl-dev nlohmann-json3-dev libzip-dev libarchive-dev libssl-dev libpng-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  unzip zip openjdk-17-jdk-headless
  nginx-light
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
