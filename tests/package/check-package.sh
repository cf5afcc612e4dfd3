#!/usr/bin/env bash
# Builds the Debian package from a build directory with CPack and checks it:
# what `cmake --install` places, the package's files, fields and maintainer
# scripts, its systemd unit (systemd-analyze verify and security), and the
# unit's command line run by hand on the packaged program and configuration
# until a SIGTERM stops it.
#
#   tests/package/check-package.sh BUILD_DIR
#
# Needs no root; as root, the relay runs as nobody, as under the unit's
# dynamic user.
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
for needed in libc6 libstdc++6 libssl3 init-system-helpers; do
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
expect_same "ExecStart" "/usr/bin/corvane-relay --config=%d/relay.yaml" "$exec_line"
check_line=$(sed -n 's/^ExecStartPre=//p' "$unit")
expect_same "ExecStartPre" "/usr/bin/corvane-relay --check-config --config=%d/relay.yaml" "$check_line"
expect_same "credential" "relay.yaml:/etc/corvane-relay/relay.yaml" "$(sed -n 's/^LoadCredential=//p' "$unit")"

# ---- the unit's command line, by hand ----
# The credential directory holds the packaged configuration; the relay listens
# on a port of the test's choosing (the packaged 8080 may be taken).
credentials=$work/credentials
mkdir "$credentials"
cp "$root/etc/corvane-relay/relay.yaml" "$credentials/relay.yaml"
command_line=${exec_line//%d/$credentials}
command_line=${command_line/\/usr\/bin\/corvane-relay/$root/usr/bin/corvane-relay}
run_as=()
if [ "$(id -u)" -eq 0 ]; then
  chmod 755 "$work"
  chown -R nobody "$credentials"
  chmod 0400 "$credentials/relay.yaml"
  run_as=(setpriv --reuid=nobody --regid=nogroup --clear-groups --no-new-privs)
fi
# The check before the start passes on the packaged configuration, prints its
# Config line and binds nothing (it returns without being stopped).
check_command=${check_line//%d/$credentials}
check_command=${check_command/\/usr\/bin\/corvane-relay/$root/usr/bin/corvane-relay}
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
