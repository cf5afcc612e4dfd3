#!/usr/bin/env bash
# The service under Wine's service manager with the real relay: start with its
# status reports and the relay serving on the port of RuvazIvConfig.json in the
# service's directory, stop with the relay ended with exit code 0, a relay that
# ends by itself, the drain control with a pair that relays on until it ends,
# a drain sent right after the start, and removal of a running service, with one "." per poll while it stays stop
# pending.
source "$(dirname "$0")/lib.sh"
setup_prefix

entry_info='entry 0x0004 0x0000 0x40000001 0000000000000000 0x0002 0x00000000 0000000000000000
string L"CorvaneRelay"'

run_host -install
check "installed" $'0:CorvaneRelay is installed.\r\n.' "$(host_result)"

# Start and stop.
mark=$(trace_mark)
probe start >/dev/null || true
check "running after start" "state=4 exit=0 specific=0 checkpoint=0 waithint=0 controls=1" "$(wait_state $RUNNING)"
# The relay finds RuvazIvConfig.json only from the service's directory, with
# the option the service gives it.
port=$(config_port "$INSTALL_DIR/RuvazIvConfig.json")
wait_serving "$port" 30 || true
check "relay serving on the configured port" OK "$(connection_test "$port")"
relay_pid=$(wait_relay_pid)
check_match "one relay process" '^[0-9]+$' "$(relay_pids)"

watch_exit "$relay_pid"
probe stop >/dev/null || true
check "stopped after stop" "state=1 exit=0 specific=0 checkpoint=0 waithint=0 controls=1" "$(wait_state $STOPPED)"
check "relay ended with exit code 0" 0 "$(watched_exit_code "$relay_pid")"
check "relay no longer serving" "" "$(connection_test "$port")"

check "service main: reports and entries" "status 0x2 0 0 0 0x1 0xbb8
status 0x4 0x1 0 0 0 0
$entry_info
string L\"Corvane relay server started\"
$entry_info
string L\"Corvane relay stopped\"
status 0x1 0x1 0 0 0 0" "$(service_thread_wait "$mark" main 9)"
# The handler's second report repeats stop pending with the next checkpoint:
# the service main reports stopped only after it.
check "control handler: stop pending twice" "status 0x3 0x1 0 0 0x2 0
status 0x3 0x1 0 0 0x3 0" "$(service_thread_wait "$mark" dispatcher 2)"

# A relay that ends by itself (it refuses a configuration without its
# bandwidths) leaves the service running.
cp "$INSTALL_DIR/RuvazIvConfig.json" "$WORK/config.json"
printf '{"port": %s}\n' "$port" >"$INSTALL_DIR/RuvazIvConfig.json"
mark=$(trace_mark)
probe start >/dev/null || true
check "running again" "state=4 exit=0 specific=0 checkpoint=0 waithint=0 controls=1" "$(wait_state $RUNNING)"
service_thread_wait "$mark" main 4 >/dev/null  # up to the "started" entry: the relay process exists
deadline=$((SECONDS + 15))
until [[ -z $(relay_pids) ]] || ((SECONDS >= deadline)); do sleep 0.2; done
check "relay ended by itself" "" "$(relay_pids)"
check "still running without the relay" "state=4 exit=0 specific=0 checkpoint=0 waithint=0 controls=1" \
  "$(probe query || true)"
probe stop >/dev/null || true
check "stopped with exit code 0 after the relay had ended" \
  "state=1 exit=0 specific=0 checkpoint=0 waithint=0 controls=1" "$(wait_state $STOPPED)"
cp "$WORK/config.json" "$INSTALL_DIR/RuvazIvConfig.json"

# The drain control (128) with a relayed pair held open: the relay admits no
# new group while the pair relays on, and once the pair has ended the relay
# exits with 0 and the service reports stopped by itself. A long join time-out
# gives Wine's slow start of the parties time to join.
write_relay_config "$INSTALL_DIR/RuvazIvConfig.json" "$port" '"join_timeout": "60s"'
mark=$(trace_mark)
probe start >/dev/null || true
check "running for the drain" "state=4 exit=0 specific=0 checkpoint=0 waithint=0 controls=1" "$(wait_state $RUNNING)"
wait_serving "$port" 30 || true
relay_pid=$(wait_relay_pid)
token=drain$RANDOM$RANDOM
check "token posted before the drain" "null 200" "$(post_token "$port" "$token")"
timeout 200 wine "$INSTALL_WIN\\relay-peers.exe" "$port" "$token" 1 "$INSTALL_WIN\\release-$token" \
  >"$WORK/peers.out" 2>/dev/null &
