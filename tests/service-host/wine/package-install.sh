#!/usr/bin/env bash
# The operator's zip, installed as docs/service-host.md says: it holds the one
# folder CorvaneRelay with both programs (the very ones built and tested here),
# the example RuvazIvConfig.json and service-host.md. Unzipped under
# C:\Program Files (a path with a space, as the guide suggests), with only the
# example's port changed to a free one, the service installs, starts the relay
# serving on that port, stops it with exit code 0 and is removed.
#   package-install.sh ZIP relay-service-host.exe corvane-relay-windows-amd64.exe service-probe.exe relay-peers.exe signal-probe.exe
zip=$(realpath "$1")
shift
examples=$(realpath "$(dirname "$0")/../../../examples")
INSTALL_SUBDIR="Program Files/CorvaneRelay"
source "$(dirname "$0")/lib.sh"

unzipped=$WORK/unzipped
mkdir -p "$unzipped"
(cd "$unzipped" && cmake -E tar xf "$zip")
check "the zip's contents" "./CorvaneRelay
./CorvaneRelay/RuvazIvConfig.json
./CorvaneRelay/corvane-relay-windows-amd64.exe
./CorvaneRelay/relay-service-host.exe
./CorvaneRelay/service-host.md" "$(cd "$unzipped" && find . -mindepth 1 | LC_ALL=C sort)"
same_as() {  # PACKAGED ORIGINAL: "same" when the files are identical
  if cmp -s "$unzipped/CorvaneRelay/$1" "$2"; then echo same; else echo different; fi
}
check "the relay is the one built" same "$(same_as corvane-relay-windows-amd64.exe "$RELAY_EXE")"
check "the service host is the one built" same "$(same_as relay-service-host.exe "$SERVICE_HOST_EXE")"
check "the example configuration" same "$(same_as RuvazIvConfig.json "$examples/RuvazIvConfig.json")"

# The unzipped folder is the service's directory.
SERVICE_HOST_EXE=$unzipped/CorvaneRelay/relay-service-host.exe
RELAY_EXE=$unzipped/CorvaneRelay/corvane-relay-windows-amd64.exe
setup_prefix
port=$(free_port)
sed -E "s/\"port\": *[0-9]+/\"port\": $port/" "$unzipped/CorvaneRelay/RuvazIvConfig.json" \
  >"$INSTALL_DIR/RuvazIvConfig.json"
cp "$unzipped/CorvaneRelay/service-host.md" "$INSTALL_DIR/"
check "the example with a free port" 1 "$(grep -c "\"port\": $port," "$INSTALL_DIR/RuvazIvConfig.json")"

run_host -install
check "installed" $'0:CorvaneRelay is installed.\r\n.' "$(host_result)"
probe start >/dev/null || true
check "running after start" "state=4 exit=0 specific=0 checkpoint=0 waithint=0 controls=1" "$(wait_state $RUNNING)"
wait_serving "$port" 30 || true
check "relay serving on the example's configuration" OK "$(connection_test "$port")"
relay_pid=$(wait_relay_pid)
watch_exit "$relay_pid"
probe stop >/dev/null || true
check "stopped after stop" "state=1 exit=0 specific=0 checkpoint=0 waithint=0 controls=1" "$(wait_state $STOPPED)"
check "relay ended with exit code 0" 0 "$(watched_exit_code "$relay_pid")"
run_host -remove
check "removed" $'0:CorvaneRelay is removed.\r\n.' "$(host_result)"

finish
