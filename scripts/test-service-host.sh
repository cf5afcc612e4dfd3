#!/usr/bin/env bash
# Cross-builds the Windows programs (the relay and its service host) with
# MinGW-w64 and runs their tests under Wine (the `windows` preset). Quick when
# already built.
#
#   scripts/test-service-host.sh [CTEST ARGS...]   build, then test
#   scripts/test-service-host.sh --build-only      build only
#   scripts/test-service-host.sh --no-build        test what is built (scripts/test.sh builds first)
set -euo pipefail
cd "$(dirname "$0")/.."

build_step=1
run_step=1
case "${1:-}" in
  --build-only) run_step=0; shift ;;
  --no-build) build_step=0; shift ;;
esac

if ((build_step)); then
  # The libraries of the relay's Windows build, built once per machine into a
  # cache outside the tree (seconds when the cache is warm); the toolchain file
  # finds them there.
  scripts/build-windows-deps.sh

  if [[ ! -f build/windows/build.ninja ]]; then
    cmake --preset windows
  fi
  cmake --build --preset windows
fi
((run_step)) || exit 0
ctest --preset windows "$@"
