#!/bin/bash
# The cost of serving a client from another node of a cluster: one nats-server with JetStream, two
# launchers joined through it, one simulated device on node A; the same calmnest-client read load
# against node A (same node as the device) and against node B (every frame crosses NATS to A), with
# 1 request in flight (latency) and with K in flight (throughput), in one run. Prints one row per
# path and the cross/same ratios.
#
#   bench/cluster/cluster_compare.sh [BUILD_DIR] [REPEAT] [INFLIGHT] [CACHE_MS]
#   (defaults: build 3000 16 500; CACHE_MS 0 sends every read to the device)
set -euo pipefail

build=$(realpath "${1:-build}")
repeat=${2:-3000}
inflight=${3:-16}
cache_ms=${4:-500}
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
nats_server=$(command -v nats-server || echo /usr/sbin/nats-server)

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

nats_port=$(free_port)
"$nats_server" -js -a 127.0.0.1 -p "$nats_port" -sd "$work/nats" > "$work/nats.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/"$nats_port") 2>/dev/null && break; sleep 0.1; done

declare -A device_port client_port
for node in a b; do
  dir="$work/$node"
  mkdir -p "$dir/database"
  device_port[$node]=$(free_port); client_port[$node]=$(free_port)
  cat > "$dir/settings.ini" <<INI
[General]
DEVICE_PORT=${device_port[$node]}
CLIENT_PORT=${client_port[$node]}
DEVICE_SSL_PORT=$(free_port)
CLIENT_SSL_PORT=$(free_port)
AUTH_TIMEOUT_SEC=10
GUI_UPDATE_PERIOD=0
[SelfCheck]
HTTP_PORT=0
[CalmnestProtocol]
CASH_LIFE_TIME_MS=$cache_ms
PERIODICAL_REQUEST_INTERVAL_MS=600000
REGS_PER_SEC=0
MAX_REGS_FOR_REQ=700
[Logger]
MIN_LOG_LEVEL=WARNING
MAX_LOG_SIZE_MB=10
[Network]
BIND_ADDRESS=127.0.0.1
[Cluster]
NATS_URLS=nats://127.0.0.1:$nats_port
NODE_NAME=node-$node
INI
  ln -s "$build/modules" "$dir/modules"
  cp "$source_dir/database/create_db.sql" "$dir/database/"
  (cd "$dir" && exec "$build/bin/launcher" > launcher.out 2>&1) &
  pids+=($!)
done
for node in a b; do
  for _ in $(seq 100); do
    grep -q "joined over NATS" "$work/$node/logs/log.txt" 2>/dev/null && break; sleep 0.1
  done
done

id=00112233445566778899AABBCCDDEEFF
"$build/bin/calmnest-device" --port "${device_port[a]}" --id $id --password c2VjcmV0 \
  > "$work/device.out" 2>&1 &
pids+=($!)
# Node B admits clients of the device once node A's claim has reached it.
for _ in $(seq 100); do
  "$build/bin/calmnest-client" --port "${client_port[b]}" --device $id --password c2VjcmV0 \
    --read 0:1 > /dev/null 2>&1 && break
  sleep 0.1
done

# calmnest-client --repeat prints "key: value" lines; the value of one key.
value() { awk -v key="$2" 'index($0, key) == 1 { print $NF; exit }' "$1"; }
# "latency ms  p50 X  p90 Y  p99 Z  max W": the value after `name`.
latency() { awk -v name="$2" '/^latency ms/ { for (i = 1; i < NF; ++i) if ($i == name) print $(i + 1) }' "$1"; }
run() {  # node inflight -> file
  local out="$work/run.$1.$2"
  "$build/bin/calmnest-client" --port "${client_port[$1]}" --device $id --password c2VjcmV0 \
    --read 100:10 --repeat "$repeat" --rate 0 --inflight "$2" > "$out" 2>&1 || true
  echo "$out"
}

printf '%-22s %8s %10s %9s %9s %9s %9s\n' path inflight "answers/s" "p50 ms" "p99 ms" answered "102"
declare -A rate p50
for k in 1 "$inflight"; do
  for node in a b; do
    out=$(run $node "$k")
    label=$([ $node = a ] && echo "same node (A)" || echo "cross node (B->A)")
    rate[$node$k]=$(value "$out" "answers/s")
    p50[$node$k]=$(latency "$out" p50)
    printf '%-22s %8s %10s %9s %9s %9s %9s\n' "$label" "$k" "${rate[$node$k]}" "${p50[$node$k]}" \
      "$(latency "$out" p99)" "$(value "$out" "answered")" "$(value "$out" "device away (102)")"
  done
done
ratio() { awk -v x="$1" -v y="$2" 'BEGIN { if (y > 0) printf "%.2f", x / y; else print "-" }'; }
echo
printf '%-44s %s\n' "cross/same p50 latency, 1 in flight" "$(ratio "${p50[b1]}" "${p50[a1]}")"
printf '%-44s %s\n' "cross/same throughput, $inflight in flight" \
  "$(ratio "${rate[b$inflight]}" "${rate[a$inflight]}")"
