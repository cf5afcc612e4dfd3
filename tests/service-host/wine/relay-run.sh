#!/usr/bin/env bash
# corvane-relay-windows-amd64.exe under Wine as a console program, with TLS on
# and a log file: it answers /connectionTest over plain HTTP and over TLS on
# the one port, takes a token, pairs two parties (the sync packet first) and
# relays 4 MiB each way intact. It runs on the two threads asked for, and
# relays three pairs at once on them, every byte intact both ways. On
# control-c it runs the stop sequence and exits with 0. Wine turns a SIGINT
# sent to the process into the console's control-c event, which the C runtime
# raises as SIGINT in the program.
# Started again, it drains when its drain event is set.
# Then two threads relay three pairs at once and the relay ends, by a drain or
# by control-c with the pairs live, each twice (a fault at the end of a loop
# thread showed after some ends and not after others): both threads relay,
# and the process ends with 0 and without a fault every time.
# relay.log exists beforehand, so the log goes to a time-stamped file, whose
# parts "@" separates on Windows.
source "$(dirname "$0")/lib.sh"
setup_prefix

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
  -keyout "$INSTALL_DIR/key.pem" -out "$INSTALL_DIR/cert.pem" >/dev/null 2>&1
: >"$INSTALL_DIR/relay.log"
port=$(free_port)
# Two threads, whatever the machine's cores; a long join time-out gives Wine's
# slow start of several parties at once time to join.
write_relay_config "$INSTALL_DIR/relay.json" "$port" \
  '"tlsEnabled": true, "cert": "cert.pem", "key": "key.pem", "threads": 2, "join_timeout": "60s"'

# Started from its directory, as the service host starts it.
(cd "$INSTALL_DIR" && exec timeout 300 wine "$INSTALL_WIN\\$RELAY_NAME" --config=relay.json --logfile=relay.log \
  >"$WORK/relay.out" 2>"$WORK/relay.err") &
relay_job=$!

wait_serving "$port" 60 || true
check "plain /connectionTest" OK "$(connection_test "$port")"
check "TLS /connectionTest on the same port" OK "$(connection_test "$port" https)"

shopt -s nullglob
logs=("$INSTALL_DIR"/relay@*.log)
check "one time-stamped log file" 1 "${#logs[@]}"
log_file=${logs[0]:-$WORK/missing.log}
check_match "its name" '^relay@[0-9]{4}-[0-9]{2}-[0-9]{2}@[0-9]{2}-[0-9]{2}-[0-9]{2}@[^@/]+\.log$' \
  "$(basename "$log_file")"
check "relay.log untouched" 0 "$(stat -c %s "$INSTALL_DIR/relay.log")"

# The log's messages without their date, time and source headers.
log_messages() { tr -d '\r' <"$log_file" 2>/dev/null | sed -E 's#^[0-9/]{10} [0-9:]{8} [^ ]+:[0-9]+: ##'; }
wait_log() {  # EXTENDED-REGEX: waits up to 30 s for a matching message
  local deadline=$((SECONDS + 30))
  until log_messages | grep -qE "$1" || ((SECONDS >= deadline)); do sleep 0.2; done
}

token=wine$RANDOM$RANDOM
check "token created" "null 200" "$(post_token "$port" "$token")"

peers_status=0
timeout 120 wine "$INSTALL_WIN\\relay-peers.exe" "$port" "$token" 4 >"$WORK/peers.out" 2>/dev/null || peers_status=$?
check "two parties paired and relayed both ways" "0:party 1: sync packet first: yes
party 2: sync packet first: yes
party 1 to party 2: 4194304 of 4194304 bytes, intact: yes
party 2 to party 1: 4194304 of 4194304 bytes, intact: yes" "$peers_status:$(tr -d '\r' <"$WORK/peers.out")"
wait_log 'First client left\.'
wait_log 'Second client left\.'
check_match "pair logged" "First client joined to \"$token\".*Second client joined to \"$token\"" \
  "$(log_messages | tr '\n' ' ')"
check "threads serving the loop" "Serving on 2 threads." "$(log_messages | grep -E '^Serving on ')"

