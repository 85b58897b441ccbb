#!/bin/bash
# The cost of a cluster on one machine, in one run: one nats-server with JetStream, three launchers
# joined through it (nodes a, b, c), simulated devices and calmnest-client read loads (reads of 10
# registers). Two tables, each with ratios against its baseline measured in the same run:
#
# 1. Cross node: one device on node a; the same client load against node a (same node) and against
#    node b (every frame crosses NATS to a), with 1 request in flight (latency) and K in flight
#    (throughput); once with the register cache off on the device's node (every read is a device
#    round trip) and once with it on (every read but the first is a cache hit on the owner).
# 2. Three nodes against one: the same load (3 devices x 3 clients, K in flight each, cache off)
#    through HAProxy in mode tcp. One node: the three devices on node a and HAProxy with node a
#    alone behind it. Three nodes: one device on each node and HAProxy round robin over a, b and c,
#    so that each device has one client on its own node and two on others.
#
# "srv CPU us/answer" is the CPU time (user + system, from /proc) of every server process of the
# run (launchers, nats-server, HAProxy) divided by the answers; it is steadier than wall-clock
# figures on a shared machine.
# "NATS msgs/answer" is the messages nats-server received during the row (from its monitoring
# port, /varz) divided by the answers: 2 when every frame and every answer travels alone, less when
# the frames of one read and the answers gathered on the owner share messages.
#
#   bench/cluster/cluster_compare.sh [BUILD_DIR] [REPEAT] [INFLIGHT] [ROUNDS]
#   (defaults: build 3000 16 5; table 2 sends REPEAT reads per client in each of ROUNDS rounds,
#   one node and three nodes in turn, and gives the medians: a single pair of runs of half a
#   second each swings with whatever else the machine does)
set -euo pipefail

cluster_build=$(realpath "${1:-build}")
repeat=${2:-3000}
inflight=${3:-16}
rounds=${4:-5}
source "$(dirname "$0")/../../scripts/cluster-lib.sh"

cluster_work=$(mktemp -d)
trap 'cluster_stop; rm -rf "$cluster_work"' EXIT
password=c2VjcmV0
solo=00112233445566778899AABBCCDDEE00         # table 1, cache off, on node a
solo_cached=00112233445566778899AABBCCDDEE01  # table 1, cache on, on node d
local_ids=(00112233445566778899AABBCCDDEE10 00112233445566778899AABBCCDDEE11
  00112233445566778899AABBCCDDEE12)     # table 2, one node: all on node a
spread_ids=(00112233445566778899AABBCCDDEE20 00112233445566778899AABBCCDDEE21
  00112233445566778899AABBCCDDEE22)     # table 2, three nodes: one per node

cluster_start_nats a b c d
# Node a serves with the cache off, node d (the same device on its own node, cache on) gives the
# cache-hit rows of table 1; nodes b and c only relay to the owners.
cluster_add_node a 0
cluster_add_node b 0
cluster_add_node c 0
cluster_add_node d 500
cluster_wait_joined a b c d
cluster_start_device a "$solo" $password
cluster_start_device d "$solo_cached" $password
for id in "${local_ids[@]}"; do cluster_start_device a "$id" $password; done
for i in 0 1 2; do
  node=$(echo a b c | cut -d' ' -f$((i + 1)))
  cluster_start_device "$node" "${spread_ids[$i]}" $password
done
cluster_start_haproxy one a
cluster_start_haproxy three a b c
cluster_wait_readable "${cluster_client_port[b]}" "$solo" $password
cluster_wait_readable "${cluster_client_port[b]}" "$solo_cached" $password
for id in "${local_ids[@]}"; do cluster_wait_readable "${cluster_client_port[a]}" "$id" $password; done
for id in "${spread_ids[@]}"; do
  for node in a b c; do cluster_wait_readable "${cluster_client_port[$node]}" "$id" $password; done
done
servers=("${cluster_server_pids[@]}")

# calmnest-client --repeat prints "key: value" lines; the value of one key.
value() { awk -v key="$2" 'index($0, key) == 1 { print $NF; exit }' "$1"; }
# "latency ms  p50 X  p90 Y  p99 Z  max W": the value after `name`.
latency() { awk -v name="$2" '/^latency ms/ { for (i = 1; i < NF; ++i) if ($i == name) print $(i + 1) }' "$1"; }
ratio() { awk -v x="$1" -v y="$2" 'BEGIN { if (y > 0) printf "%.2f", x / y; else print "-" }'; }
per_answer_us() { awk -v c="$1" -v n="$2" 'BEGIN { if (n > 0) printf "%.0f", c * 1e6 / n; else print "-" }'; }

echo "1. cross node: one device; $repeat reads of 10 registers per row"
printf '%-28s %8s %10s %8s %8s %8s %10s %9s %9s\n' path inflight "answers/s" "ratio" "p50 ms" \
  "p99 ms" answered "srv CPU us/answer" "NATS msgs/answer"
