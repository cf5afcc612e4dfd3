#!/usr/bin/env bash
# Start failures under Wine's service manager: without the relay program or
# without its configuration file the service stops during start with the
# missing-file code (2) and writes its error entry; the relay is not started.
source "$(dirname "$0")/lib.sh"
setup_prefix

run_host -install
check "installed" $'0:CorvaneRelay is installed.\r\n.' "$(host_result)"

entry_error='entry 0x0001 0x0000 0xc0000001 0000000000000000 0x0002 0x00000000 0000000000000000
string L"CorvaneRelay"'
stopped_with_2="state=1 exit=2 specific=0 checkpoint=0 waithint=0 controls=1"

mv "$INSTALL_DIR/corvane-relay-windows-amd64.exe" "$WORK/relay.exe"
mark=$(trace_mark)
probe start >/dev/null || true
check "without the relay program: stopped with code 2" "$stopped_with_2" "$(wait_state $STOPPED)"
check "without the relay program: reports and entry" "status 0x2 0 0 0 0x1 0xbb8
$entry_error
string L\"corvane-relay-windows-amd64.exe can't be found in path= C:\\\\CorvaneRelay, lastErrorCode = 0x2\"
status 0x1 0x1 0x2 0 0 0" "$(service_thread_wait "$mark" main 5)"

mv "$WORK/relay.exe" "$INSTALL_DIR/corvane-relay-windows-amd64.exe"
rm "$INSTALL_DIR/RuvazIvConfig.json"
mark=$(trace_mark)
probe start >/dev/null || true
check "without the configuration: stopped with code 2" "$stopped_with_2" "$(wait_state $STOPPED)"
check "without the configuration: reports and entry" "status 0x2 0 0 0 0x1 0xbb8
$entry_error
string L\"RuvazIvConfig.json can't be found in path= C:\\\\CorvaneRelay, lastErrorCode = 0x2\"
status 0x1 0x1 0x2 0 0 0" "$(service_thread_wait "$mark" main 5)"
check "relay not started" "" "$(relay_pids)"

# The service starts again once both files are back, and so does the relay.
port=$(free_port)
write_relay_config "$INSTALL_DIR/RuvazIvConfig.json" "$port"
probe start >/dev/null || true
check "running with both files" "state=4 exit=0 specific=0 checkpoint=0 waithint=0 controls=1" "$(wait_state $RUNNING)"
wait_serving "$port" 30 || true
check "relay serving" OK "$(connection_test "$port")"
run_host -remove
check_match "removed" $'^0:Stopping CorvaneRelay\\.\\.?\r\nCorvaneRelay is stopped\\.\r\nCorvaneRelay is removed\\.\r\n\\.$' \
  "$(host_result)"

finish
