#!/usr/bin/env bash
# Cross-builds the Windows service host with MinGW-w64 and runs its tests
# under Wine (the `windows` preset). Quick when already built.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ ! -f build/windows/build.ninja ]]; then
  cmake --preset windows
fi
cmake --build --preset windows
ctest --preset windows "$@"