# Three pairs on the two threads: each relays once, then all hold until the
# release file exists, and then all three relay at the same time.
release="release-$token"
pairs=(a b c)
peer_jobs=()
for pair in "${pairs[@]}"; do
  check "token $pair created" "null 200" "$(post_token "$port" "$token$pair")"
  timeout 200 wine "$INSTALL_WIN\\relay-peers.exe" "$port" "$token$pair" 2 "$INSTALL_WIN\\$release" \
    >"$WORK/peers-$pair.out" 2>/dev/null &
  peer_jobs+=($!)
done
for pair in "${pairs[@]}"; do
  wait_line "$WORK/peers-$pair.out" '^holding$' 120
done
touch "$INSTALL_DIR/$release"
both_ways="party 1 to party 2: 2097152 of 2097152 bytes, intact: yes
party 2 to party 1: 2097152 of 2097152 bytes, intact: yes"
for index in "${!pairs[@]}"; do
  pair=${pairs[$index]}
  peers_status=0
  wait "${peer_jobs[$index]}" || peers_status=$?
  check "pair $pair relayed, then again beside the others" "0:party 1: sync packet first: yes
party 2: sync packet first: yes
$both_ways
holding
$both_ways" "$peers_status:$(tr -d '\r' <"$WORK/peers-$pair.out")"
done

# Control-c: the unix process of the program is the child of timeout.
relay_process=$(pgrep -P "$relay_job" | head -n 1 || true)
[[ -n $relay_process ]] && kill -INT "$relay_process"
relay_status=0
wait "$relay_job" || relay_status=$?
check "exit status after control-c" 0 "$relay_status"
check "stop sequence" "Signal received: interrupt
Server synchronous exit...
Server stopped." "$(log_messages | grep -E '^(Signal received|Server synchronous exit|Server stopped)')"
check "nothing on the standard error stream" "" "$(cat "$WORK/relay.err")"

# Control-break: Wine sends it to no process (GenerateConsoleCtrlEvent fails
# there), so the C runtime's SIGBREAK, which it raises for control-break, is
# raised in a program that subscribes as the relay does.
probe_status=0
timeout 60 wine "$INSTALL_WIN\\signal-probe.exe" >"$WORK/signals.out" 2>/dev/null || probe_status=$?
check "the stop signals reach the relay's subscription" "0:SIGINT: received
SIGTERM: received
SIGBREAK: received" "$probe_status:$(tr -d '\r' <"$WORK/signals.out")"

# The drain: its named event set by the relay's process id, as the service
# host sets it. With no group live, the drain ends at once and the relay takes
# the stop sequence and exits with 0.
drain_port=$(free_port)
write_relay_config "$INSTALL_DIR/drain.json" "$drain_port"
(cd "$INSTALL_DIR" && exec timeout 120 wine "$INSTALL_WIN\\$RELAY_NAME" --config=drain.json --logfile=drain.log \
  >"$WORK/drain.out" 2>"$WORK/drain.err") &
relay_job=$!
wait_serving "$drain_port" 60 || true
drain_pid=$(wait_relay_pid)
check "drain event set" set "$(probe set-event "Local\\corvane-relay-drain-$drain_pid" || true)"
relay_status=0
wait "$relay_job" || relay_status=$?
check "exit status after the drain" 0 "$relay_status"
log_file=$INSTALL_DIR/drain.log
check "drain lines, then the stop sequence" "Drain requested.
Draining: 0 groups live; new groups are refused; stopping when the last has ended or after 10m0s.
Drain ended: 0 of 0 groups ended, 0 cut.
Server synchronous exit...
Server stopped." "$(log_messages | grep -E '^(Drain|Server (synchronous exit|stopped))')"

