#!/usr/bin/env bash
# The acceleration demo. Installs the dependencies, builds, then runs the
# real client, veloxa, with its real page, in the client namespace of three
# network namespaces (client, node, server), and drives it only through its
# page, as a person would:
#
#   1. starts veloxa-node in the node namespace and echo servers in the
#      server namespace (198.18.2.2 and 10.77.2.3);
#   2. starts veloxa --automation in the client namespace (on a private Xvfb
#      display and session bus when no display is present) and waits for
#      its page;
#   3. fills the page's connection form (node, user, password, key and a
#      rule document that sends 198.18.2.2 through the tunnel and keeps
#      10.77.2.3 direct; 10.x destinations stay direct whatever the rules
#      say: the client never tunnels private ranges) and clicks Connect;
#   4. once the page shows "connected", sends TCP and UDP echo traffic to
#      both addresses for a few seconds, printing each second the state and
#      the rates as the page shows them and the path each flow took, and
#      saves a picture of the connected page;
#   5. clicks Disconnect, waits for the page to show "stopped" and prints a
#      summary.
#
# The server echoes the address it saw: 10.77.2.1 (the node) means the flow
# was tunnelled, 10.77.1.2 (the client itself) means it went direct.
# Exits 0 only when every flow took its expected path. Needs root (as root,
# WebKit's sandbox is off).
#
# Environment: VELOXA_DEMO_SECONDS (traffic time, default 8);
# VELOXA_BIN_DIR (default build/default/bin); VELOXA_DEMO_PICTURE (where the
# picture of the connected page goes, default build/demo-connected.png);
# VELOXA_DEMO_SKIP_BUILD=1 skips setup and build (for a tree that is already
# built).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
# shellcheck source=SCRIPTDIR/lib/wait.sh
source "$repo/scripts/lib/wait.sh"
# shellcheck source=SCRIPTDIR/lib/desktop.sh
source "$repo/scripts/lib/desktop.sh"

if [ "${VELOXA_DEMO_SKIP_BUILD:-0}" != 1 ]; then
  bash scripts/setup.sh
  bash scripts/build.sh
fi

export VELOXA_BIN_DIR=${VELOXA_BIN_DIR:-$repo/build/default/bin}
bin=$VELOXA_BIN_DIR
seconds=${VELOXA_DEMO_SECONDS:-8}
picture=${VELOXA_DEMO_PICTURE:-$repo/build/demo-connected.png}
[[ $seconds =~ ^[1-9][0-9]{0,2}$ ]] || { echo "demo: VELOXA_DEMO_SECONDS must be 1-999" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "demo: run as root (it creates network namespaces)" >&2; exit 1; }
for file in veloxa veloxa-node veloxa-echo node.so view.gip; do
  [ -e "$bin/$file" ] || { echo "demo: $bin/$file is missing (build first)" >&2; exit 1; }
done
for tool in jq base64; do
  command -v "$tool" >/dev/null || { echo "demo: $tool is missing (run scripts/setup.sh)" >&2; exit 1; }
done

readonly node_ip=10.77.1.1 node_side_ip=10.77.2.1 client_ip=10.77.1.2
readonly remote_ip=198.18.2.2 local_ip=10.77.2.3
readonly udp_port=9000 tcp_port=9001
readonly tcp_bytes=262144

prefix="vxd$$"
work=$(mktemp -d /tmp/veloxa-demo.XXXXXX)
chmod 0755 "$work"
topology="$repo/scripts/e2e_topology.sh"
veloxa_pid=""
result="FAILED"

say() { printf 'demo: %s\n' "$*"; }

fail() {
  say "FAILED: $*"
  exit 1
}

