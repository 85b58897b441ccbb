# shellcheck shell=bash
# Helpers for scripts that start a cluster of launchers on one machine (scripts/cluster-demo.sh,
# bench/cluster/cluster_compare.sh): a nats-server with JetStream, launchers in their own working
# directories (made like scripts/run.sh makes run/), HAProxy in mode tcp in front of them, all on
# free loopback ports. Every process started here is recorded in `cluster_pids` and stopped by its
# pid in cluster_stop; nothing is stopped by name.
#
# Source it, set `cluster_build` (the build tree) and `cluster_work` (an empty directory), then:
#   cluster_start_nats NAME...; cluster_add_node NAME [CACHE_MS]...; cluster_wait_joined NAME...
#   cluster_start_haproxy FRONTEND NODE...; ...; cluster_stop
#
# NATS is reached as in a deployment: over TLS with a CA and a server certificate made for this
# run in `cluster_work`, each node as a NATS user of its own name (a random password in a file
# only its owner reads) with the permissions of scripts/nats-node-permissions.conf. With
# `cluster_nats_insecure=1` set before cluster_start_nats, the server is plain and open, and the
# nodes are started with ALLOW_INSECURE_NATS = 1.

cluster_source=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cluster_pids=()
cluster_server_pids=()  # nats-server, launchers and HAProxy: the cluster itself, without tools
declare -A cluster_device_port cluster_client_port cluster_haproxy_port
cluster_nats_port=""
cluster_nats_monitor_port=""  # nats-server's HTTP monitoring (/varz), for message counts

cluster_free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

