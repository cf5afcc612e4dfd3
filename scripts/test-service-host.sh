#!/usr/bin/env bash
# Cross-builds the Windows programs (the relay and its service host) with
# MinGW-w64 and runs their tests under Wine (the `windows` preset). Quick when
# already built.
set -euo pipefail
cd "$(dirname "$0")/.."

# The libraries of the relay's Windows build, built once per machine into a
# cache outside the tree (seconds when the cache is warm); the toolchain file
# finds them there.
scripts/build-windows-deps.sh

if [[ ! -f build/windows/build.ninja ]]; then
  cmake --preset windows
fi
cmake --build --preset windows
ctest --preset windows "$@"
