#!/usr/bin/env bash
# The acceleration demo. Installs the dependencies, builds, then runs a real
# acceleration session in three network namespaces (client, node, server):
#
#   1. starts veloxa-node in the node namespace and echo servers in the
#      server namespace (198.18.2.2 and 10.77.2.3);
#   2. starts veloxa-drive (the page's stand-in) in the client namespace and
#      posts "accelerate" with a rule document that sends 198.18.2.2 through
#      the tunnel and keeps 10.77.2.3 on the direct path (10.x destinations
#      stay direct whatever the rules say: the client never tunnels private
#      ranges);
#   3. once the page sees "connected", sends TCP and UDP echo traffic to both
#      addresses for a few seconds, printing one progress line per second
#      (engine state, bytes per second, the path each flow took);
#   4. posts "accelerate.close", waits for "stopped" and prints a summary.
#
# The server echoes the address it saw: 10.77.2.1 (the node) means the flow
# was tunnelled, 10.77.1.2 (the client itself) means it went direct.
# Exits 0 only when every flow took its expected path. Needs root.
#
# Environment: VELOXA_DEMO_SECONDS (traffic time, default 8);
# VELOXA_BIN_DIR (default build/default/bin); VELOXA_DEMO_SKIP_BUILD=1 skips
# setup and build (for a tree that is already built).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
# shellcheck source=SCRIPTDIR/lib/wait.sh
source "$repo/scripts/lib/wait.sh"

if [ "${VELOXA_DEMO_SKIP_BUILD:-0}" != 1 ]; then
  bash scripts/setup.sh
  bash scripts/build.sh
fi

export VELOXA_BIN_DIR=${VELOXA_BIN_DIR:-$repo/build/default/bin}
bin=$VELOXA_BIN_DIR
seconds=${VELOXA_DEMO_SECONDS:-8}
[[ $seconds =~ ^[1-9][0-9]{0,2}$ ]] || { echo "demo: VELOXA_DEMO_SECONDS must be 1-999" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "demo: run as root (it creates network namespaces)" >&2; exit 1; }
for tool in veloxa-node veloxa-echo veloxa-drive; do
  [ -x "$bin/$tool" ] || { echo "demo: $bin/$tool is missing (build first)" >&2; exit 1; }
done
command -v jq >/dev/null || { echo "demo: jq is missing (run scripts/setup.sh)" >&2; exit 1; }

readonly node_ip=10.77.1.1 node_side_ip=10.77.2.1 client_ip=10.77.1.2
readonly remote_ip=198.18.2.2 local_ip=10.77.2.3
readonly udp_port=9000 tcp_port=9001
readonly tcp_bytes=262144

prefix="vxd$$"
work=$(mktemp -d /tmp/veloxa-demo.XXXXXX)
topology="$repo/scripts/e2e_topology.sh"
drive_pid=""
result="FAILED"

say() { printf 'demo: %s\n' "$*"; }

fail() {
  say "FAILED: $*"
  exit 1
}

cleanup() {
  local status=$? i
  set +e
  if [ -n "$drive_pid" ] && running "$drive_pid"; then
    # quit closes a running session and waits for it (at most 10 s).
    echo quit >&7 2>/dev/null
    for i in $(seq 120); do running "$drive_pid" || break; sleep 0.1; done
    running "$drive_pid" && { say "driver did not quit; killing it"; kill -KILL "$drive_pid"; }
    wait "$drive_pid" 2>/dev/null
  fi
  exec 7>&- 2>/dev/null
  bash "$topology" down "$prefix"
  if [ "$status" -eq 0 ]; then
    rm -rf -- "$work"
  else
    say "logs kept in $work (node.log, echo-*.log, drive.out, drive.err)"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- the driver's output ----

# Prints the first line after line $1 of the driver's output that matches the
# extended regex $2, waiting at most $3 seconds. Fails when the driver exits.
wait_drive_line() {
  local from=$1 pattern=$2 limit=$3 line i
  for ((i = 0; i < limit * 10; i++)); do
    line=$(tail -n +"$((from + 1))" "$work/drive.out" | grep -m1 -E -- "$pattern" || true)
    if [ -n "$line" ]; then
      printf '%s\n' "$line"
      return 0
    fi
    running "$drive_pid" || return 1
    sleep 0.1
  done
  return 1
}

drive_lines() { wc -l <"$work/drive.out"; }

post() {
  printf '%s\n' "$1" >&7
}

# The page's view of the engine: the last stats line.
last_stats() {
  grep '^stats ' "$work/drive.out" | tail -n 1 | cut -d' ' -f2- || true
}

human_rate() {
  awk -v b="$1" 'BEGIN {
    if (b >= 1048576) printf "%.1f MB/s", b / 1048576;
    else if (b >= 1024) printf "%.1f KB/s", b / 1024;
    else printf "%d B/s", b }'
}