for cache in off on; do
  id=$([ $cache = off ] && echo "$solo" || echo "$solo_cached")
  owner=$([ $cache = off ] && echo a || echo d)
  for k in 1 "$inflight"; do
    base=""
    for node in $owner b; do
      out="$cluster_work/run.$cache.$node.$k"
      before=$(cluster_cpu_seconds "${servers[@]}")
      messages_before=$(cluster_nats_messages)
      "$cluster_build/bin/calmnest-client" --port "${cluster_client_port[$node]}" --device "$id" \
        --password $password --read 100:10 --repeat "$repeat" --rate 0 --inflight "$k" \
        > "$out" 2>&1 || true
      cpu=$(awk -v a="$before" -v b="$(cluster_cpu_seconds "${servers[@]}")" 'BEGIN { print b - a }')
      messages=$(($(cluster_nats_messages) - messages_before))
      rate=$(value "$out" "answers/s")
      [ -z "$base" ] && base=$rate
      label=$([ $node = b ] && echo "cross node, cache $cache" || echo "same node, cache $cache")
      printf '%-28s %8s %10s %8s %8s %8s %10s %9s %9s\n' "$label" "$k" "$rate" \
        "$(ratio "$rate" "$base")" "$(latency "$out" p50)" "$(latency "$out" p99)" \
        "$(value "$out" answered)" "$(per_answer_us "$cpu" "$(value "$out" answered)")" \
        "$(ratio "$messages" "$(value "$out" answered)")"
      if [ $node = $owner ]; then same_p50=$(latency "$out" p50); else
        echo "  cross/same p50 latency, cache $cache, $k in flight: $(ratio "$(latency "$out" p50)" "$same_p50")"
      fi
    done
  done
done

# Nine clients at once through one HAProxy frontend; answers/s of the group as a whole.
group() {  # FRONTEND IDS...
  local frontend=$1 port=${cluster_haproxy_port[$1]} id c start end answered=0 before cpu
  shift
  local outs=() clients=()
  before=$(cluster_cpu_seconds "${servers[@]}")
  messages_before=$(cluster_nats_messages)
  start=$(date +%s.%N)
  for id in "$@"; do
    # Consecutive connections go to the nodes in turn: each device gets one client on each node.
    for c in 1 2 3; do
      out="$cluster_work/group.$frontend.$id.$c"
      outs+=("$out")
      "$cluster_build/bin/calmnest-client" --port "$port" --device "$id" --password $password \
        --read 100:10 --repeat "$repeat" --rate 0 --inflight "$inflight" > "$out" 2>&1 &
      clients+=($!)
      # HAProxy picks the server at accept: the next client dials once this one is admitted.
      for _ in $(seq 500); do
        grep -q "^authenticated" "$out" 2>/dev/null && break
        sleep 0.01
      done
    done
  done
  for c in "${clients[@]}"; do wait "$c" || true; done
  end=$(date +%s.%N)
  cpu=$(awk -v a="$before" -v b="$(cluster_cpu_seconds "${servers[@]}")" 'BEGIN { print b - a }')
  for out in "${outs[@]}"; do answered=$((answered + $(value "$out" answered || echo 0))); done
  group_messages=$(ratio "$(($(cluster_nats_messages) - messages_before))" "$answered")
  group_rate=$(awk -v n="$answered" -v s="$start" -v e="$end" 'BEGIN { printf "%.1f", n / (e - s) }')
  group_answered=$answered
  group_cpu=$(per_answer_us "$cpu" "$answered")
}

# The median of the numbers given.
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo
echo "2. three nodes against one: 3 devices x 3 clients, $inflight in flight each, cache off," \
  "through HAProxy (mode tcp, round robin); $rounds rounds, one node and three nodes in turn"
printf '%-34s %10s %8s %10s %9s %9s\n' setup "answers/s" ratio answered "srv CPU us/answer" \
  "NATS msgs/answer"
one_rates=() three_rates=() one_cpus=() three_cpus=() one_messages=() three_messages=()
for round in $(seq "$rounds"); do
  group one "${local_ids[@]}"
  one_rates+=("$group_rate") one_cpus+=("$group_cpu") one_messages+=("$group_messages")
  printf '%-34s %10s %8s %10s %9s %9s\n' "round $round: one node (a)" "$group_rate" "1.00" \
    "$group_answered" "$group_cpu" "$group_messages"
  group three "${spread_ids[@]}"
  three_rates+=("$group_rate") three_cpus+=("$group_cpu") three_messages+=("$group_messages")
  printf '%-34s %10s %8s %10s %9s %9s\n' "round $round: three nodes (a, b, c)" "$group_rate" \
    "$(ratio "$group_rate" "${one_rates[-1]}")" "$group_answered" "$group_cpu" "$group_messages"
done
one_rate=$(median "${one_rates[@]}")
three_rate=$(median "${three_rates[@]}")
printf '%-34s %10s %8s %10s %9s %9s\n' "median: one node (a)" "$one_rate" "1.00" "-" \
  "$(median "${one_cpus[@]}")" "$(median "${one_messages[@]}")"
printf '%-34s %10s %8s %10s %9s %9s\n' "median: three nodes (a, b, c)" "$three_rate" \
  "$(ratio "$three_rate" "$one_rate")" "-" "$(median "${three_cpus[@]}")" \
  "$(median "${three_messages[@]}")"
echo
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
