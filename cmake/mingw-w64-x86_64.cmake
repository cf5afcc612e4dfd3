# Cross-build for 64-bit Windows with Debian's MinGW-w64 (POSIX thread model).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# OpenSSL, yaml-cpp and fmt built for MinGW by scripts/build-windows-deps.sh, and the Boost and
# toml++ headers it links, live in a cache outside the tree. Its place: the CORVANE_MINGW_DEPS cache
# variable, else the environment variable of that name, else the script's default.
if(NOT CORVANE_MINGW_DEPS)
  if(DEFINED ENV{CORVANE_MINGW_DEPS})
    set(CORVANE_MINGW_DEPS "$ENV{CORVANE_MINGW_DEPS}")
  elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(CORVANE_MINGW_DEPS "$ENV{XDG_CACHE_HOME}/corvane-relay/mingw-deps")
  else()
    set(CORVANE_MINGW_DEPS "$ENV{HOME}/.cache/corvane-relay/mingw-deps")
  endif()
endif()
# try_compile projects read this file again; they get the same place.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CORVANE_MINGW_DEPS)

# deps.cmake sets CORVANE_MINGW_DEPS_PREFIXES, one install prefix per library. Without it (the
# script has not run) only MinGW's own libraries are found, which is all the service host needs.
set(CORVANE_MINGW_DEPS_PREFIXES "")
include("${CORVANE_MINGW_DEPS}/deps.cmake" OPTIONAL)
# As find roots, the prefixes serve find_package's CONFIG files (yaml-cpp, fmt, toml++) as well as
# find_path and find_library (OpenSSL and Boost through CMake's modules).
list(APPEND CMAKE_FIND_ROOT_PATH ${CORVANE_MINGW_DEPS_PREFIXES})

# Only static OpenSSL is built; with this, FindOpenSSL adds the Windows libraries it needs.
set(OPENSSL_USE_STATIC_LIBS TRUE)
# Debian's BoostConfig.cmake describes the Linux build and is outside the find roots anyway: take
# the headers through FindBoost.
set(Boost_NO_BOOST_CMAKE ON)

# pkg-config must never answer with the Linux packages' flags: only the cache's .pc files count.
set(_corvane_pc_dirs "")
foreach(_prefix IN LISTS CORVANE_MINGW_DEPS_PREFIXES)
  list(APPEND _corvane_pc_dirs "${_prefix}/lib/pkgconfig")
endforeach()
string(REPLACE ";" ":" _corvane_pc_dirs "${_corvane_pc_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${_corvane_pc_dirs}")
set(ENV{PKG_CONFIG_PATH} "")
unset(_corvane_pc_dirs)
