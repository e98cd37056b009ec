#!/usr/bin/env bash
# Sets up, builds and starts the client as far as it is built today.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
exec build/default/bin/veloxa "$@"
