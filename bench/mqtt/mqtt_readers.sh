#!/usr/bin/env bash
# How many devices the MQTT side reads per second, against the number of its reader threads
# ([Mqtt] READERS). Each read blocks its reader for the device's pacing pause
# ([CalmnestProtocol] MQTT_BLOCK_INTERVAL_MS, 200 ms by default, once per frame), so the readers
# bound the devices one publishing period can cover.
#
# One launcher, a mosquitto broker and DEVICES simulated devices (one calmnest-device process), all
# on free loopback ports, for each READERS value in turn. The device poll is set to ten minutes, so
# the requests the devices see are the MQTT reads; their rate comes from the launcher's /metrics.
# Every process started here is stopped by its pid; nothing is stopped by name.
#
# usage: bench/mqtt/mqtt_readers.sh [BUILD] [DEVICES] [SECONDS] [READERS...]
#   defaults: build 400 10 8 32 128 (PUBLISH_PERIOD_MS is 1000: DEVICES reads/s would keep up)
set -euo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:-$source_dir/build}" && pwd)
devices=${2:-400}
seconds=${3:-10}
shift $(($# < 3 ? $# : 3))
readers=("$@")
[ ${#readers[@]} -gt 0 ] || readers=(8 32 128)
period_ms=1000
interval_ms=200

# shellcheck source=SCRIPTDIR/../bench_lib.sh
source "$(dirname "$0")/../bench_lib.sh"
work=$(mktemp -d)
pids=()
trap 'stop_all; rm -rf "$work"' EXIT

# The value of one unlabelled sample of /metrics on PORT (0 when absent).
metric() {  # PORT NAME
  /usr/bin/python3 -c 'import sys, urllib.request
text = urllib.request.urlopen("http://127.0.0.1:%s/metrics" % sys.argv[1], timeout=5).read().decode()
values = [l.split()[-1] for l in text.splitlines() if l.startswith(sys.argv[2] + " ")]
print(values[0] if values else 0)' "$1" "$2"
}

mosquitto_bin=$(command -v mosquitto || echo /usr/sbin/mosquitto)
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=calmnest" \
  -keyout "$work/server.key" -out "$work/server.crt" 2> /dev/null

printf '%-8s %10s %14s %14s %10s\n' READERS devices "reads/s" "bound R/0.2s" "of period"
for r in "${readers[@]}"; do
  dir="$work/r$r"
  mkdir -p "$dir/database" "$dir/tls"
  cp "$work/server.crt" "$work/server.key" "$dir/tls/"
  broker=$(free_port)
  device_port=$(free_port)
  rest_port=$(free_port)
  cat > "$dir/settings.ini" <<INI
[General]
DEVICE_PORT = $device_port
CLIENT_PORT = $(free_port)
DEVICE_SSL_PORT = $(free_port)
CLIENT_SSL_PORT = $(free_port)
AUTH_TIMEOUT_SEC = 10
GUI_UPDATE_PERIOD = 0
NEW_DEVICES_PER_MINUTE_PER_IP = 0

[SelfCheck]
HTTP_PORT = 0

[CalmnestProtocol]
KEEP_ALIVE_SEC = 120
CASH_LIFE_TIME_MS = 500
PERIODICAL_REQUEST_INTERVAL_MS = 600000
TIMER_CASH_WAITING = 200
MQTT_BLOCK_MAX_SIZE = 700
MQTT_BLOCK_INTERVAL_MS = $interval_ms
REGS_PER_SEC = 100000000
MAX_REGS_FOR_REQ = 700

[Logger]
MIN_LOG_LEVEL = INFO
MAX_LOG_SIZE_MB = 10

[Network]
IO_THREADS = 2
BIND_ADDRESS = 127.0.0.1
MAX_CONNECTIONS = 4096
TLS_CERT_FILE = tls/server.crt
TLS_KEY_FILE = tls/server.key

[RestApi]
PORT = $rest_port
BIND_ADDRESS = 127.0.0.1

[Database]
TYPE = SqLite
NAME = database/app_db.db

[Mqtt]
HOST = 127.0.0.1
PORT = $broker
DISCOVERY = 0
PUBLISH_PERIOD_MS = $period_ms
READERS = $r
INI
  ln -sfn "$build/modules" "$dir/modules"
  cp "$source_dir/database/create_db.sql" "$dir/database/"
  "$mosquitto_bin" -p "$broker" > "$dir/mosquitto.out" 2>&1 &
  pids+=($!)
  (cd "$dir" && exec "$build/bin/launcher" > launcher.out 2>&1 < /dev/null) &
  pids+=($!)
  if ! wait_until 20 metric "$rest_port" calmnest_devices_connected; then
    echo "the launcher with READERS=$r did not serve /metrics; see $dir/launcher.out" >&2
    exit 1
  fi
  "$build/bin/calmnest-device" --port "$device_port" --id 00112233445566778899AABBCCDDEEFF \
    --password c2VjcmV0 --devices "$devices" > "$dir/devices.out" 2>&1 &
  pids+=($!)
  connected() { [ "$(metric "$rest_port" calmnest_devices_connected)" -ge "$devices" ]; }
  if ! wait_until 60 connected; then
    echo "only $(metric "$rest_port" calmnest_devices_connected) of $devices devices connected" >&2
    exit 1
  fi
  sleep 2  # every device's first read is under way
  before=$(metric "$rest_port" calmnest_device_requests_total)
  sleep "$seconds"
  after=$(metric "$rest_port" calmnest_device_requests_total)
  awk -v r="$r" -v n="$devices" -v a="$before" -v b="$after" -v s="$seconds" \
    -v i="$interval_ms" -v p="$period_ms" 'BEGIN {
      rate = (b - a) / s; bound = r * 1000 / i;
      printf "%-8d %10d %14.0f %14.0f %9.0f%%\n", r, n, rate, bound, 100 * rate * p / 1000 / n }'
  stop_all
done
