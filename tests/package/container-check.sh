#!/usr/bin/env bash
# Follows the operations guide (docs/operations.md) on the Debian package in a
# booted Debian 12 container (systemd as its PID 1): install, a pair, a
# configuration change by reload, an upgrade that reloads while a plain pair
# relays through it (same main PID, every byte once and in order, a token
# posted before it pairs after), a reinstall that hands a waiting party over,
# a configuration the reload refuses, a changed port, TLS turned on, a TLS
# pair that a reload leaves with a child of the old program until it ends, a
# key the relay cannot read, a certificate renewal (refused, then by the
# guide's certbot hook, with a TLS pair open across it) and the stop, which
# ends the child too. With a package of an earlier version, it checks the
# upgrade from it too: one restart, the operator's "disable" kept, the TLS
# credential drop-in moved as the guide says.
#
#   sudo tests/package/container-check.sh [EARLIER_DEB]
#
# Run by hand as root; CI does not run it (it has no container). The Debian
# root is made once with debootstrap into a cache outside the tree (about
# 400 MB), and every run boots a throw-away copy of it without network; the
# packages the relay needs are fetched into the root's apt cache first. The
# package is built from this tree (scripts/package.sh); the newer package is
# the same build under a higher version (cpack -R), so the upgrade replaces
# the program on disk as a real one does.
set -euo pipefail
cd "$(dirname "$0")/../.."

[ "$(id -u)" -eq 0 ] || { echo "run as root" >&2; exit 2; }
earlier_deb=${1:+$(realpath "$1")}