cluster_wait_port() {  # PORT: until something listens there (10 s at most)
  for _ in $(seq 100); do
    (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

cluster_key_file() {  # the key every node shares: made once per working area, owner-only
  local key="$cluster_work/cluster.key"
  if [ ! -s "$key" ]; then
    (umask 077 && head -c 32 /dev/urandom > "$key")
  fi
  echo "$key"
}

cluster_nats_insecure=${cluster_nats_insecure:-0}

# The CA and the nats-server's certificate (EC P-256, for 127.0.0.1 and localhost) of this run.
cluster_make_nats_tls() {  # DIR
  local dir=$1
  mkdir -p "$dir"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj /CN=calmnest-cluster-ca -keyout "$dir/ca.key" -out "$dir/ca.crt" > /dev/null 2>&1
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=nats \
    -keyout "$dir/server.key" -out "$dir/server.csr" > /dev/null 2>&1
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > "$dir/server.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 2 -extfile "$dir/server.ext" -out "$dir/server.crt" > /dev/null 2>&1
}

cluster_start_nats() {  # NAME...: the nodes that will join, one NATS user each
  local server name password tls="$cluster_work/nats-tls" conf="$cluster_work/nats.conf"
  server=$(command -v nats-server || echo /usr/sbin/nats-server)
  cluster_nats_port=$(cluster_free_port)
  cluster_nats_monitor_port=$(cluster_free_port)
  : > "$conf"
  if [ "$cluster_nats_insecure" != 1 ]; then
    cluster_make_nats_tls "$tls"
    {
      printf 'tls {\n  cert_file: "%s"\n  key_file: "%s"\n  ca_file: "%s"\n}\n' \
        "$tls/server.crt" "$tls/server.key" "$tls/ca.crt"
      printf 'authorization {\n  users = [\n'
      for name in "$@"; do
        password=$(openssl rand -hex 16)
        (umask 077 && printf '%s\n' "$password" > "$tls/$name.password")
        printf '    { user: "%s", password: "%s", permissions:\n' "$name" "$password"
        grep -v '^#' "$cluster_source/scripts/nats-node-permissions.conf" | sed "s/@NODE@/$name/g; s/^/      /"
        printf '    }\n'
      done
      printf '  ]\n}\n'
    } > "$conf"
    chmod 600 "$conf"
  fi
  "$server" -c "$conf" -js -a 127.0.0.1 -p "$cluster_nats_port" -m "$cluster_nats_monitor_port" \
    -sd "$cluster_work/nats" \
    > "$cluster_work/nats.out" 2>&1 &
  cluster_pids+=($!)
  cluster_server_pids+=($!)
  cluster_wait_port "$cluster_nats_port"
}

cluster_nats_url() {
  if [ "$cluster_nats_insecure" = 1 ]; then
    echo "nats://127.0.0.1:$cluster_nats_port"
  else
    echo "tls://127.0.0.1:$cluster_nats_port"
  fi
}

# The [Cluster] keys by which node NAME reaches NATS.
cluster_nats_keys() {  # NAME
  local tls="$cluster_work/nats-tls"
  if [ "$cluster_nats_insecure" = 1 ]; then
    echo "ALLOW_INSECURE_NATS = 1"
  elif [ -s "$tls/$1.password" ]; then
    printf 'NATS_USER = %s\nNATS_PASSWORD_FILE = %s\nNATS_CA_FILE = %s\n' "$1" \
      "$tls/$1.password" "$tls/ca.crt"
  else
    echo "node $1 has no NATS user: name it to cluster_start_nats" >&2
    return 1
  fi
}

# Whether nats-server refused a node something its permissions do not allow (they then miss a
# subject the code uses); prints the refusals.
cluster_nats_violations() {
  grep "Violation" "$cluster_work/nats.out"
}

# A working directory like run/: settings.ini with free unprivileged ports and a [Cluster] section,
# modules/ and web/ linked to the build, database/ with its creation script. Starts the launcher.
cluster_add_node() {  # NAME [CACHE_MS]
  local name=$1 cache_ms=${2:-500} dir="$cluster_work/$1" nats_keys
  nats_keys=$(cluster_nats_keys "$name") || return 1
  mkdir -p "$dir/database"
  cluster_device_port[$name]=$(cluster_free_port)
  cluster_client_port[$name]=$(cluster_free_port)
  cat > "$dir/settings.ini" <<INI
[General]
DEVICE_PORT = ${cluster_device_port[$name]}
CLIENT_PORT = ${cluster_client_port[$name]}
DEVICE_SSL_PORT = $(cluster_free_port)
CLIENT_SSL_PORT = $(cluster_free_port)
AUTH_TIMEOUT_SEC = 10
GUI_UPDATE_PERIOD = 0

[SelfCheck]
HTTP_PORT = 0

[CalmnestProtocol]
KEEP_ALIVE_SEC = 120
CASH_LIFE_TIME_MS = $cache_ms
PERIODICAL_REQUEST_INTERVAL_MS = 600000
TIMER_CASH_WAITING = 200
MQTT_BLOCK_MAX_SIZE = 700
MQTT_BLOCK_INTERVAL_MS = 200
REGS_PER_SEC = 100000000
MAX_REGS_FOR_REQ = 700
PACING_QUEUE_MAX = 256

[Logger]
MIN_LOG_LEVEL = INFO
MAX_LOG_SIZE_MB = 10

[Network]
IO_THREADS = 2
BIND_ADDRESS = 127.0.0.1
MAX_CONNECTIONS = 4096
MAX_UNREAD_BYTES = 1048576
MAX_UNSENT_BYTES = 4194304
TLS_HANDSHAKE_TIMEOUT_MS = 10000
TLS_CERT_FILE = tls/server.crt
TLS_KEY_FILE = tls/server.key
HTTP_MAX_BODY_BYTES = 1048576
HTTP_IDLE_TIMEOUT_MS = 30000

[RestApi]
PORT = $(cluster_free_port)
BIND_ADDRESS = 127.0.0.1
TLS = 0
API_KEYS_FILE = api_keys

[Database]
POOL_SIZE = 4
TYPE = SqLite
NAME = database/app_db.db

[Cluster]
NATS_URLS = $(cluster_nats_url)
$nats_keys
NODE_NAME = $name
CLUSTER_KEY_FILE = $(cluster_key_file)
OWNERSHIP_TTL_SEC = 15
INI
  ln -sfn "$cluster_build/modules" "$dir/modules"
  [ -d "$cluster_build/web" ] && ln -sfn "$cluster_build/web" "$dir/web"
  cp "$cluster_source/database/create_db.sql" "$dir/database/"
  (cd "$dir" && exec "$cluster_build/bin/launcher" > launcher.out 2>&1 < /dev/null) &
  cluster_pids+=($!)
  cluster_server_pids+=($!)
}

cluster_wait_joined() {  # NAME...: until each node logged that it joined (30 s at most)
  local name
  for name in "$@"; do
    for _ in $(seq 300); do
      grep -q "joined over NATS" "$cluster_work/$name/logs/log.txt" 2>/dev/null && break
      sleep 0.1
    done
    if ! grep -q "joined over NATS" "$cluster_work/$name/logs/log.txt" 2>/dev/null; then
      echo "node $name did not join; its log: $cluster_work/$name/logs/log.txt" >&2
      return 1
    fi
    cluster_wait_port "${cluster_client_port[$name]}"
  done
}

# HAProxy in mode tcp on a free port in front of the named nodes' client ports, round robin, so
# that consecutive connections land on the nodes in turn.
cluster_start_haproxy() {  # FRONTEND NODE...
  local frontend=$1 name cfg="$cluster_work/haproxy.$1.cfg"
  shift
  cluster_haproxy_port[$frontend]=$(cluster_free_port)
  {
    # One log line per connection on HAProxy's standard output: which node took it.
    printf 'global\n  maxconn 4096\n  log stdout format raw local0\n'
    printf 'defaults\n  mode tcp\n  log global\n  option tcplog\n  timeout connect 5s\n'
    printf '  timeout client 300s\n  timeout server 300s\n'
    printf 'frontend %s\n  bind 127.0.0.1:%s\n  default_backend %s_nodes\n' "$frontend" \
      "${cluster_haproxy_port[$frontend]}" "$frontend"
    printf 'backend %s_nodes\n  balance roundrobin\n' "$frontend"
    for name in "$@"; do
      printf '  server %s 127.0.0.1:%s\n' "$name" "${cluster_client_port[$name]}"
    done
  } > "$cfg"
  "$(command -v haproxy || echo /usr/sbin/haproxy)" -db -f "$cfg" > "$cluster_work/haproxy.$frontend.out" 2>&1 &
  cluster_pids+=($!)
  cluster_server_pids+=($!)
  cluster_wait_port "${cluster_haproxy_port[$frontend]}"
}

cluster_start_device() {  # NODE ID PASSWORD: a simulated device dialling that node's device port
  "$cluster_build/bin/calmnest-device" --port "${cluster_device_port[$1]}" --id "$2" \
    --password "$3" > "$cluster_work/device.$2.out" 2>&1 &
  cluster_pids+=($!)
}

# Until a client on PORT is admitted for the device and read answered (the owner's claim reaches
# the other nodes through the bucket's watch); 20 s at most.
cluster_wait_readable() {  # PORT ID PASSWORD
  for _ in $(seq 200); do
    "$cluster_build/bin/calmnest-client" --port "$1" --device "$2" --password "$3" --read 0:1 \
      --timeout-ms 1000 > /dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "device $2 not readable through port $1" >&2
  return 1
}

# The CPU seconds (user + system) the listed processes have used so far.
cluster_cpu_seconds() {  # PID...
  local pid ticks=0 fields
  for pid in "$@"; do
    [ -r "/proc/$pid/stat" ] || continue
    fields=$(sed 's/^.*) //' "/proc/$pid/stat")
    ticks=$((ticks + $(awk '{ print $12 + $13 }' <<<"$fields")))
  done
  awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.3f", t / hz }'
}

cluster_nats_messages() {  # messages nats-server has received so far (all clients)
  /usr/bin/python3 -c 'import json, sys, urllib.request
print(json.load(urllib.request.urlopen("http://127.0.0.1:%s/varz" % sys.argv[1], timeout=5))["in_msgs"])' \
    "$cluster_nats_monitor_port"
}

cluster_stop() {
  local pid
  for pid in "${cluster_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${cluster_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  cluster_pids=()
  cluster_server_pids=()
}