cleanup() {
  local status=$?
  set +e
  if [ -n "$veloxa_pid" ] && running "$veloxa_pid"; then
    # End of input ends the program; closing its window ends a running
    # session first.
    exec 7>&- 2>/dev/null
    wait_for 150 eval "! running $veloxa_pid" || { say "veloxa did not end; killing it"; kill -KILL "$veloxa_pid"; }
    wait "$veloxa_pid" 2>/dev/null
  fi
  exec 7>&- 2>/dev/null
  desktop_stop
  bash "$topology" down "$prefix"
  if [ "$status" -eq 0 ]; then
    rm -rf -- "$work"
  else
    say "logs kept in $work (node.log, echo-*.log, veloxa.out, veloxa.err)"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- the page, through veloxa's automation ----

# Each line sent is a script body run in the main page; the answer to the
# n-th line is the output line {"id":n,...}.
line_count=0

# page <script body>: runs one line; its result, as JSON, goes to $result_json.
# Fails on an exception, a refusal, or no answer within 15 s. (Not to be run
# in a subshell: the line count must survive the call.)
page() {
  local script=${1//$'\n'/ } id answer i
  line_count=$((line_count + 1))
  id=$line_count
  result_json=""
  printf '%s\n' "$script" >&7
  for ((i = 0; i < 150; i++)); do
    answer=$(jq -c --argjson id "$id" 'select(.id? == $id)' "$work/veloxa.out" 2>/dev/null | head -n 1)
    [ -n "$answer" ] && break
    running "$veloxa_pid" || { say "veloxa ended (see $work/veloxa.err)"; return 1; }
    sleep 0.1
  done
  [ -n "$answer" ] || { say "the page did not answer line $id"; return 1; }
  if jq -e 'has("result")' <<<"$answer" >/dev/null; then
    result_json=$(jq -c '.result' <<<"$answer")
  else
    say "the page refused line $id: $answer"
    return 1
  fi
}

# What the page shows, as one JSON object.
readonly show_script='var t=function(id){return document.getElementById(id).textContent;};
return {state:t("state"),status:t("last-status"),message:t("last-message"),source:t("call-source"),
up:t("rate-up"),down:t("rate-down"),total_up:t("total-up"),total_down:t("total-down"),
total_up_bytes:document.getElementById("total-up").getAttribute("data-bytes"),
total_down_bytes:document.getElementById("total-down").getAttribute("data-bytes"),
errors:Array.from(document.querySelectorAll("#errors li")).map(function(li){return li.textContent;})};'
# shown: what the page shows now, into $now.
shown() {
  page "$show_script" || return 1
  now=$result_json
}

# wait_shown <jq test> <seconds>: waits until what the page shows ($now)
# passes the test.
wait_shown() {
  local test=$1 limit=$2 i
  for ((i = 0; i < limit * 4; i++)); do
    shown || return 1
    jq -e "$test" <<<"$now" >/dev/null && return 0
    sleep 0.25
  done
  return 1
}

# ---- topology, node, server, veloxa ----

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

if [ -z "${DISPLAY:-}" ]; then
  mkdir -p "$work/desktop"
  desktop_start "$work/desktop" || fail "no private display"
  say "no display: a private one ($DISPLAY, Xvfb) and session bus run for the demo"
fi

mkdir -p "$work/registry" "$work/tmp"
mkfifo "$work/veloxa.in"
: >"$work/veloxa.out"
ip netns exec "$prefix-c" env VELOXA_REGISTRY_ROOT="$work/registry" TMPDIR="$work/tmp" \
  "$bin/veloxa" --automation <"$work/veloxa.in" >"$work/veloxa.out" 2>"$work/veloxa.err" &
veloxa_pid=$!
# Opening the write end lets veloxa's open of its input return.
exec 7>"$work/veloxa.in"
page 'return document.title;' || fail "the page did not load (see veloxa.err)"
say "veloxa (pid $veloxa_pid) shows its page $result_json in $prefix-c"

# ---- accelerate, through the page's form ----

rule=$(jq -c -n --arg remote "$remote_ip" --arg local "$local_ip" '{
  type: "rule", RuleMode: "demo", nat_dns: false,
  rules: [{type: "ip_data", priority: 10, default_target: "continue",
           remote_ip_list: [$remote], local_ip_list: [$local]}]}')
form=$(jq -c -n --arg node "$node_ip" --arg rule "$rule" \
  '{"node-address": $node, "node-port": "7000", user: "demo", password: "demo-pass", key: "e2e-key", rules: $rule}')
say "filling the form (node $node_ip:7000, $remote_ip through the tunnel, $local_ip direct) and clicking Connect"
page "var form=$form; for (var id in form) { var e=document.getElementById(id); e.value=form[id];
  e.dispatchEvent(new Event('input', {bubbles: true})); }
  document.getElementById('connect').click(); return true;" || fail "the form could not be filled"
wait_shown '.status == "connected" or .status == "stopped" or .status == "error"' 20 ||
  fail "the page did not show \"connected\" within 20 s: $now"
[ "$(jq -r .status <<<"$now")" = connected ] ||
  fail "the page shows $(jq -r '.status + ": " + .message + " " + (.errors | join("; "))' <<<"$now")"
say "the page shows: $(jq -r .state <<<"$now"), last status \"connected\""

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
rates_seen=0
for ((second = 1; second <= seconds; second++)); do
  start_round "$second"
  sleep 1
  # A round normally ends within its second; wait for it (bounded by the
  # sends' own time-outs) so each line reports the flows it started.
  for pid in "${round_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  collect_round "$second"
  shown || fail "the page stopped answering"
  printf '[%2ds] page: %s, up %s, down %s  | %s\n' "$second" "$(jq -r .state <<<"$now")" \
    "$(jq -r .up <<<"$now")" "$(jq -r .down <<<"$now")" "${flows_text%; }"
  jq -e '(.up | test("^0 B")) and (.down | test("^0 B"))' <<<"$now" >/dev/null || rates_seen=1
done

# ---- the picture, then close ----

mkdir -p "$(dirname "$picture")"
before=$(wc -l <"$work/veloxa.out")
page 'automation.snapshot(); return true;' || fail "no snapshot"
tail -n +"$((before + 1))" "$work/veloxa.out" | jq -r 'select(.snapshot?) | .snapshot' | head -n 1 |
  base64 -d >"$picture" || fail "the snapshot could not be saved"
say "saved a picture of the connected page: $picture ($(stat -c %s "$picture") bytes)"

shown || fail "the page stopped answering"
connected=$now
say "clicking Disconnect"
page "document.getElementById('disconnect').click(); return true;" || fail "Disconnect could not be clicked"
wait_shown '.status == "stopped"' 15 || fail "the page did not show \"stopped\" within 15 s: $now"
stop_message=$(jq -r .message <<<"$now")
say "the page shows: $(jq -r .state <<<"$now"), last status \"stopped\" (from $(jq -r .source <<<"$now"))"

send_total=$(jq -r '.total_up_bytes // 0' <<<"$connected")
read_total=$(jq -r '.total_down_bytes // 0' <<<"$connected")

if [ "$wrong" -eq 0 ] && [ "${path_count[tunnelled]}" -gt 0 ] && [ "${path_count[direct]}" -gt 0 ] &&
  [ "$rates_seen" -eq 1 ] && [ -z "$stop_message" ]; then
  result="OK"
fi

echo
echo "Summary"
printf '  flows tunnelled via node (to %s): %d\n' "$remote_ip" "${path_count[tunnelled]}"
printf '  flows direct (to %s):             %d\n' "$local_ip" "${path_count[direct]}"
printf '  flows failed or on a wrong path:          %d\n' "${path_count[failed]}"
printf '  bytes echoed (all flows):                 %d\n' "$echo_bytes"
printf '  the page showed: sent %d bytes, received %d bytes in all\n' "$send_total" "$read_total"
[ "$rates_seen" -eq 1 ] || printf '  the page never showed a rate above zero\n'
[ -z "$stop_message" ] || printf '  session ended with: %s\n' "$stop_message"
printf '  result: %s\n' "$result"
[ "$result" = OK ]
