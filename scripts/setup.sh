#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only when some are missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ninja-build
  libboost1.74-dev libboost-thread1.74-dev libboost-filesystem1.74-dev
  libboost-system1.74-dev libboost-chrono1.74-dev libboost-exception1.74-dev
  libssl-dev openssl libspdlog-dev libfmt-dev nlohmann-json3-dev libsqlite3-dev
  libgtest-dev libgmock-dev
  # Real Modbus TCP peers for the bridge's end-to-end tests, and the benchmark's load client.
  python3-pymodbus python3-serial python3-serial-asyncio mbpoll libmodbus-dev
  # Pseudo-terminal pairs standing in for the RS-485 line of the edge's Modbus RTU tests.
  socat
  # The Debian package: dpkg-shlibdeps works out its dependencies; lintian checks it.
  dpkg-dev lintian
  # HTTP load generator for measuring the REST API.
  wrk
  # The MQTT side of the REST API plug-in, and the broker its tests start.
  libmosquitto-dev mosquitto
  # The relay benchmark's L4 proxy anchor, and the profiler for the relay's hot path.
  haproxy linux-perf
  # The status page's tests: headless Chromium driven through Selenium.
  chromium chromium-driver python3-selenium
  # The cluster: the NATS C client, and the server its tests start.
  libnats-dev nats-server
  # promtool, which checks the example alert rules (the package's service is not needed).
  prometheus
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
