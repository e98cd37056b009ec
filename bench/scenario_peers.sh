#!/usr/bin/env bash
# Scenario benchmark: Veloxa's tunnel against other tunnels on the
# three-namespace e2e topology, all measured in one run. Needs root.
#
# From the client namespace to the server address 198.18.2.2 (10.x
# destinations are never tunnelled by the client, see e2e_topology.sh):
#   direct        routed by the node, no tunnel
#   veloxa        veloxa-drive with an "accelerate" whose ip_data remote list
#                 holds 198.18.2.2, through veloxa-node
#   openvpn       OpenVPN static-key tunnel over TCP (10.77.200.0/24),
#                 default socket options (Nagle on)
#   openvpn-nd    the same with --tcp-nodelay on both ends
#   wireguard-go  userspace WireGuard (10.77.201.0/24), keys made per run
#   ss-chacha20   shadowsocks-libev, chacha20-ietf-poly1305: TCP through
#                 ss-redir behind an iptables REDIRECT, UDP through its relay
#                 behind TPROXY, ss-server on the node
#   ss-aes128     the same with aes-128-gcm
# Every tunnel ends on the node, which masquerades towards the server, so the
# server sees the node's 10.77.2.1 for a tunnelled flow and the client's
# 10.77.1.2 for a direct one; each peer is checked that way before it is
# measured.
#
# Per peer: iperf3 TCP throughput with 1 and with BENCH_STREAMS streams,
# iperf3 UDP (received rate and loss at the offered rate), UDP echo round
# trip over BENCH_RTT_PROBES probes (mean and p99; ICMP would not show the
# Veloxa tunnel: the client keeps every non-TCP/UDP packet on the direct
# path), short TCP connections per second (connect, 100 bytes each way,
# close; one at a time, veloxa-echo rate) and the CPU of the client-side and
# node-side tunnel processes over each TCP run (user+sys from
# /proc/<pid>/stat, % of one core).
# Also: the encrypt-only limit of the node protocol's cipher (cipher_bench)
# against Veloxa's single-stream TCP, and the throughput of a flow the rules
# keep direct (198.18.2.3, not in the remote list) while a Veloxa session
# runs, against the same flow without a session.
#
# Environment:
#   VELOXA_BIN_DIR      veloxa-node/-drive/-echo (default build/default/bin)
#   BENCH_CIPHER        cipher_bench program (default build/default/bench/cipher_bench)
#   BENCH_SECONDS       iperf3 time per run, 1-99 (default 5)
#   BENCH_CONN_SECONDS  short-connection run time, 1-99 (default BENCH_SECONDS)
#   BENCH_STREAMS       parallel TCP streams of the second run, 2-16 (default 4)
#   BENCH_UDP_RATE      offered UDP rate, e.g. 500M or 2G (default 2G)
#   BENCH_RTT_PROBES    UDP echo probes per peer, 20-5000 (default 200)
#   BENCH_PEERS         comma-separated subset of the peers above (default all)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
# shellcheck source=SCRIPTDIR/../scripts/lib/wait.sh
source "$repo/scripts/lib/wait.sh"

readonly all_peers=(direct veloxa openvpn openvpn-nd wireguard-go ss-chacha20 ss-aes128)

export VELOXA_BIN_DIR=${VELOXA_BIN_DIR:-$repo/build/default/bin}
bin=$VELOXA_BIN_DIR
cipher_bench=${BENCH_CIPHER:-$repo/build/default/bench/cipher_bench}
seconds=${BENCH_SECONDS:-5}
conn_seconds=${BENCH_CONN_SECONDS:-$seconds}
streams=${BENCH_STREAMS:-4}
udp_rate=${BENCH_UDP_RATE:-2G}
rtt_probes=${BENCH_RTT_PROBES:-200}
peer_list=${BENCH_PEERS:-$(
  IFS=,
  echo "${all_peers[*]}"
)}

fail_usage() {
  echo "bench: $*" >&2
  exit 2
}
[[ $seconds =~ ^[1-9][0-9]?$ ]] || fail_usage "BENCH_SECONDS must be 1-99"
[[ $conn_seconds =~ ^[1-9][0-9]?$ ]] || fail_usage "BENCH_CONN_SECONDS must be 1-99"
[[ $streams =~ ^([2-9]|1[0-6])$ ]] || fail_usage "BENCH_STREAMS must be 2-16"
[[ $udp_rate =~ ^[1-9][0-9]*[KMG]?$ ]] || fail_usage "BENCH_UDP_RATE must look like 500M or 2G"
if ! [[ $rtt_probes =~ ^[1-9][0-9]{1,3}$ ]] || [ "$rtt_probes" -lt 20 ] || [ "$rtt_probes" -gt 5000 ]; then
  fail_usage "BENCH_RTT_PROBES must be 20-5000"
