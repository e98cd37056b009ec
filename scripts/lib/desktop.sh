# shellcheck shell=bash
# A private desktop for scripts that show the real user interface on a
# machine without one: an Xvfb display that only holders of a fresh cookie
# may use, and a session bus on a filesystem socket (an abstract socket
# would stay behind in the network namespace it was made in). Sourced, not
# run; needs wait.sh.
#
#   desktop_start <dir>   starts both in <dir> (which must exist) and exports
#                         DISPLAY, XAUTHORITY, DBUS_SESSION_BUS_ADDRESS and
#                         the GTK/WebKit variables a virtual display needs
#   desktop_stop          ends both (idempotent)

desktop_xvfb_pid=""
desktop_bus_pid=""

desktop_start() {
  local dir=$1
  # xauth warns that the file does not exist yet before it creates it.
  printf 'ffff 0000  0000  0012 %s 0010 %s\n' "$(printf MIT-MAGIC-COOKIE-1 | od -An -tx1 | tr -d " \n")" "$(mcookie)" |
    xauth -q -f "$dir/Xauthority" nmerge - 2>/dev/null
  [ -s "$dir/Xauthority" ] || { echo "desktop: xauth wrote no cookie" >&2; return 1; }
  Xvfb -displayfd 3 -nolisten tcp -auth "$dir/Xauthority" -noreset -screen 0 1280x1024x24 3>"$dir/display" \
    </dev/null >"$dir/xvfb.log" 2>&1 &
  desktop_xvfb_pid=$!
  wait_for 150 test -s "$dir/display" || { echo "desktop: Xvfb did not start: $(cat "$dir/xvfb.log")" >&2; return 1; }
  export DISPLAY=":$(tr -d '[:space:]' <"$dir/display")" XAUTHORITY="$dir/Xauthority"

  dbus-daemon --session --nofork --address="unix:path=$dir/bus" --print-address=4 4>"$dir/bus-address" \
    </dev/null >"$dir/bus.log" 2>&1 &
  desktop_bus_pid=$!
  wait_for 100 test -s "$dir/bus-address" || { echo "desktop: no session bus: $(cat "$dir/bus.log")" >&2; return 1; }
  export DBUS_SESSION_BUS_ADDRESS
  DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$dir/bus-address")
  export GDK_BACKEND=x11 WEBKIT_DISABLE_DMABUF_RENDERER=1 NO_AT_BRIDGE=1
}

desktop_stop() {
  local pid
  for pid in "$desktop_bus_pid" "$desktop_xvfb_pid"; do
    [ -n "$pid" ] || continue
    kill -TERM "$pid" 2>/dev/null
    wait_for 50 eval "! running $pid" || kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  desktop_bus_pid=""
  desktop_xvfb_pid=""
}
