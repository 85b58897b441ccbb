// Modbus benchmark: read holding registers (10 registers) through the server against the same
// in-process device directly, in one run. One client measures the latency per request (mean, p50,
// p99, and what the server adds); many clients measure the requests per second (through the server,
// directly, and the ratio). Prints a table.
//
// Through the server, a libmodbus client dials the launcher's Modbus client port, and the device
// is put onto the launcher's Modbus device port by the edge bridge (calmnest-edge's bridge, run
// in-process), so the path is the one a deployment has. Directly, each client has a connection of
// its own to the device; through the server, the clients share the bridge's one connection.
//
// Usage: modbus_bench [--seconds S] [--clients N] [--direct-only] [--tls] [--launcher PATH]
//                     [--modules DIR] [--verbose]
//
// Output: one row per path and number of clients (answered and failed requests, requests per
// second, mean, p50 and p99 latency in µs), then the latency the server adds for one client and
// the throughput ratio server/direct for N clients. Exits 1 when the server path could not be set
// up or a run got no answer at all, 2 on a usage error.

#include <fmt/core.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "calmnest_tool_lib/command_line.h"
#include "calmnest_tool_lib/device_credentials.h"
#include "calmnest_tool_lib/edge_bridge.h"
#include "in_process_modbus_device.h"
#include "launched_server.h"
#include "modbus_load.h"

namespace {

using namespace calm_nest;
using namespace std::chrono_literals;
using tools::CommandLine;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr const char* kProgram = "modbus_bench";

constexpr double kDefaultSeconds = 2.0;
constexpr double kMinSeconds = 0.1;
constexpr double kMaxSeconds = 3600;
constexpr double kWarmUpShare = 0.1;
constexpr uint64_t kDefaultClients = 16;
constexpr uint64_t kMaxClients = 512;
constexpr int kStartAddress = 0;
constexpr int kRegisterCount = 10;
constexpr char kDeviceId[] = "00112233445566778899AABBCCDDEEFF";
constexpr char kDevicePassword[] = "bW9kYnVz";
// How long the server may take to start, take the bridge's registration and answer a first read.
constexpr auto kReadyTimeout = 30s;
constexpr auto kProbePause = 100ms;
constexpr auto kProbeTimeout = 1000ms;
constexpr std::chrono::milliseconds kBridgeFirstRetry{100};
constexpr std::chrono::milliseconds kBridgeLastRetry{1000};
constexpr double kNanosecondsPerMicrosecond = 1000.0;

struct Options {
  double seconds = kDefaultSeconds;
  int clients = static_cast<int>(kDefaultClients);
  bool direct_only = false;
  bool tls = false;
  bool verbose = false;
  bench::LaunchedServer::Paths paths{LAUNCHER_PATH, CALMNEST_MODULES_DIR,
                                     CALMNEST_SOURCE_DIR "/database/create_db.sql"};
};

struct Row {
  std::string path;
  int clients;
  bench::ModbusLoadResult result;
};

int UsageError(const std::string& message) {
  fmt::print(stderr, "{}: {}\nTry '{} --help'.\n", kProgram, message, kProgram);
  return kExitUsage;
}

std::optional<double> ParseSeconds(const std::string& text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < kMinSeconds || value > kMaxSeconds) return std::nullopt;
  return value;
}

std::optional<std::string> ReadOptions(const CommandLine& line, Options& options) {
  if (auto seconds = line.Value("seconds")) {
    const auto parsed = ParseSeconds(*seconds);
    if (!parsed) return "--seconds needs a number from 0.1 to 3600";
    options.seconds = *parsed;
  }
  if (auto clients = line.Value("clients")) {
    const auto parsed = tools::ParseUnsigned(*clients, kMaxClients);
    if (!parsed || *parsed == 0)
      return "--clients needs a number 1.." + std::to_string(kMaxClients);
    options.clients = static_cast<int>(*parsed);
  }
  options.direct_only = line.Has("direct-only");
  options.tls = line.Has("tls");
  options.verbose = line.Has("verbose");
  if (auto launcher = line.Value("launcher")) options.paths.launcher = *launcher;
  if (auto modules = line.Value("modules")) options.paths.modules_dir = *modules;
  return std::nullopt;
}

