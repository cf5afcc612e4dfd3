# Shared part of the Wine tests of relay-service-host and of the relay,
# sourced by each test script with the built programs as arguments:
#   SCRIPT relay-service-host.exe corvane-relay-windows-amd64.exe service-probe.exe relay-peers.exe signal-probe.exe
#
# Each script gets a fresh prefix with the programs in C:\CorvaneRelay. The
# prefix is created, its first wineserver session is left to end, and it is
# booted again under one wineserver kept alive with -p until the script ends.
# The second boot starts the service manager with its standard error going to
# $TRACE, and every service process inherits it, so the debug channels that
# carry status reports (+service) and event-log entries (+eventlog for the
# strings, fixme+advapi for type and identifier) end up there.
#
# Wine's background processes inherit the descriptors of the process that
# started them, so every wine command writes to files, never to a pipe. All
# waits are bounded.
set -euo pipefail

if (($# < 5)); then
  echo "usage: $0 relay-service-host.exe corvane-relay-windows-amd64.exe service-probe.exe relay-peers.exe signal-probe.exe" >&2
  exit 2
fi
SERVICE_HOST_EXE=$(realpath "$1")
RELAY_EXE=$(realpath "$2")
PROBE_EXE=$(realpath "$3")
PEERS_EXE=$(realpath "$4")
SIGNAL_PROBE_EXE=$(realpath "$5")
readonly RELAY_NAME=corvane-relay-windows-amd64.exe

WORK=$(mktemp -d "${TMPDIR:-/tmp}/service-host-wine.XXXXXX")
export WINEPREFIX=$WORK/prefix
export WINEARCH=win64
# No downloads of the .NET and HTML add-ons, no display.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
export WINEDEBUG=-all
readonly CHANNELS=+service,+eventlog,fixme+advapi

# The programs' folder under C:\, CorvaneRelay unless the script chose another.
INSTALL_SUBDIR=${INSTALL_SUBDIR:-CorvaneRelay}
INSTALL_DIR=$WINEPREFIX/drive_c/$INSTALL_SUBDIR
INSTALL_WIN="C:\\${INSTALL_SUBDIR//\//\\}"
readonly INSTALL_SUBDIR INSTALL_DIR INSTALL_WIN
TRACE=$WORK/trace.log
failures=0
checks=0

# Service states and the timeouts used with them.
readonly STOPPED=1 RUNNING=4
readonly STATE_TIMEOUT_MS=15000

cleanup() {
  timeout 30 wineserver -k >/dev/null 2>&1 || true
  timeout 30 wineserver -w >/dev/null 2>&1 || true
  if [[ -n ${KEEP_WINE_WORK:-} ]]; then
    echo "work directory kept: $WORK"
  else
    rm -rf "$WORK"
  fi
}
trap cleanup EXIT

check() {  # NAME EXPECTED ACTUAL
  checks=$((checks + 1))
  if [[ $2 == "$3" ]]; then
    echo "ok - $1"
  else
    failures=$((failures + 1))
    echo "FAIL - $1"
    echo "  expected: $(printf '%q' "$2")"
    echo "  actual:   $(printf '%q' "$3")"
  fi
}

check_match() {  # NAME EXTENDED-REGEX ACTUAL
  checks=$((checks + 1))
  if [[ $3 =~ $2 ]]; then
    echo "ok - $1"
  else
    failures=$((failures + 1))
    echo "FAIL - $1"
    echo "  expected to match: $2"
    echo "  actual:            $(printf '%q' "$3")"
  fi
}

finish() {
  echo "$((checks - failures)) passed, $failures failed"
  if ((failures)); then
    echo "--- service and event-log trace ---"
    grep -aE 'CorvaneRelay|SetServiceStatus |ReportEventW' "$TRACE" | tail -n 60 || true
    exit 1
  fi
  exit 0
}

setup_prefix() {
  timeout 300 wineboot -i >"$WORK/create.log" 2>&1
  timeout 120 wineserver -w
  mkdir -p "$INSTALL_DIR"
  cp "$SERVICE_HOST_EXE" "$RELAY_EXE" "$PROBE_EXE" "$PEERS_EXE" "$SIGNAL_PROBE_EXE" "$INSTALL_DIR/"
  write_relay_config "$INSTALL_DIR/RuvazIvConfig.json" "$(free_port)"
  wineserver -p >/dev/null 2>&1
  WINEDEBUG=$CHANNELS timeout 120 wineboot >"$WORK/boot.log" 2>"$TRACE"
}

# Runs relay-service-host.exe with the given arguments: its output goes to
# $WORK/host.out (bytes as written, CR LF line ends), its debug output to
# $WORK/host.err, and its exit status to $host_status.
run_host() {
  host_status=0
  WINEDEBUG=$CHANNELS timeout 60 wine "$INSTALL_WIN\\relay-service-host.exe" "$@" \
    >"$WORK/host.out" 2>"$WORK/host.err" || host_status=$?
}

# Runs the service controller; prints its output without CR.
probe() {
  local status=0
  timeout 60 wine "$INSTALL_WIN\\service-probe.exe" "$@" >"$WORK/probe.out" 2>/dev/null || status=$?
  tr -d '\r' <"$WORK/probe.out"
  return $status
}

wait_state() {  # STATE; prints the status line reached
  probe wait-state "$1" "$STATE_TIMEOUT_MS" || true
}

trace_mark() { wc -l <"$TRACE"; }

# The service's debug lines after MARK for one thread, reduced to
#   status STATE CONTROLS EXIT SPECIFIC CHECKPOINT WAITHINT
#   entry TYPE CATEGORY ID SID STRINGS DATASIZE DATA
#   string L"TEXT"
# WHICH is "main" (the thread of the service main) or "dispatcher" (the
# thread that runs the control handler).
service_thread() {  # MARK WHICH
  local lines tid
  lines=$(tail -n +"$(($1 + 1))" "$TRACE" | tr -d '\r')
  if [[ $2 == main ]]; then
    tid=$(grep -a 'RegisterServiceCtrlHandlerExW L"CorvaneRelay"' <<<"$lines" | tail -n 1 | cut -d: -f1)
  else
    tid=$(grep -a 'service_handle_control L"CorvaneRelay"' <<<"$lines" | tail -n 1 | cut -d: -f1)
  fi
  [[ -n $tid ]] || return 0
  grep -a "^$tid:" <<<"$lines" | reduce_events
}

# Reduces debug lines of SetServiceStatus and ReportEventW as above.
reduce_events() {
  sed -nE \
    -e 's/^[0-9a-f]+:trace:service:SetServiceStatus [0-9A-Fa-f]+ 0x10 (.*)$/status \1/p' \
    -e 's/^[0-9a-f]+:fixme:advapi:ReportEventW \([0-9A-Fa-f]+,([^,]+),([^,]+),([^,]+),([^,]+),([^,]+),([^,]+),[^,]+,([^,]+)\): stub$/entry \1 \2 \3 \4 \5 \6 \7/p' \
    -e 's/^[0-9a-f]+:[a-z]+:eventlog:ReportEventW (L".*)$/string \1/p'
}

# Waits up to SECONDS for a file to exist.
wait_file() {  # PATH SECONDS
  local deadline=$((SECONDS + $2))
  while [[ ! -e $1 ]] && ((SECONDS < deadline)); do sleep 0.2; done
  [[ -e $1 ]]
}

# "STATUS:OUTPUT." of the last run_host, bytes as written; the final "." keeps
# the last line end from being stripped by command substitution.
host_result() {
  printf '%s:' "$host_status"
  cat "$WORK/host.out"
  printf .
}

# Waits up to 30 s until the thread WHICH of the service has traced at least
# COUNT reduced lines after MARK, then prints them.
service_thread_wait() {  # MARK WHICH COUNT
  # The trace reaches its file late on a busy machine: the bound is generous,
  # the wait ends as soon as the events are there.
  local deadline=$((SECONDS + 30)) events
  while :; do
    events=$(service_thread "$1" "$2")
    if (($(grep -c . <<<"$events") >= $3)) || ((SECONDS >= deadline)); then break; fi
    sleep 0.2
  done
  printf '%s\n' "$events"
}

# Watches a process by id in the background: $WORK/exit-PID.out gets
# "watching" once the process is held, then "exitcode=N".
watch_exit() {  # PID
  timeout 60 wine "$INSTALL_WIN\\service-probe.exe" wait-exit "$1" 30000 >"$WORK/exit-$1.out" 2>/dev/null &
  local deadline=$((SECONDS + 15))
  until grep -qa watching "$WORK/exit-$1.out" 2>/dev/null || ((SECONDS >= deadline)); do sleep 0.1; done
}

# The relay's exit code once watch_exit's process has reported it. Called in
# a command substitution, whose subshell cannot wait for the watcher: its
# report is waited for in its file.
watched_exit_code() {  # PID
  wait_line "$WORK/exit-$1.out" '^(exitcode=|still running)' 60
  tr -d '\r' <"$WORK/exit-$1.out" | sed -n 's/^exitcode=//p'
}

# A TCP port on 127.0.0.1 that nothing answers on now. Ports are drawn at
# random, so tests that run side by side rarely draw the same one; a relay
# that still finds its port taken stops with a server error. They are drawn
# below the system's ephemeral ports (32768 and up), from which every client
# on the machine takes its local port: a port that a connection holds answers
# nothing, and no listener can bind it.
free_port() {
  local port attempt
  for attempt in {1..50}; do
    port=$((20000 + RANDOM % 12768))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

# Writes a relay configuration for PORT, with more keys as JSON members.
write_relay_config() {  # PATH PORT [EXTRA-MEMBERS]
  printf '{"port": %s, "max_bandwidth": 1000000000, "allowed_bandwidth": "80%%"%s}\n' "$2" "${3:+, $3}" >"$1"
}

config_port() {  # PATH: the port of a configuration written by write_relay_config
  sed -nE 's/.*"port": ([0-9]+).*/\1/p' "$1"
}

# What the relay answers on /connectionTest (nothing when it does not answer).
connection_test() {  # PORT [SCHEME]
  curl -sk --max-time 5 "${2:-http}://127.0.0.1:$1/connectionTest" 2>/dev/null || true
}

# Waits up to SECONDS until the relay answers on PORT, or stops answering
# (WHAT "down"); returns whether it got there.
wait_serving() {  # PORT SECONDS [down]
  local deadline=$((SECONDS + $2))
  while ((SECONDS < deadline)); do
    if [[ $(connection_test "$1") == OK ]]; then
      [[ ${3:-} != down ]] && return 0
    elif [[ ${3:-} == down ]]; then
      return 0
    fi
    sleep 0.2
  done
  return 1
}

# Posts a token record for TOKEN; prints the reply's body and status.
post_token() {  # PORT TOKEN
  local record='{"token": {"id": "t1", "random": "'$2'", "created_at": 1700000000},
  "caller_subscription": {"type": 1, "name": "c"}, "host_subscription": {"type": 1}}'
  curl -s --max-time 10 -w ' %{http_code}' -X POST --data "$record" \
    "http://127.0.0.1:$1/2024-01-01/tokens" 2>/dev/null || true
}

# Waits up to SECONDS until FILE has a line matching EXTENDED-REGEX.
wait_line() {  # FILE EXTENDED-REGEX SECONDS
  local deadline=$((SECONDS + $3))
  until tr -d '\r' <"$1" 2>/dev/null | grep -qE "$2" || ((SECONDS >= deadline)); do sleep 0.2; done
}

# The Windows process ids of the running relays, one a line.
relay_pids() { probe pid-of "$RELAY_NAME" || true; }

# Waits up to 15 s for a relay process and prints its id.
wait_relay_pid() {
  local deadline=$((SECONDS + 15)) pids
  while :; do
    pids=$(relay_pids)
    if [[ -n $pids ]] || ((SECONDS >= deadline)); then break; fi
    sleep 0.2
  done
  head -n 1 <<<"$pids"
}
