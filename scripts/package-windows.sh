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
cmake --build --preset windows --target corvane-relay relay-service-host >&2

package=build/windows/package
zip=build/windows/corvane-relay-windows-amd64.zip
rm -rf "$package" "$zip"
mkdir -p "$package/CorvaneRelay"
cp build/windows/src/corvane-relay-windows-amd64.exe build/windows/src/service-host/relay-service-host.exe \
  examples/RuvazIvConfig.json docs/service-host.md "$package/CorvaneRelay/"
(cd "$package" && cmake -E tar cf ../corvane-relay-windows-amd64.zip --format=zip CorvaneRelay)
echo "$zip"
