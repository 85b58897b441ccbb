#!/usr/bin/env bash
# Builds everything with the tests and runs the whole suite under CTest.
# Extra CMake options may be passed through CALMNEST_CMAKE_ARGS (for example
# "-DCALMNEST_ASAN=ON"); BUILD_DIR chooses the build tree.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
build=${BUILD_DIR:-$root/build-test}
# shellcheck disable=SC2086
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCALMNEST_BUILD_TESTS=ON \
  ${CALMNEST_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j "$(nproc)"
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 300
