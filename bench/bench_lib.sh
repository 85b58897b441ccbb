# Shell helpers the benchmark scripts share; sourced, never run. The caller keeps the process ids
# it starts in the array `pids`.

# A loopback port free at the moment of asking.
free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Stops every process in `pids` (by process id only) and waits for each.
stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}

# Whether something accepts connections on loopback PORT.
listening() {
  /usr/bin/python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1)' "$1"
}

# Runs COMMAND every 0.1 s until it succeeds (0) or SECONDS have passed (1).
wait_until() {  # SECONDS COMMAND...
  local limit=$1
  shift
  for _ in $(seq $((limit * 10))); do
    "$@" > /dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}