fi
declare -A wanted=()
IFS=, read -r -a requested <<<"$peer_list"
for p in "${requested[@]}"; do
  [[ " ${all_peers[*]} " == *" $p "* ]] || fail_usage "unknown peer '$p' in BENCH_PEERS (known: ${all_peers[*]})"
  wanted[$p]=1
done
[ ${#wanted[@]} -gt 0 ] || fail_usage "BENCH_PEERS names no peer"

[ "$(id -u)" -eq 0 ] || { echo "bench: run as root (it creates network namespaces)" >&2; exit 1; }
for tool in veloxa-node veloxa-echo veloxa-drive; do
  [ -x "$bin/$tool" ] || { echo "bench: $bin/$tool is missing (build first)" >&2; exit 1; }
done
need_tools=(iperf3 jq python3)
[ -z "${wanted[openvpn]:-}${wanted[openvpn-nd]:-}" ] || need_tools+=(openvpn)
[ -z "${wanted[wireguard-go]:-}" ] || need_tools+=(wireguard-go wg)
[ -z "${wanted[ss-chacha20]:-}${wanted[ss-aes128]:-}" ] || need_tools+=(ss-server ss-redir)
for tool in "${need_tools[@]}"; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (run scripts/setup.sh)" >&2; exit 1; }
done

readonly target=198.18.2.2 side_target=198.18.2.3 node_ip=10.77.1.1 node_side_ip=10.77.2.1 client_ip=10.77.1.2
readonly udp_port=9000 tcp_port=9001 iperf_port=5201 vpn_port=1194 wg_port=51820 ss_port=8388 redir_port=1080
hz=$(getconf CLK_TCK)
readonly hz

prefix="vxb$$"
work=$(mktemp -d /tmp/veloxa-bench.XXXXXX)
topology="$repo/scripts/e2e_topology.sh"
drive_pid=""
tunnel_pids=()
keep_logs=0
# wireguard-go keeps its control sockets under /run/wireguard, outside the
# namespaces; the names carry the run's prefix.
readonly wg_node_if="${prefix}n" wg_client_if="${prefix}c"
started=$(date '+%Y-%m-%d %H:%M:%S')

say() { printf 'bench: %s\n' "$*" >&2; }

any_running() {
  local pid
  for pid in "$@"; do running "$pid" && return 0; done
  return 1
}

stop_driver() {
  [ -n "$drive_pid" ] || return 0
  if running "$drive_pid"; then
    echo quit >&7 2>/dev/null || true
    for i in $(seq 120); do running "$drive_pid" || break; sleep 0.1; done
    kill -KILL "$drive_pid" 2>/dev/null || true
  fi
  wait "$drive_pid" 2>/dev/null || true
  exec 7>&- 2>/dev/null || true
  drive_pid=""
}

# Stops the processes of the tunnel under test: TERM, up to 3 s, then KILL.
stop_tunnel() {
  local pid i
  [ ${#tunnel_pids[@]} -gt 0 ] || return 0
  kill -TERM "${tunnel_pids[@]}" 2>/dev/null || true
  for i in $(seq 30); do
    any_running "${tunnel_pids[@]}" || break
    sleep 0.1
  done
  for pid in "${tunnel_pids[@]}"; do
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  tunnel_pids=()
}

cleanup() {
  local status=$?
  set +e
  stop_driver
  stop_tunnel
  # Removing the namespaces also removes their interfaces, routes, policy
  # rules and iptables rules: nothing is set up in the host's namespace.
  bash "$topology" down "$prefix"
  rm -f "/run/wireguard/$wg_node_if.sock" "/run/wireguard/$wg_client_if.sock"
  if [ "$status" -eq 0 ] && [ "$keep_logs" = 0 ]; then
    rm -rf -- "$work"
  else
    say "logs kept in $work"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# For commands run in the foreground only: a background job started through
# a function is a subshell, and its $! would not be the program's pid (ip
# netns exec execs the program, so a direct start keeps the pid).
in_client() { ip netns exec "$prefix-c" "$@"; }
in_node() { ip netns exec "$prefix-n" "$@"; }

# ---- measurement helpers ----

# user+sys clock ticks of the given pids together; a gone pid counts 0.
cpu_ticks() {
  local pid stat total=0
  for pid in "$@"; do
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    # Fields after "pid (comm) ": state is the 1st, utime the 12th, stime the 13th.
    stat=${stat##*) }
    total=$((total + $(awk '{print $12 + $13}' <<<"$stat")))
  done
  echo "$total"
}

# Percent of one core used by each side over a run: cpu_begin "CLIENT PIDS"
# "NODE PIDS", then cpu_end prints "client% node%" ("- -" without pids).
cpu_begin() {
  cpu_client=${1:-}
  cpu_node=${2:-}
  # Word splitting of the pid lists is intended.
  # shellcheck disable=SC2086
  cpu_start=("$(cpu_ticks $cpu_client)" "$(cpu_ticks $cpu_node)")
  cpu_t0=$EPOCHREALTIME
}

cpu_end() {
  local t1=$EPOCHREALTIME
  if [ -z "$cpu_client" ]; then
    echo "- -"
    return
  fi
  # shellcheck disable=SC2086
  awk -v a0="${cpu_start[0]}" -v a1="$(cpu_ticks $cpu_client)" -v b0="${cpu_start[1]}" \
    -v b1="$(cpu_ticks $cpu_node)" -v hz="$hz" -v t0="$cpu_t0" -v t1="$t1" \
    'BEGIN { d = t1 - t0; printf "%.0f %.0f\n", (a1 - a0) / hz / d * 100, (b1 - b0) / hz / d * 100 }'
}

# Starts a one-shot iperf3 server on $1 and waits until it listens.
iperf_server() {
  local bind=$1 i
  ip netns exec "$prefix-s" iperf3 -s -1 -B "$bind" -p "$iperf_port" >>"$work/iperf-server.log" 2>&1 </dev/null &
  for i in $(seq 50); do
    ip netns exec "$prefix-s" ss -Hltn "sport = :$iperf_port" | grep -q . && return 0
    sleep 0.1
  done
  say "iperf3 server did not start"
  return 1
}

# Mbit/s of an iperf3 TCP run to $1 with $2 streams (received side); "-" on
# failure.
measure_tcp() {
  local dest=$1 parallel=$2 json
  iperf_server "$dest" || { echo "-"; return; }
  json=$(timeout $((seconds + 20)) ip netns exec "$prefix-c" iperf3 -c "$dest" -p "$iperf_port" \
    -P "$parallel" -t "$seconds" -J 2>>"$work/iperf-client.log") || true
  jq -r '.end.sum_received.bits_per_second // empty | . / 1e6 * 10 | round / 10' <<<"$json" 2>/dev/null | grep . ||
    echo "-"
}

# "received-Mbit/s loss%" of an iperf3 UDP run at the offered rate.
measure_udp() {
  local json
  iperf_server "$target" || { echo "- -"; return; }
  json=$(timeout $((seconds + 20)) ip netns exec "$prefix-c" iperf3 -c "$target" -p "$iperf_port" \
    -u -b "$udp_rate" -l 1400 -t "$seconds" -J 2>>"$work/iperf-client.log") || true
  jq -r '.end.sum_received // empty | "\(.bits_per_second / 1e6 * 10 | round / 10) \(.lost_percent * 10 | round / 10)"' \
    <<<"$json" 2>/dev/null | grep . || echo "- -"
}

# "mean p99" UDP echo round trip in ms over the probes, 10 ms apart (one
# socket, one process, so only the path is timed); "- -" when fewer than 90 %
# answered. An answer must carry the probe's own number, so a late answer
# to an earlier probe is not timed as the current one.
measure_rtt() {
  timeout $((rtt_probes / 2 + 30)) ip netns exec "$prefix-c" python3 - "$target" "$udp_port" "$rtt_probes" \
    <<'EOF' || echo "- -"
import math, socket, sys, time
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.connect((sys.argv[1], int(sys.argv[2])))
probes = int(sys.argv[3])
times = []
for i in range(probes):
    tag = b"rtt-probe-%05d" % i
    start = time.perf_counter()
    deadline = start + 0.5
    sock.send(tag)
    while True:
        left = deadline - time.perf_counter()
        if left <= 0:
            break
        sock.settimeout(left)
        try:
            answer = sock.recv(2048)
        except (socket.timeout, ConnectionRefusedError):
            break
        if answer.endswith(b"\n" + tag):
            times.append(time.perf_counter() - start)
            break
    time.sleep(0.01)
if len(times) * 10 < probes * 9:
    print("- -")
else:
    times.sort()
    p99 = times[max(0, math.ceil(len(times) * 0.99) - 1)]
    print("%.3f %.3f" % (sum(times) / len(times) * 1000, p99 * 1000))
EOF
}

# Short TCP connections per second; "- 0" on failure, else "rate failed".
measure_conns() {
  local out
  out=$(timeout $((conn_seconds + 30)) ip netns exec "$prefix-c" "$bin/veloxa-echo" rate "$target" "$tcp_port" \
    --bytes 100 --seconds "$conn_seconds" 2>>"$work/rate.log") || true
  echo "$out" >>"$work/rate.log"
  sed -n 's/^connections=[0-9]* failed=\([0-9]*\) .* rate=\([0-9.]*\)$/\2 \1/p' <<<"$out" | grep . || echo "- 0"
}

# Which address the server saw for a $1 (tcp|udp) flow to $2. TCP reads the
# peer line the echo server sends first and closes: shadowsocks does not
# carry a half-closed connection, so veloxa-echo send's transfer, which
# shuts down its write side before the echo is back, would not do there.
path_peer() {
  if [ "$1" = udp ]; then
    ip netns exec "$prefix-c" "$bin/veloxa-echo" send udp "$2" "$udp_port" --bytes 64 --timeout-ms 5000 \
      2>>"$work/path.log" | sed -n 's/^peer=\([0-9.]*\) .*/\1/p' || true
    return
  fi
  timeout 10 ip netns exec "$prefix-c" python3 - "$2" "$tcp_port" 2>>"$work/path.log" <<'EOF' || true
import socket, sys
sock = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=5)
line = b""
while not line.endswith(b"\n") and len(line) < 256:
    chunk = sock.recv(256)
    if not chunk:
        break
    line += chunk
sock.close()
if line.startswith(b"peer ") and line.endswith(b"\n"):
    print(line[5:].decode().strip().rsplit(":", 1)[0])
EOF
}

# result NAME METRIC: one stored figure, "-" when not measured.
declare -A results=()
declare -A notes=()
result() { echo "${results[$1:$2]:--}"; }
note() {
  notes[$1]="${notes[$1]:+${notes[$1]}; }$2"
  keep_logs=1
}

# Measures one peer after checking its paths; $2 and $3 are the client-side
# and node-side pids (space-separated, empty for the direct path).
measure_peer() {
  local label=$1 client_pids=${2:-} node_pids=${3:-} expected=$node_side_ip seen conns failed
  [ -n "$client_pids" ] || expected=$client_ip
  seen=$(path_peer tcp "$target")
  if [ "$seen" != "$expected" ]; then
    note "$label" "TCP path check failed (server saw '${seen:-nothing}', expected $expected)"
    return
  fi
  say "$label: TCP throughput, 1 stream (${seconds} s)"
  cpu_begin "$client_pids" "$node_pids"
  results[$label:tcp1]=$(measure_tcp "$target" 1)
  read -r "results[$label:cpu1c]" "results[$label:cpu1n]" <<<"$(cpu_end)"
  say "$label: TCP throughput, $streams streams (${seconds} s)"
  cpu_begin "$client_pids" "$node_pids"
  results[$label:tcp4]=$(measure_tcp "$target" "$streams")
  read -r "results[$label:cpu4c]" "results[$label:cpu4n]" <<<"$(cpu_end)"
  say "$label: short connections (${conn_seconds} s)"
  read -r conns failed <<<"$(measure_conns)"
  results[$label:conns]=$conns
  [ "$failed" = 0 ] || note "$label" "$failed short connections failed"
  seen=$(path_peer udp "$target")
  if [ "$seen" != "$expected" ]; then
    note "$label" "UDP not measured: path check failed (server saw '${seen:-nothing}', expected $expected)"
  else
    say "$label: UDP throughput at $udp_rate (${seconds} s)"
    read -r "results[$label:udp]" "results[$label:loss]" <<<"$(measure_udp)"
    say "$label: UDP echo round trip ($rtt_probes probes)"
    read -r "results[$label:rtt]" "results[$label:rtt99]" <<<"$(measure_rtt)"
  fi
  say "$label: tcp1=$(result "$label" tcp1) tcp$streams=$(result "$label" tcp4) Mbit/s" \
    "udp=$(result "$label" udp) Mbit/s loss=$(result "$label" loss)% rtt=$(result "$label" rtt)/$(result "$label" rtt99) ms" \
    "conns/s=$(result "$label" conns)"
}

listening() { ip netns exec "$1" ss -Hl"$2"n "sport = :$3" | grep -q .; }

# start_listener LABEL NS PORT NAME COMMAND...: starts COMMAND in NS as one
# of the tunnel's processes (output to NAME.out in the work directory) and
# waits up to 5 s for it to listen on TCP PORT. Leaves its pid in
# listener_pid; on failure notes it for LABEL, stops the tunnel and fails.
start_listener() {
  local label=$1 ns=$2 port=$3 name=$4
  shift 4
  ip netns exec "$ns" "$@" </dev/null >>"$work/$name.out" 2>&1 &
  listener_pid=$!
  tunnel_pids+=("$listener_pid")
  wait_for 50 listening "$ns" t "$port" && return 0
  note "$label" "$name did not listen on port $port within 5 s (see $name.*)"
  stop_tunnel
  return 1
}

# ---- topology ----

say "topology $prefix (client $prefix-c, node $prefix-n, server $prefix-s)"
bash "$topology" up "$prefix"
# A second server address that the Veloxa rules do not list: its flows stay
# direct during a session.
ip -n "$prefix-s" addr add "$side_target/32" dev vs0
ip -n "$prefix-n" route add "$side_target/32" dev vn1 src "$node_side_ip"
# Thousands of short connections per second: let closed ones' ports be
# reused (namespace-local setting).
in_client sysctl -q -w net.ipv4.tcp_tw_reuse=1
in_node sysctl -q -w net.ipv4.tcp_tw_reuse=1
node_pid=""
if [ -n "${wanted[veloxa]:-}" ]; then
  node_pid=$(bash "$topology" node "$prefix" "$work")
fi
: >"$work/echo.log"
ip netns exec "$prefix-s" "$bin/veloxa-echo" serve --bind 0.0.0.0 --udp "$udp_port" --tcp "$tcp_port" \
  >"$work/echo.log" 2>&1 </dev/null &
wait_for 100 grep -qx ready "$work/echo.log" || { say "echo server did not start"; exit 1; }

# ---- the node protocol cipher's encrypt-only limit ----

cipher_limit="-"
if [ -x "$cipher_bench" ]; then
  say "cipher: encrypt-only limit (cipher_bench)"
  cipher_limit=$(timeout 120 "$cipher_bench" --benchmark_filter='^BM_CipherStreamEncrypt$' --benchmark_format=json \
    2>>"$work/cipher.log" | jq -r '.benchmarks[0].bytes_per_second // empty | . * 8 / 1e6 | round' 2>/dev/null |
    grep . || echo "-")
else
  say "cipher: $cipher_bench is missing (build the cipher_bench target); limit not measured"
fi

# ---- direct ----

side_plain="-"
side_session="-"
side_cpu="-"
if [ -n "${wanted[direct]:-}" ]; then
  measure_peer direct
fi
if [ -n "${wanted[veloxa]:-}" ]; then
  seen=$(path_peer tcp "$side_target")
  if [ "$seen" = "$client_ip" ]; then
    say "direct flow to $side_target without a session (${seconds} s)"
    side_plain=$(measure_tcp "$side_target" 1)
  fi
fi

# ---- veloxa ----

wait_drive_line() {
  local pattern=$1 limit=$2 i
  for ((i = 0; i < limit * 10; i++)); do
    grep -q -E -- "$pattern" "$work/drive.out" && return 0
    running "$drive_pid" || return 1
    sleep 0.1
  done
  return 1
}

if [ -n "${wanted[veloxa]:-}" ]; then
  mkfifo "$work/drive.in"
  : >"$work/drive.out"
  ip netns exec "$prefix-c" "$bin/veloxa-drive" --stats-ms 1000 <"$work/drive.in" >"$work/drive.out" 2>"$work/drive.err" &
  drive_pid=$!
  exec 7>"$work/drive.in"
  if wait_drive_line '^ready$' 10; then
    jq -c -n --arg target "$target" --arg node "$node_ip" '{
      type: "accelerate", context: "bench",
      "node.connect.parameter": {type: "tcp.windivert", "encrypt.key": "e2e-key",
        username: "demo", password: "demo-pass", "node.ip": $node, "node.port": 7000},
      rule: {type: "rule", rules: [{type: "ip_data", default_target: "local", remote_ip_list: [$target]}]}}' >&7
    if wait_drive_line '^page .*"status":"(connected|stopped)"' 20 &&
      grep -q '^page .*"status":"connected"' "$work/drive.out"; then
      measure_peer veloxa "$drive_pid" "$node_pid"
      seen=$(path_peer tcp "$side_target")
      if [ "$seen" = "$client_ip" ]; then
        say "direct flow to $side_target during the session (${seconds} s)"
        cpu_begin "$drive_pid" ""
        side_session=$(measure_tcp "$side_target" 1)
        read -r side_cpu _ <<<"$(cpu_end)"
      else
        note veloxa "flow to $side_target: path check failed (server saw '${seen:-nothing}', expected $client_ip)"
      fi
    else
      note veloxa "session did not connect (see drive.out)"
    fi
  else
    note veloxa "veloxa-drive did not start (see drive.err)"
  fi
  stop_driver
fi

# ---- openvpn, TCP mode, with and without TCP_NODELAY ----

if [ -n "${wanted[openvpn]:-}${wanted[openvpn-nd]:-}" ]; then
  openvpn --genkey secret "$work/static.key" 2>/dev/null
  in_node iptables -t nat -A POSTROUTING -s 10.77.200.0/24 -o vn1 -j MASQUERADE
fi

run_openvpn() {
  local label=$1
  shift
  # Static-key mode: OpenVPN 2.6 needs an explicit CBC cipher here and warns
  # that the mode is deprecated.
  local common=(--dev-type tun --secret "$work/static.key" --cipher AES-256-CBC --auth SHA256
    --verb 3 --script-security 1 "$@")
  say "$label: starting the TCP-mode tunnel between $prefix-c and $prefix-n"
  rm -f "$work/$label-node.log" "$work/$label-client.log"
  start_listener "$label" "$prefix-n" "$vpn_port" "$label-node" openvpn "${common[@]}" --dev vxovpn0 \
    --proto tcp-server --local "$node_ip" --lport "$vpn_port" --ifconfig 10.77.200.1 10.77.200.2 \
    --log "$work/$label-node.log" || return 0
  local node=$listener_pid
  ip netns exec "$prefix-c" openvpn "${common[@]}" --dev vxovpn1 --proto tcp-client --remote "$node_ip" "$vpn_port" \
    --ifconfig 10.77.200.2 10.77.200.1 --log "$work/$label-client.log" </dev/null >/dev/null 2>&1 &
  local client=$!
  tunnel_pids+=("$client")
  if wait_for 150 grep -q 'Initialization Sequence Completed' "$work/$label-client.log"; then
    in_client ip route add "$target/32" via 10.77.200.1 dev vxovpn1
    measure_peer "$label" "$client" "$node"
    in_client ip route del "$target/32" via 10.77.200.1 dev vxovpn1 2>/dev/null || true
  else
    note "$label" "tunnel did not come up within 15 s (see $label-*.log)"
  fi
  stop_tunnel
}

[ -z "${wanted[openvpn]:-}" ] || run_openvpn openvpn
[ -z "${wanted[openvpn-nd]:-}" ] || run_openvpn openvpn-nd --tcp-nodelay

# ---- wireguard-go ----

run_wireguard() {
  local label=wireguard-go
  say "$label: starting userspace WireGuard in $prefix-c and $prefix-n"
  (
    umask 077
    wg genkey >"$work/wg-node.key"
    wg genkey >"$work/wg-client.key"
  )
  wg pubkey <"$work/wg-node.key" >"$work/wg-node.pub"
  wg pubkey <"$work/wg-client.key" >"$work/wg-client.pub"
  ip netns exec "$prefix-n" env WG_PROCESS_FOREGROUND=1 wireguard-go -f "$wg_node_if" </dev/null >>"$work/wg-node.log" 2>&1 &
  local node=$!
  ip netns exec "$prefix-c" env WG_PROCESS_FOREGROUND=1 wireguard-go -f "$wg_client_if" </dev/null >>"$work/wg-client.log" 2>&1 &
  local client=$!
  tunnel_pids=("$node" "$client")
  if ! wait_for 100 test -S "/run/wireguard/$wg_node_if.sock" || ! wait_for 100 test -S "/run/wireguard/$wg_client_if.sock"; then
    note "$label" "wireguard-go did not create its interfaces within 10 s (see wg-*.log)"
    stop_tunnel
    return
  fi
  if ! {
    in_node wg set "$wg_node_if" private-key "$work/wg-node.key" listen-port "$wg_port" \
      peer "$(cat "$work/wg-client.pub")" allowed-ips 10.77.201.2/32 &&
      ip -n "$prefix-n" addr add 10.77.201.1/24 dev "$wg_node_if" &&
      ip -n "$prefix-n" link set "$wg_node_if" up &&
      in_node iptables -t nat -A POSTROUTING -s 10.77.201.0/24 -o vn1 -j MASQUERADE &&
      in_client wg set "$wg_client_if" private-key "$work/wg-client.key" \
        peer "$(cat "$work/wg-node.pub")" allowed-ips "10.77.201.1/32,$target/32" endpoint "$node_ip:$wg_port" &&
      ip -n "$prefix-c" addr add 10.77.201.2/24 dev "$wg_client_if" &&
      ip -n "$prefix-c" link set "$wg_client_if" up &&
      ip -n "$prefix-c" route add "$target/32" dev "$wg_client_if"
  } 2>>"$work/wg-setup.log"; then
    note "$label" "interface set-up failed (see wg-setup.log)"
    stop_tunnel
    return
  fi
  measure_peer "$label" "$client" "$node"
  ip -n "$prefix-c" route del "$target/32" dev "$wg_client_if" 2>/dev/null || true
  stop_tunnel
}

[ -z "${wanted[wireguard-go]:-}" ] || run_wireguard

# ---- shadowsocks ----

ss_rules() {
  local op=$1
  # TCP to the target: NAT to ss-redir's port. UDP to the target: marked on
  # the way out, routed back in through lo by the mark and handed to
  # ss-redir's transparent socket by TPROXY.
  in_client iptables -t nat "$op" OUTPUT -p tcp -d "$target" -j REDIRECT --to-ports "$redir_port" &&
    in_client iptables -t mangle "$op" OUTPUT -p udp -d "$target" -j MARK --set-mark 1 &&
    in_client iptables -t mangle "$op" PREROUTING -p udp -d "$target" -j TPROXY --on-port "$redir_port" \
      --tproxy-mark 1/1
}

run_shadowsocks() {
  local label=$1 method=$2 password
  say "$label: starting ss-server in $prefix-n and ss-redir in $prefix-c ($method)"
  password=$(head -c 24 /dev/urandom | base64)
  # Config files rather than arguments keep the password out of the process
  # list.
  (
    umask 077
    jq -n --arg server "$node_ip" --argjson port "$ss_port" --arg password "$password" --arg method "$method" \
      '{server: $server, server_port: $port, password: $password,
        method: $method, mode: "tcp_and_udp", no_delay: true, timeout: 60}' >"$work/ss-server.json"
    jq --argjson local_port "$redir_port" '. + {local_address: "0.0.0.0", local_port: $local_port}' \
      "$work/ss-server.json" >"$work/ss-redir.json"
  )
  start_listener "$label" "$prefix-n" "$ss_port" "$label-server" ss-server -c "$work/ss-server.json" || return 0
  local node=$listener_pid
  start_listener "$label" "$prefix-c" "$redir_port" "$label-redir" ss-redir -c "$work/ss-redir.json" || return 0
  local client=$listener_pid
  measure_peer "$label" "$client" "$node"
  stop_tunnel
}

if [ -n "${wanted[ss-chacha20]:-}${wanted[ss-aes128]:-}" ]; then
  if ip -n "$prefix-c" rule add fwmark 1 lookup 100 &&
    ip -n "$prefix-c" route add local 0.0.0.0/0 dev lo table 100 && ss_rules -A 2>>"$work/ss-setup.log"; then
    [ -z "${wanted[ss-chacha20]:-}" ] || run_shadowsocks ss-chacha20 chacha20-ietf-poly1305
    [ -z "${wanted[ss-aes128]:-}" ] || run_shadowsocks ss-aes128 aes-128-gcm
    ss_rules -D 2>/dev/null || true
  else
    note ss-chacha20 "REDIRECT/TPROXY set-up failed (see ss-setup.log)"
    note ss-aes128 "REDIRECT/TPROXY set-up failed (see ss-setup.log)"
  fi
fi

# ---- report ----

# ratio A B: A/B with two decimals, "-" when either is missing or B is 0.
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-" || b + 0 == 0) print "-"; else printf "%.2f", a / b }'
}

added() {
  awk -v a="$1" -v d="$2" 'BEGIN { if (a == "-" || d == "-") print "-"; else printf "%.3f", a - d }'
}

peers=()
for p in "${all_peers[@]}"; do [ -z "${wanted[$p]:-}" ] || peers+=("$p"); done

echo
echo "Tunnel comparison, client $prefix-c -> server $target; started $started"
echo "TCP runs ${seconds} s, UDP offered $udp_rate in 1400-byte datagrams, $rtt_probes echo probes," \
  "short connections for ${conn_seconds} s (100 bytes each way); CPU in % of one core, client/node"
printf '%-12s %8s %8s %8s %6s %8s %8s %8s %8s %8s %10s %10s\n' "peer" "TCP-1" "TCP-$streams" "UDP" "loss" \
  "RTT" "RTT p99" "+RTT" "+p99" "conn/s" "CPU TCP-1" "CPU TCP-$streams"
printf '%-12s %8s %8s %8s %6s %8s %8s %8s %8s %8s %10s %10s\n' "" "Mbit/s" "Mbit/s" "Mbit/s" "%" \
  "ms" "ms" "ms" "ms" "" "cli/node" "cli/node"
for p in "${peers[@]}"; do
  printf '%-12s %8s %8s %8s %6s %8s %8s %8s %8s %8s %10s %10s\n' "$p" "$(result "$p" tcp1)" "$(result "$p" tcp4)" \
    "$(result "$p" udp)" "$(result "$p" loss)" "$(result "$p" rtt)" "$(result "$p" rtt99)" \
    "$(added "$(result "$p" rtt)" "$(result direct rtt)")" "$(added "$(result "$p" rtt99)" "$(result direct rtt99)")" \
    "$(result "$p" conns)" "$(result "$p" cpu1c)/$(result "$p" cpu1n)" "$(result "$p" cpu4c)/$(result "$p" cpu4n)"
done
for p in "${peers[@]}"; do
  [ -z "${notes[$p]:-}" ] || echo "note: $p: ${notes[$p]}"
done

if [ -n "${wanted[veloxa]:-}" ]; then
  echo
  printf 'Veloxa against each peer (Veloxa/peer; for added RTT lower is better):\n'
  printf '%-12s %8s %8s %8s %8s %8s\n' "peer" "TCP-1" "TCP-$streams" "UDP" "+RTT" "conn/s"
  for p in "${peers[@]}"; do
    [ "$p" != veloxa ] || continue
    rtt_ratio="-"
    if [ "$p" != direct ]; then
      rtt_ratio=$(ratio "$(added "$(result veloxa rtt)" "$(result direct rtt)")" \
        "$(added "$(result "$p" rtt)" "$(result direct rtt)")")
    fi
    printf '%-12s %8s %8s %8s %8s %8s\n' "$p" "$(ratio "$(result veloxa tcp1)" "$(result "$p" tcp1)")" \
      "$(ratio "$(result veloxa tcp4)" "$(result "$p" tcp4)")" "$(ratio "$(result veloxa udp)" "$(result "$p" udp)")" \
      "$rtt_ratio" "$(ratio "$(result veloxa conns)" "$(result "$p" conns)")"
  done
  echo
  if [ -n "${wanted[openvpn]:-}" ]; then
    printf 'Veloxa/OpenVPN TCP throughput:   %s (goal >= 1.5)\n' "$(ratio "$(result veloxa tcp1)" "$(result openvpn tcp1)")"
    printf 'Veloxa/OpenVPN UDP throughput:   %s (goal >= 1.5)\n' "$(ratio "$(result veloxa udp)" "$(result openvpn udp)")"
    printf 'Veloxa/OpenVPN added RTT:        %s (goal <= 1.2)\n' \
      "$(ratio "$(added "$(result veloxa rtt)" "$(result direct rtt)")" "$(added "$(result openvpn rtt)" "$(result direct rtt)")")"
  fi
  printf 'Cipher encrypt-only limit:       %s Mbit/s (one core, 1400-byte frames)\n' "$cipher_limit"
  printf 'Veloxa TCP-1 / cipher limit:     %s\n' "$(ratio "$(result veloxa tcp1)" "$cipher_limit")"
  printf 'Veloxa/direct TCP-1 throughput:  %s\n' "$(ratio "$(result veloxa tcp1)" "$(result direct tcp1)")"
  printf 'Veloxa/direct short connections: %s\n' "$(ratio "$(result veloxa conns)" "$(result direct conns)")"
  printf 'Direct flow to %s: %s Mbit/s during a session, %s Mbit/s without; ratio %s; veloxa-drive CPU %s%%\n' \
    "$side_target" "$side_session" "$side_plain" "$(ratio "$side_session" "$side_plain")" "$side_cpu"
fi