double Micros(std::chrono::nanoseconds value) {
  return static_cast<double>(value.count()) / kNanosecondsPerMicrosecond;
}

bench::ModbusLoadResult Measure(uint16_t port, int clients, const Options& options) {
  bench::ModbusLoadSettings settings;
  settings.port = port;
  settings.clients = clients;
  settings.measured = std::chrono::milliseconds(static_cast<int64_t>(options.seconds * 1000));
  settings.warm_up =
      std::chrono::milliseconds(static_cast<int64_t>(options.seconds * kWarmUpShare * 1000));
  settings.start_address = kStartAddress;
  settings.register_count = kRegisterCount;
  return bench::RunModbusLoad(settings);
}

// The edge bridge's event lines, kept for a run that goes wrong and printed with --verbose.
class EdgeLog {
 public:
  explicit EdgeLog(bool print) : m_print(print) {}

  tools::EdgeEventHandler Handler() {
    return [this](const tools::EdgeEvent& event) {
      if (m_print) fmt::print(stderr, "edge: {}\n", event.text);
      std::lock_guard lock(m_mutex);
      m_last = event.text;
    };
  }

  std::string Last() {
    std::lock_guard lock(m_mutex);
    return m_last;
  }

 private:
  const bool m_print;
  std::mutex m_mutex;
  std::string m_last;  // guarded by m_mutex
};

// Starts the server and the bridge, waits until a read goes through, then measures the path.
// An error text when the path could not be set up; throws std::runtime_error when the server's
// working directory cannot be laid out.
std::optional<std::string> MeasureThroughServer(const Options& options, uint16_t device_port,
                                                std::vector<Row>& rows) {
  const DeviceId id = *tools::ParseDeviceId(kDeviceId);
  bench::LaunchedServer server(options.paths, id);

  tools::EdgeBridgeSettings edge;
  edge.server = {"127.0.0.1", server.ModbusDevicePort(options.tls), options.tls, ""};
  edge.device = {"127.0.0.1", device_port, false, ""};
  edge.id = id;
  edge.password = *tools::MakePasswordField(kDevicePassword);
  edge.reconnect_first = kBridgeFirstRetry;
  edge.reconnect_last = kBridgeLastRetry;
  EdgeLog edge_log(options.verbose);
  tools::EdgeBridge bridge(edge, edge_log.Handler());
  bridge.Start();

  const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
  if (!bridge.WaitUntilBridging(kReadyTimeout)) {
    return "the edge bridge did not get through to the server's Modbus device port: " +
           edge_log.Last() + "\n" + server.Tail();
  }
  std::string probe = "no read was tried";
  while (std::chrono::steady_clock::now() < deadline) {
    probe = bench::ProbeModbusRead("127.0.0.1", server.ModbusClientPort(), kStartAddress,
                                   kRegisterCount, kProbeTimeout);
    if (probe.empty()) break;
    std::this_thread::sleep_for(kProbePause);
  }
  if (!probe.empty()) {
    return "no read got through the server's Modbus client port: " + probe +
           "\nedge bridge: " + edge_log.Last() + "\n" + server.Tail();
  }

  rows.push_back({"server", 1, Measure(server.ModbusClientPort(), 1, options)});
  rows.push_back(
      {"server", options.clients, Measure(server.ModbusClientPort(), options.clients, options)});
  if (!server.Running()) return "the server stopped during the run\n" + server.Tail();
  return std::nullopt;
}

const Row* Find(const std::vector<Row>& rows, const std::string& path, int clients) {
  for (const Row& row : rows) {
    if (row.path == path && row.clients == clients) return &row;
  }
  return nullptr;
}

