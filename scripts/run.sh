#!/usr/bin/env bash
# Sets up and builds ferrox, then starts the service in the stand-in host.
# Options are passed to ferrox-host (e.g. --root DIR).  Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
PACKAGES="build run" TARGETS="ferrox-host pivane ferrox" scripts/setup.sh
exec build/bin/ferrox-host --log-stderr "$@"