scripts/install-deps.sh package debootstrap systemd-container >/dev/null
scripts/package.sh >/dev/null
version=$(sed -n 's/^project(corvane-relay VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)
newer_version=$version+reload1

cache=${XDG_CACHE_HOME:-$HOME/.cache}/corvane-relay/container
base=$cache/bookworm
work=$(mktemp -d /tmp/corvane-container.XXXXXX)
machine=corvane-check-$$
nspawn_pid=""
cleanup() {
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    kill -TERM "$nspawn_pid" # the container powers off
    for _ in $(seq 60); do
      kill -0 "$nspawn_pid" 2>/dev/null || break
      sleep 1
    done
    kill -KILL "$nspawn_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
step() { echo "== $*"; }

# ---- the packages ----
mkdir "$work/debs"
cp "build/package/corvane-relay_${version}_amd64.deb" "$work/debs/"
cpack -G DEB --config build/release/CPackConfig.cmake -B "$work/newer" -R "$newer_version" >/dev/null
cp "$work/newer/corvane-relay_${newer_version}_amd64.deb" "$work/debs/"
[ -z "$earlier_deb" ] || cp "$earlier_deb" "$work/debs/earlier.deb"

# ---- the Debian root, once; what the packages need, into its apt cache ----
if [ ! -x "$base/usr/lib/systemd/systemd" ]; then
  rm -rf "$base.part"
  mkdir -p "$cache"
  debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,curl,openssl,sudo,ca-certificates \
    bookworm "$base.part" >"$cache/debootstrap.log" 2>&1 || { tail "$cache/debootstrap.log" >&2; exit 1; }
  echo corvane-check >"$base.part/etc/hostname"
  echo "127.0.1.1 corvane-check" >>"$base.part/etc/hosts"
  mv "$base.part" "$base"
fi
mkdir -p "$base/var/tmp/debs"
cp "$work"/debs/*.deb "$base/var/tmp/debs/"
chroot "$base" sh -c 'apt-get update -qq && for deb in /var/tmp/debs/*.deb; do
  apt-get install --download-only -y -qq "$deb" >/dev/null || exit 1; done'
rm -rf "$base/var/tmp/debs"

# ---- the container ----
systemd-nspawn --boot --ephemeral --directory="$base" --machine="$machine" --register=no --keep-unit \
  --private-network --bind-ro="$work/debs:/debs" >"$work/console.log" 2>&1 </dev/null &
nspawn_pid=$!
leader=""
for _ in $(seq 100); do
  leader=$(pgrep -P "$nspawn_pid" -x systemd || true)
  [ -n "$leader" ] && break
  sleep 0.2
done
[ -n "$leader" ] || { cat "$work/console.log" >&2; exit 1; }
# A command inside the container, as root there.
inside() {
  nsenter -t "$leader" -m -u -i -n -p -C -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME=/root "$@"
}
# Booted once systemd says so (its bus may not be up for the first tries).
for _ in $(seq 200); do
  case $(inside systemctl is-system-running 2>/dev/null || true) in
    running | degraded) break ;;
  esac
  sleep 0.3
done
echo "container $machine booted (init $leader)"

# The relay's journal since the last call.
journal_new() {
  inside journalctl -u corvane-relay --cursor-file=/root/journal.cursor -o cat --no-pager -q || true
}
# Waits (at most 30 s) until the relay's journal since the last call has a line
# matching each extended regular expression given; the lines read are in $lines.
lines=""
await_line() { # pattern...
  lines=""
  local pattern missing=""
  for _ in $(seq 150); do
    lines+=$(journal_new)$'\n'
    missing=""
    for pattern; do
      grep -qE -- "$pattern" <<<"$lines" || { missing=$pattern && break; }
    done
    [ -z "$missing" ] && return 0
    sleep 0.2
  done
  fail "no journal line matching: $missing"
  grep -v '^$' <<<"$lines" | tail -5 >&2
  return 1
}
# Waits (at most 30 s) until a shell condition holds inside the container.
await_inside() { # condition, what is awaited
  for _ in $(seq 150); do
    inside sh -c "$1" 2>/dev/null && return 0
    sleep 0.2
  done
  fail "waited in vain for $2"
  return 1
}
main_pid() { inside systemctl show -p MainPID --value corvane-relay; }
active() { inside systemctl is-active corvane-relay || true; }
user_of() { inside stat -c %U "/proc/$1"; } # the user a process runs as
# The processes that "systemctl status" lists in the unit's control group.
cgroup_pids() {
  inside systemctl status --no-pager --lines=0 corvane-relay 2>/dev/null | sed -n '/CGroup:/,$p' |
    grep -oE '[0-9]+ /usr/bin/corvane-relay' | cut -d' ' -f1 | sort -n | paste -sd' ' || true
}
post_token() { # token
  inside curl -s --max-time 5 -X POST http://127.0.0.1:8080/2024-01-01/tokens \
    -d "{\"token\": {\"random\": \"$1\"}, \"caller_subscription\": {\"type\": 2}, \"host_subscription\": {\"type\": 2}}"
}
# A party of the README's pairing example: joins the group of the token, prints
# the sync packet in hex, sends its message as a line and prints the first line
# its partner sends.
party() { # token message
  inside timeout 60 bash -c 'exec 3<>/dev/tcp/127.0.0.1/8080
    printf "GET /2024-01-01/tokens/%s HTTP/1.1\r\nHost: relay\r\n\r\n" "$1" >&3
    dd bs=7 count=1 iflag=fullblock status=none <&3 | od -An -tx1
    echo "$2" >&3
    head -n 1 <&3' party "$1" "$2"
}
# Both parties of a token posted before; prints their output.
pair() { # token
  { party "$1" "hello caller" & party "$1" "hello host"; wait; } | LC_ALL=C sort
}
sync_packet=' c0 ff ee 17 00 00 00'
paired="$sync_packet
$sync_packet
hello caller
hello host"
served_subject() {
  inside sh -c 'openssl s_client -connect 127.0.0.1:8080 </dev/null 2>/dev/null | openssl x509 -noout -subject'
}
# A party over TLS, openssl s_client in the container, started in the
# background there. What it receives goes to /root/tls/NAME.out (the sync
# packet first); it sends the file NAME.say-1, then NAME.say-2, ... as each
# appears, ends its stream (close_notify) once NAME.end appears, and writes
# s_client's exit status to NAME.status when s_client has ended.
inside sh -c 'mkdir -p /root/tls && cat >/root/tls-party && chmod 755 /root/tls-party' <<'PARTY'
#!/bin/bash
name=$1 token=$2 dir=/root/tls
say() {
  printf 'GET /2024-01-01/tokens/%s HTTP/1.1\r\nHost: relay\r\n\r\n' "$token"
  n=1
  for _ in $(seq 6000); do # ten minutes
    if [ -e "$dir/$name.say-$n" ]; then
      cat "$dir/$name.say-$n"
      n=$((n + 1))
    elif [ -e "$dir/$name.end" ]; then
      return
    else
      sleep 0.1
    fi
  done
}
timeout 600 openssl s_client -quiet -no_ign_eof -nocommands -connect 127.0.0.1:8080 \
  < <(say) >"$dir/$name.out" 2>"$dir/$name.err"
echo $? >"$dir/$name.status"
PARTY
tls_party() { # name token
  inside setsid -f /root/tls-party "$1" "$2" </dev/null >/dev/null 2>&1
}
# Waits for a TLS party's sync packet, and checks it.
tls_synced() { # name
  await_inside "[ \$(stat -c %s /root/tls/$1.out) -ge 7 ]" "the sync packet at $1" &&
    { [ "$(inside od -An -tx1 -N7 "/root/tls/$1.out")" = "$sync_packet" ] || fail "$1's sync packet"; }
}
# Has a TLS party send a line, and waits until its partner has it.
tls_says() { # name, partner, line, number of the party's message
  inside sh -c 'echo "$3" >/root/tls/$1.part && mv /root/tls/$1.part /root/tls/$1.say-$4' - "$1" "$2" "$3" "$4"
  await_inside "tail -c +8 /root/tls/$2.out | grep -qxF '$3'" "\"$3\" at $2" || true
}
# Has both parties of a TLS pair say something, each to the other.
tls_exchange() { # first, second, what
  tls_says "$1" "$2" "$3 from $1" "$4"
  tls_says "$2" "$1" "$3 from $2" "$4"
}
tls_end() { inside touch "/root/tls/$1.end"; }
# Starts a TLS pair of a new token: its first party joins and waits, then the
# second; both get the sync packet and say hello.
tls_pair() { # token
  [ "$(post_token "$1")" = null ] || fail "token post for $1"
  tls_party "$1-first" "$1"
  await_line "Client accepted and joined group \"$1\"" || true
  tls_party "$1-second" "$1"
  tls_synced "$1-first" && tls_synced "$1-second" && tls_exchange "$1-first" "$1-second" hello 1 || true
}
# The PID that the last reload's child gave in $lines.
keeper_in_lines() { sed -n 's/.*Process \([0-9]*\) keeps .*/\1/p' <<<"$lines" | head -n 1; }
config=/etc/corvane-relay/relay.yaml
check_as_relay=(sudo -u corvane-relay corvane-relay --check-config --config "$config")

step "install"
inside sh -c "cd /debs && apt-get install -y ./corvane-relay_${version}_amd64.deb" >"$work/install.log" 2>&1 ||
  { tail "$work/install.log" >&2; fail "apt install"; }
[ "$(active)" = active ] || fail "not active after the install"
[ "$(inside stat -c '%U:%G %a' "$config")" = "root:corvane-relay 640" ] || fail "configuration: $(inside stat -c '%U:%G %a' "$config")"
inside id corvane-relay >/dev/null || fail "no user corvane-relay"
[ "$(user_of "$(main_pid)")" = corvane-relay ] || fail "the relay does not run as corvane-relay"
[ "$(inside curl -s http://127.0.0.1:8080/connectionTest)" = OK ] || fail "no answer after the install"
journal_new >/dev/null

step "configuration change: join_timeout 60s, checked as the relay's user, reload"
pid=$(main_pid)
inside sed -i 's/^join_timeout: 5s/join_timeout: 60s/' "$config"
inside "${check_as_relay[@]}" >/dev/null 2>&1 || fail "check as the relay's user"
inside systemctl reload corvane-relay || fail "reload after a change"
await_line "Took over: 0 groups, 0 waiting parties, 0 pairs from process $pid\\." &&
  { grep -q "JoinTimeout:1m0s" <<<"$lines" || fail "the change is not in the Config line"; }
[ "$(main_pid)" = "$pid" ] && [ "$(active)" = active ] || fail "PID or state changed by the reload"

step "a pair"
[ "$(post_token demo)" = null ] || fail "token post"
[ "$(pair demo)" = "$paired" ] || fail "pairing: $(pair demo)"

step "upgrade to $newer_version: a reload, while a pair relays through it"
[ "$(post_token across-upgrade)" = null ] || fail "token post before the upgrade"
[ "$(post_token streaming)" = null ] || fail "token post for the streaming pair"
# The first party sends numbered lines in bursts until /root/upgraded appears,
# then "end", and leaves when its partner has left; the second writes what it
# receives to /root/streaming.out up to the end line, and leaves.
inside timeout 120 bash -c 'exec 3<>/dev/tcp/127.0.0.1/8080
  printf "GET /2024-01-01/tokens/streaming HTTP/1.1\r\nHost: relay\r\n\r\n" >&3
  dd bs=7 count=1 iflag=fullblock status=none <&3 | od -An -tx1 >/root/streaming-first.sync
  next=1
  until [ -e /root/upgraded ]; do
    seq "$next" $((next + 999)) >&3 || exit 1
    next=$((next + 1000))
    sleep 0.01
  done
  echo end >&3
  cat <&3 >/dev/null' &
streaming_first=$!
await_line 'Client accepted and joined group "streaming"' || true
inside timeout 120 bash -c 'exec 3<>/dev/tcp/127.0.0.1/8080
  printf "GET /2024-01-01/tokens/streaming HTTP/1.1\r\nHost: relay\r\n\r\n" >&3
  dd bs=7 count=1 iflag=fullblock status=none <&3 | od -An -tx1 >/root/streaming-second.sync
  sed -u "/^end\$/q" <&3 >/root/streaming.out' &
streaming_second=$!
await_inside '[ -s /root/streaming.out ]' "the streaming pair's first bytes" || true
inside sh -c "dpkg-deb -x /debs/corvane-relay_${newer_version}_amd64.deb /tmp/relay-new &&
  sudo -u corvane-relay /tmp/relay-new/usr/bin/corvane-relay --check-config --config $config >/dev/null 2>&1 &&
  rm -r /tmp/relay-new" || fail "the new program's check"
inside sh -c "cd /debs && apt-get install -y ./corvane-relay_${newer_version}_amd64.deb" >"$work/upgrade.log" 2>&1 ||
  { tail "$work/upgrade.log" >&2; fail "apt install of the newer package"; }
[ "$(main_pid)" = "$pid" ] || fail "the upgrade changed the main PID ($pid -> $(main_pid))"
[ "$(active)" = active ] || fail "not active after the upgrade"
await_line "Took over: 2 groups, 0 waiting parties, 1 pairs from process $pid\\." "Signal received: hangup" \
  "Reloading: handing over 2 groups, 0 waiting parties, 1 pairs to /usr/bin/corvane-relay\\." "Config:&\\{" &&
  { ! grep -E "^(Stopping|Stopped|Starting|Started) corvane-relay" <<<"$lines" || fail "the upgrade restarted the unit"; }
grep -q "^corvane-relay: " "$work/upgrade.log" && fail "apt: $(grep "^corvane-relay: " "$work/upgrade.log")"
[ "$(inside readlink "/proc/$pid/exe")" = /usr/bin/corvane-relay ] || fail "the relay does not run the new program"
# Bytes relayed by the new program, then the end of the stream.
received=$(inside stat -c %s /root/streaming.out || echo 0)
await_inside "[ \$(stat -c %s /root/streaming.out) -ge $((received + 100000)) ]" "bytes relayed after the upgrade" || true
inside touch /root/upgraded
wait "$streaming_first" || fail "the streaming pair's first party (status $?)"
wait "$streaming_second" || fail "the streaming pair's second party (status $?)"
for side in first second; do
  [ "$(inside cat /root/streaming-$side.sync)" = "$sync_packet" ] || fail "sync packet of the streaming $side party"
done
# Every number once and in order, then the end line.
order=$(inside awk '$0 == "end" { ended = NR; exit }
  $0 != NR { wrong = "line " NR " is " $0; exit }
  END { if (wrong != "") print wrong; else if (ended < 2) print "no numbers or no end line"; else print ended - 1 }' \
  /root/streaming.out || true)
[[ "$order" =~ ^[0-9]+$ ]] || fail "streamed through the upgrade: $order"
received=$(inside stat -c %s /root/streaming.out || echo 0)
echo "streamed $order lines ($received bytes) through the upgrade"
summary=""
await_line 'Pair "streaming" ended: reason=second_closed' &&
  { summary=$(grep -E 'Pair "streaming" ended: ' <<<"$lines") &&
    [[ "$summary" == *" first_sent=$received second="*" second_sent=0" ]] || fail "summary: $summary"; }
echo "Pair${summary#*: Pair}"
[ "$(pair across-upgrade)" = "$paired" ] || fail "the token posted before the upgrade does not pair"
[ "$(main_pid)" = "$pid" ] && [ "$(active)" = active ] || fail "PID or state changed after the upgrade"

step "reinstall while a party waits: it is handed over and pairs with a partner that joins after"
[ "$(post_token waiting)" = null ] || fail "token post"
party waiting "hello caller" >"$work/waiting-first.out" &
waiting=$!
await_line 'Client accepted and joined group "waiting"' || true
inside sh -c "cd /debs && apt-get install --reinstall -y ./corvane-relay_${newer_version}_amd64.deb" >"$work/reinstall.log" 2>&1 ||
  fail "reinstall"
grep -q "^corvane-relay: " "$work/reinstall.log" && fail "apt: $(grep "^corvane-relay: " "$work/reinstall.log")"
await_line "Took over: 1 groups, 1 waiting parties, 0 pairs from process $pid\\." \
  "Reloading: handing over 1 groups, 1 waiting parties, 0 pairs to /usr/bin/corvane-relay\\." || true
[ "$(main_pid)" = "$pid" ] && [ "$(active)" = active ] || fail "PID or state changed by the reinstall"
second=$(party waiting "hello host" || true)
wait "$waiting" || fail "the waiting party (status $?)"
[ "$(printf '%s\n%s\n' "$(cat "$work/waiting-first.out")" "$second" | LC_ALL=C sort)" = "$paired" ] ||
  fail "the waiting party's pairing: $(cat "$work/waiting-first.out") / $second"
await_line 'Pair "waiting" ended: reason=(first|second)_closed' || true

step "a configuration the check refuses: the reload fails, the relay serves on"
inside cp "$config" /root/relay.yaml.good
inside sh -c "echo 'max_bandwidth: [' >>$config"
if inside systemctl reload corvane-relay 2>/dev/null; then fail "reload of a broken configuration succeeded"; fi
await_line "Can't read configuration: While parsing config: " || true
[ "$(main_pid)" = "$pid" ] && [ "$(active)" = active ] || fail "the refused reload changed the relay"
[ "$(inside curl -s http://127.0.0.1:8080/connectionTest)" = OK ] || fail "no answer after the refused reload"
step "an upgrade onto that configuration: the package leaves the relay serving"
inside sh -c "cd /debs && apt-get install --reinstall -y ./corvane-relay_${newer_version}_amd64.deb" >"$work/refused.log" 2>&1 ||
  fail "reinstall onto a refused configuration"
grep -q "corvane-relay: the new program refuses $config" "$work/refused.log" ||
  fail "apt does not say the configuration is refused: $(tail -3 "$work/refused.log")"
[ "$(main_pid)" = "$pid" ] && [ "$(active)" = active ] || fail "the upgrade onto a refused configuration changed the relay"
inside cp /root/relay.yaml.good "$config"

step "a changed port: the relay refuses the reload"
inside sed -i 's/^port: 8080/port: 8443/' "$config"
inside systemctl reload corvane-relay || fail "reload with a changed port (the check passes)"
await_line "Reload refused: the port cannot change on a reload \\(8080 -> 8443\\); restart the relay\\." || true
[ "$(inside curl -s http://127.0.0.1:8080/connectionTest)" = OK ] || fail "no answer at the old port"
inside cp /root/relay.yaml.good "$config"

step "TLS on by reload"
inside sh -c 'cd /root && openssl req -x509 -newkey rsa:2048 -nodes -days 365 -subj /CN=relay-one.example.net \
  -keyout key.pem -out cert.pem 2>/dev/null &&
  openssl req -x509 -newkey rsa:2048 -nodes -days 365 -subj /CN=relay-two.example.net \
  -keyout key2.pem -out cert2.pem 2>/dev/null'
inside sh -c 'cd /root &&
  install -d -m 0750 -o root -g corvane-relay /etc/corvane-relay/tls &&
  install -m 0644 -o root -g root cert.pem /etc/corvane-relay/tls/cert.pem &&
  install -m 0640 -o root -g corvane-relay key.pem /etc/corvane-relay/tls/key.pem'
inside sed -i -e 's|^tlsEnabled: false|tlsEnabled: true|' -e 's|^# cert: |cert: |' -e 's|^# key: |key: |' "$config"
inside "${check_as_relay[@]}" >/dev/null 2>&1 || fail "check with TLS"
inside systemctl reload corvane-relay || fail "reload to TLS"
await_line "Took over: 0 groups, 0 waiting parties, 0 pairs from process $pid\\." || true
[ "$(inside curl -sk https://127.0.0.1:8080/connectionTest)" = OK ] || fail "no TLS answer"
[ "$(served_subject)" = "subject=CN = relay-one.example.net" ] || fail "served: $(served_subject)"

step "a TLS pair across a reload: a child of the old program relays it until it ends, then exits"
tls_pair tls-kept
inside systemctl reload corvane-relay || fail "reload with a TLS pair"
keeper=""
await_line "Took over: 0 groups, 0 waiting parties, 0 pairs from process $pid\\." \
  "Reloading: handing over 0 groups, 0 waiting parties, 0 pairs to /usr/bin/corvane-relay; 1 groups stay with a child process\\." \
  "Process [0-9]+ keeps 1 groups and 0 HTTP exchanges that could not be handed over, until they end\\." &&
  keeper=$(keeper_in_lines)
echo "child $keeper keeps the TLS pair; the unit's processes: $(cgroup_pids)"
[ "$(cgroup_pids)" = "$(printf '%s\n' "$pid" "$keeper" | sort -n | paste -sd' ')" ] ||
  fail "processes of the unit with the child: $(cgroup_pids) (main $pid, child $keeper)"
[ "$(user_of "$keeper")" = corvane-relay ] || fail "the child runs as $(user_of "$keeper")"
tls_exchange tls-kept-first tls-kept-second "after the reload" 2
[ "$(inside curl -sk https://127.0.0.1:8080/connectionTest)" = OK ] || fail "no TLS answer with the child there"
tls_end tls-kept-first
await_line 'Pair "tls-kept" ended: reason=first_closed' "Drain ended: 1 of 1 groups ended, 0 cut\\." "Server stopped\\." || true
await_inside "! kill -0 $keeper" "the child's exit" || true
[ "$(cgroup_pids)" = "$pid" ] || fail "processes of the unit after the child's end: $(cgroup_pids)"
await_inside "[ -e /root/tls/tls-kept-first.status ] && [ -e /root/tls/tls-kept-second.status ]" "both TLS parties' end" || true
tls_end tls-kept-second
[ "$(main_pid)" = "$pid" ] && [ "$(active)" = active ] || fail "PID or state changed with the child"

step "a key the relay's user cannot read"
inside chmod 0600 /etc/corvane-relay/tls/key.pem
check_output=$(inside "${check_as_relay[@]}" 2>&1) && fail "check passed on an unreadable key"
grep -q "Can't read configuration: open /etc/corvane-relay/tls/key.pem: permission denied" <<<"$check_output" ||
  fail "unreadable key: $check_output"
inside chmod 0640 /etc/corvane-relay/tls/key.pem

step "renewal: a certificate without its key is refused, the relay serves on"
inside install -m 0644 -o root -g root /root/cert2.pem /etc/corvane-relay/tls/cert.pem
if inside systemctl reload corvane-relay 2>/dev/null; then fail "reload of a mismatched pair succeeded"; fi
await_line "Can't read configuration: tls: failed to load key pair: key values mismatch \\(x509 certificate routines\\)" || true
[ "$(served_subject)" = "subject=CN = relay-one.example.net" ] || fail "served after the refusal: $(served_subject)"
[ "$(main_pid)" = "$pid" ] && [ "$(active)" = active ] || fail "the refused reload changed the relay"

step "renewal by the guide's certbot deploy hook, with a TLS pair open: it relays on"
tls_pair tls-renewal
inside sh -c 'mkdir -p /etc/letsencrypt/renewal-hooks/deploy /root/lineage &&
  cp /root/cert2.pem /root/lineage/fullchain.pem && cp /root/key2.pem /root/lineage/privkey.pem'
# The hook as the guide writes it, taken from the guide.
hook=$(sed -n "/^sudo tee \/etc\/letsencrypt\/renewal-hooks\/deploy\/corvane-relay/,/^HOOK$/p" docs/operations.md |
  sed '1d;$d')
[[ "$hook" == "#!/bin/sh"* ]] || fail "no hook in the guide"
inside sh -c 'cat >/etc/letsencrypt/renewal-hooks/deploy/corvane-relay && chmod 755 /etc/letsencrypt/renewal-hooks/deploy/corvane-relay' <<<"$hook"
inside env RENEWED_LINEAGE=/root/lineage /etc/letsencrypt/renewal-hooks/deploy/corvane-relay || fail "the hook failed"
keeper=""
await_line "Took over: 0 groups, 0 waiting parties, 0 pairs from process $pid\\." \
  "Process [0-9]+ keeps 1 groups and 0 HTTP exchanges that could not be handed over, until they end\\." &&
  keeper=$(keeper_in_lines)
[ "$(served_subject)" = "subject=CN = relay-two.example.net" ] || fail "served after the renewal: $(served_subject)"
[ "$(inside stat -c '%U:%G %a' /etc/corvane-relay/tls/key.pem)" = "root:corvane-relay 640" ] || fail "key's owner and mode"
[ "$(main_pid)" = "$pid" ] && [ "$(active)" = active ] || fail "the renewal changed the relay's PID or state"
tls_exchange tls-renewal-first tls-renewal-second "after the renewal" 2
echo "child $keeper keeps the TLS pair; the unit's processes: $(cgroup_pids)"

step "stop: every process of the unit ends, the child that keeps the TLS pair too"
[ "$(cgroup_pids)" = "$(printf '%s\n' "$pid" "$keeper" | sort -n | paste -sd' ')" ] ||
  fail "processes of the unit before the stop: $(cgroup_pids) (main $pid, child $keeper)"
inside systemctl stop corvane-relay
await_line "Signal received: terminated" "Server stopped\\." || true
# The child took the stop sequence too (no kill after the stop's time-out). It
# writes no summary line for the pair it cuts: it leaves without the
# destructors that write them.
await_inside "lines=\$(journalctl _SYSTEMD_UNIT=corvane-relay.service _PID=${keeper:-0} -o cat -q --no-pager) &&
  echo \"\$lines\" | grep -q 'Signal received: terminated' && echo \"\$lines\" | grep -q 'Server stopped\\.'" \
  "the child's stop lines" || true
[ "$(inside systemctl show -p ExecMainStatus --value corvane-relay)" = 0 ] || fail "exit status after the stop"
[ "$(inside systemctl show -p Result --value corvane-relay)" = success ] ||
  fail "result of the stop: $(inside systemctl show -p Result --value corvane-relay)"
[ "$(active)" = inactive ] || fail "state after the stop: $(active)"
[ -z "$(cgroup_pids)" ] || fail "processes of the unit after the stop: $(cgroup_pids)"
if inside kill -0 "$keeper" 2>/dev/null; then fail "the child $keeper outlived the stop"; fi
await_inside "[ -e /root/tls/tls-renewal-first.status ] && [ -e /root/tls/tls-renewal-second.status ]" \
  "both TLS parties' end at the stop" || true
tls_end tls-renewal-first
tls_end tls-renewal-second

if [ -n "$earlier_deb" ]; then
  step "from the earlier package: its TLS credential drop-in, disabled; the upgrade restarts once"
  inside sh -c 'apt-get purge -y corvane-relay && rm -rf /etc/corvane-relay' >/dev/null 2>&1
  inside sh -c 'cd /debs && apt-get install -y ./earlier.deb' >/dev/null 2>&1 || fail "install of the earlier package"
  # The earlier guide's TLS: files in /etc/corvane-relay, handed over as credentials.
  inside sh -c 'install -m 0600 /root/key.pem /etc/corvane-relay/key.pem &&
    install -m 0644 /root/cert.pem /etc/corvane-relay/cert.pem &&
    mkdir -p /etc/systemd/system/corvane-relay.service.d &&
    printf "[Service]\nLoadCredential=cert.pem:/etc/corvane-relay/cert.pem\nLoadCredential=key.pem:/etc/corvane-relay/key.pem\n" \
      >/etc/systemd/system/corvane-relay.service.d/override.conf &&
    sed -i -e "s|^tlsEnabled: false|tlsEnabled: true|" -e "s|^# cert: |cert: |" -e "s|^# key: |key: |" \
      -e "s|^join_timeout: 5s|join_timeout: 60s|" /etc/corvane-relay/relay.yaml &&
    systemctl daemon-reload && systemctl disable corvane-relay 2>/dev/null && systemctl restart corvane-relay'
  [ "$(served_subject)" = "subject=CN = relay-one.example.net" ] || fail "earlier package's TLS: $(served_subject)"
  earlier_pid=$(main_pid)
  journal_new >/dev/null
  inside sh -c "cd /debs && apt-get -o Dpkg::Options::=--force-confold install -y ./corvane-relay_${newer_version}_amd64.deb" \
    >"$work/from-earlier.log" 2>&1 || { tail "$work/from-earlier.log" >&2; fail "upgrade from the earlier package"; }
  grep -q "the running relay was started by an earlier unit; restarting it." "$work/from-earlier.log" ||
    fail "no restart from the earlier package: $(tail -3 "$work/from-earlier.log")"
  pid=$(main_pid)
  [ "$pid" != "$earlier_pid" ] && [ "$(active)" = active ] || fail "not restarted from the earlier package"
  [ "$(user_of "$pid")" = corvane-relay ] || fail "after the upgrade the relay runs as $(user_of "$pid")"
  [ "$(inside systemctl is-enabled corvane-relay || true)" = disabled ] || fail "the operator's disable was not kept"
  [ "$(inside stat -c '%U:%G %a' "$config")" = "root:corvane-relay 640" ] || fail "kept configuration's owner and mode"
  [ "$(served_subject)" = "subject=CN = relay-one.example.net" ] || fail "the drop-in's TLS after the upgrade"
  step "the guide's move from the credential drop-in, then a reload"
  inside sh -c 'install -d -m 0750 -o root -g corvane-relay /etc/corvane-relay/tls &&
    install -m 0644 -o root -g root /etc/corvane-relay/cert.pem /etc/corvane-relay/tls/cert.pem &&
    install -m 0640 -o root -g corvane-relay /etc/corvane-relay/key.pem /etc/corvane-relay/tls/key.pem &&
    sed -i "s|/run/credentials/corvane-relay.service/|/etc/corvane-relay/tls/|" /etc/corvane-relay/relay.yaml &&
    systemctl revert corvane-relay && systemctl reload corvane-relay &&
    rm /etc/corvane-relay/cert.pem /etc/corvane-relay/key.pem' >/dev/null 2>&1 || fail "the guide's move"
  await_line "Took over: 0 groups, 0 waiting parties, 0 pairs from process $pid\\." &&
    { grep -q "Cert:/etc/corvane-relay/tls/cert.pem" <<<"$lines" || fail "the moved paths are not in the Config line"; }
  [ "$(served_subject)" = "subject=CN = relay-one.example.net" ] || fail "TLS after the move: $(served_subject)"
  [ -z "$(inside systemctl show -p DropInPaths --value corvane-relay)" ] || fail "a drop-in is left"
fi

inside journalctl -u corvane-relay -o short-precise --no-pager >"$cache/last-journal.log" 2>&1 || true
echo "the relay's journal: $cache/last-journal.log"
if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "container checks passed"
