#!/usr/bin/env bash
# A cluster of three servers on this machine, from a clean clone: builds the tree if needed, then
# starts a nats-server with JetStream over TLS (a CA made for the run, a NATS user per node), three
# launchers (node-a, node-b, node-c) in their own working
# directories, HAProxy in mode tcp in front of their client ports, and a simulated device on
# node-a; reads the device through the balancer three times, which lands one client on each node,
# and prints what it did. Every port is a free one above 1024; everything started here is stopped
# by its pid on exit or Ctrl+C.
#
#   scripts/cluster-demo.sh [--quick] [--no-build] [--keep]
#     --quick     stop after the reads (the default waits for Ctrl+C, so you can try more)
#     --no-build  use the build tree as it is (BUILD_DIR, default build/)
#     --keep      keep the working directories (logs, settings) after the end
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
quick=0
do_build=1
keep=0
for arg in "$@"; do
  case $arg in
    --quick) quick=1 ;;
    --no-build) do_build=0 ;;
    --keep) keep=1 ;;
    -h | --help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option: $arg (see --help)" >&2; exit 2 ;;
  esac
done

for tool in nats-server haproxy openssl; do
  if ! command -v "$tool" > /dev/null && [ ! -x "/usr/sbin/$tool" ]; then
    echo "$tool is missing: run scripts/setup.sh (it installs nats-server, libnats-dev and haproxy)" >&2
    exit 1
  fi
done
if [ $do_build = 1 ]; then
  echo "== building in $build"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCALMNEST_BUILD_TESTS=OFF \
    > /dev/null
  cmake --build "$build" -j "$(nproc)" > "$build/cluster-demo-build.log" 2>&1 ||
    { tail -20 "$build/cluster-demo-build.log"; exit 1; }
fi
for file in bin/launcher bin/calmnest-device bin/calmnest-client modules/nats_cluster.so; do
  if [ ! -e "$build/$file" ]; then
    echo "$build/$file is missing (the nats_cluster plug-in needs libnats-dev: scripts/setup.sh)" >&2
    exit 1
  fi
done

cluster_build=$build
source "$root/scripts/cluster-lib.sh"
cluster_work=$(mktemp -d /tmp/calmnest-cluster-demo-XXXXXX)
finish() {
  cluster_stop
  if [ $keep = 1 ]; then echo "working directories kept in $cluster_work"; else rm -rf "$cluster_work"; fi
}
trap finish EXIT
trap 'echo "cluster-demo: a step failed (line $LINENO); logs in $cluster_work" >&2; keep=1' ERR
trap 'echo; echo "== stopping"; exit 130' INT TERM

id=00112233445566778899AABBCCDDEEFF
password=c2VjcmV0
nodes=(node-a node-b node-c)

echo "== nats-server with JetStream, TLS and a NATS user per node"
cluster_start_nats "${nodes[@]}"
echo "   $(cluster_nats_url) (pid ${cluster_pids[-1]}), CA $cluster_work/nats-tls/ca.crt"
echo "== three launchers, each in its own working directory under $cluster_work"
for node in "${nodes[@]}"; do
  cluster_add_node "$node"
  echo "   $node: device port ${cluster_device_port[$node]}, client port" \
    "${cluster_client_port[$node]} (pid ${cluster_pids[-1]})"
done
cluster_wait_joined "${nodes[@]}"
echo "   all three joined the cluster"
echo "== HAProxy in mode tcp, round robin over the three client ports"
cluster_start_haproxy clients "${nodes[@]}"
balancer=${cluster_haproxy_port[clients]}
echo "   clients dial 127.0.0.1:$balancer (pid ${cluster_pids[-1]})"
echo "== a simulated device on node-a: $id"
cluster_start_device node-a "$id" $password
# The claim reaches the other nodes through the bucket's watch; wait until each can serve it.
for node in "${nodes[@]}"; do
  cluster_wait_readable "${cluster_client_port[$node]}" "$id" $password
done
claim=$(grep -h "claimed by this node" "$cluster_work"/node-a/logs/log.txt 2>/dev/null || true)
[ -n "$claim" ] && echo "   node-a: ${claim##*Cluster: }"

echo "== three reads of registers 0..4 through the balancer (one client lands on each node)"
failed=0
for turn in 1 2 3; do
  out="$cluster_work/read.$turn"
  if "$cluster_build/bin/calmnest-client" --port "$balancer" --device "$id" --password $password \
    --read 0:5 > "$out" 2>&1; then
    echo "-- read $turn: answered"
  else
    echo "-- read $turn: FAILED (exit $?)"
    failed=1
  fi
  sed 's/^/   /' "$out"
  # HAProxy logs each connection when it ends: the node it chose.
  for _ in $(seq 50); do
    [ "$(grep -c "clients_nodes/" "$cluster_work/haproxy.clients.out")" -ge $turn ] && break
    sleep 0.1
  done
  node=$(grep -o "clients_nodes/[a-z-]*" "$cluster_work/haproxy.clients.out" | sed -n "${turn}p")
  echo "   HAProxy sent this client to ${node#clients_nodes/}"
done
if cluster_nats_violations; then
  echo "== nats-server refused a node what its permissions do not allow (above)"
  failed=1
fi
if [ $failed = 1 ]; then
  echo "== some step failed; logs: $cluster_work/node-*/logs/log.txt, $cluster_work/nats.out"
  keep=1
  exit 1
fi
echo "== every read through the balancer was answered by the device on node-a"
if [ $quick = 1 ]; then exit 0; fi
cat << EOT

The cluster keeps running; try, for example:
  $build/bin/calmnest-client --port $balancer --device $id --password $password --read 0:5
  $build/bin/calmnest-client --port ${cluster_client_port[node-c]} --device $id --password $password --read 0:5 --repeat 1000 --inflight 8
Logs: $cluster_work/node-*/logs/log.txt. Press Ctrl+C to stop everything started here.
EOT
while true; do sleep 1; done