void PrintTable(const Options& options, const std::vector<Row>& rows) {
  fmt::print(
      "Modbus TCP read holding registers {}..{} ({} registers), {:.1f} s per run after "
      "{:.1f} s warm-up\n",
      kStartAddress, kStartAddress + kRegisterCount - 1, kRegisterCount, options.seconds,
      options.seconds * kWarmUpShare);
  fmt::print("direct: libmodbus clients -> in-process device, one connection per client\n");
  fmt::print(
      "server: libmodbus clients -> launcher (Modbus client port) -> edge bridge ({}) -> "
      "device\n\n",
      options.tls ? "TLS" : "TCP");
  fmt::print("{:<7}{:>8}{:>11}{:>8}{:>12}{:>10}{:>10}{:>10}\n", "path", "clients", "answered",
             "failed", "req/s", "mean µs", "p50 µs", "p99 µs");
  for (const Row& row : rows) {
    const auto& r = row.result;
    fmt::print("{:<7}{:>8}{:>11}{:>8}{:>12.0f}{:>10.1f}{:>10.1f}{:>10.1f}\n", row.path, row.clients,
               r.answered, r.failed, r.PerSecond(), Micros(r.Mean()), Micros(r.Percentile(50)),
               Micros(r.Percentile(99)));
  }
  fmt::print("\n");
  const Row* direct_one = Find(rows, "direct", 1);
  const Row* server_one = Find(rows, "server", 1);
  const Row* direct_many = Find(rows, "direct", options.clients);
  const Row* server_many = Find(rows, "server", options.clients);
  if (!server_one || !server_many) {
    fmt::print("through the server: not measured{}\n",
               options.direct_only ? " (--direct-only)" : "");
  } else {
    const auto added = [&](std::chrono::nanoseconds server, std::chrono::nanoseconds direct) {
      return Micros(server) - Micros(direct);
    };
    const auto& s = server_one->result;
    const auto& d = direct_one->result;
    fmt::print("added by the server, 1 client: mean {:+.1f} µs, p50 {:+.1f} µs, p99 {:+.1f} µs\n",
               added(s.Mean(), d.Mean()), added(s.Percentile(50), d.Percentile(50)),
               added(s.Percentile(99), d.Percentile(99)));
    const double direct_rate = direct_many->result.PerSecond();
    fmt::print("throughput, {} clients: server {:.0f} req/s, direct {:.0f} req/s, ratio {:.2f}\n",
               options.clients, server_many->result.PerSecond(), direct_rate,
               direct_rate > 0 ? server_many->result.PerSecond() / direct_rate : 0.0);
  }
  for (const Row& row : rows) {
    if (!row.result.first_error.empty()) {
      fmt::print("{} with {} client(s), first failure: {}\n", row.path, row.clients,
                 row.result.first_error);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine line;
  line.AddOption("seconds", "S", "measured seconds per run (default 2; warm-up a tenth of it)");
  line.AddOption("clients", "N", "clients of the throughput runs (default 16)");
  line.AddFlag("direct-only", "measure the device directly only; no server is started");
  line.AddFlag("tls", "the edge bridge dials the server's TLS Modbus device port");
  line.AddOption("launcher", "PATH", "the launcher to start (default: this build's)");
  line.AddOption("modules", "DIR", "the plug-in directory (default: this build's)");
  line.AddFlag("verbose", "print the edge bridge's events on standard error");
  line.AddFlag("help", "print this help");
  if (auto error = line.Parse(argc, argv)) return UsageError(*error);
  if (line.Has("help")) {
    fmt::print("usage: {} [options]\n\noptions:\n{}", kProgram, line.OptionsHelp());
    return kExitOk;
  }
  Options options;
  if (auto error = ReadOptions(line, options)) return UsageError(*error);

  try {
    bench::InProcessModbusDevice device;
    std::vector<Row> rows;
    rows.push_back({"direct", 1, Measure(device.Port(), 1, options)});
    rows.push_back({"direct", options.clients, Measure(device.Port(), options.clients, options)});
    std::optional<std::string> server_error;
    if (!options.direct_only) {
      try {
        server_error = MeasureThroughServer(options, device.Port(), rows);
      } catch (const std::exception& error) {
        server_error = error.what();
      }
    }
    PrintTable(options, rows);
    if (server_error) {
      fmt::print(stderr, "{}: through the server: {}\n", kProgram, *server_error);
      return kExitFailed;
    }
    for (const Row& row : rows) {
      if (row.result.answered == 0) return kExitFailed;
    }
    return kExitOk;
  } catch (const std::exception& error) {
    fmt::print(stderr, "{}: {}\n", kProgram, error.what());
    return kExitFailed;
  }
}
