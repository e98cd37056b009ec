#!/usr/bin/env bash
# Scenario benchmark: Veloxa's tunnel against OpenVPN (TCP mode) on the
# three-namespace e2e topology, all measured in one run. Needs root.
#
# From the client namespace to the server address 198.18.2.2 (10.x
# destinations are never tunnelled by the client, see e2e_topology.sh):
#   (a) direct      routed by the node, no tunnel
#   (b) veloxa      veloxa-drive with an "accelerate" whose ip_data remote
#                   list holds 198.18.2.2, through veloxa-node
#   (c) openvpn     OpenVPN static-key tunnel over TCP between client and
#                   node (10.77.200.2 / 10.77.200.1), node masquerading
# Each: iperf3 TCP throughput, iperf3 UDP throughput (received rate and
# loss at the offered rate), UDP echo round-trip time (ICMP would not show
# the tunnel: the client keeps every non-TCP/UDP packet on the direct
# path), and the CPU of the client-side and node-side tunnel processes
# (user+sys from /proc/<pid>/stat over each throughput run, % of one core).
#
# Environment: VELOXA_BIN_DIR (default build/default/bin), BENCH_SECONDS
# (iperf3 time per run, default 5), BENCH_UDP_RATE (default 2G).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

export VELOXA_BIN_DIR=${VELOXA_BIN_DIR:-$repo/build/default/bin}
bin=$VELOXA_BIN_DIR
seconds=${BENCH_SECONDS:-5}
udp_rate=${BENCH_UDP_RATE:-2G}
[[ $seconds =~ ^[1-9][0-9]?$ ]] || { echo "bench: BENCH_SECONDS must be 1-99" >&2; exit 2; }
[[ $udp_rate =~ ^[0-9]+[KMG]?$ ]] || { echo "bench: BENCH_UDP_RATE must look like 500M or 2G" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "bench: run as root (it creates network namespaces)" >&2; exit 1; }
for tool in veloxa-node veloxa-echo veloxa-drive; do
  [ -x "$bin/$tool" ] || { echo "bench: $bin/$tool is missing (build first)" >&2; exit 1; }
done
for tool in iperf3 openvpn jq python3; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (run scripts/setup.sh)" >&2; exit 1; }
done

readonly target=198.18.2.2 node_ip=10.77.1.1 node_side_ip=10.77.2.1 client_ip=10.77.1.2
readonly udp_port=9000 tcp_port=9001 iperf_port=5201 vpn_port=1194
readonly hz=$(getconf CLK_TCK)

prefix="vxb$$"
work=$(mktemp -d /tmp/veloxa-bench.XXXXXX)
topology="$repo/scripts/e2e_topology.sh"
drive_pid=""
started=$(date '+%Y-%m-%d %H:%M:%S')

say() { printf 'bench: %s\n' "$*" >&2; }

stop_driver() {
  [ -n "$drive_pid" ] || return 0
  if kill -0 "$drive_pid" 2>/dev/null; then
    echo quit >&7 2>/dev/null || true
    for i in $(seq 120); do kill -0 "$drive_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$drive_pid" 2>/dev/null || true
  fi
  wait "$drive_pid" 2>/dev/null || true
  exec 7>&- 2>/dev/null || true
  drive_pid=""
}

