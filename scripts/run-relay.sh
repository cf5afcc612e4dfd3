#!/usr/bin/env bash
# Installs what is missing, builds the relay and runs it on the shipped example
# configuration (port 8080). Extra arguments go to the relay.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release --target corvane-relay
exec build/release/src/corvane-relay --config examples/relay.yaml "$@"
