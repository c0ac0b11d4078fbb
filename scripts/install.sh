#!/usr/bin/env bash
# Builds ferrox and installs it under PREFIX (default ~/.local): the
# programs in PREFIX/bin, the service library in PREFIX/lib/ferrox, the
# session bus's activation file, the systemd user unit and the bash
# completion.  Usage: scripts/install.sh [PREFIX]
#   BUILD_DIR   build directory (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=$(realpath -m "${1:-$HOME/.local}")

# systemd's user manager reads units from the user's data directory
# (~/.local/share/systemd/user), not from ~/.local/lib/systemd/user: a
# prefix holding the user's data directory gets the unit there.
unit_dir=lib/systemd/user
if [ "$prefix/share" = "$(realpath -m "${XDG_DATA_HOME:-$HOME/.local/share}")" ]; then
  unit_dir=share/systemd/user
fi

PACKAGES="build run" TARGETS="ferrox-host pivane ferrox" scripts/setup.sh -DFERROX_SYSTEMD_USER_UNIT_DIR="$unit_dir"
cmake --install "${BUILD_DIR:-build}" --prefix "$prefix"

cat <<DONE

ferrox is installed under $prefix.
  start it with the session:  systemctl --user enable --now ferrox
  (without a systemd user manager the session bus starts it on the first call)
  read its log:               journalctl --user -u ferrox
  pivane:                     $prefix/bin/pivane --help
DONE
