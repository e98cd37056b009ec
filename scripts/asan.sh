#!/usr/bin/env bash
# Builds the tests of the web UI host with AddressSanitizer and
# UndefinedBehaviorSanitizer (the asan preset, build/asan) and runs them:
# tests/ui, tests/webengine/* (the frame protocol, the proxy and node.so
# with real WebKit), the start-up tests of the real veloxa
# (tests/app/startup_netns_test, root), tests/platform/window*,
# tests/support, and tests/net (HTTP client, downloads with their pumps and
# retries against nginx and a fault proxy, self-update; some need root). Only those test programs and what they load are built.
#
# The web extension runs inside WebKit's web process, which is not
# instrumented: in this build it is compiled without the sanitizers (see
# webengine/extension/CMakeLists.txt); node.so and the programs are
# instrumented. Reports from inside WebKit, GTK and GLib are suppressed by
# scripts/asan.supp and scripts/lsan.supp (each entry says why); anything
# else fails its test.
#
# Exits non-zero when a build fails or a test fails. The namespace tests
# need root; on a shared machine hold /tmp/veloxa-netns.lock around this.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build/asan
jobs=${VELOXA_ASAN_JOBS:-$(nproc)}

# Warnings are the main build's business (-Werror there).
cmake --preset asan -DVELOXA_WERROR=OFF >/dev/null

# One test program per tests/<dir>/*_test.cc, named test_<dir with _>_<name>
# (cmake/Veloxa.cmake); its ctest names start with "<dir with _>.".
dirs=(ui webengine/bridge webengine/proxy webengine/node platform/window platform/window/glib platform/window/gtk
  support net)
targets=(test_app_startup_netns_test)
patterns=('app\.Startup')
for d in "${dirs[@]}"; do
  prefix=${d//\//_}
  patterns+=("${prefix}\.")
  for file in tests/"$d"/*_test.cc; do
    targets+=("test_${prefix}_$(basename "$file" .cc)")
  done
done
cmake --build "$dir" -j "$jobs" --target "${targets[@]}"

supp=$PWD/scripts
# halt_on_error: the first report ends the test program, which fails it.
asan_options="halt_on_error=1 suppressions=$supp/asan.supp ${ASAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp print_suppressions=0 ${LSAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1 ${UBSAN_OPTIONS:-}"
regex=$(
  IFS='|'
  echo "^(${patterns[*]})"
)
# The programs that load node.so run WebKit's UI side in their own process.
# There LeakSanitizer cannot run: its end-of-process scan stops the threads
# and reads their thread-local storage, and a range of dynamic TLS it finds
# in such a process lies in memory it cannot read (its tracer dies of
# SIGSEGV and the program ends with "LeakSanitizer has encountered a fatal
# error"). They run with address and undefined-behaviour checks but without
# the leak scan; every other program here has all three.
webkit='^webengine_node\.'
status=0
ASAN_OPTIONS="detect_leaks=1 $asan_options" ctest --test-dir "$dir" -j "$jobs" --output-on-failure -R "$regex" \
  -E "$webkit" || status=$?
ASAN_OPTIONS="detect_leaks=0 $asan_options" ctest --test-dir "$dir" -j "$jobs" --output-on-failure -R "$webkit" ||
  status=$?
exit "$status"
