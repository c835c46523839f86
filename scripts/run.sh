#!/usr/bin/env bash
# Builds the optimised launcher and the local test world, starts the world, and opens the launcher on
# it with a fresh configuration. Without a display the loopback shell serves the page to a browser
# instead. Ctrl+C stops everything this script started and removes its folder under /tmp (the world, the
# configuration and the game directory); OVL_KEEP_RUN=1 keeps the folder for a look afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# Paths relative to the checkout, so that another clone of the same sources hits the cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
# Debug builds would otherwise hash the build folder too, and no other clone would ever hit.
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DOVL_TESTWORLD=ON >/dev/null
cmake --build build/release -j "$(nproc)" --target orvessa-launcher orvessa-loopback ovl-testworld

run=$(mktemp -d /tmp/orvessa-run.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ "${OVL_KEEP_RUN:-0}" = 1 ]; then
    echo "Kept $run"
  else
    rm -rf "$run"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The world lives while its standard input is open; it prints its endpoints file first.
mkfifo "$run/world.in"
build/release/testbed/world/ovl-testworld "$run/world" <"$run/world.in" >"$run/world.out" 2>"$run/world.log" &
pids+=($!)
exec 3>"$run/world.in"
for _ in $(seq 600); do
  [ -s "$run/world.out" ] && break
  kill -0 "${pids[0]}" 2>/dev/null || { cat "$run/world.log" >&2; exit 1; }
  sleep 0.1
done
endpoints=$(head -n 1 "$run/world.out")
manifest=$(grep -o '"packManifest": *"[^"]*"' "$endpoints" | sed 's/.*"\([^"]*\)"$/\1/')

mkdir -p "$run/config" "$run/home"
printf '{\n  "gameDir": "%s",\n  "manifestURL": "%s"\n}\n' "$run/game" "$manifest" >"$run/config/settings.json"
export OVL_ENDPOINTS="$endpoints" OVL_CONFIG_DIR="$run/config"

echo "Test world: $manifest (files in $run)"
echo "Sign in as alice@example.test with the password alice-password (others: bob@, multi@, empty@example.test,"
echo "each with <name>-password)."
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  build/release/orvessa-launcher "$@" &
  pids+=($!)
else
  echo "No display: the page is served to a browser instead; open the address below."
  build/release/orvessa-loopback &
  pids+=($!)
fi
wait "${pids[1]}"