state_name() {
  case "$1" in
    0) echo idle ;; 1) echo starting ;; 2) echo accelerating ;; 3) echo stopping ;; *) echo "?" ;;
  esac
}

# ---- topology, node, server, driver ----

say "building the topology $prefix-c (client) / $prefix-n (node) / $prefix-s (server)"
bash "$topology" up "$prefix"
node_pid=$(bash "$topology" node "$prefix" "$work") || fail "veloxa-node did not start"
say "veloxa-node runs in $prefix-n (pid $node_pid), logins on $node_ip:7000"

# One server per address: a UDP answer must leave from the address the
# client sent to, which a server bound to every address does not ensure.
for ip in "$remote_ip" "$local_ip"; do
  : >"$work/echo-$ip.log"
  ip netns exec "$prefix-s" "$bin/veloxa-echo" serve --bind "$ip" --udp "$udp_port" --tcp "$tcp_port" \
    >"$work/echo-$ip.log" 2>&1 </dev/null &
  for i in $(seq 100); do grep -qx ready "$work/echo-$ip.log" && break; sleep 0.1; done
  grep -qx ready "$work/echo-$ip.log" || fail "the echo server on $ip did not start (see echo-$ip.log)"
done
say "echo server listens on $remote_ip and $local_ip (udp $udp_port, tcp $tcp_port)"

mkfifo "$work/drive.in"
: >"$work/drive.out"
ip netns exec "$prefix-c" "$bin/veloxa-drive" --stats-ms 1000 \
  <"$work/drive.in" >"$work/drive.out" 2>"$work/drive.err" &
drive_pid=$!
# Opening the write end lets the driver's open of its input return.
exec 7>"$work/drive.in"
wait_drive_line 0 '^ready$' 10 >/dev/null || fail "veloxa-drive did not start (see drive.err)"
say "veloxa-drive (the page's stand-in) runs in $prefix-c"

# ---- accelerate ----

rule=$(jq -c -n --arg remote "$remote_ip" --arg local "$local_ip" '{
  type: "rule", RuleMode: "demo", nat_dns: false,
  rules: [{type: "ip_data", priority: 10, default_target: "continue",
           remote_ip_list: [$remote], local_ip_list: [$local]}]}')
request=$(jq -c -n --argjson rule "$rule" --arg node "$node_ip" '{
  type: "accelerate", context: "demo-1",
  "node.connect.parameter": {type: "tcp.windivert", "encrypt.key": "e2e-key",
    username: "demo", password: "demo-pass", "node.ip": $node, "node.port": 7000},
  rule: $rule}')

from=$(drive_lines)
say "posting \"accelerate\": $remote_ip through the tunnel, $local_ip direct"
post "$request"
posted=$(wait_drive_line "$from" '^posted ' 5) || fail "the driver did not take the command"
[ "$posted" = "posted 1" ] || fail "the command was refused ($posted)"
event=$(wait_drive_line "$from" '^page .*"status":"(connected|stopped|error)"' 20) ||
  fail "no \"connected\" within 20 s"
event_json=${event#page }
status=$(jq -r '.status' <<<"$event_json")
[ "$status" = connected ] ||
  fail "the session did not connect: $status $(jq -r '.message' <<<"$event_json")"
say "connected (accelerate_status $(jq -r '.accelerate_status' <<<"$event_json"))"

# ---- traffic ----

declare -A expected=([$remote_ip]=tunnelled [$local_ip]=direct)
declare -A path_count=([tunnelled]=0 [direct]=0 [failed]=0)
wrong=0
echo_bytes=0

path_of() {
  case "$1" in
    "$node_side_ip") echo tunnelled ;;
    "$client_ip") echo direct ;;
    *) echo unknown ;;
  esac
}

describe() {
  case "$1" in
    tunnelled) echo "tunnelled via node" ;;
    direct) echo "direct" ;;
    *) echo "$1" ;;
  esac
}

