#!/usr/bin/env bash
# Builds the libraries the relay's Windows build links, for x86_64-w64-mingw32 with the POSIX thread
# model: OpenSSL, yaml-cpp and fmt, static, from Debian's own source packages (Debian ships them for
# Linux only), at the versions of the installed Linux -dev packages. Boost and toml++ need no build:
# their headers come from the Linux packages.
#
# Everything lands in a cache outside the tree, one prefix per package and version, so that a second
# run, and CI on the same machine, only checks stamps:
#
#   ${CORVANE_MINGW_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/corvane-relay/mingw-deps}/
#     <source>-<version>/   install prefix (include, lib, lib/cmake, lib/pkgconfig) and its .built stamp
#     headers/              boost and toml++ headers, as symlinks, plus toml++'s pkg-config and CMake files
#     deps.cmake            the prefixes in use; cmake/mingw-w64-x86_64.cmake reads it
#
# The toolchain file finds the cache the same way, so `cmake --preset windows` needs nothing more.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

deps_dir=${CORVANE_MINGW_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/corvane-relay/mingw-deps}
jobs=${CORVANE_MINGW_DEPS_JOBS:-2}
toolchain=$repo/cmake/mingw-w64-x86_64.cmake
triplet=x86_64-w64-mingw32

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

log() { printf '[windows deps] %s\n' "$*"; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }
seconds_since() { # start_ms -> "12.3s"
  local ms=$(($(now_ms) - $1))
  printf '%d.%ds' $((ms / 1000)) $((ms % 1000 / 100))
}
# Runs a step quietly into a log file; on failure shows the end of the log.
run_logged() { # logfile command...
  local logfile=$1
  shift
  if ! "$@" >>"$logfile" 2>&1; then
    tail -n 60 "$logfile" >&2
    log "failed: $* (full log: $logfile)"
    return 1
  fi
}

script_start=$(now_ms)

# The MinGW-w64 compilers build the libraries (scripts/package-windows.sh may run where only the
# Linux build's packages are); `apt-get source` unpacks with dpkg-source (dpkg-dev); OpenSSL's
# build wants make and perl.
scripts/install-deps.sh run g++-mingw-w64-x86-64-posix dpkg-dev make perl

mkdir -p "$deps_dir"
# Several worktrees and CI may run this at once on one machine: one builder at a time.
exec 9>"$deps_dir/.lock"
if ! flock -n 9; then
  log "waiting for another run to finish with $deps_dir"
  flock 9
fi

# ---------------------------------------------------------------------------------------------------
# Debian's source index

# shellcheck disable=SC1091
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
deb_src_file=/etc/apt/sources.list.d/corvane-relay-deb-src
apt_updated=0

apt_update() {
  local t
  t=$(now_ms)
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
  apt_updated=1
  log "apt-get update $(seconds_since "$t")"
}