cleanup() {
  local status=$?
  set +e
  stop_driver
  bash "$topology" down "$prefix"
  if [ "$status" -eq 0 ]; then
    rm -rf -- "$work"
  else
    say "logs kept in $work"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- measurement helpers ----

# user+sys clock ticks of a process; 0 when it is gone.
cpu_ticks() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || { echo 0; return; }
  # Fields after "pid (comm) ": state is the 1st, utime the 12th, stime the 13th.
  stat=${stat##*) }
  awk '{print $12 + $13}' <<<"$stat"
}

# Percent of one core used by each pid over a run: cpu_begin PIDS..., then
# cpu_end prints "client% node%" (or "- -" without pids).
cpu_begin() {
  cpu_pids=("$@")
  cpu_start=()
  local pid
  for pid in "${cpu_pids[@]}"; do cpu_start+=("$(cpu_ticks "$pid")"); done
  cpu_t0=$EPOCHREALTIME
}

cpu_end() {
  local t1=$EPOCHREALTIME i out=()
  for i in "${!cpu_pids[@]}"; do
    out+=("$(awk -v a="${cpu_start[$i]}" -v b="$(cpu_ticks "${cpu_pids[$i]}")" -v hz="$hz" \
      -v t0="$cpu_t0" -v t1="$t1" 'BEGIN { printf "%.0f", (b - a) / hz / (t1 - t0) * 100 }')")
  done
  [ ${#out[@]} -eq 2 ] || out=("-" "-")
  echo "${out[*]}"
}

# Starts a one-shot iperf3 server on the target and waits until it listens.
iperf_server() {
  ip netns exec "$prefix-s" iperf3 -s -1 -B "$target" -p "$iperf_port" >>"$work/iperf-server.log" 2>&1 </dev/null &
  local i
  for i in $(seq 50); do
    ip netns exec "$prefix-s" ss -Hltn "sport = :$iperf_port" | grep -q . && return 0
    sleep 0.1
  done
  say "iperf3 server did not start"
  return 1
}

# Mbit/s of an iperf3 TCP run (received side); "-" on failure.
measure_tcp() {
  local json
  iperf_server || { echo "-"; return; }
  json=$(timeout $((seconds + 20)) ip netns exec "$prefix-c" iperf3 -c "$target" -p "$iperf_port" \
    -t "$seconds" -J 2>>"$work/iperf-client.log") || true
  jq -r '.end.sum_received.bits_per_second // empty | . / 1e6 * 10 | round / 10' <<<"$json" 2>/dev/null | grep . ||
    echo "-"
}

# "received-Mbit/s loss%" of an iperf3 UDP run at the offered rate.
measure_udp() {
  local json
  iperf_server || { echo "- -"; return; }
  json=$(timeout $((seconds + 20)) ip netns exec "$prefix-c" iperf3 -c "$target" -p "$iperf_port" \
    -u -b "$udp_rate" -l 1400 -t "$seconds" -J 2>>"$work/iperf-client.log") || true
  jq -r '.end.sum_received // empty | "\(.bits_per_second / 1e6 * 10 | round / 10) \(.lost_percent * 10 | round / 10)"' \
    <<<"$json" 2>/dev/null | grep . || echo "- -"
}

# Average UDP echo round trip in ms over 20 probes 0.05 s apart (one socket,
# one process, so only the path is timed); "-" when fewer than 15 answered.
measure_rtt() {
  timeout 20 ip netns exec "$prefix-c" python3 - "$target" "$udp_port" <<'EOF' || echo "-"
import socket, sys, time
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.connect((sys.argv[1], int(sys.argv[2])))
sock.settimeout(1.0)
times = []
for i in range(20):
    start = time.perf_counter()
    sock.send(b"rtt-probe-%02d" % i)
    try:
        sock.recv(2048)
        times.append(time.perf_counter() - start)
    except socket.timeout:
        pass
    time.sleep(0.05)
print("%.3f" % (sum(times) / len(times) * 1000) if len(times) >= 15 else "-")
EOF
}

# Which address the server saw for a TCP flow to the target.
path_peer() {
  ip netns exec "$prefix-c" "$bin/veloxa-echo" send tcp "$target" "$tcp_port" --bytes 1000 --timeout-ms 5000 |
    sed -n 's/^peer=\([0-9.]*\) .*/\1/p'
}

# Runs the three measurements; stores "tcp udp loss rtt cpu_tcp cpu_udp" in
# results[$1]. $2 and $3 are the client-side and node-side pids (optional).
measure() {
  local label=$1 client_pid=${2:-} node_pid=${3:-} tcp udp rtt cpu_tcp cpu_udp
  say "$label: TCP throughput (${seconds} s)"
  if [ -n "$client_pid" ]; then cpu_begin "$client_pid" "$node_pid"; else cpu_begin; fi
  tcp=$(measure_tcp)
  cpu_tcp=$(cpu_end)
  say "$label: UDP throughput at $udp_rate (${seconds} s)"
  if [ -n "$client_pid" ]; then cpu_begin "$client_pid" "$node_pid"; else cpu_begin; fi
  udp=$(measure_udp)
  cpu_udp=$(cpu_end)
  say "$label: UDP echo round trip"
  rtt=$(measure_rtt)
  results[$label]="$tcp $udp $rtt $cpu_tcp $cpu_udp"
  say "$label: tcp=$tcp Mbit/s udp=${udp% *} Mbit/s loss=${udp#* }% rtt=$rtt ms"
}

declare -A results=([direct]="- - - - - - - -" [veloxa]="- - - - - - - -" [openvpn]="- - - - - - - -")
declare -A notes=()

# ---- topology ----

say "topology $prefix (client $prefix-c, node $prefix-n, server $prefix-s)"
bash "$topology" up "$prefix"
node_pid=$(bash "$topology" node "$prefix" "$work")
: >"$work/echo.log"
ip netns exec "$prefix-s" "$bin/veloxa-echo" serve --bind "$target" --udp "$udp_port" --tcp "$tcp_port" \
  >"$work/echo.log" 2>&1 </dev/null &
for i in $(seq 100); do grep -qx ready "$work/echo.log" && break; sleep 0.1; done
grep -qx ready "$work/echo.log" || { say "echo server did not start"; exit 1; }

# ---- (a) direct ----

peer=$(path_peer)
if [ "$peer" = "$client_ip" ]; then
  measure direct
else
  notes[direct]="path check failed (server saw '${peer:-nothing}', expected $client_ip)"
fi

# ---- (b) veloxa ----

wait_drive_line() {
  local pattern=$1 limit=$2 i
  for ((i = 0; i < limit * 10; i++)); do
    grep -q -E -- "$pattern" "$work/drive.out" && return 0
    kill -0 "$drive_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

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
    peer=$(path_peer)
    if [ "$peer" = "$node_side_ip" ]; then
      measure veloxa "$drive_pid" "$node_pid"
    else
      notes[veloxa]="path check failed (server saw '${peer:-nothing}', expected $node_side_ip)"
    fi
  else
    notes[veloxa]="session did not connect (see drive.out)"
  fi
else
  notes[veloxa]="veloxa-drive did not start (see drive.err)"
fi
stop_driver

# ---- (c) openvpn ----

say "openvpn: starting the TCP-mode tunnel between $prefix-c and $prefix-n"
openvpn --genkey secret "$work/static.key" 2>/dev/null
# Static-key mode: OpenVPN 2.6 needs an explicit CBC cipher here and warns
# that the mode is deprecated.
vpn_common=(--dev-type tun --secret "$work/static.key" --cipher AES-256-CBC --auth SHA256
  --verb 3 --script-security 1)
ip netns exec "$prefix-n" iptables -t nat -A POSTROUTING -s 10.77.200.0/24 -o vn1 -j MASQUERADE
ip netns exec "$prefix-n" openvpn "${vpn_common[@]}" --dev vxovpn0 --proto tcp-server \
  --local "$node_ip" --lport "$vpn_port" --ifconfig 10.77.200.1 10.77.200.2 \
  --log "$work/openvpn-node.log" </dev/null >>"$work/openvpn-node.out" 2>&1 &
vpn_node_pid=$!
sleep 0.5
ip netns exec "$prefix-c" openvpn "${vpn_common[@]}" --dev vxovpn1 --proto tcp-client \
  --remote "$node_ip" "$vpn_port" --ifconfig 10.77.200.2 10.77.200.1 \
  --log "$work/openvpn-client.log" </dev/null >>"$work/openvpn-client.out" 2>&1 &
vpn_client_pid=$!
vpn_up=0
for i in $(seq 150); do
  if grep -q 'Initialization Sequence Completed' "$work/openvpn-client.log" 2>/dev/null; then
    vpn_up=1
    break
  fi
  sleep 0.1
done
if [ "$vpn_up" = 1 ]; then
  ip -n "$prefix-c" route add "$target/32" via 10.77.200.1 dev vxovpn1
  peer=$(path_peer)
  if [ "$peer" = "$node_side_ip" ]; then
    measure openvpn "$vpn_client_pid" "$vpn_node_pid"
  else
    notes[openvpn]="path check failed (server saw '${peer:-nothing}', expected $node_side_ip)"
  fi
else
  notes[openvpn]="tunnel did not come up within 15 s (see openvpn-*.log)"
fi
kill "$vpn_client_pid" "$vpn_node_pid" 2>/dev/null || true
wait "$vpn_client_pid" "$vpn_node_pid" 2>/dev/null || true

# ---- report ----

field() { local -a f=(${results[$1]}); echo "${f[$2]}"; }

ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-" || b + 0 == 0) print "-"; else printf "%.2f", a / b }'
}

added() {
  awk -v a="$1" -v d="$2" 'BEGIN { if (a == "-" || d == "-") print "-"; else printf "%.3f", a - d }'
}

echo
echo "Veloxa vs OpenVPN (TCP mode), client $prefix-c -> server $target; started $started"
printf '%-8s %12s %12s %8s %10s %10s %18s %18s\n' "path" "TCP Mbit/s" "UDP Mbit/s" "UDP loss" "RTT ms" "added ms" \
  "CPU% TCP cli/node" "CPU% UDP cli/node"
for label in direct veloxa openvpn; do
  rtt=$(field "$label" 3)
  printf '%-8s %12s %12s %7s%% %10s %10s %18s %18s\n' "$label" "$(field "$label" 0)" "$(field "$label" 1)" \
    "$(field "$label" 2)" "$rtt" "$(added "$rtt" "$(field direct 3)")" \
    "$(field "$label" 4)/$(field "$label" 5)" "$(field "$label" 6)/$(field "$label" 7)"
done
for label in direct veloxa openvpn; do
  [ -z "${notes[$label]:-}" ] || echo "note: $label: ${notes[$label]}"
done
echo
tcp_ratio=$(ratio "$(field veloxa 0)" "$(field openvpn 0)")
udp_ratio=$(ratio "$(field veloxa 1)" "$(field openvpn 1)")
rtt_ratio=$(ratio "$(added "$(field veloxa 3)" "$(field direct 3)")" "$(added "$(field openvpn 3)" "$(field direct 3)")")
printf 'Veloxa/OpenVPN TCP throughput: %s (goal >= 1.5)\n' "$tcp_ratio"
printf 'Veloxa/OpenVPN UDP throughput: %s (goal >= 1.5)\n' "$udp_ratio"
printf 'Veloxa/OpenVPN added RTT:      %s (goal <= 1.2)\n' "$rtt_ratio"
printf 'Veloxa/direct TCP throughput:  %s\n' "$(ratio "$(field veloxa 0)" "$(field direct 0)")"