# One round: a TCP and a UDP exchange with each address, in parallel. Their
# pids go to round_pids.
start_round() {
  local round=$1 ip proto
  round_pids=()
  mkdir -p "$work/round$round"
  for ip in "$remote_ip" "$local_ip"; do
    for proto in tcp udp; do
      local port=$udp_port bytes=1000
      [ "$proto" = tcp ] && { port=$tcp_port; bytes=$tcp_bytes; }
      timeout 15 ip netns exec "$prefix-c" "$bin/veloxa-echo" send "$proto" "$ip" "$port" \
        --bytes "$bytes" --timeout-ms 5000 >"$work/round$round/$proto-$ip" 2>&1 &
      round_pids+=($!)
    done
  done
}

# Reads the results of a finished round into the counters; flows_text gets
# one description per flow.
collect_round() {
  local round=$1 file flow proto ip out peer path bytes
  flows_text=""
  for file in "$work/round$round"/*; do
    flow=${file##*/}
    proto=${flow%%-*}
    ip=${flow#*-}
    out=$(head -n 1 "$file")
    if [[ $out =~ ^peer=([0-9.]+)\ bytes=([0-9]+)\ ok$ ]]; then
      peer=${BASH_REMATCH[1]}
      bytes=${BASH_REMATCH[2]}
      path=$(path_of "$peer")
      echo_bytes=$((echo_bytes + bytes))
      if [ "$path" = "${expected[$ip]}" ]; then
        path_count[$path]=$((path_count[$path] + 1))
        flows_text+="$proto $ip $(describe "$path"); "
      else
        path_count[failed]=$((path_count[failed] + 1))
        wrong=$((wrong + 1))
        flows_text+="$proto $ip WRONG PATH ($(describe "$path"), expected $(describe "${expected[$ip]}")); "
      fi
    else
      path_count[failed]=$((path_count[failed] + 1))
      wrong=$((wrong + 1))
      flows_text+="$proto $ip FAILED (${out:-no answer}); "
    fi
  done
}

say "sending traffic for $seconds s (tcp $tcp_bytes bytes and udp 1000 bytes to each address every second)"
for ((second = 1; second <= seconds; second++)); do
  start_round "$second"
  sleep 1
  # A round normally ends within its second; wait for it (bounded by the
  # sends' own time-outs) so each line reports the flows it started.
  for pid in "${round_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  collect_round "$second"
  stats=$(last_stats)
  [ -n "$stats" ] || stats='{}'
  state=$(jq -r '.state // "?"' <<<"$stats")
  sent=$(jq -r '.send_per_second // 0' <<<"$stats")
  received=$(jq -r '.read_per_second // 0' <<<"$stats")
  printf '[%2ds] state %s (%s)  sent %s  received %s  | %s\n' "$second" "$state" \
    "$(state_name "$state")" "$(human_rate "$sent")" "$(human_rate "$received")" "${flows_text%; }"
done

# ---- close ----

stats=$(last_stats)
[ -n "$stats" ] || stats='{}'
from=$(drive_lines)
say "posting \"accelerate.close\""
post '{"type":"accelerate.close","context":"demo-2"}'
event=$(wait_drive_line "$from" '^page .*"status":"stopped"' 15) || fail "no \"stopped\" within 15 s"
event_json=${event#page }
stop_message=$(jq -r '.message' <<<"$event_json")
say "stopped (call_source $(jq -r '.call_source' <<<"$event_json"), accelerate_status $(jq -r '.accelerate_status' <<<"$event_json"))"

# The totals after the last traffic second, as the page reads them.
final=$(last_stats)
[ -n "$final" ] || final=$stats
send_total=$(jq -r '.send_total // 0' <<<"$final")
read_total=$(jq -r '.read_total // 0' <<<"$final")

if [ "$wrong" -eq 0 ] && [ "${path_count[tunnelled]}" -gt 0 ] && [ "${path_count[direct]}" -gt 0 ] &&
  [ -z "$stop_message" ]; then
  result="OK"
fi

echo
echo "Summary"
printf '  flows tunnelled via node (to %s): %d\n' "$remote_ip" "${path_count[tunnelled]}"
printf '  flows direct (to %s):             %d\n' "$local_ip" "${path_count[direct]}"
printf '  flows failed or on a wrong path:          %d\n' "${path_count[failed]}"
printf '  bytes echoed (all flows):                 %d\n' "$echo_bytes"
printf '  tunnel totals: sent %d bytes, received %d bytes\n' "$send_total" "$read_total"
[ -z "$stop_message" ] || printf '  session ended with: %s\n' "$stop_message"
printf '  result: %s\n' "$result"
[ "$result" = OK ]