# Two threads, three pairs and one way of ending: the drain, which the pairs
# outlive until they end by themselves, or control-c, which cuts them while
# they are held open. Wine traces the relay's socket calls, each line headed
# by the calling thread's id; while the pairs exchange for the second time,
# nothing but their relaying calls the sockets, and both threads must have.
run_two_threads() {  # NAME ENDING
  local name=$1 ending=$2 port job status pair index mark relayed_by relay_process
  local peer_jobs=() peer_statuses=() pairs=(a b c)
  port=$(free_port)
  write_relay_config "$INSTALL_DIR/$name.json" "$port" '"threads": 2, "join_timeout": "60s"'
  (cd "$INSTALL_DIR" && WINEDEBUG=-all,trace+winsock exec timeout 200 wine "$INSTALL_WIN\\$RELAY_NAME" \
    --config="$name.json" --logfile="$name.log" >"$WORK/$name.out" 2>"$WORK/$name.trace") &
  job=$!
  wait_serving "$port" 60 || true
  log_file=$INSTALL_DIR/$name.log
  check "$name: threads serving the loop" "Serving on 2 threads." "$(log_messages | grep -E '^Serving on ')"
  for pair in "${pairs[@]}"; do
    post_token "$port" "$name$pair" >/dev/null
    timeout 200 wine "$INSTALL_WIN\\relay-peers.exe" "$port" "$name$pair" 1 "$INSTALL_WIN\\hold-$name" \
      "$INSTALL_WIN\\close-$name" >"$WORK/$name-$pair.out" 2>/dev/null &
    peer_jobs+=($!)
  done
  for pair in "${pairs[@]}"; do
    wait_line "$WORK/$name-$pair.out" '^holding$' 120
  done
  mark=$(wc -l <"$WORK/$name.trace")
  if [[ $ending == drain ]]; then
    check "$name: drain event set" set "$(probe set-event "Local\\corvane-relay-drain-$(wait_relay_pid)" || true)"
    wait_log '^Draining: '
    # The pairs exchange once more and close: the drain ends with them.
    touch "$INSTALL_DIR/close-$name" "$INSTALL_DIR/hold-$name"
    for index in "${!pairs[@]}"; do
      status=0
      wait "${peer_jobs[$index]}" || status=$?
      peer_statuses+=("$status")
    done
  else
    # The pairs exchange once more and stay open, to be cut by the stop.
    touch "$INSTALL_DIR/hold-$name"
    for pair in "${pairs[@]}"; do
      wait_line "$WORK/$name-$pair.out" '^holding again$' 120
    done
  fi
  relayed_by=$(tail -n +"$((mark + 1))" "$WORK/$name.trace" |
    grep -aoE '^[0-9a-f]+:trace:winsock:WS2_(sendto|recv_base) socket' | cut -d: -f1 | sort -u | grep -c . || true)
  check "$name: threads that relayed the pairs' second exchange" 2 "$relayed_by"
  if [[ $ending == control-c ]]; then
    relay_process=$(pgrep -P "$job" | head -n 1 || true)
    [[ -n $relay_process ]] && kill -INT "$relay_process"
  fi
  status=0
  wait "$job" || status=$?
  check "$name: exit status" 0 "$status"
  # A fault ends the program with a line of Wine's, even where the status
  # it leaves is 0 (after control-c).
  check "$name: no word from Wine on the standard error stream" "" "$(grep -a '^wine: ' "$WORK/$name.trace")"
  if [[ $ending == control-c ]]; then
    touch "$INSTALL_DIR/close-$name"
    for index in "${!pairs[@]}"; do
      status=0
      wait "${peer_jobs[$index]}" || status=$?
      peer_statuses+=("$status")
    done
  fi
  for index in "${!pairs[@]}"; do
    pair=${pairs[$index]}
    check "$name: pair $pair relayed twice, intact" "0:2" "${peer_statuses[$index]}:$(tr -d '\r' <"$WORK/$name-$pair.out" |
      grep -c '^party 2 to party 1: 1048576 of 1048576 bytes, intact: yes$')"
  done
  if [[ $ending == drain ]]; then
    check "$name: the drain waited for the pairs, then the stop sequence" "Draining: 3 groups live; new groups are refused; stopping when the last has ended or after 10m0s.
Drain ended: 3 of 3 groups ended, 0 cut.
Server synchronous exit...
Server stopped." "$(log_messages | grep -E '^(Draining|Drain ended|Server (synchronous exit|stopped))')"
  else
    check "$name: the stop sequence, the three pairs cut" "Signal received: interrupt
Server synchronous exit...
Server stopped.
3" "$(log_messages | grep -E '^(Signal received|Server (synchronous exit|stopped))')
$(log_messages | grep -cE '^Pair "'"$name"'[abc]" ended: reason=relay_stopped ')"
  fi
}

for round in 1 2; do
  run_two_threads "drain$round" drain
  run_two_threads "interrupt$round" control-c
done

finish
