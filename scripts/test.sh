#!/usr/bin/env bash
# Sets up a fresh machine, builds, and runs every test (unit, integration and
# the network-namespace tests, which need root).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
preset=${VELOXA_PRESET:-default}
ctest --preset "$preset" -j "$(nproc)" "$@"