# Writes deb-src entries mirroring the machine's own deb entries for this release's suites
# (bookworm, bookworm-updates, bookworm-security, ...), deb822 stanzas into a .sources file and
# one-line entries into a .list file. Entries of other vendors are left alone.
add_deb_src_entries() {
  [ -n "$codename" ] || { log "no VERSION_CODENAME in /etc/os-release"; return 1; }
  local sources=() lists=() f stanzas lines
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && [ "$f" != "$deb_src_file.sources" ] && sources+=("$f")
  done
  [ -f /etc/apt/sources.list ] && lists+=(/etc/apt/sources.list)
  for f in /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && [ "$f" != "$deb_src_file.list" ] && lists+=("$f")
  done

  stanzas=""
  if ((${#sources[@]})); then
    stanzas=$(awk -v codename="$codename" '
      BEGIN { RS = ""; FS = "\n" }
      {
        body = ""; types = ""; enabled = "yes"; suites = ""; keep = 1
        for (i = 1; i <= NF; i++) {
          line = $i
          if (line ~ /^#/) continue
          if (line ~ /^[ \t]/) { if (keep) body = body line "\n"; continue }
          name = tolower(line); sub(/:.*/, "", name)
          value = line; sub(/^[^:]*:[ \t]*/, "", value)
          keep = 0
          if (name == "types") types = value
          else if (name == "enabled") enabled = tolower(value)
          else if (name == "suites") {
            n = split(value, s, /[ \t]+/)
            for (j = 1; j <= n; j++)
              if (s[j] == codename || index(s[j], codename "-") == 1) suites = suites " " s[j]
          }
          else if (name != "architectures") { keep = 1; body = body line "\n" }
        }
        if (enabled == "no" || types !~ /(^|[ \t])deb([ \t]|$)/ || suites == "") next
        printf "%sTypes: deb-src\nSuites:%s\n%s", (printed++ ? "\n" : ""), suites, body
      }' "${sources[@]}")
  fi

  lines=""
  if ((${#lists[@]})); then
    lines=$(awk -v codename="$codename" '
      $1 != "deb" { next }
      {
        i = 2
        if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
        suite = $(i + 1)
        if (suite != codename && index(suite, codename "-") != 1) next
        line = $0; sub(/^[ \t]*deb/, "deb-src", line); print line
      }' "${lists[@]}")
  fi

  if [ -z "$stanzas" ] && [ -z "$lines" ]; then
    log "no deb entry for $codename in the apt sources to derive a deb-src entry from"
    return 1
  fi
  local header="# Debian's source packages, for scripts/build-windows-deps.sh of corvane-relay"
  if [ -n "$stanzas" ]; then
    log "adding $deb_src_file.sources"
    printf '%s\n%s\n' "$header" "$stanzas" | "${sudo_cmd[@]}" tee "$deb_src_file.sources" >/dev/null
  fi
  if [ -n "$lines" ]; then
    log "adding $deb_src_file.list"
    printf '%s\n%s\n' "$header" "$lines" | "${sudo_cmd[@]}" tee "$deb_src_file.list" >/dev/null
  fi
}

source_index_ready=0
ensure_source_index() {
  ((source_index_ready)) && return 0
  # shellcheck disable=SC2016 # apt's own field syntax, not the shell's
  if ! apt-get indextargets --format '$(TARGET_OF)' | grep -qx deb-src; then
    add_deb_src_entries
    apt_update
  fi
  source_index_ready=1
}

# Versions of a source package in the index, newest first.
source_versions() { # source
  apt-cache showsrc --only-source "$1" 2>/dev/null | awk '/^Version:/ { print $2 }' | sort -u |
    sort -r -V
}

# Sets $candidates, the versions worth trying in order: the installed -dev package's own source
# version when the index has it, then the others, newest first. The archive keeps only the latest
# version of each suite, so after an update the installed one may be gone, and a mirror may lack
# the files of a version its index already names.
find_candidates() { # source installed_version
  local versions
  versions=$(source_versions "$1")
  if ((!apt_updated)) && ! grep -qxF "$2" <<<"$versions"; then
    apt_update
    versions=$(source_versions "$1")
  fi
  if [ -z "$versions" ]; then
    log "no source package $1 in the apt index"
    return 1
  fi
  grep -qxF "$2" <<<"$versions" ||
    log "$1 $2 is installed but gone from the archive; trying the versions it has, newest first"
  candidates=$( (grep -xF "$2" <<<"$versions" || true; grep -vxF "$2" <<<"$versions" || true) )
}

# ---------------------------------------------------------------------------------------------------
# Builds

build_openssl() { # source_dir prefix logfile
  local src=$1 prefix=$2 logfile=$3 t
  # no-shared: static libcrypto and libssl, and no dynamic engines. no-tests: no test programs.
  # Only the libraries are built, and only they and the headers installed: no apps, no docs.
  #
  # The directories compiled into libcrypto (openssl.cnf, engines, provider modules) must be
  # Windows paths that only administrators can write. Configure would derive them from the
  # install prefix, a Linux path here, which Windows reads as C:\root\... that any user may
  # create; and it takes --openssldir=C:/... for a relative path. So the build is given them as
  # make variables, the places a native Windows build of OpenSSL uses.
  local windirs=(
    "OPENSSLDIR=C:/Program Files/Common Files/SSL"
    "ENGINESDIR=C:/Program Files/OpenSSL/lib/engines-3"
    "MODULESDIR=C:/Program Files/OpenSSL/lib/ossl-modules"
  )
  cd "$src"
  t=$(now_ms)
  run_logged "$logfile" perl Configure mingw64 no-shared no-tests --prefix="$prefix" --libdir=lib \
    CC=$triplet-gcc-posix CXX=$triplet-g++-posix AR=$triplet-ar RANLIB=$triplet-ranlib \
    RC=$triplet-windres
  log "  configure $(seconds_since "$t")"
  t=$(now_ms)
  run_logged "$logfile" nice make -j"$jobs" "${windirs[@]}" build_libs
  log "  build $(seconds_since "$t")"
  t=$(now_ms)
  run_logged "$logfile" make "${windirs[@]}" install_dev
  log "  install $(seconds_since "$t")"
  cd "$repo"
}

build_with_cmake() { # source_dir prefix logfile cmake_options...
  local src=$1 prefix=$2 logfile=$3 t
  shift 3
  t=$(now_ms)
  run_logged "$logfile" cmake -S "$src" -B "$src/build-mingw" -G Ninja --toolchain "$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF "$@"
  log "  configure $(seconds_since "$t")"
  t=$(now_ms)
  run_logged "$logfile" nice cmake --build "$src/build-mingw" -j "$jobs"
  log "  build $(seconds_since "$t")"
  t=$(now_ms)
  run_logged "$logfile" cmake --install "$src/build-mingw"
  log "  install $(seconds_since "$t")"
}

build_yaml_cpp() { # source_dir prefix logfile
  # The contrib part stays in, as in Debian's Linux library.
  build_with_cmake "$@" -DYAML_BUILD_SHARED_LIBS=OFF -DYAML_CPP_BUILD_TESTS=OFF \
    -DYAML_CPP_BUILD_TOOLS=OFF -DYAML_CPP_INSTALL=ON
}

build_fmt() { # source_dir prefix logfile
  build_with_cmake "$@" -DFMT_TEST=OFF -DFMT_DOC=OFF -DFMT_FUZZ=OFF -DFMT_INSTALL=ON
}

prefixes=()

built() { # prefix recipe
  [ "$(cat "$1/.built" 2>/dev/null)" = "recipe $2" ]
}

# Fetches and unpacks one version into a fresh work directory; sets $tree.
fetch_source() { # source version work logfile
  rm -rf "$3"
  mkdir -p "$3"
  if ! (cd "$3" && apt-get source -q --only-source "$1=$2" >>"$4" 2>&1); then
    grep -E '^(E|Err):' "$4" | sed 's/^/    /' >&2 || true
    return 1
  fi
  tree=$(find "$3" -mindepth 1 -maxdepth 1 -type d | head -n 1)
}

# Ensures one library is built. Quick when the version built for the installed -dev package is
# stamped as built by this recipe. The recipe number is raised whenever a builder above changes,
# so that prefixes built the old way are built again.
ensure_library() { # dev_package builder recipe
  local dev=$1 builder=$2 recipe=$3 source installed version="" selected work logfile t step_start
  local sel_installed="" sel_version="" prefix=""
  step_start=$(now_ms)
  read -r source installed < <(dpkg-query -W -f='${source:Package} ${source:Version}\n' "$dev")
  # Which version was built for this installed version (they differ when the archive moved on).
  selected=$deps_dir/selected-$source
  [ -f "$selected" ] && read -r sel_installed sel_version <"$selected"
  if [ "$sel_installed" = "$installed" ] && built "$deps_dir/$source-$sel_version" "$recipe"; then
    version=$sel_version
    log "$source $version: cached ($(seconds_since "$step_start"))"
  else
    ensure_source_index
    find_candidates "$source" "$installed"
    for version in $candidates; do
      prefix=$deps_dir/$source-$version
      if built "$prefix" "$recipe"; then
        log "$source $version: cached ($(seconds_since "$step_start"))"
        break
      fi
      work=$deps_dir/work/$source-$version
      logfile=$deps_dir/work/$source-$version.log
      rm -f "$logfile"
      mkdir -p "$deps_dir/work"
      t=$(now_ms)
      if ! fetch_source "$source" "$version" "$work" "$logfile"; then
        log "$source $version: the archive did not deliver it; trying the next version"
        rm -rf "$work" "$logfile"
        prefix=""
        continue
      fi
      log "$source $version: building into $prefix"
      log "  apt-get source $(seconds_since "$t")"
      rm -rf "$prefix"
      "$builder" "$tree" "$prefix" "$logfile"
      echo "recipe $recipe" >"$prefix/.built"
      rm -rf "$work" "$logfile"
      log "$source $version: done ($(seconds_since "$step_start"))"
      break
    done
    if [ -z "$prefix" ]; then
      log "$source: no version could be fetched"
      exit 1
    fi
    echo "$installed $version" >"$selected"
  fi
  prefixes+=("$deps_dir/$source-$version")
}

ensure_library libssl-dev build_openssl 1
ensure_library libyaml-cpp-dev build_yaml_cpp 2
ensure_library libfmt-dev build_fmt 1

# ---------------------------------------------------------------------------------------------------
# Header-only libraries: only boost/ and toml++/ are linked in, never /usr/include itself, whose
# glibc headers would shadow MinGW's.

t=$(now_ms)
headers=$deps_dir/headers
mkdir -p "$headers/include" "$headers/lib/pkgconfig" "$headers/lib/cmake/tomlplusplus"
for dir in boost toml++; do
  [ -d "/usr/include/$dir" ] || { log "/usr/include/$dir is missing (scripts/install-deps.sh installs it)"; exit 1; }
  ln -sfn "/usr/include/$dir" "$headers/include/$dir"
done
toml_version=$(dpkg-query -W -f='${Version}' libtomlplusplus-dev | sed 's/+.*//; s/-[^-]*$//')
# Debian's own toml++ files name its shared library; the Windows build compiles toml++ inline.
cat >"$headers/lib/pkgconfig/tomlplusplus.pc.new" <<EOF
prefix=$headers
includedir=\${prefix}/include

Name: tomlplusplus
Description: TOML parser, header-only for the MinGW build
Version: $toml_version
Cflags: -I\${includedir} -DTOML_HEADER_ONLY=1
EOF
cat >"$headers/lib/cmake/tomlplusplus/tomlplusplusConfig.cmake.new" <<EOF
# toml++ compiled inline (header-only) for the MinGW build.
set(tomlplusplus_VERSION $toml_version)
if(NOT TARGET tomlplusplus::tomlplusplus)
  add_library(tomlplusplus::tomlplusplus INTERFACE IMPORTED)
  set_target_properties(tomlplusplus::tomlplusplus PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "$headers/include"
    INTERFACE_COMPILE_DEFINITIONS TOML_HEADER_ONLY=1
    INTERFACE_COMPILE_FEATURES cxx_std_17)
endif()
EOF
prefixes+=("$headers")

# Replaces a file only when its content changed: the toolchain includes deps.cmake, so a new
# timestamp would make every Windows build directory configure again.
replace_if_changed() { # file (new content in file.new)
  if cmp -s "$1.new" "$1"; then rm -f "$1.new"; else mv "$1.new" "$1"; fi
}
replace_if_changed "$headers/lib/pkgconfig/tomlplusplus.pc"
replace_if_changed "$headers/lib/cmake/tomlplusplus/tomlplusplusConfig.cmake"

{
  echo "# Written by scripts/build-windows-deps.sh: the MinGW prefixes in use."
  echo "set(CORVANE_MINGW_DEPS_PREFIXES"
  printf '  "%s"\n' "${prefixes[@]}"
  echo ")"
} >"$deps_dir/deps.cmake.new"
replace_if_changed "$deps_dir/deps.cmake"
rmdir "$deps_dir/work" 2>/dev/null || true
log "headers and deps.cmake $(seconds_since "$t")"
log "all done in $(seconds_since "$script_start"): $deps_dir"
