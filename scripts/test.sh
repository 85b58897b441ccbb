#!/usr/bin/env bash
# Builds everything with the tests and runs the whole suite under CTest.
# Extra CMake options may be passed through CALMNEST_CMAKE_ARGS (for example
# "-DCALMNEST_ASAN=ON"); BUILD_DIR chooses the build tree and CALMNEST_BUILD_TYPE the build type
# (Release, the type a packager builds, unless told otherwise). Warnings are errors here.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
build=${BUILD_DIR:-$root/build-test}
# Ninja keeps both cores of a small machine busy across directories where Make waits at each one's
# end. A tree made earlier by another generator keeps it: CMake cannot switch a tree's generator.
generator=()
if ! [ -f "$build/CMakeCache.txt" ] || grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$build/CMakeCache.txt"; then
  generator=(-G Ninja)
fi
# shellcheck disable=SC2086
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE="${CALMNEST_BUILD_TYPE:-Release}" \
  -DCALMNEST_BUILD_TESTS=ON -DCALMNEST_WERROR=ON ${CALMNEST_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j "$(nproc)"
cd "$build"
# Most of the suite's time is spent waiting on sockets, launchers and time-outs, not on the CPU
# (about a tenth of two cores), so CTest runs four tests a core, up to 16 at once (where each
# launcher under a sanitizer takes its share of memory). CALMNEST_TEST_JOBS overrides it.
jobs=${CALMNEST_TEST_JOBS:-$(( $(nproc) * 4 < 16 ? $(nproc) * 4 : 16 ))}
ctest --output-on-failure -j "$jobs" --timeout 300
