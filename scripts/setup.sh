#!/usr/bin/env bash
# Installs what ferrox needs on Debian 12 (only what is missing) and builds
# it.  Usage: scripts/setup.sh [extra cmake options]
#   BUILD_DIR   build directory (default: build)
#   TARGETS     targets to build (default: all)
#   JOBS        build jobs (default: all cores)
#   PACKAGES    which of the package lists below to install, by name
#               (default: all of them; run.sh and install.sh ask for
#               "build run", package.sh for "build run package")
set -euo pipefail
cd "$(dirname "$0")/.."

# Building the programs.
build_packages=(
  build-essential cmake ninja-build pkg-config git
  libasio-dev libcurl4-openssl-dev libexpat1-dev libsystemd-dev uuid-dev
  libsqlite3-dev libsndfile1-dev libasound2-dev
)
# Running them: ffmpeg converts, the session bus carries the commands, and
# dbus-user-session gives a systemd user manager the bus's units, which the
# service's unit (Type=dbus) needs.
run_packages=(ffmpeg dbus dbus-bin dbus-user-session)
# Making the Debian package: dpkg-shlibdeps finds its Depends, and CPack
# asks file(1) which of the files are programs and libraries.
package_packages=(dpkg-dev file)
# The tests, benchmarks and fuzz targets: the libraries they link (a
# second property-list library, an HTTP server, GoogleTest, Google
# Benchmark), the servers and tools they start (nginx, sox, curl, avahi,
# ip, unshare, busctl, gdbus, systemd-analyze and the man it runs for the
# unit's Documentation=, dpkg-deb, dpkg-shlibdeps and file for the package,
# readelf), and clang for the fuzz targets.
test_packages=(
  libplist-dev libcpp-httplib-dev libgtest-dev libgmock-dev libbenchmark-dev
  curl nginx-light sox procps bc python3 libglib2.0-bin
  systemd man-db avahi-daemon avahi-utils iproute2 util-linux binutils dpkg-dev file
  clang libclang-rt-dev
)
packages=()
for list in ${PACKAGES:-build run package test}; do
  case $list in
    build) packages+=("${build_packages[@]}") ;;
    run) packages+=("${run_packages[@]}") ;;
    package) packages+=("${package_packages[@]}") ;;
    test) packages+=("${test_packages[@]}") ;;
    *)
      echo "setup: unknown package list '$list' (build, run, package, test)" >&2
      exit 2
      ;;
  esac
done
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "setup: installing ${missing[*]}"
  # Packages start no services (avahi-daemon's would otherwise run on the
  # machine's network): without systemd as PID 1 the maintainer scripts ask
  # policy-rc.d, which refuses while this install runs.
  policy=/usr/sbin/policy-rc.d
  own_policy=""
  if [ ! -e "$policy" ] && [ ! -d /run/systemd/system ]; then
    own_policy=1
    trap '$sudo rm -f "$policy"' EXIT
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
    $sudo chmod 755 "$policy"
  fi
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
  if [ -n "$own_policy" ]; then
    $sudo rm -f "$policy"
    trap - EXIT
  fi
fi

build_dir=${BUILD_DIR:-build}
# Without the test packages the build leaves out the tests and benchmarks
# (which need them), unless the build directory already has them.
cmake_options=()
if [[ " ${PACKAGES:-test} " != *" test "* ]] && ! grep -qs '^FERROX_TESTS:BOOL=ON' "$build_dir/CMakeCache.txt"; then
  cmake_options=(-DFERROX_TESTS=OFF -DFERROX_BENCH=OFF)
fi
cmake -S . -B "$build_dir" -G Ninja "${cmake_options[@]}" "$@"
if [ -n "${TARGETS:-}" ]; then
  # shellcheck disable=SC2086
  cmake --build "$build_dir" ${JOBS:+-j "$JOBS"} --target $TARGETS
else
  cmake --build "$build_dir" ${JOBS:+-j "$JOBS"}
fi
