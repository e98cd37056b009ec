#!/usr/bin/env bash
# veloxa's start-up and idle memory against a bare WebKitGTK window showing
# the same page (bench/ui_page/index.html), on the same machine.
#
#   - start-up: time from exec to the main page's document-ready, the median
#     of several rounds. veloxa runs from a program directory of its own
#     (the executable, the window libraries, the real node.so with its web
#     extension, a view.gip packed from bench/ui_page) with
#     VELOXA_TRACE_STARTUP=1 and is timed to its "startup:
#     main-document-ready" line; bench/webkit_window_bench loads the page as
#     a file URL and is timed to its "webkit-window: document-ready" line
#     (DOMContentLoaded, heard through a script message handler). Goal:
#     veloxa within 1.2x of the bare window.
#   - idle memory: after the page has been idle a few seconds, the PSS
#     (smaps_rollup) of the UI process, WebKitWebProcess and
#     WebKitNetworkProcess of each.
#
# Everything runs in a private network namespace (veloxa's named objects and
# rule sets, the engine's loopback proxy) with a private Xvfb display and a
# private session bus (dbus-run-session); both end with the script, and the
# work directory is removed. Needs root and a default build with benchmarks
# (-DVELOXA_BUILD_BENCH=ON; targets veloxa node veloxa-webext
# webkit_window_bench). Hold /tmp/veloxa-netns.lock while it runs on a
# shared machine.
#
# Environment: VELOXA_BUILD_DIR (default build/default),
# VELOXA_BENCH_ROUNDS (default 5), VELOXA_BENCH_IDLE_SECONDS (default 5).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

# Re-run inside a fresh network namespace and a private session bus.
if [ "${VELOXA_UI_BENCH_INSIDE:-0}" != 1 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "ui_startup: run as root (it needs a network namespace)" >&2; exit 1; }
  for tool in Xvfb xauth dbus-run-session unshare zip; do
    command -v "$tool" >/dev/null || { echo "ui_startup: $tool is missing (run scripts/setup.sh)" >&2; exit 1; }
  done
  exec unshare --net -- dbus-run-session -- env VELOXA_UI_BENCH_INSIDE=1 bash "$0" "$@"
fi

