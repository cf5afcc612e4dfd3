#!/usr/bin/env bash
# Builds the Windows programs (the `windows` preset) and packs them for an
# operator into build/windows/corvane-relay-windows-amd64.zip:
#   CorvaneRelay/relay-service-host.exe
#   CorvaneRelay/corvane-relay-windows-amd64.exe
#   CorvaneRelay/RuvazIvConfig.json     the example configuration, to edit
#   CorvaneRelay/service-host.md        how to install and run them
# Unpacked, the folder is the installation directory that docs/service-host.md
# describes. Prints the zip's path.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/build-windows-deps.sh >&2
if [[ ! -f build/windows/build.ninja ]]; then
  cmake --preset windows >&2
fi
# The zip is a target of the windows build (cmake/WindowsPackage.cmake).
cmake --build --preset windows --target windows-package >&2
echo build/windows/corvane-relay-windows-amd64.zip
