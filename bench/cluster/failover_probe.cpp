// Until when every one of N simulated devices (calmnest-device --devices N, ids from --id on)
// answers a read through a client port: each device is read once by a client of its own, again
// and again until it answers, by a few threads that share the devices; the seconds from the
// probe's start until the last device answered are printed. Exit 0 when all answered before
// --timeout-sec, 1 otherwise (the count that never did is printed too).
//
//   failover_probe --port PORT --id ID --password TEXT --devices N [--timeout-sec S] [--threads K]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "calmnest_tool_lib/calmnest_client.h"
#include "calmnest_tool_lib/device_credentials.h"

namespace {

using namespace calm_nest;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kAnswerTimeout{1000};
constexpr std::chrono::milliseconds kRetryPause{20};
constexpr unsigned kDefaultThreads = 16;
constexpr unsigned kDefaultTimeoutSec = 120;

struct Options {
  uint16_t port = 0;
  DeviceId first;
  tools::PasswordField password{};
  uint64_t devices = 0;
  unsigned threads = kDefaultThreads;
  unsigned timeout_sec = kDefaultTimeoutSec;
};

bool Parse(int argc, char** argv, Options& options) {
  bool have_id = false;
  bool have_password = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--port") {
      options.port = static_cast<uint16_t>(std::strtoul(value, nullptr, 10));
    } else if (name == "--id") {
      const auto id = tools::ParseDeviceId(value);
      if (!id) return false;
      options.first = *id;
      have_id = true;
    } else if (name == "--password") {
      const auto password = tools::MakePasswordField(value);
      if (!password) return false;
      options.password = *password;
      have_password = true;
    } else if (name == "--devices") {
      options.devices = std::strtoull(value, nullptr, 10);
    } else if (name == "--threads") {
      options.threads = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
    } else if (name == "--timeout-sec") {
      options.timeout_sec = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
    } else {
      return false;
    }
  }
  return options.port != 0 && have_id && have_password && options.devices > 0 &&
         options.threads > 0;
}

// One client for device `index`: admitted and its read answered.
bool Answers(const Options& options, uint64_t index) {
  tools::ClientSettings settings;
  settings.endpoint.port = options.port;
  settings.device = tools::DeviceIdAt(options.first, index);
  settings.password = options.password;
  settings.client_key = tools::RandomClientKey();
  settings.connect_timeout = kAnswerTimeout;
  tools::CalmnestClient client(settings);
  if (client.Connect(kAnswerTimeout).status != tools::AuthStatus::Accepted) return false;
  return client.Read({{0, 1}}, kAnswerTimeout).reply.status == tools::ReplyStatus::Answered;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!Parse(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: failover_probe --port PORT --id ID --password TEXT --devices N "
                 "[--timeout-sec S] [--threads K]\n");
    return 2;
  }
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(options.timeout_sec);
  std::atomic<uint64_t> unanswered{options.devices};
  std::atomic<int64_t> last_ns{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < options.threads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<uint64_t> mine;
      for (uint64_t i = t; i < options.devices; i += options.threads) mine.push_back(i);
      while (!mine.empty() && Clock::now() < deadline) {
        std::vector<uint64_t> again;
        for (uint64_t index : mine) {
          if (Answers(options, index)) {
            unanswered.fetch_sub(1);
            const int64_t at = (Clock::now() - start).count();
            int64_t seen = last_ns.load();
            while (at > seen && !last_ns.compare_exchange_weak(seen, at)) {
            }
          } else {
            again.push_back(index);
          }
        }
        mine.swap(again);
        if (!mine.empty()) std::this_thread::sleep_for(kRetryPause);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const double seconds = static_cast<double>(last_ns.load()) / 1e9;
  std::printf("%.2f %llu\n", seconds, static_cast<unsigned long long>(unanswered.load()));
  return unanswered.load() == 0 ? 0 : 1;
}