peers_job=$!
wait_line "$WORK/peers.out" '^holding$' 90
check "pair relaying before the drain" "party 1: sync packet first: yes
party 2: sync packet first: yes
party 1 to party 2: 1048576 of 1048576 bytes, intact: yes
party 2 to party 1: 1048576 of 1048576 bytes, intact: yes
holding" "$(tr -d '\r' <"$WORK/peers.out")"

check "drain control accepted" "state=4 exit=0 specific=0 checkpoint=0 waithint=0 controls=1" "$(probe control 128 || true)"
# The relay takes the request on its own loop: new groups are refused from then on.
deadline=$((SECONDS + 30))
until [[ $(post_token "$port" "late$token") == *' 503' ]] || ((SECONDS >= deadline)); do sleep 0.2; done
check_match "token posted during the drain refused" '^\{[[:space:]]*"message": "Relay is draining\."[[:space:]]*\} 503$' \
  "$(post_token "$port" "late$token")"
check "still running while the pair is live" "state=4 exit=0 specific=0 checkpoint=0 waithint=0 controls=1" \
  "$(probe query || true)"

watch_exit "$relay_pid"
touch "$INSTALL_DIR/release-$token"
peers_status=0
wait "$peers_job" || peers_status=$?
check "pair relaying during the drain, then ended" "0:party 1 to party 2: 1048576 of 1048576 bytes, intact: yes
party 2 to party 1: 1048576 of 1048576 bytes, intact: yes" \
  "$peers_status:$(tr -d '\r' <"$WORK/peers.out" | sed '1,/^holding$/d')"
check "stopped after the drain" "state=1 exit=0 specific=0 checkpoint=0 waithint=0 controls=1" "$(wait_state $STOPPED)"
check "relay exited with 0 after its drain" 0 "$(watched_exit_code "$relay_pid")"
drained_main="status 0x2 0 0 0 0x1 0xbb8
status 0x4 0x1 0 0 0 0
$entry_info
string L\"Corvane relay server started\"
$entry_info
string L\"Corvane relay drain requested\"
$entry_info
string L\"Corvane relay stopped\"
status 0x1 0x1 0 0 0 0"
check "service main: the drain's entry, stopped without a stop control" "$drained_main" \
  "$(service_thread_wait "$mark" main 12)"
# The control handler only hands the request over to the service main.
check "control handler: nothing reported for the drain" "" "$(service_thread "$mark" dispatcher)"
cp "$WORK/config.json" "$INSTALL_DIR/RuvazIvConfig.json"

# A drain sent as soon as the service accepts controls, when the relay has
# normally not yet created its event: the service looks for the event until
# it exists, and the relay, with no group live, drains at once and exits.
mark=$(trace_mark)
probe start >/dev/null || true
deadline=$((SECONDS + 15))
until probe control 128 >/dev/null || ((SECONDS >= deadline)); do sleep 0.05; done
check "stopped after a drain sent right after the start" \
  "state=1 exit=0 specific=0 checkpoint=0 waithint=0 controls=1" "$(wait_state $STOPPED)"
check "service main: the early drain reached the relay" "$drained_main" "$(service_thread_wait "$mark" main 12)"

# Removal of the running service. Its stop is immediate, so the first poll
# normally finds it stopped; a slow machine may show one dot.
probe start >/dev/null || true
check "running before removal" "state=4 exit=0 specific=0 checkpoint=0 waithint=0 controls=1" "$(wait_state $RUNNING)"
wait_serving "$port" 30 || true
run_host /REMOVE
check_match "remove of the running service" \
  $'^0:Stopping CorvaneRelay\\.\\.?\r\nCorvaneRelay is stopped\\.\r\nCorvaneRelay is removed\\.\r\n\\.$' "$(host_result)"
check "removal ended the relay" "" "$(relay_pids)"

# A service that stays stop pending for 2.5 s after the stop control, under
# the same name: the remove command prints one dot per poll that finds it
# still stop pending (two with exact timing).
probe install-slow-stop >/dev/null || true
probe start >/dev/null || true
check "slow-stopping service running" "state=4 exit=0 specific=0 checkpoint=0 waithint=0 controls=1" \
  "$(wait_state $RUNNING)"
run_host /remove
check_match "remove prints a dot per stop-pending poll" \
  $'^0:Stopping CorvaneRelay\\.\\.{1,3}\r\nCorvaneRelay is stopped\\.\r\nCorvaneRelay is removed\\.\r\n\\.$' "$(host_result)"

finish
