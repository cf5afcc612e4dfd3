#!/usr/bin/env bash
# Builds the Debian package of the relay from the optimised build:
# build/package/corvane-relay_<version>_amd64.deb, with the relay, its systemd
# unit, /etc/corvane-relay/relay.yaml as a configuration file and the docs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh package
scripts/build.sh release --target corvane-relay
cpack -G DEB --config build/release/CPackConfig.cmake -B build/package
rm -rf build/package/_CPack_Packages
ls build/package/*.deb
