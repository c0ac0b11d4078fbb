#!/usr/bin/env bash
# Builds the Debian package: installs what building, running and packaging
# need (only what is missing), builds, and makes BUILD_DIR/ferrox_X.Y.Z_ARCH.deb
# with CPack.  Install it with: sudo apt install ./BUILD_DIR/ferrox_*.deb
#   BUILD_DIR   build directory (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
PACKAGES="build run package" scripts/setup.sh
cmake --build "$build" --target package
ls "$build"/ferrox_*.deb
