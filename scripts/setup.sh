#!/usr/bin/env bash
# Installs what ferrox needs on Debian 12 (only what is missing) and builds
# it.  Usage: scripts/setup.sh [extra cmake options]
#   BUILD_DIR   build directory (default: build)
#   TARGETS     targets to build (default: all)
#   JOBS        build jobs (default: all cores)
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config git
  libasio-dev libcurl4-openssl-dev libplist-dev libexpat1-dev libsystemd-dev uuid-dev
  libsqlite3-dev libcpp-httplib-dev libsndfile1-dev libasound2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  ffmpeg dbus dbus-bin dbus-user-session curl nginx-light sox procps bc python3
  systemd avahi-daemon avahi-utils iproute2 util-linux
  clang libclang-rt-dev
)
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
cmake -S . -B "$build_dir" -G Ninja "$@"
if [ -n "${TARGETS:-}" ]; then
  # shellcheck disable=SC2086
  cmake --build "$build_dir" ${JOBS:+-j "$JOBS"} --target $TARGETS
else
  cmake --build "$build_dir" ${JOBS:+-j "$JOBS"}
fi
