#!/usr/bin/env bash
# Builds the Debian package from a build directory with CPack and checks it:
# what `cmake --install` places, the package's files, fields and maintainer
# scripts (and the postinst's choices, run against stand-ins of the system's
# commands), its systemd unit (systemd-analyze verify and security), and the
# unit's command lines run by hand on the packaged program and configuration:
# the start, a reload, and a SIGTERM that stops it.
#
#   tests/package/check-package.sh BUILD_DIR
#
# Needs no root; as root, the relay runs as nobody with the group nogroup
# reading the configuration, as the unit's user corvane-relay does.
set -euo pipefail

build=$(realpath "${1:?usage: check-package.sh BUILD_DIR}")
work=$(mktemp -d /tmp/corvane-package.XXXXXX)
relay_pid=""
cleanup() {
  if [ -n "$relay_pid" ]; then kill -KILL "$relay_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
expect_same() { # what expected actual
  if [ "$2" != "$3" ]; then
    fail "$1"
    diff <(echo "$2") <(echo "$3") >&2 || true
  fi
}

# ---- cmake --install: the relay, the docs and the examples; no system files ----
cmake --install "$build" --prefix "$work/prefix" >/dev/null
expect_same "files placed by cmake --install" "bin/corvane-relay
share/doc/corvane-relay/README.md
share/doc/corvane-relay/examples/relay.hcl
share/doc/corvane-relay/examples/relay.json
share/doc/corvane-relay/examples/relay.properties
share/doc/corvane-relay/examples/relay.toml
share/doc/corvane-relay/examples/relay.yaml
share/doc/corvane-relay/operations.md
share/doc/corvane-relay/relay-alerts.yml" "$(cd "$work/prefix" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)"
[ -x "$work/prefix/bin/corvane-relay" ] || fail "the installed relay is not executable"

# ---- the package ----
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log" >&2
  exit 1
}
shopt -s nullglob
debs=("$work"/out/*.deb)
[ "${#debs[@]}" -eq 1 ] || { fail "expected one .deb, got: ${debs[*]:-none}"; exit 1; }
deb=${debs[0]}
echo "package: $(basename "$deb")"

# Files with their modes and owners; directories are left out.
listing=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | LC_ALL=C sort -k3)
expect_same "files of the package" "-rw-r----- root/root ./etc/corvane-relay/relay.yaml
-rwxr-xr-x root/root ./usr/bin/corvane-relay
-rw-r--r-- root/root ./usr/lib/systemd/system/corvane-relay.service
-rw-r--r-- root/root ./usr/share/doc/corvane-relay/README.md
-rw-r--r-- root/root ./usr/share/doc/corvane-relay/examples/relay.hcl
-rw-r--r-- root/root ./usr/share/doc/corvane-relay/examples/relay.json
-rw-r--r-- root/root ./usr/share/doc/corvane-relay/examples/relay.properties
-rw-r--r-- root/root ./usr/share/doc/corvane-relay/examples/relay.toml
-rw-r--r-- root/root ./usr/share/doc/corvane-relay/examples/relay.yaml
-rw-r--r-- root/root ./usr/share/doc/corvane-relay/operations.md
-rw-r--r-- root/root ./usr/share/doc/corvane-relay/relay-alerts.yml" "$listing"

expect_same "package name and architecture" "corvane-relay amd64" \
  "$(dpkg-deb -f "$deb" Package) $(dpkg-deb -f "$deb" Architecture)"
depends=$(dpkg-deb -f "$deb" Depends)
for needed in libc6 libstdc++6 libssl3 init-system-helpers adduser procps; do
  [[ ", $depends," == *", $needed"[\ ,]* ]] || fail "Depends lacks $needed: $depends"
done

dpkg-deb -e "$deb" "$work/control"
expect_same "configuration files" "/etc/corvane-relay/relay.yaml" "$(cat "$work/control/conffiles")"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "$script is missing or not executable"
  sh -n "$work/control/$script" || fail "$script is no valid shell script"
done

# ---- the unit ----
root=$work/root
dpkg-deb -x "$deb" "$root"
unit=$root/usr/lib/systemd/system/corvane-relay.service
# verify wants the program where ExecStart names it: a copy of the unit
# points into the unpacked tree (same name, so the credential path is the same).
mkdir "$work/unit"
sed "s|/usr/bin/corvane-relay|$root/usr/bin/corvane-relay|" "$unit" >"$work/unit/corvane-relay.service"
if ! verify_output=$(systemd-analyze verify "$work/unit/corvane-relay.service" 2>&1) || [ -n "$verify_output" ]; then
  fail "systemd-analyze verify: $verify_output"
fi
# The hardening keeps the exposure at 2.0 or lower (1.7 today; the threshold's
# scale is ten times the report's): dropping the system call filter alone
# takes it to 2.2.
if ! systemd-analyze security --offline=yes --threshold=20 "$work/unit/corvane-relay.service" >"$work/security" 2>&1; then
  fail "systemd-analyze security: $(tail -1 "$work/security")"
fi

exec_line=$(sed -n 's/^ExecStart=//p' "$unit")
expect_same "ExecStart" "/usr/bin/corvane-relay --config=/etc/corvane-relay/relay.yaml" "$exec_line"
check_line=$(sed -n 's/^ExecStartPre=//p' "$unit")
expect_same "ExecStartPre" "/usr/bin/corvane-relay --check-config --config=/etc/corvane-relay/relay.yaml" "$check_line"
# A reload checks the file first, so that "systemctl reload" fails on a
# configuration the relay would refuse, then signals the relay.
reload_lines=$(sed -n 's/^ExecReload=//p' "$unit")
expect_same "ExecReload" "$check_line
/bin/kill -HUP \$MAINPID" "$reload_lines"
# The relay reads the file in place (a credential copy is not refreshed by a
# reload), as the package's system user.
expect_same "user and group" "User=corvane-relay
Group=corvane-relay" "$(grep -E '^(User|Group|DynamicUser|LoadCredential[A-Za-z]*)=' "$unit")"
expect_same "restart after a SIGHUP death" "SIGHUP" "$(sed -n 's/^RestartForceExitStatus=//p' "$unit")"

# ---- the postinst's choices ----
# The script runs with stand-ins of the commands it calls, each of which
# writes its command line to calls; its paths (systemd's run directory,
# /proc, policy-rc.d, the configuration, the program) point into the test's
# tree. The stand-ins' answers come from the environment of each case.
fake=$work/fake
mkdir -p "$fake/bin" "$fake/proc/4242"
stub() { # name body
  printf '#!/bin/sh\necho "%s $*" >>"$FAKE/calls"\n%s\n' "$1" "$2" >"$fake/bin/$1"
  chmod 755 "$fake/bin/$1"
}
stub adduser ''
stub dpkg-statoverride 'exit 1'
stub chown ''
stub chmod ''
stub deb-systemd-helper 'exit 0'
stub id 'echo 998'
stub sleep ''
stub journalctl 'cat "$FAKE/journal" 2>/dev/null; exit 0'
stub systemctl 'case "$*" in
  *is-active*) [ "$FAKE_ACTIVE" = yes ] ;;
  *MainPID*) echo 4242 ;;
  *ExecStart*) echo "{ path=/usr/bin/corvane-relay ; argv[]=/usr/bin/corvane-relay --config=/etc/corvane-relay/relay.yaml ; ignore_errors=no ; start_time=[n/a] ; stop_time=[n/a] ; pid=0 ; code=(null) ; status=0/0 }" ;;
esac'
# A reload: "ok" executes the new program (the process image is the file at
# the program's path again), "refused" and "draining" have the relay log its
# refusal, "none" does nothing, "fails" is a failed ExecReload= line.
stub deb-systemd-invoke 'case "$1:$FAKE_RELOAD" in
  reload:ok) ln -sfn "$FAKE/program" "$FAKE/proc/4242/exe" ;;
  reload:refused) echo "2024/05/06 10:11:12 Reload.cpp:1: Reload refused: 1 groups hold parties, which cannot be handed over yet." >"$FAKE/journal" ;;
  reload:draining) echo "2024/05/06 10:11:12 Reload.cpp:1: Reload refused: the relay is draining." >"$FAKE/journal" ;;
  reload:fails) exit 1 ;;
esac'
printf '#!/bin/sh\necho "program $*" >>"$FAKE/calls"\n' >"$fake/program"
chmod 755 "$fake/program"
mkdir "$fake/systemd"
touch "$fake/relay.yaml"
sed -e "s|/run/systemd/system|$fake/systemd|" -e "s|/proc/|$fake/proc/|g" \
  -e "s|/usr/sbin/policy-rc.d|$fake/policy-rc.d|g" \
  -e "s|^config=.*|config=$fake/relay.yaml|" -e "s|^program=.*|program=$fake/program|" \
  "$work/control/postinst" >"$fake/postinst"
# What the postinst did on: ARGS... (the environment names the case).
postinst_calls() {
  rm -f "$fake/calls" "$fake/journal"
  ln -sfn "$fake/program (deleted)" "$fake/proc/4242/exe"
  printf 'Name:\tcorvane-relay\nUid:\t%s\t%s\t%s\t%s\n' "$FAKE_UID" "$FAKE_UID" "$FAKE_UID" "$FAKE_UID" \
    >"$fake/proc/4242/status"
  printf '/usr/bin/corvane-relay\0--config=%s\0' "$FAKE_CONFIG" >"$fake/proc/4242/cmdline"
  FAKE=$fake PATH="$fake/bin:$PATH" sh "$fake/postinst" "$@" >/dev/null 2>"$fake/stderr" ||
    fail "postinst $* ($FAKE_ACTIVE $FAKE_RELOAD): status $?: $(cat "$fake/stderr")"
  grep -v -e '^deb-systemd-helper ' -e '^systemctl --system daemon-reload' -e '^systemctl show ' \
    -e '^journalctl ' -e '^sleep ' -e '^id ' "$fake/calls" || true
}
setup_calls="adduser --system --group --quiet --no-create-home --home /nonexistent corvane-relay
dpkg-statoverride --list $fake/relay.yaml
chown root:corvane-relay $fake/relay.yaml
chmod 0640 $fake/relay.yaml"
export FAKE_ACTIVE=no FAKE_RELOAD=ok FAKE_UID=998 FAKE_CONFIG=/etc/corvane-relay/relay.yaml
expect_same "postinst, first install" "$setup_calls
deb-systemd-invoke start corvane-relay.service" "$(postinst_calls configure)"
expect_same "postinst, upgrade of a stopped relay" "$setup_calls
systemctl --quiet is-active corvane-relay.service
deb-systemd-invoke restart corvane-relay.service" "$(postinst_calls configure 0.1.0)"
FAKE_ACTIVE=yes
expect_same "postinst, upgrade: a reload" "$setup_calls
systemctl --quiet is-active corvane-relay.service
deb-systemd-invoke reload corvane-relay.service" "$(postinst_calls configure 0.1.0)"
FAKE_RELOAD=refused
expect_same "postinst, upgrade: a refused reload, then a restart" "$setup_calls
systemctl --quiet is-active corvane-relay.service
deb-systemd-invoke reload corvane-relay.service
deb-systemd-invoke restart corvane-relay.service" "$(postinst_calls configure 0.1.0)"
FAKE_RELOAD=none
expect_same "postinst, upgrade: a reload without effect, then a restart" "$setup_calls
systemctl --quiet is-active corvane-relay.service
deb-systemd-invoke reload corvane-relay.service
deb-systemd-invoke restart corvane-relay.service" "$(postinst_calls configure 0.1.0)"
grep -q "did not take effect within 60 s" "$fake/stderr" || fail "postinst's words on a reload without effect: $(cat "$fake/stderr")"
FAKE_RELOAD=draining
expect_same "postinst, upgrade of a draining relay: no restart" "$setup_calls
systemctl --quiet is-active corvane-relay.service
deb-systemd-invoke reload corvane-relay.service" "$(postinst_calls configure 0.1.0)"
FAKE_RELOAD=fails
expect_same "postinst, upgrade: a configuration the new program refuses leaves the relay running" "$setup_calls
systemctl --quiet is-active corvane-relay.service
deb-systemd-invoke reload corvane-relay.service
systemctl --quiet is-active corvane-relay.service" "$(postinst_calls configure 0.1.0)"
grep -q "the new program refuses" "$fake/stderr" || fail "postinst's words on a refused configuration: $(cat "$fake/stderr")"
FAKE_RELOAD=ok FAKE_UID=61234
expect_same "postinst, upgrade of a relay of the previous unit (dynamic user): a restart" "$setup_calls
systemctl --quiet is-active corvane-relay.service
deb-systemd-invoke restart corvane-relay.service" "$(postinst_calls configure 0.1.0)"
FAKE_UID=998 FAKE_CONFIG=/run/credentials/corvane-relay.service/relay.yaml
expect_same "postinst, upgrade of a relay of the previous unit (the configuration as a credential): a restart" "$setup_calls
systemctl --quiet is-active corvane-relay.service
deb-systemd-invoke restart corvane-relay.service" "$(postinst_calls configure 0.1.0)"
FAKE_CONFIG=/etc/corvane-relay/relay.yaml
printf '#!/bin/sh\n[ "$2" != reload ] || exit 101\n' >"$fake/policy-rc.d"
chmod 755 "$fake/policy-rc.d"
expect_same "postinst, upgrade where policy-rc.d forbids: as a restart did" "$setup_calls
systemctl --quiet is-active corvane-relay.service
deb-systemd-invoke restart corvane-relay.service" "$(postinst_calls configure 0.1.0)"
rm "$fake/policy-rc.d"
rmdir "$fake/systemd"
expect_same "postinst without systemd (a chroot)" "$setup_calls" "$(postinst_calls configure 0.1.0)"
unset FAKE_ACTIVE FAKE_RELOAD FAKE_UID FAKE_CONFIG
grep -q '^ *deb-systemd-invoke stop corvane-relay.service' "$work/control/prerm" &&
  grep -q 'if \[ "$1" = remove \]' "$work/control/prerm" || fail "prerm stops the relay on removal only"

# ---- the unit's command lines, by hand ----
# A copy of the packaged configuration, readable by the relay's group, as
# the postinst leaves it; the relay listens on a port of the test's choosing
# (the packaged 8080 may be taken).
config_dir=$work/etc
mkdir "$config_dir"
cp "$root/etc/corvane-relay/relay.yaml" "$config_dir/relay.yaml"
unit_command() { # a command line of the unit, on the unpacked program and the copy
  local line=${1//\/etc\/corvane-relay\/relay.yaml/$config_dir/relay.yaml}
  echo "${line//\/usr\/bin\/corvane-relay/$root/usr/bin/corvane-relay}"
}
command_line=$(unit_command "$exec_line")
run_as=()
if [ "$(id -u)" -eq 0 ]; then
  chmod 755 "$work"
  chown root:nogroup "$config_dir/relay.yaml"
  chmod 0640 "$config_dir/relay.yaml"
  run_as=(setpriv --reuid=nobody --regid=nogroup --clear-groups --no-new-privs)
fi
# The check before the start passes on the packaged configuration, prints its
# Config line and binds nothing (it returns without being stopped).
check_command=$(unit_command "$check_line")
check_status=0
# shellcheck disable=SC2086 # the unit's command line splits at blanks
check_output=$(timeout 10 "${run_as[@]}" $check_command 2>&1) || check_status=$?
expect_same "configuration check status" 0 "$check_status"
[[ "$(tail -1 <<<"$check_output")" == *": Config:&{"* ]] || fail "configuration check output: $check_output"

log=$work/relay.log
started=0
for _ in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 10000))
  # shellcheck disable=SC2086 # the unit's command line splits at blanks
  "${run_as[@]}" $command_line --port "$port" 2>"$log" &
  relay_pid=$!
  # Until it answers, or it ended (the port was taken: try another).
  for _ in $(seq 100); do
    # An answer from another program on a taken port does not count: this
    # relay then reports the bind failure.
    if curl -s --max-time 2 "http://127.0.0.1:$port/connectionTest" 2>/dev/null | grep -qx OK &&
      ! grep -q "Server error" "$log"; then
      started=1
      break
    fi
    kill -0 "$relay_pid" 2>/dev/null || break
    sleep 0.1
  done
  ((started)) && break
  kill -KILL "$relay_pid" 2>/dev/null || true
  wait "$relay_pid" 2>/dev/null || true
  relay_pid=""
done
if ((started)); then
  # A reload as the unit's ExecReload= lines do it: the check, then SIGHUP to
  # the main process, which becomes the program again with the same ID.
  while read -r reload_line; do
    reload_command=$(unit_command "${reload_line//\$MAINPID/$relay_pid}")
    # shellcheck disable=SC2086 # the unit's command line splits at blanks
    timeout 10 "${run_as[@]}" $reload_command >/dev/null 2>&1 || fail "ExecReload= line failed: $reload_command"
  done <<<"$reload_lines"
  took_over="Took over: 0 groups, 0 waiting parties, 0 pairs from process $relay_pid."
  for _ in $(seq 150); do
    grep -q "$took_over" "$log" && break
    sleep 0.1
  done
  grep -q "$took_over" "$log" || fail "no takeover after the reload: $(tail -3 "$log")"
  curl -s --max-time 2 "http://127.0.0.1:$port/connectionTest" | grep -qx OK || fail "no answer after the reload"
  kill -TERM "$relay_pid"
  status=0
  for _ in $(seq 100); do
    kill -0 "$relay_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$relay_pid" 2>/dev/null; then
    fail "the relay did not stop within 10 s of SIGTERM"
  else
    wait "$relay_pid" || status=$?
    relay_pid=""
    [ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
    expect_same "last log lines" "Signal received: terminated
Server synchronous exit...
Server stopped." "$(tail -3 "$log" | sed 's/^[^ ]* [^ ]* [^ ]*: //')"
  fi
else
  fail "the packaged relay did not answer on its port: $(tail -3 "$log")"
fi

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package checks passed"
