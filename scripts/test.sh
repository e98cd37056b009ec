#!/usr/bin/env bash
# Sets up a fresh machine, builds, and runs every test (unit, integration and
# the network-namespace tests, which need root), then the ThreadSanitizer
# run of scripts/tsan.sh and the AddressSanitizer run of scripts/asan.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
preset=${VELOXA_PRESET:-default}
ctest --preset "$preset" -j "$(nproc)" "$@"
# The concurrent parts of the packet engine once more under ThreadSanitizer
# (a few targets only; VELOXA_SKIP_TSAN=1 leaves this out).
if [ "${VELOXA_SKIP_TSAN:-0}" != 1 ] && [ "$preset" != tsan ]; then
  bash scripts/tsan.sh
fi
# The web UI host's tests once more under AddressSanitizer and UBSan, with
# real WebKit (VELOXA_SKIP_ASAN=1 leaves this out).
if [ "${VELOXA_SKIP_ASAN:-0}" != 1 ] && [ "$preset" != asan ]; then
  bash scripts/asan.sh
fi
