#!/usr/bin/env bash
# Installs the Debian packages the project needs, by need:
#
#   scripts/install-deps.sh           building and running the relay
#   scripts/install-deps.sh package   adds what making the Debian package needs
#   scripts/install-deps.sh test      adds the test tools, HAProxy, clang and libFuzzer, promtool, MinGW-w64 and Wine
#   scripts/install-deps.sh bench     adds the benchmark's peers (HAProxy, nginx's stream module, socat) and
#                                     the tools that profile the relay under it (perf, strace)
#
# Quick when everything is already there: apt-get runs only for missing packages.
# Packages named after the mode are installed too (scripts that need a few more pass them).
set -euo pipefail

mode=${1:-run}
shift || true
packages=(
  # toolchain
  g++ cmake ninja-build ccache pkg-config git
  # libraries
  libboost1.81-dev libssl-dev libyaml-cpp-dev libtomlplusplus-dev libfmt-dev
)
case "$mode" in
  run) ;;
  package)
    # CPack finds the package's library dependencies with file and dpkg-shlibdeps
    packages+=(dpkg-dev file)
    ;;
  bench)
    packages+=(
      # scripts/bench.sh: the proxies the relay is measured against, and what it runs them with
      haproxy nginx libnginx-mod-stream socat openssl iproute2 procps
      # profiling the relay during a workload: perf record -g, strace -c -f
      linux-perf strace
    )
    ;;
  test)
    packages+=(
      # tests: GoogleTest, the clients the process-level tests use, and what the
      # package test needs (file and dpkg-shlibdeps for CPack, systemd-analyze)
      libgtest-dev curl openssl procps dpkg-dev file systemd
      # a real load balancer in front of two relays, sending PROXY protocol headers
      haproxy
      # Windows service host: MinGW-w64 cross compiler, Wine to run its tests
      g++-mingw-w64-x86-64-posix wine wine64
      # fuzz targets (scripts/fuzz.sh): clang 14, and libFuzzer with its sanitizers
      clang-14 libclang-rt-14-dev
    )
    ;;
  *)
    echo "usage: scripts/install-deps.sh [run|package|test|bench]" >&2
    exit 2
    ;;
esac
packages+=("$@")

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
updated=0
apt_update() {
  ((updated)) || "${sudo_cmd[@]}" apt-get update -qq
  updated=1
}

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  apt_update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# promtool checks the metrics text. It ships only in the prometheus package,
# whose installation would also install and start a Prometheus server: the
# package is downloaded, not installed, and only promtool is unpacked, into a
# cache outside the tree where tests/CMakeLists.txt finds it.
if [ "$mode" = test ]; then
  promtool_dir=${XDG_CACHE_HOME:-$HOME/.cache}/corvane-relay/promtool
  if [ ! -x "$promtool_dir/promtool" ]; then
    echo "Unpacking promtool from the prometheus package into $promtool_dir"
    download=$(mktemp -d)
    trap 'rm -rf "$download"' EXIT
    # apt-get download needs the package lists, which a fresh machine lacks.
    (cd "$download" && apt-get download -qq prometheus 2>/dev/null) ||
      { apt_update && (cd "$download" && apt-get download -qq prometheus); }
    mkdir -p "$promtool_dir"
    dpkg-deb --fsys-tarfile "$download"/prometheus_*.deb | tar -x -O ./usr/bin/promtool >"$promtool_dir/promtool.part"
    chmod 755 "$promtool_dir/promtool.part"
    mv "$promtool_dir/promtool.part" "$promtool_dir/promtool"
  fi
fi
