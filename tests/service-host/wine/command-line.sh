#!/usr/bin/env bash
# relay-service-host's command line under Wine: the usage text and the
# dispatcher's failure entry of a console start, words that do nothing, the
# registration and the DACL that -install writes, a second install, removal of
# a stopped and of a missing service, and a program path longer than the
# buffer.
source "$(dirname "$0")/lib.sh"
setup_prefix

# A console start cannot reach the dispatcher, which takes about ten seconds
# to fail; these run in the background while the rest goes on.
WINEDEBUG=$CHANNELS timeout 60 wine "$INSTALL_WIN\\relay-service-host.exe" \
  >"$WORK/console.out" 2>"$WORK/console.err" &
console_pid=$!
WINEDEBUG=$CHANNELS timeout 60 wine "$INSTALL_WIN\\relay-service-host.exe" install extra \
  >"$WORK/word.out" 2>"$WORK/word.err" &
word_pid=$!

for word in -bogus /installer -remov - /; do
  run_host "$word" -install
  check "$word prints nothing and exits 0" "0:." "$(host_result)"
done

run_host -install
check "-install output and status" $'0:CorvaneRelay is installed.\r\n.' "$(host_result)"
# Wine's SetServiceObjectSecurity only traces its arguments, and its
# QueryServiceObjectSecurity answers an empty DACL for any service, so the
# DACL cannot be read back here: what shows is that -install hands a DACL
# (DACL_SECURITY_INFORMATION, 4) over for the service it created.
check_match "DACL handed over for the new service" 'fixme:service:SetServiceObjectSecurity [0-9A-Fa-f]+ 4 [0-9A-Fa-f]+' \
  "$(tr -d '\r' <"$WORK/host.err")"

timeout 60 wine reg query 'HKLM\System\CurrentControlSet\Services\CorvaneRelay' \
  >"$WORK/reg.out" 2>/dev/null || true
registration=$(tr -d '\r' <"$WORK/reg.out" | sed -nE 's/^ +([A-Za-z]+) +(REG_[A-Z_]+) +(.*)$/\1 \2 \3/p' | sort)
check "registration read back from the registry" \
'DependOnService REG_MULTI_SZ Wcmsvc
DisplayName REG_SZ Corvane Relay Service
ErrorControl REG_DWORD 0x1
ImagePath REG_SZ "C:\CorvaneRelay\relay-service-host.exe"
ObjectName REG_SZ NT AUTHORITY\LocalService
Start REG_DWORD 0x2
Type REG_DWORD 0x10' "$(grep -vE '^(PreshutdownTimeout|WOW64) ' <<<"$registration")"

run_host /Install
check "second install reports the existing service" $'0:CreateService failed w/err 0x00000431\r\n.' \
  "$(host_result)"

run_host -Remove
check "remove of a stopped service" $'0:CorvaneRelay is removed.\r\n.' "$(host_result)"
reg_status=0
timeout 60 wine reg query 'HKLM\System\CurrentControlSet\Services\CorvaneRelay' >/dev/null 2>&1 || reg_status=$?
check "service key gone after removal" 1 "$reg_status"

run_host -REMOVE
check "remove of a missing service" $'0:OpenService failed w/err 0x00000424\r\n.' \
  "$(host_result)"

# A program path of more than 260 characters is refused, not cut short.
long_unix=$INSTALL_DIR long_win=$INSTALL_WIN
for part in $(printf 'a%.0s' {1..90}) $(printf 'b%.0s' {1..90}) $(printf 'c%.0s' {1..90}); do
  long_unix+=/$part long_win+=\\$part
done
mkdir -p "$long_unix"
cp "$INSTALL_DIR/relay-service-host.exe" "$long_unix/"
long_status=0
timeout 60 wine "$long_win\\relay-service-host.exe" -install >"$WORK/long.out" 2>/dev/null || long_status=$?
check "install from a path longer than 260 characters" $'0:GetModuleFileName failed w/err 0x0000007a\r\n.' \
  "$long_status:$(cat "$WORK/long.out"; echo .)"
reg_status=0
timeout 60 wine reg query 'HKLM\System\CurrentControlSet\Services\CorvaneRelay' >/dev/null 2>&1 || reg_status=$?
check "nothing registered from the long path" 1 "$reg_status"

usage=$'Parameters:\r\n -install  to install the service.\r\n -remove   to remove the service.\r\n.'
failure_entry='entry 0x0001 0x0000 0xc0000001 0000000000000000 0x0002 0x00000000 0000000000000000
string L"CorvaneRelay"
string L"StartServiceCtrlDispatcher failed"'
for run in console word; do
  pid_var=${run}_pid status=0
  wait "${!pid_var}" || status=$?
  check "$run start: usage, then exit 0" "0:$usage" "$status:$(cat "$WORK/$run.out"; echo .)"
  check "$run start: dispatcher failure entry" "$failure_entry" "$(tr -d '\r' <"$WORK/$run.err" | reduce_events)"
done

finish
