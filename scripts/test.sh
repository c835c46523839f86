#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test;
# then builds the concurrency-heavy suites with ThreadSanitizer and runs them again.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# Paths relative to the checkout, so that another clone of the same sources hits the cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
# Debug builds would otherwise hash the build folder too, and no other clone would ever hit.
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
jobs=$(nproc)

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOVL_SANITIZE=ON >/dev/null
cmake --build build/asan -j "$jobs"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir build/asan -j "$jobs" --output-on-failure
# The page's own tests and type check; the build above has installed its packages.
npm --prefix frontend test
npm --prefix frontend run check

# ThreadSanitizer pass over the suites whose tests run threads against each other.
tsan_suites=()
for s in base app net download pack launcher launch platform neoforge; do
  [ -d "tests/$s" ] && tsan_suites+=("$s")
done
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOVL_TSAN=ON >/dev/null
cmake --build build/tsan -j "$jobs" --target "${tsan_suites[@]/#/ovl_test_}"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp"
ctest --test-dir build/tsan -j "$jobs" --output-on-failure -L "^($(IFS='|'; echo "${tsan_suites[*]}"))\$"
