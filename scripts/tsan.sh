#!/usr/bin/env bash
# Builds the concurrent parts of the packet engine with ThreadSanitizer and
# runs their tests, the test programs labelled "tsan" in tests/CMakeLists.txt:
# the filter tests, the worker-pool, object-pool and NAT tests, the
# reader/writer lock they share, the DNS message caches, and the UI host's
# own threading: the window system's message queue and its GLib source, the
# frame protocol between the program and the web process, the loopback
# proxy, and the download registry with its event callback. Tests that start WebKit or GTK are left out: those libraries are not
# instrumented, so ThreadSanitizer cannot see their synchronisation.
# Only those targets are built, so this stays short on a small machine.
# Exits non-zero when a build fails or a test fails (a data race reported
# by ThreadSanitizer fails its test).
#
# VELOXA_TSAN_DIR overrides the build directory (default build/tsan).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${VELOXA_TSAN_DIR:-build/tsan}
jobs=${VELOXA_TSAN_JOBS:-$(nproc)}

# The flags of the tsan preset. Warnings are the main build's business; GCC
# warns (-Wtsan) that ThreadSanitizer does not model the standalone fences
# inside concurrentqueue, which is known and not ours to change.
flags=-fsanitize=thread
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELOXA_WERROR=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags -Wno-tsan" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" >/dev/null

# The test programs labelled "tsan" (tests/CMakeLists.txt lists them).
mapfile -t targets < "$dir/tsan_targets.txt"
cmake --build "$dir" -j "$jobs" --target "${targets[@]}"

# halt_on_error makes the first race end its test program with a failure
# even when the test's own checks pass.
# scripts/tsan.supp lists the known false reports of a library.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp ${TSAN_OPTIONS:-}"
ctest --test-dir "$dir" -j "$jobs" --output-on-failure -L tsan