# shellcheck source=SCRIPTDIR/../scripts/lib/wait.sh
source "$repo/scripts/lib/wait.sh"
build=${VELOXA_BUILD_DIR:-$repo/build/default}
rounds=${VELOXA_BENCH_ROUNDS:-5}
idle=${VELOXA_BENCH_IDLE_SECONDS:-5}
[[ $rounds =~ ^[1-9][0-9]?$ ]] || { echo "ui_startup: VELOXA_BENCH_ROUNDS must be 1-99" >&2; exit 2; }
[[ $idle =~ ^[0-9]{1,3}$ ]] || { echo "ui_startup: VELOXA_BENCH_IDLE_SECONDS must be 0-999" >&2; exit 2; }
for file in bin/veloxa bin/libveloxa_window.so bin/libveloxa_window_gtk.so bin/node.so bin/webext/libveloxa-webext.so bench/webkit_window_bench; do
  [ -e "$build/$file" ] || { echo "ui_startup: $build/$file is missing (build first)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/veloxa-uibench.XXXXXX)
chmod 755 "$work"
xvfb_pid=""
program_pid=""
drain_pid=""

stop_program() {
  if [ -n "$program_pid" ]; then
    kill -TERM "$program_pid" 2>/dev/null || true
    wait_for 100 bash -c "! kill -0 $program_pid" || kill -KILL "$program_pid" 2>/dev/null || true
    wait "$program_pid" 2>/dev/null || true
    program_pid=""
  fi
  if [ -n "$drain_pid" ]; then
    kill "$drain_pid" 2>/dev/null || true
    wait "$drain_pid" 2>/dev/null || true
    drain_pid=""
  fi
}

cleanup() {
  set +e
  stop_program
  # WebKit's helper processes end with their UI process; anything still
  # left in this namespace's session goes with the display.
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf -- "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip link set lo up

# The program directory as an install lays it out.
program=$work/program
mkdir -p "$program/registry"
cp "$build/bin/veloxa" "$build/bin/libveloxa_window.so" "$build/bin/libveloxa_window_gtk.so" "$build/bin/node.so" \
  "$program/"
cp -r "$build/bin/webext" "$program/webext"
(cd bench/ui_page && zip -q -X "$program/view.gip" eindex.json index.html)
cp -r bench/ui_page "$work/page"
page_url="file://$work/page/index.html"

# A private display: a fresh cookie valid for whichever display Xvfb picks.
# (xauth warns that the file does not exist yet before creating it.)
printf 'ffff 0000  0000  0012 %s 0010 %s\n' "$(printf MIT-MAGIC-COOKIE-1 | xxd -p)" "$(mcookie)" |
  xauth -q -f "$work/Xauthority" nmerge - 2>/dev/null
[ -s "$work/Xauthority" ] || { echo "ui_startup: xauth wrote no cookie" >&2; exit 1; }
Xvfb -displayfd 3 -nolisten tcp -auth "$work/Xauthority" -noreset -screen 0 1280x1024x24 3>"$work/display" \
  2>"$work/xvfb.log" &
xvfb_pid=$!
wait_for 100 test -s "$work/display" || { echo "ui_startup: Xvfb did not start: $(cat "$work/xvfb.log")" >&2; exit 1; }
DISPLAY=":$(tr -d '[:space:]' <"$work/display")"
export DISPLAY XAUTHORITY="$work/Xauthority"
export GDK_BACKEND=x11 WEBKIT_DISABLE_DMABUF_RENDERER=1 NO_AT_BRIDGE=1

# Caches and data of each side in the work directory, kept across rounds.
mkdir -p "$work/home-veloxa" "$work/home-webkit"

# Microseconds now, without a fork.
now_us() { echo "${EPOCHREALTIME/./}"; }

# start <name> <marker> <command...>: starts the command with its standard
# error on a pipe and waits (at most 60 s) for the marker line. Sets
# program_pid and elapsed_ms (exec to the marker). Lines up to the marker go
# to <name>.steps with the milliseconds since exec; the rest of the output
# is drained into <name>.log.
start() {
  local name=$1 marker=$2 line begin at fifo=$work/$1.fifo
  shift 2
  rm -f "$fifo" "$work/$name.steps"
  mkfifo "$fifo"
  exec {pipe}<>"$fifo"
  begin=$(now_us)
  "$@" 2>"$fifo" >/dev/null &
  program_pid=$!
  elapsed_ms=""
  while IFS= read -r -t 60 line <&"$pipe"; do
    at=$(($(now_us) - begin))
    printf '%6d.%d ms  %s\n' $((at / 1000)) $((at % 1000 / 100)) "$line" >>"$work/$name.steps"
    if [[ $line == *"$marker"* ]]; then
      elapsed_ms=$((at / 1000)).$((at % 1000 / 100))
      break
    fi
  done
  cat <&"$pipe" >>"$work/$name.log" &
  drain_pid=$!
  exec {pipe}<&-
  if [ -z "$elapsed_ms" ]; then
    echo "ui_startup: $name did not report \"$marker\"; its output:" >&2
    cat "$work/$name.steps" "$work/$name.log" >&2
    exit 1
  fi
}

home_of() { echo "HOME=$work/home-$1" "XDG_CACHE_HOME=$work/home-$1/cache" "XDG_DATA_HOME=$work/home-$1/data"; }

run_veloxa() {
  # shellcheck disable=SC2046 # one word per variable, no spaces in them
  start veloxa "startup: main-document-ready" env $(home_of veloxa) VELOXA_TRACE_STARTUP=1 \
    VELOXA_REGISTRY_ROOT="$program/registry" "$program/veloxa"
}

run_webkit() {
  # shellcheck disable=SC2046
  start webkit "webkit-window: document-ready" env $(home_of webkit) "$build/bench/webkit_window_bench" "$page_url"
}

median() { sort -n | awk '{ v[NR] = $1 } END { m = int((NR + 1) / 2); print (NR % 2) ? v[m] : (v[m] + v[m + 1]) / 2 }'; }

# pss_of <pid>: PSS in KiB of the process and of its WebKit helpers, as
# "ui=<k> web=<k> network=<k>" (several web processes are added up).
pss_kib() { awk '/^Pss:/ { print $2 }' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
pss_of() {
  local ui=$1 web=0 network=0 queue=("$1") p child exe
  while [ ${#queue[@]} -gt 0 ]; do
    p=${queue[0]}
    queue=("${queue[@]:1}")
    for child in $(ps -o pid= --ppid "$p" 2>/dev/null); do
      queue+=("$child")
      exe=$(basename "$(readlink "/proc/$child/exe" 2>/dev/null)")
      case $exe in
        WebKitWebProcess) web=$((web + $(pss_kib "$child"))) ;;
        WebKitNetworkProcess) network=$((network + $(pss_kib "$child"))) ;;
      esac
    done
  done
  echo "ui=$(pss_kib "$ui") web=$web network=$network"
}

veloxa_ms=()
webkit_ms=()
for ((round = 1; round <= rounds; round++)); do
  # Alternate which side goes first, so neither always meets a cold cache.
  for side in $( ((round % 2)) && echo "veloxa webkit" || echo "webkit veloxa"); do
    "run_$side"
    stop_program
    if [ "$side" = veloxa ]; then veloxa_ms+=("$elapsed_ms"); else webkit_ms+=("$elapsed_ms"); fi
    echo "round $round: $side ${elapsed_ms} ms"
  done
done
veloxa_median=$(printf '%s\n' "${veloxa_ms[@]}" | median)
webkit_median=$(printf '%s\n' "${webkit_ms[@]}" | median)
ratio=$(awk -v a="$veloxa_median" -v b="$webkit_median" 'BEGIN { printf "%.2f", a / b }')
echo "veloxa's steps in the last round:"
cat "$work/veloxa.steps"
echo "start-up to document-ready (median of $rounds): veloxa ${veloxa_median} ms, bare WebKitGTK ${webkit_median} ms, ratio ${ratio}x (goal <= 1.2x)"

# Idle memory: one more start of each, left alone for a while.
run_veloxa
sleep "$idle"
echo "idle PSS after ${idle} s, KiB: veloxa $(pss_of "$program_pid")"
stop_program
run_webkit
sleep "$idle"
echo "idle PSS after ${idle} s, KiB: bare WebKitGTK $(pss_of "$program_pid")"
stop_program
