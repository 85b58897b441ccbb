// A process holding one bridge with an empty registry, for the test that kills it: prints
// "connected" once the broker accepted it and then waits to be killed.
#include <chrono>
#include <cstdio>
#include <thread>

#include "calm_nest/network/i_rest_api.h"
#include "mqtt_bridge.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SETTINGS_FILE\n", argv[0]);
    return 2;
  }
  calm_nest::rest_api::MqttBridge bridge(argv[1], [] { return calm_nest::DeviceRegistry{}; });
  if (!bridge.Start()) return 1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (bridge.GetStatus().connects == 0) {
    if (std::chrono::steady_clock::now() > deadline) return 3;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::printf("connected\n");
  std::fflush(stdout);
  while (true) std::this_thread::sleep_for(std::chrono::seconds(60));
}
