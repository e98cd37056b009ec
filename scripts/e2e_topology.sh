#!/usr/bin/env bash
# Three-namespace topology for the end-to-end acceleration runs (demo, e2e
# tests, scenario benchmarks). Needs root.
#
#   P-c (client)  vc0 10.77.1.2/24, default via 10.77.1.1
#        |
#   P-n (node)    vn0 10.77.1.1/24, vn1 10.77.2.1/24, forwarding on,
#        |        the tunnel pool 10.77.100.0/24 masqueraded out of vn1
#   P-s (server)  vs0 10.77.2.2/24 + 10.77.2.3/24 + 10.77.2.4/24
#                 + 198.18.2.2/32, default via 10.77.2.1
#
# Routed client traffic is not masqueraded: a server sees 10.77.1.2 for a
# flow that stayed on the direct path and 10.77.2.1 for a tunnelled one.
#
# The server also answers on 198.18.2.2 (reached through vn1 like the
# 10.77.2.0/24 addresses). The client keeps every destination in a private
# range such as 10.0.0.0/8 on the direct path whatever the rules say, so a
# flow can only be tunnelled to an address outside those ranges: 198.18.0.0/15
# is reserved for network benchmarks and never routed on the Internet.
#
# Usage:
#   e2e_topology.sh up P         create the namespaces (leftovers of P removed first)
#   e2e_topology.sh node P DIR   start veloxa-node in P-n; prints its pid
#   e2e_topology.sh down P       kill everything in the namespaces and delete them
#
# The veloxa-node binary is taken from $VELOXA_BIN_DIR (default
# <repo>/build/default/bin).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=SCRIPTDIR/lib/wait.sh
source "$repo/scripts/lib/wait.sh"
bin_dir=${VELOXA_BIN_DIR:-$repo/build/default/bin}

die() {
  echo "e2e_topology.sh: $*" >&2
  exit 1
}

usage() {
  echo "usage: e2e_topology.sh up P | node P DIR | down P" >&2
  exit 2
}

check_prefix() {
  local p=$1
  # The prefix becomes part of namespace names (and of file names under
  # /run/netns): no path or option characters.
  [[ $p =~ ^[A-Za-z0-9][A-Za-z0-9_]{0,11}$ ]] ||
    die "bad prefix '$p' (1-12 letters, digits or '_', starting with a letter or digit)"
}

check_root() {
  [ "$(id -u)" -eq 0 ] || die "run as root (it creates network namespaces)"
}

ns_exists() {
  ip netns list | awk '{print $1}' | grep -qx -- "$1"
}

topology_down() {
  local p=$1 ns pids pid i
  local namespaces=("$p-c" "$p-n" "$p-s")
  for ns in "${namespaces[@]}"; do
    ns_exists "$ns" || continue
    pids=$(ip netns pids "$ns" 2>/dev/null || true)
    [ -n "$pids" ] && kill -TERM $pids 2>/dev/null || true
  done
  # Give the processes up to 2 s to go, then force them.
  for i in $(seq 20); do
    pids=""
    for ns in "${namespaces[@]}"; do
      ns_exists "$ns" && pids+=" $(ip netns pids "$ns" 2>/dev/null || true)"
    done
    [ -z "${pids// /}" ] && break
    if [ "$i" -eq 20 ]; then
      for pid in $pids; do kill -KILL "$pid" 2>/dev/null || true; done
      sleep 0.2
    else
      sleep 0.1
    fi
  done
  for ns in "${namespaces[@]}"; do
    ns_exists "$ns" && ip netns delete "$ns" 2>/dev/null || true
  done
  # Deleting a namespace destroys its veth ends; nothing was created in the
  # host namespace.
  return 0
}

# Runs one setup step; on failure removes what was built and stops.
step() {
  "$@" || {
    topology_down "$prefix"
    die "setup failed at: $*"
  }
}

