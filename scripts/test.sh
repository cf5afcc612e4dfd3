#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: the normal build
# (with the Debian package's test), the AddressSanitizer/UndefinedBehaviorSanitizer
# build, the ThreadSanitizer build, ten seconds of each fuzz target, and the
# Windows programs' tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test
status=0
for preset in release sanitize tsan; do
  echo "== $preset build"
  # A build first configured to run the relay alone has no tests: ask for them.
  cmake --preset "$preset" -DBUILD_TESTING=ON >/dev/null
  scripts/build.sh "$preset"
  ctest --preset "$preset" --no-tests=error || status=1
done
echo "== fuzz"
scripts/fuzz.sh 10 || status=1
if [ -x scripts/test-service-host.sh ]; then
  echo "== service host"
  scripts/test-service-host.sh || status=1
fi
exit "$status"
