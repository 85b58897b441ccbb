#!/bin/bash
# A client flood against one paced Calmnest device, with the register cache off so every read
# goes to the device: N calmnest-client load runs at once, each with K requests in flight, through
# the real launcher. Prints the totals: every read sent must come back answered or refused (102),
# none timed out.
#
#   bench/pacing/pacing_flood.sh [BUILD_DIR] [CLIENTS] [REPEAT] [INFLIGHT] [READ]
#   (defaults: build 50 200 4 100:10; READ "distinct" gives client c the range 100+10c:10)
set -euo pipefail

build=$(realpath "${1:-build}")
clients=${2:-50}
repeat=${3:-200}
inflight=${4:-4}
read_range=${5:-100:10}
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

# shellcheck source=SCRIPTDIR/../bench_lib.sh
source "$(dirname "$0")/../bench_lib.sh"
work=$(mktemp -d)
pids=()
cleanup() {
  stop_all
  rm -rf "$work"
}
trap cleanup EXIT

device_port=$(free_port); client_port=$(free_port)
cat > "$work/settings.ini" <<INI
[General]
DEVICE_PORT=$device_port
CLIENT_PORT=$client_port
DEVICE_SSL_PORT=$(free_port)
CLIENT_SSL_PORT=$(free_port)
AUTH_TIMEOUT_SEC=10
GUI_UPDATE_PERIOD=0
[SelfCheck]
HTTP_PORT=0
[RestApi]
PORT=0
[CalmnestProtocol]
KEEP_ALIVE_SEC=120
CASH_LIFE_TIME_MS=0
PERIODICAL_REQUEST_INTERVAL_MS=600000
TIMER_CASH_WAITING=200
MQTT_BLOCK_MAX_SIZE=700
MQTT_BLOCK_INTERVAL_MS=200
REGS_PER_SEC=4000
MAX_REGS_FOR_REQ=700
PACING_QUEUE_MAX=256
[Logger]
MIN_LOG_LEVEL=WARNING
MAX_LOG_SIZE_MB=10
[Network]
BIND_ADDRESS=127.0.0.1
INI
ln -s "$build/modules" "$work/modules"
mkdir -p "$work/database"
cp "$source_dir/database/create_db.sql" "$work/database/"

(cd "$work" && exec "$build/bin/launcher" > launcher.out 2>&1) &
pids+=($!)
for _ in $(seq 100); do listening "$client_port" 2>/dev/null && break; sleep 0.1; done

id=00112233445566778899AABBCCDDEEFF
"$build/bin/calmnest-device" --port "$device_port" --id $id --password c2VjcmV0 > "$work/device.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q "authentication sent" "$work/device.out" 2>/dev/null && break; sleep 0.1; done

start=$(date +%s.%N)
client_pids=()
for c in $(seq "$clients"); do
  "$build/bin/calmnest-client" --port "$client_port" --device $id --password c2VjcmV0 \
    --read "$([ "$read_range" = distinct ] && echo $((100 + 10 * c)):10 || echo "$read_range")" --repeat "$repeat" --rate 0 --inflight "$inflight" \
    > "$work/client.$c.out" 2>&1 &
  client_pids+=($!)
done
for pid in "${client_pids[@]}"; do wait "$pid" || true; done
elapsed=$(echo "$(date +%s.%N) - $start" | bc)

sum() { awk -v key="$1" 'index($0, key) == 1 { total += $NF } END { print total + 0 }' "$work"/client.*.out; }
sent=$(sum "requests sent"); answered=$(sum "answered"); timed_out=$(sum "timed out")
refused=$(( $(sum "device away (102)") + $(sum "refused (102)") )); lost=$(sum "connection lost")
printf '%-28s %s\n' "clients x repeat x inflight" "$clients x $repeat x $inflight (read $read_range)"
printf '%-28s %s\n' "requests sent" "$sent" "answered" "$answered" "refused (102)" "$refused" \
  "timed out" "$timed_out" "connection lost" "$lost" "elapsed s" "$elapsed"
printf '%-28s %s\n' "sent = answered + refused" "$([ "$sent" -eq $((answered + refused)) ] && echo yes || echo NO)"
printf '%-28s %s\n' "pacing WARNING lines" "$(grep -c -e 'is refused: the pacing bucket' -e 'wait for the pacing bucket' "$work/logs/log.txt" || true)"
