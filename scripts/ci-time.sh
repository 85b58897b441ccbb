#!/usr/bin/env bash
# Times CI as it runs for a submission: a fresh clone of this repository's HEAD (no build tree, no
# compiler cache unless the machine has one), `.ci/run` pinned to two cores. Prints one line per
# leg and the total; the whole output of the run goes to ci-time.log in the clone.
#   scripts/ci-time.sh [cores, default 0,1]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cores=${1:-0,1}
clone=$(mktemp -d /tmp/calmnest-ci-time.XXXXXX)
git clone -q "$root" "$clone"
echo "fresh clone of $(git -C "$root" rev-parse --short HEAD) in $clone, cores $cores"
start=$SECONDS
status=0
(cd "$clone" && CI=true taskset -c "$cores" bash .ci/run </dev/null >ci-time.log 2>&1) || status=$?
grep '^CI leg ' "$clone/ci-time.log" || true
echo "total: $((SECONDS - start)) s, exit status $status"
exit "$status"
