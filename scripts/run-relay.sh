#!/usr/bin/env bash
# Installs what building and running the relay needs, builds it and runs it on
# the shipped example configuration (port 8080). Extra arguments go to the relay.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release --target corvane-relay
exec build/release/src/corvane-relay --config examples/relay.yaml "$@"
