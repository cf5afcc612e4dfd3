#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz preset, clang 14) and runs each for a
# while, two at a time:
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]     default: 10 seconds, every target
#   scripts/fuzz.sh --build-only              build the targets, run none
#   scripts/fuzz.sh 10 --no-build             run what is built (scripts/test.sh builds first)
#
# A target runs on its work corpus, build/fuzz/corpus-work/<target>, which
# keeps what earlier runs found and takes in the committed seeds of
# tests/fuzz/corpus/<target> on every run; after the run it is merged down to
# the inputs that add coverage. A crash, leak or timeout is written
# to build/fuzz/findings/<target>/ and makes the script fail; the run's output
# is in build/fuzz/logs/<target>.log.
set -euo pipefail
cd "$(dirname "$0")/.."

build_step=1
run_step=1
arguments=()
for argument in "$@"; do
  case "$argument" in
    --build-only) run_step=0 ;;
    --no-build) build_step=0 ;;
    *) arguments+=("$argument") ;;
  esac
done
set -- "${arguments[@]}"
seconds=${1:-10}
shift || true
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || ((seconds == 0)); then
  echo "usage: scripts/fuzz.sh [SECONDS] [TARGET...] [--build-only | --no-build]" >&2
  exit 2
fi

if ((build_step)); then
  scripts/install-deps.sh run clang-14 libclang-rt-14-dev
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz
fi
((run_step)) || exit 0

seeds=tests/fuzz/corpus
build=build/fuzz
targets=("$@")
if ((${#targets[@]} == 0)); then
  for directory in "$seeds"/*/; do
    targets+=("$(basename "$directory")")
  done
fi
for target in "${targets[@]}"; do
  if [ ! -x "$build/tests/fuzz/$target" ]; then
    echo "No fuzz target $target (targets: $(ls "$seeds" | tr '\n' ' '))" >&2
    exit 2
  fi
done

# UndefinedBehaviorSanitizer only reports and goes on unless told to stop,
# and a report the fuzzer does not stop at is no finding.
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# The configuration targets write each input to a file, as the relay reads
# its configuration from one: in memory that costs microseconds, on a disk
# it slowed them thirtyfold.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export TMPDIR=/dev/shm
fi

mkdir -p "$build/logs" "$build/results"

# Keeps of a work corpus only the inputs that add coverage, so that it does
# not grow by every run's intermediate finds. A failed merge keeps it whole.
minimize_corpus() {
  local target=$1 work=$2
  local merged="$work.merged"
  rm -rf "$merged"
  mkdir -p "$merged"
  if "$build/tests/fuzz/$target" -merge=1 -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
    "$merged" "$work" >"$build/logs/$target.merge.log" 2>&1; then
    rm -rf "$work"
    mv "$merged" "$work"
  else
    rm -rf "$merged"
  fi
}

# Runs one target and writes its summary line to results/<target>; returns
# libFuzzer's status.
run_target() {
  local target=$1
  local work="$build/corpus-work/$target"
  local findings="$build/findings/$target/"
  local log="$build/logs/$target.log"
  mkdir -p "$work" "$findings"
  cp -n "$seeds/$target"/* "$work"/ 2>/dev/null || true
  local started
  started=$(date +%s)
  local status=0
  # -max_total_time ends the run; the outer limit only guards against a
  # fuzzer that stops reacting altogether.
  timeout --kill-after=30 $((seconds + 300)) "$build/tests/fuzz/$target" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
    -print_final_stats=1 -artifact_prefix="$findings" "$work" >"$log" 2>&1 || status=$?
  local elapsed=$(($(date +%s) - started))
  if ((status == 0)); then
    minimize_corpus "$target" "$work"
  fi
  local runs added corpus result
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  added=$(sed -n 's/^stat::new_units_added: *//p' "$log" | tail -n 1)
  if [ -z "$runs" ]; then  # no final statistics after a crash: the last status line's count
    runs=$(sed -n 's/^#\([0-9][0-9]*\).*/\1/p' "$log" | tail -n 1)
  fi
  corpus=$(find "$work" -type f | wc -l)
  result=ok
  if ((status != 0)); then
    if grep -q "ERROR: libFuzzer: timeout" "$log"; then
      result=timeout
    elif grep -q "ERROR: LeakSanitizer" "$log"; then
      result=leak
    elif grep -q "ERROR: libFuzzer: out-of-memory" "$log"; then
      result=out-of-memory
    else
      result="crash (status $status)"
    fi
    local reproducer
    reproducer=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)
    result="$result, reproducer: ${reproducer:-none written, see $log}"
  fi
  printf '%-26s %10s runs in %4d s, corpus %5d inputs (%s new), %s\n' \
    "$target" "${runs:-?}" "$elapsed" "$corpus" "${added:-?}" "$result" >"$build/results/$target"
  return "$status"
}

# Two at a time: the machine this runs on has two cores.
parallel=2
running=0
failed=0
for target in "${targets[@]}"; do
  if ((running == parallel)); then
    wait -n || failed=1
    running=$((running - 1))
  fi
  echo "== fuzzing $target for ${seconds}s"
  run_target "$target" &
  running=$((running + 1))
done
while ((running > 0)); do
  wait -n || failed=1
  running=$((running - 1))
done

echo "== fuzz results"
for target in "${targets[@]}"; do
  cat "$build/results/$target"
done
if ((failed)); then
  for target in "${targets[@]}"; do
    if ! grep -q ', ok$' "$build/results/$target"; then
      echo "== $target: end of $build/logs/$target.log"
      tail -n 40 "$build/logs/$target.log"
    fi
  done
fi
exit "$failed"
