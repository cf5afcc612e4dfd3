#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: the normal build,
# the AddressSanitizer/UndefinedBehaviorSanitizer build, the ThreadSanitizer
# build, and the Windows programs' tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
status=0
for preset in release sanitize tsan; do
  echo "== $preset build"
  scripts/build.sh "$preset"
  ctest --preset "$preset" || status=1
done
if [ -x scripts/test-service-host.sh ]; then
  echo "== service host"
  scripts/test-service-host.sh || status=1
fi
exit "$status"
