#!/usr/bin/env bash
# Memory of the launcher around a burst of slow readers: READERS clients of one simulated device
# each send 700-register reads and never read their socket, so every answer stays in the server's
# send queue until the peer is cut off at [Network] MAX_UNSENT_BYTES. Prints the launcher's RSS
# before the burst, at its peak (VmHWM) and SETTLE seconds after the readers have gone.
#
# One launcher, one calmnest-device and one Python process holding the readers, all on free
# loopback ports. Every process started here is stopped by its pid; nothing is stopped by name.
#
# usage: bench/memory/slow_readers.sh [BUILD] [READERS] [FRAMES] [SETTLE] [EXTRA_NETWORK_KEYS]
#   defaults: build 20 20000 5; FRAMES read requests per reader at most (it stops sooner when the
#   server cuts it off); EXTRA_NETWORK_KEYS e.g. "MAX_UNSENT_BYTES=1048576" (space separated)
set -euo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:-$source_dir/build}" && pwd)
readers=${2:-20}
frames=${3:-20000}
settle=${4:-5}
extra_keys=${5:-}
# Environment of the launcher only, e.g. LAUNCHER_ENV=GLIBC_TUNABLES=glibc.malloc.arena_max=2
launcher_env=${LAUNCHER_ENV:-}
id=00112233445566778899AABBCCDDEEFF
password=c2VjcmV0
registers=700

# shellcheck source=SCRIPTDIR/../bench_lib.sh
source "$(dirname "$0")/../bench_lib.sh"
work=$(mktemp -d -t calmnest-slow-readers.XXXXXX)
pids=()
trap 'stop_all; [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"' EXIT

status_kb() {  # PID FIELD: a field of /proc/PID/status in kB
  awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"
}
must_wait() {  # SECONDS COMMAND...: until COMMAND succeeds, or the run ends
  wait_until "$@" && return 0
  echo "gave up waiting for: ${*:2}; see $work/launcher.out" >&2
  exit 1
}
device_in() { grep -q "authentication sent" "$work/device.out"; }

device_port=$(free_port)
client_port=$(free_port)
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
PORT=$(free_port)
BIND_ADDRESS=127.0.0.1
[CalmnestProtocol]
KEEP_ALIVE_SEC=120
PERIODICAL_REQUEST_INTERVAL_MS=600000
REGS_PER_SEC=100000000
MAX_REGS_FOR_REQ=$registers
[Logger]
MIN_LOG_LEVEL=WARNING
MAX_LOG_SIZE_MB=10
[Network]
BIND_ADDRESS=127.0.0.1
$(tr ' ' '\n' <<< "$extra_keys")
INI
ln -s "$build/modules" "$work/modules"
mkdir -p "$work/database"
cp "$source_dir/database/create_db.sql" "$work/database/"

(cd "$work" && exec env $launcher_env "$build/bin/launcher" > launcher.out 2>&1 < /dev/null) &
launcher=$!
pids+=("$launcher")
must_wait 20 listening "$client_port"
"$build/bin/calmnest-device" --port "$device_port" --id $id --password $password \
  > "$work/device.out" 2>&1 &
pids+=($!)
must_wait 20 device_in
sleep 1
before=$(status_kb "$launcher" VmRSS)

# The readers: authenticate, then send reads of $registers registers until the server stops
# taking them or cuts the connection, never receiving a byte; then close, all at once.
/usr/bin/python3 - "$client_port" "$id" "$password" "$readers" "$frames" "$registers" <<'PY'
import socket, struct, sys, threading

port, device, password = int(sys.argv[1]), bytes.fromhex(sys.argv[2]), sys.argv[3].encode()
readers, frames, registers = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
FRAME_MIN, CLIENT_AUTH, CLIENT_READ, PASSWORD_FIELD, KEY_FIELD = 64, 131, 137, 36, 16

def crc16(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc

def frame(request_id, code, payload):
    body = struct.pack("<IHH", request_id, 0, 0) + device + bytes([0, code]) + payload
    body += bytes(max(FRAME_MIN - 2 - len(body), 0))
    body = body[:4] + struct.pack("<H", len(body) + 2 - 6) + body[6:]
    return body + struct.pack("<H", crc16(body))

auth = frame(1, CLIENT_AUTH, struct.pack("<H", 0) + password.ljust(PASSWORD_FIELD, b"\0")
             + bytes(range(KEY_FIELD)))
read = frame(2, CLIENT_READ, bytes(6) + bytes([1]) + struct.pack("<HH", 0, registers))
sockets, counts = [], [0] * readers
for _ in range(readers):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.sendall(auth)
    sockets.append(s)

def flood(index):
    s = sockets[index]
    s.settimeout(2)
    try:
        for _ in range(frames):
            s.sendall(read)
            counts[index] += 1
    except OSError:
        pass

threads = [threading.Thread(target=flood, args=(i,)) for i in range(readers)]
for t in threads: t.start()
for t in threads: t.join()
for s in sockets: s.close()
print("%-28s %d" % ("reads sent (all readers)", sum(counts)))
PY
peak=$(status_kb "$launcher" VmHWM)
at_exit=$(status_kb "$launcher" VmRSS)
sleep "$settle"
after=$(status_kb "$launcher" VmRSS)
printf '%-28s %s\n' "readers x registers" "$readers x $registers" \
  "RSS before (MB)" "$((before / 1024))" "RSS peak (MB)" "$((peak / 1024))" \
  "RSS as readers left (MB)" "$((at_exit / 1024))" "RSS ${settle}s after (MB)" "$((after / 1024))" \
  "disconnect WARNING lines" "$(cat "$work"/logs/log*.txt | grep -c 'does not read' || true)"
