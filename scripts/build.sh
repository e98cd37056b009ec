#!/usr/bin/env bash
# Configures and builds the default preset (warnings are errors), the
# micro-benchmarks included so that they keep building.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${VELOXA_PRESET:-default}
cmake --preset "$preset" -DVELOXA_WERROR=ON -DVELOXA_BUILD_BENCH=ON >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"
