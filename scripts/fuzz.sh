#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang, libc++ and the address and undefined-behaviour
# checkers, then runs each for FUZZ_SECONDS (default 180). Found inputs stay in build/fuzz/corpus;
# a crash stops the script with the input saved as build/fuzz/crash-<target>-*.
# Usage: scripts/fuzz.sh [target ...]   (default: every fuzz/*_fuzz.cpp)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Debian's clang 16 with its own C++ library (std::jthread is still "experimental" there): the
# system's libstdc++ 12 offers std::expected to gcc only.
bash scripts/apt-install.sh clang-16 libclang-rt-16-dev libc++-16-dev libc++abi-16-dev
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
# Debug builds would otherwise hash the build folder too, and no other clone would ever hit.
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
seconds="${FUZZ_SECONDS:-180}"

targets=("$@")
if ((${#targets[@]} == 0)); then
  for f in fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVL_FUZZ=ON -DBUILD_TESTING=OFF \
  -DCMAKE_CXX_FLAGS="-stdlib=libc++ -fexperimental-library" -DCMAKE_EXE_LINKER_FLAGS="-stdlib=libc++ -fexperimental-library" >/dev/null
cmake --build build/fuzz -j "$(nproc)" --target "${targets[@]}"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
for t in "${targets[@]}"; do
  corpus="build/fuzz/corpus/$t"
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/seeds/$t" ] && seeds+=("fuzz/seeds/$t")
  echo "== $t: ${seconds} s"
  # -rss_limit_mb keeps every reader within a bound a hostile answer cannot push it past.
  "build/fuzz/$t" -max_total_time="$seconds" -rss_limit_mb=1024 -max_len=65536 -print_final_stats=1 \
    -artifact_prefix="build/fuzz/crash-$t-" "$corpus" "${seeds[@]}" 2>&1 | tail -n 12
done