topology_up() {
  local p=$1
  local c="$p-c" n="$p-n" s="$p-s"
  topology_down "$p"
  step ip netns add "$c"
  step ip netns add "$n"
  step ip netns add "$s"

  # Veth pairs made inside the namespaces: nothing appears in the host's.
  step ip -n "$n" link add vn0 type veth peer name vc0 netns "$c"
  step ip -n "$n" link add vn1 type veth peer name vs0 netns "$s"

  step ip -n "$c" link set lo up
  step ip -n "$c" addr add 10.77.1.2/24 dev vc0
  step ip -n "$c" link set vc0 up
  step ip -n "$c" route add default via 10.77.1.1

  step ip -n "$n" link set lo up
  step ip -n "$n" addr add 10.77.1.1/24 dev vn0
  step ip -n "$n" addr add 10.77.2.1/24 dev vn1
  step ip -n "$n" link set vn0 up
  step ip -n "$n" link set vn1 up
  # The node's own address on vn1 stays the source seen by the server, also
  # for masqueraded tunnel traffic to 198.18.2.2.
  step ip -n "$n" route add 198.18.2.2/32 dev vn1 src 10.77.2.1
  step ip netns exec "$n" sysctl -q -w net.ipv4.ip_forward=1
  step ip netns exec "$n" iptables -t nat -A POSTROUTING -s 10.77.100.0/24 -o vn1 -j MASQUERADE

  step ip -n "$s" link set lo up
  step ip -n "$s" addr add 10.77.2.2/24 dev vs0
  step ip -n "$s" addr add 10.77.2.3/24 dev vs0
  step ip -n "$s" addr add 10.77.2.4/24 dev vs0
  step ip -n "$s" addr add 198.18.2.2/32 dev vs0
  step ip -n "$s" link set vs0 up
  step ip -n "$s" route add default via 10.77.2.1
}

login_port_listening() {
  local ns=$1
  ip netns exec "$ns" ss -Hltn 'sport = :7000' | grep -q .
}

node_start() {
  local p=$1 dir=$2
  local n="$p-n" node_bin="$bin_dir/veloxa-node" pid
  ns_exists "$n" || die "namespace $n does not exist (run 'up $p' first)"
  [ -x "$node_bin" ] || die "veloxa-node not found at $node_bin (build it, or set VELOXA_BIN_DIR)"
  mkdir -p -- "$dir" || die "cannot create directory $dir"
  dir=$(cd -- "$dir" && pwd)
  cat >"$dir/node.json" <<'EOF'
{"listen":"10.77.1.1","login_port":7000,"data_port":7001,"key":"e2e-key","users":{"demo":"demo-pass"},"pool":"10.77.100.0/24","tun":"vxtun0"}
EOF
  ip netns exec "$n" "$node_bin" --config "$dir/node.json" >"$dir/node.log" 2>&1 </dev/null &
  pid=$!

  if ! wait_for 100 ip -n "$n" link show vxtun0; then
    kill "$pid" 2>/dev/null || true
    die "veloxa-node did not create vxtun0 within 10 s (log: $dir/node.log)"
  fi
  ip -n "$n" addr replace 10.77.100.1/24 dev vxtun0
  ip -n "$n" link set vxtun0 up
  if ! wait_for 100 login_port_listening "$n"; then
    kill "$pid" 2>/dev/null || true
    die "veloxa-node does not accept logins on 10.77.1.1:7000 within 10 s (log: $dir/node.log)"
  fi
  kill -0 "$pid" 2>/dev/null || die "veloxa-node exited (log: $dir/node.log)"
  echo "$pid"
}

[ $# -ge 2 ] || usage
cmd=$1
prefix=$2
check_prefix "$prefix"
case "$cmd" in
  up)
    [ $# -eq 2 ] || usage
    check_root
    topology_up "$prefix"
    ;;
  node)
    [ $# -eq 3 ] || usage
    check_root
    node_start "$prefix" "$3"
    ;;
  down)
    [ $# -eq 2 ] || usage
    check_root
    topology_down "$prefix"
    ;;
  *)
    usage
    ;;
esac
