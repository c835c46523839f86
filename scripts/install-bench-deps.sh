#!/usr/bin/env bash
# Installs what the benchmarks measure against (nginx as the server, curl and aria2c as peers).
set -euo pipefail
exec bash "$(dirname "$0")/apt-install.sh" nginx-light curl aria2
