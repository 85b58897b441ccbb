#!/bin/bash
# Cluster failover at fleet speed, run as a hosted service runs it: one nats-server with JetStream,
# three launchers (nodes a, b, c), HAProxy in front of their device ports and of their client
# ports (send-proxy-v2, option redispatch, health checks: scripts/cluster-lib.sh), and N simulated
# devices (one calmnest-device --devices N) dialling the balancer. It measures
#
# 1. placing: from the devices' start until every one answers a read through the balancer;
# 2. failover: the node owning the most devices is killed with SIGKILL, and from then until every
#    device (those of the killed node among them) answers a read through the balancer again.
#
# A read is a client of its own per device, admitted and answered (bench/cluster/failover_probe).
# All simulated devices share one address, 127.0.0.1, which the PROXY header passes through as
# it would a fleet's own addresses; so that address may hold all N connections before they
# authenticate (MAX_UNAUTHENTICATED_PER_SOURCE), and placing them is bound by the hub's budget of
# new device ids per address (NEW_DEVICES_PER_MINUTE_PER_IP, 60 unless NEW_PER_MINUTE says
# otherwise: devices of a fleet come from many addresses), while a device that moves to another
# node is not new there and takes nothing of it.
#
#   bench/cluster/failover_bench.sh [BUILD_DIR] [N]      (defaults: build 1000)
#   NEW_PER_MINUTE=0 bench/cluster/failover_bench.sh     (placing without the budget)
#   KEEP=1 bench/cluster/failover_bench.sh               (keeps the working directories)
set -euo pipefail

cluster_build=$(realpath "${1:-build}")
devices=${2:-1000}
new_per_minute=${NEW_PER_MINUTE:-60}
probe_timeout_sec=900
source "$(dirname "$0")/../../scripts/cluster-lib.sh"
source "$(dirname "$0")/../bench_lib.sh"

for tool in nats-server haproxy; do
  command -v "$tool" > /dev/null || [ -x "/usr/sbin/$tool" ] || { echo "$tool is missing" >&2; exit 1; }
done
probe="$cluster_build/bin/failover_probe"
[ -x "$probe" ] || { echo "no $probe: build the failover_probe target (CALMNEST_BENCH)" >&2; exit 1; }

cluster_work=$(mktemp -d)
pids=()
# KEEP=1 keeps the nodes' working directories and logs, for a look at where the time went.
if [ -n "${KEEP:-}" ]; then
  trap 'stop_all; cluster_stop; echo "kept $cluster_work" >&2' EXIT
else
  trap 'stop_all; cluster_stop; rm -rf "$cluster_work"' EXIT
fi
password=c2VjcmV0
first_id=FA000000000000000000000000000000
nodes=(a b c)

cluster_general_extra="NEW_DEVICES_PER_MINUTE_PER_IP = $new_per_minute"
cluster_network_extra="MAX_UNAUTHENTICATED_PER_SOURCE = $((devices + 64))"
cluster_start_nats "${nodes[@]}"
for node in "${nodes[@]}"; do cluster_add_node "$node"; done
cluster_wait_joined "${nodes[@]}"
cluster_start_haproxy --devices devices "${nodes[@]}"
cluster_start_haproxy clients "${nodes[@]}"

# The REST API of each node names every device's owner (GET /api/v1/cluster); a read key each.
declare -A rest_port rest_key
for node in "${nodes[@]}"; do
  rest_port[$node]=$(awk '/^\[RestApi\]/ { in_rest = 1 } in_rest && /^PORT/ { print $3; exit }' \
    "$cluster_work/$node/settings.ini")
  rest_key[$node]=$(cd "$cluster_work/$node" && "$cluster_build/bin/calmnest-apikey" create bench read)
done
owners() {  # NODE: OWNER=COUNT per line as NODE sees it, most first
  /usr/bin/python3 - "${rest_port[$1]}" "${rest_key[$1]}" <<'PY'
import collections, json, sys, urllib.request
request = urllib.request.Request("http://127.0.0.1:%s/api/v1/cluster?limit=10000" % sys.argv[1],
                                 headers={"Authorization": "Bearer " + sys.argv[2]})
devices = json.load(urllib.request.urlopen(request, timeout=10))["devices"]
for node, count in collections.Counter(d["node"] for d in devices).most_common():
    print("%s=%d" % (node, count))
PY
}

"$cluster_build/bin/calmnest-device" --port "${cluster_haproxy_port[devices]}" --id "$first_id" \
  --password "$password" --devices "$devices" > "$cluster_work/devices.out" 2>&1 &
pids+=($!)
read -r placed placed_missing < <("$probe" --port "${cluster_haproxy_port[clients]}" \
  --id "$first_id" --password "$password" --devices "$devices" --timeout-sec $probe_timeout_sec \
  || true)

# Claims are written at once and their pins follow from the hash threads: the kill waits until
# every claim carries its pin, so that the devices of the killed node move past pinned claims.
pins_started=$(date +%s.%N)
pins_deadline=$((SECONDS + probe_timeout_sec))
pinned() { cat "$cluster_work"/{a,b,c}/logs/log.txt 2> /dev/null | grep -c 'carries its pin' || true; }
while [ "$(pinned)" -lt "$devices" ] && [ $SECONDS -lt $pins_deadline ]; do sleep 0.2; done
pins_seconds=$(echo "$(date +%s.%N) - $pins_started" | bc)
pins_missing=$((devices - $(pinned)))

spread=$(owners a | tr '\n' ' ')
victim_entry=$(owners a | awk 'NR == 1')  # reads all: no broken pipe
victim=${victim_entry%%=*}
victim_devices=${victim_entry#*=}
victim_index=0
for i in "${!nodes[@]}"; do [ "${nodes[$i]}" = "$victim" ] && victim_index=$i; done
# cluster_server_pids holds nats-server first, then the launchers in the order they were added.
kill -9 "${cluster_server_pids[$((victim_index + 1))]}"
read -r failed_over failover_missing < <("$probe" --port "${cluster_haproxy_port[clients]}" \
  --id "$first_id" --password "$password" --devices "$devices" --timeout-sec $probe_timeout_sec \
  || true)
survivor=${nodes[$(((victim_index + 1) % ${#nodes[@]}))]}
after=$(owners "$survivor" | tr '\n' ' ')

echo "Cluster failover, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores usable, N=$devices," \
  "NEW_DEVICES_PER_MINUTE_PER_IP=$new_per_minute"
echo "owners after placing: $spread; after the kill: $after"
printf '| %-44s | %8s | %9s | %11s |\n' "phase" "devices" "seconds" "unanswered"
printf '|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..46})" "----------" "-----------" "-------------"
printf '| %-44s | %8s | %9s | %11s |\n' "placing N devices through the balancer" "$devices" \
  "$placed" "$placed_missing"
printf '| %-44s | %8s | %9s | %11s |\n' "then until every claim carries its pin" "$devices" \
  "$(printf '%.2f' "$pins_seconds")" "$pins_missing"
printf '| %-44s | %8s | %9s | %11s |\n' "node $victim killed (SIGKILL): all served again" \
  "$victim_devices" "$failed_over" "$failover_missing"
