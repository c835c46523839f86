#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12. Safe to run again.
set -euo pipefail
pkgs=(
  build-essential cmake ninja-build ccache pkg-config git
  libcurl4-openssl-dev nlohmann-json3-dev libzip-dev libarchive-dev libssl-dev libpng-dev libutf8proc-dev libjemalloc-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  unzip zip openjdk-17-jdk-headless nginx-light desktop-file-utils
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth x11-utils chromium
)
# The page is built with Node.js and npm; a Node.js that came with its own npm is kept.
command -v npm >/dev/null 2>&1 || pkgs+=(nodejs npm)
bash "$(dirname "$0")/apt-install.sh" "${pkgs[@]}"
