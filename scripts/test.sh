#!/usr/bin/env bash
# Installs what is missing, builds every configuration, then runs the test
# stages two at a time: the normal build's tests (with the Debian package's
# test), the AddressSanitizer/UndefinedBehaviorSanitizer build's, the
# ThreadSanitizer build's, ten seconds of each fuzz target, and the Windows
# programs' tests under Wine.
#
# The builds run one after the other, each on both cores. The test stages
# mostly wait (for a relay to start, a log line, a time-out to pass), so two
# run at once; each stage's output is printed whole when it ends, followed by
# its time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test

for preset in release sanitize tsan; do
  echo "== $preset build"
  # A build first configured to run the relay alone has no tests: ask for them.
  cmake --preset "$preset" -DBUILD_TESTING=ON >/dev/null
  scripts/build.sh "$preset"
done
echo "== fuzz build"
scripts/fuzz.sh --build-only
service_host=0
if [ -x scripts/test-service-host.sh ]; then
  echo "== windows build"
  scripts/test-service-host.sh --build-only
  service_host=1
fi

# The longest first, so that the short ones fill in beside them.
stages=(sanitize release tsan)
((service_host)) && stages+=(service-host)
stages+=(fuzz)

run_stage() {
  case "$1" in
    release | sanitize | tsan) ctest --preset "$1" --no-tests=error ;;
    fuzz) scripts/fuzz.sh 10 --no-build ;;
    service-host) scripts/test-service-host.sh --no-build ;;
  esac
}

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
declare -A stage_of started_at
status=0
running=0

# Waits for one stage to end and prints what it wrote.
finish_one() {
  local pid stage_status=0
  wait -n -p pid || stage_status=$?
  local stage=${stage_of[$pid]}
  echo "== $stage ($(($(date +%s) - started_at[$pid])) s, status $stage_status)"
  cat "$logs/$stage.log"
  ((stage_status == 0)) || status=1
  running=$((running - 1))
}

for stage in "${stages[@]}"; do
  if ((running == 2)); then
    finish_one
  fi
  run_stage "$stage" >"$logs/$stage.log" 2>&1 &
  stage_of[$!]=$stage
  started_at[$!]=$(date +%s)
  running=$((running + 1))
done
while ((running > 0)); do
  finish_one
done
exit "$status"
