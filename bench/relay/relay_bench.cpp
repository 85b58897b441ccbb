// Relay benchmark: the server's relay paths side by side with the same device reached directly and
// through an L4 proxy chain (HAProxy), in one run, so that ratios cancel the machine's noise.
//
//   direct            libmodbus clients -> in-process Modbus device (one connection per client)
//   haproxy 1 hop     libmodbus clients -> HAProxy -> device
//   haproxy 2 hops    libmodbus clients -> HAProxy -> HAProxy -> device
//   ours modbus       libmodbus clients -> launcher (Modbus client port) -> calmnest-edge's bridge
//                     -> device; every client shares the bridge's one device connection
//   calmnest direct   Calmnest clients -> in-process Calmnest device (the reference of the
//                     Calmnest rows below)
//   calmnest haproxy  Calmnest clients -> HAProxy -> the same device (one hop, the L4 anchor of
//                     the Calmnest rows)
//   ours cache        Calmnest clients -> launcher -> simulated device; every read is of the same
//                     range, so the register cache answers
//   ours distinct     the same with no cache and distinct ranges: every read reaches the device
//
// Each path runs with 1 client (latency) and N clients (throughput). The table shows requests/s,
// the ratio to the path's direct reference, mean, p50 and p99 latency, and the mean and p50 the
// path adds over its reference. A second table holds the scale run: devices and clients held by
// the server (its RSS per connection) and the admission rate of a burst of client connections.
//
// Usage: relay_bench [--seconds S] [--clients N] [--devices D] [--no-scale] [--scale-only]
//                    [--paths haproxy,modbus,cache,distinct] [--launcher PATH] [--modules DIR]
//                    [--verbose]
// Exits 1 when a path could not be set up or got no answer, 2 on a usage error.

#include <fmt/core.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "calmnest_load.h"
#include "calmnest_tool_lib/command_line.h"
#include "calmnest_tool_lib/device_credentials.h"
#include "calmnest_tool_lib/device_simulator.h"
#include "calmnest_tool_lib/edge_bridge.h"
#include "direct_calmnest_device.h"
#include "haproxy_anchor.h"
#include "in_process_modbus_device.h"
#include "launched_server.h"
#include "mass_connections.h"
#include "modbus_load.h"

namespace {

using namespace calm_nest;
using namespace std::chrono_literals;
using bench::ModbusLoadResult;
using tools::CommandLine;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr const char* kProgram = "relay_bench";

constexpr double kDefaultSeconds = 2.0;
// The default of 2 seconds gives a warm-up of 0.2 seconds.
constexpr double kWarmUpShare = 0.1;
constexpr uint64_t kDefaultClients = 16;
constexpr uint64_t kMaxClients = 512;
constexpr uint64_t kDefaultDevices = 5000;
// The largest scale run has 6000 device and 2 * 6000 burst connections open together, 18000 in
// all, which stays under the 30000 of kScaleNetwork.
constexpr uint64_t kMaxDevices = 6000;
constexpr int kRegisterCount = 10;
constexpr char kDeviceId[] = "00112233445566778899AABBCCDDEEFF";
constexpr char kDevicePassword[] = "bW9kYnVz";
constexpr auto kReadyTimeout = 30s;
constexpr auto kProbePause = 100ms;
constexpr auto kProbeTimeout = 1000ms;
constexpr std::chrono::milliseconds kBridgeFirstRetry{100};
constexpr std::chrono::milliseconds kBridgeLastRetry{1000};
constexpr double kNanosPerMicro = 1000.0;
constexpr double kBytesPerKiB = 1024.0;

// Server settings of the relay runs: no pacing to speak of, no poll during the run, and the cache
// kept for the whole run (cache rows) or off (distinct rows).
constexpr const char* kCachedCalmnest =
    "KEEP_ALIVE_SEC=0\nCASH_LIFE_TIME_MS=3600000\nPERIODICAL_REQUEST_INTERVAL_MS=3600000\n"
    "TIMER_CASH_WAITING=200\nMQTT_BLOCK_MAX_SIZE=700\nMQTT_BLOCK_INTERVAL_MS=200\n"
    "REGS_PER_SEC=1000000000\nMAX_REGS_FOR_REQ=700\n";
constexpr const char* kUncachedCalmnest =
    "KEEP_ALIVE_SEC=0\nCASH_LIFE_TIME_MS=0\nPERIODICAL_REQUEST_INTERVAL_MS=3600000\n"
    "TIMER_CASH_WAITING=200\nMQTT_BLOCK_MAX_SIZE=700\nMQTT_BLOCK_INTERVAL_MS=200\n"
    "REGS_PER_SEC=1000000000\nMAX_REGS_FOR_REQ=700\n";
// The scale run holds more connections than the network plug-in's default cap, and dials all of
// them from one address, a window of them at a time before they authenticate.
constexpr const char* kScaleNetwork =
    "MAX_CONNECTIONS=30000\nMAX_UNAUTHENTICATED_PER_SOURCE=30000\n";
// Every device of the scale run registers from the one loopback address within seconds.
constexpr const char* kScaleGeneral = "NEW_DEVICES_PER_MINUTE_PER_IP=0\n";
constexpr size_t kScaleWindow = 512;
constexpr auto kScaleTimeout = 120s;
// Gives the server time to come to rest after a change in its connections, before memory or CPU
// time is read.
constexpr auto kSettle = 2s;

struct Options;
bool Wants(const Options& options, const std::string& group);

struct Options {
  double seconds = kDefaultSeconds;
  int clients = static_cast<int>(kDefaultClients);
  size_t devices = kDefaultDevices;
  bool relay = true;
  // Which groups of rows run: direct, haproxy, modbus, cache, distinct (the direct references
  // always run).
  std::string groups = "haproxy,modbus,cache,distinct";
  // [Network] lines for the servers of the relay rows, such as "IO_THREADS=1\n".
  std::string network;
  bool scale = true;
  bool verbose = false;
  bench::LaunchedServer::Paths paths{LAUNCHER_PATH, CALMNEST_MODULES_DIR,
                                     CALMNEST_SOURCE_DIR "/database/create_db.sql"};
};

// What the server process spent on a run, from /proc: context switches of all its threads and
// CPU time. Per request they are steady where wall-clock figures are not (a loaded machine).
struct ServerCost {
  // Holds running totals when read from /proc, and the difference of two readings once stored in a
  // row or in the scale figures.
  uint64_t switches = 0;
  double cpu_seconds = 0;
};

// One printed line of the relay table. Path and client count together are what Find looks a row up
// by.
struct Row {
  std::string path;
  std::string reference;  // the path whose figures this row is compared with
  int clients;
  ModbusLoadResult result;
  std::optional<ServerCost> server;  // for the rows through our server
};

bool Wants(const Options& options, const std::string& group) {
  // The commas around both sides make only whole names match: "modbus" is found in
  // ",haproxy,modbus," but "mod" is not. Blanks are not stripped, so "haproxy, modbus" does not
  // select modbus.
  return ("," + options.groups + ",").find("," + group + ",") != std::string::npos;
}

double Micros(std::chrono::nanoseconds value) {
  return static_cast<double>(value.count()) / kNanosPerMicro;
}

std::chrono::milliseconds Ms(double seconds) {
  // Fractions of a millisecond are cut off: 0.1 seconds become 100 ms.
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

ModbusLoadResult ModbusRun(uint16_t port, int clients, const Options& options) {
  // requests_per_client keeps its 0, which makes this a timed run, and the values read are checked
  // by default.
  bench::ModbusLoadSettings settings;
  settings.port = port;
  settings.clients = clients;
  settings.measured = Ms(options.seconds);
  settings.warm_up = Ms(options.seconds * kWarmUpShare);
  settings.register_count = kRegisterCount;
  return bench::RunModbusLoad(settings);
}

bench::CalmnestLoadSettings CalmnestSettings(uint16_t port, bench::CalmnestReadPattern pattern,
                                             const Options& options) {
  bench::CalmnestLoadSettings settings;
  settings.port = port;
  // The id and the password are constants of this program, so the optionals are taken without a
  // check here and below.
  settings.device = *tools::ParseDeviceId(kDeviceId);
  settings.password = *tools::MakePasswordField(kDevicePassword);
  settings.pattern = pattern;
  settings.register_count = kRegisterCount;
  settings.measured = Ms(options.seconds);
  settings.warm_up = Ms(options.seconds * kWarmUpShare);
  return settings;
}

// Sums the switches over the threads the process has now, and takes the CPU time from the process
// as a whole. The figures only make sense as a difference of two calls.
ServerCost ReadServerCost(int pid) {
  ServerCost cost;
  const std::string base = "/proc/" + std::to_string(pid);
  std::error_code ignored;
  // With the error code, a process that is gone gives an empty listing and a count of 0 instead of
  // an exception.
  for (const auto& task : std::filesystem::directory_iterator(base + "/task", ignored)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      // Both names are needed, as the match is on the start of the line and "nonvoluntary" does
      // not start with "voluntary".
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        cost.switches += std::stoull(line.substr(line.find(':') + 1));
      }
    }
  }
  // utime and stime are fields 14 and 15 of /proc/PID/stat, counted after the command's ')'.
  std::ifstream stat(base + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The last ')' is searched for because the command name may itself contain blanks and brackets,
  // which would upset a plain count of fields.
  const size_t close = text.rfind(')');
  if (close != std::string::npos) {
    // Skips the bracket and the blank after it, so the first word read is field 3, the process
    // state.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    uint64_t ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i >= 14) ticks += std::stoull(field);
    }
    // The kernel counts in clock ticks: 250 ticks at 100 per second are 2.5 seconds.
    cost.cpu_seconds = static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return cost;
}

// Runs one path twice, with one client for latency and with N for throughput, and appends a row
// for each. `run` gets the client count; a server_pid of 0 means that no process is to be charged,
// and the row's server cost stays empty.
void AddBoth(std::vector<Row>& rows, const std::string& path, const std::string& reference,
             const Options& options, const std::function<ModbusLoadResult(int)>& run,
             int server_pid = 0) {
  for (const int clients : {1, options.clients}) {
    // Read right before and right after the run, so that setting up and probing the path are not
    // charged to it.
    const ServerCost before = server_pid > 0 ? ReadServerCost(server_pid) : ServerCost{};
    Row row{path, reference, clients, run(clients), std::nullopt};
    if (server_pid > 0) {
      const ServerCost after = ReadServerCost(server_pid);
      row.server =
          ServerCost{after.switches - before.switches, after.cpu_seconds - before.cpu_seconds};
    }
    rows.push_back(std::move(row));
  }
}

// Tries `probe` until it returns an empty text or the ready time-out passes; the last error.
std::string WaitUntilReady(const std::function<std::string()>& probe) {
  const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
  // Returned as it stands only if the time ran out before the first probe.
  std::string error = "not tried";
  while (std::chrono::steady_clock::now() < deadline) {
    // A probe may itself block for its own time-out, so the wait can end somewhat after the
    // deadline.
    error = probe();
    if (error.empty()) return error;
    std::this_thread::sleep_for(kProbePause);
  }
  return error;
}

// Remembers the latest event text so that a failed set-up can say what the bridge or the device
// last reported. The lock allows events to arrive on another thread than the one that asks for the
// last.
class EventLog {
 public:
  explicit EventLog(bool print) : m_print(print) {}
  void Add(const std::string& text) {
    // Printed outside the lock, so a slow terminal does not hold up Last().
    if (m_print) fmt::print(stderr, "{}\n", text);
    std::lock_guard lock(m_mutex);
    m_last = text;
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

// The Modbus path through the launcher and the edge bridge, and the cache rows on the same server.
std::optional<std::string> MeasureModbusAndCache(const Options& options, uint16_t device_port,
                                                 std::vector<Row>& rows) {
  const DeviceId id = *tools::ParseDeviceId(kDeviceId);
  // The Calmnest device of the cache rows gets another id: one id is one device, of one protocol.
  const DeviceId calmnest_id = tools::DeviceIdAt(id, 1);
  bench::LaunchedServer server(options.paths, id, {kCachedCalmnest, options.network, ""});
  EventLog log(options.verbose);
  if (Wants(options, "modbus")) {
    tools::EdgeBridgeSettings edge;
    edge.server = {"127.0.0.1", server.ModbusDevicePort(false), false, ""};
    edge.device = {"127.0.0.1", device_port, false, ""};
    edge.id = id;
    edge.password = *tools::MakePasswordField(kDevicePassword);
    edge.reconnect_first = kBridgeFirstRetry;
    edge.reconnect_last = kBridgeLastRetry;
    tools::EdgeBridge bridge(
        edge, [&log](const tools::EdgeEvent& event) { log.Add("edge: " + event.text); });
    bridge.Start();
    if (!bridge.WaitUntilBridging(kReadyTimeout)) {
      return "the edge bridge did not get through: " + log.Last() + "\n" + server.Tail();
    }
    const std::string modbus_probe = WaitUntilReady([&] {
      return bench::ProbeModbusRead("127.0.0.1", server.ModbusClientPort(), 0, kRegisterCount,
                                    kProbeTimeout);
    });
    if (!modbus_probe.empty()) {
      return "no Modbus read got through the server: " + modbus_probe + "\n" + server.Tail();
    }
    AddBoth(
        rows, "ours modbus+edge", "direct", options,
        [&](int clients) { return ModbusRun(server.ModbusClientPort(), clients, options); },
        server.Pid());
    bridge.Stop();
  }
  if (!Wants(options, "cache")) return std::nullopt;

  tools::DeviceSimulatorSettings simulated;
  simulated.endpoint = {"127.0.0.1", server.CalmnestDevicePort(), false, ""};
  simulated.first_id = calmnest_id;
  simulated.password = *tools::MakePasswordField(kDevicePassword);
  tools::DeviceSimulator device(
      simulated, [&log](const tools::DeviceEvent& event) { log.Add("device: " + event.text); });
  device.Start();
  auto settings =
      CalmnestSettings(server.CalmnestClientPort(), bench::CalmnestReadPattern::SameRange, options);
  settings.device = calmnest_id;
  const std::string probe = WaitUntilReady([&] { return bench::ProbeCalmnestRead(settings); });
  if (!probe.empty()) {
    return "no Calmnest read got through the server: " + probe + "\n" + server.Tail();
  }
  AddBoth(
      rows, "ours calmnest cache", "calmnest direct", options,
      [&](int clients) {
        settings.clients = clients;
        return bench::RunCalmnestLoad(settings);
      },
      server.Pid());
  device.Stop();
  if (!server.Running()) return "the server stopped during the run\n" + server.Tail();
  return std::nullopt;
}

std::optional<std::string> MeasureDistinct(const Options& options, std::vector<Row>& rows) {
  const DeviceId id = *tools::ParseDeviceId(kDeviceId);
  bench::LaunchedServer server(options.paths, id, {kUncachedCalmnest, options.network, ""});
  EventLog log(options.verbose);
  tools::DeviceSimulatorSettings simulated;
  simulated.endpoint = {"127.0.0.1", server.CalmnestDevicePort(), false, ""};
  simulated.first_id = id;
  simulated.password = *tools::MakePasswordField(kDevicePassword);
  tools::DeviceSimulator device(
      simulated, [&log](const tools::DeviceEvent& event) { log.Add("device: " + event.text); });
  device.Start();
  auto settings = CalmnestSettings(server.CalmnestClientPort(),
                                   bench::CalmnestReadPattern::DistinctRanges, options);
  const std::string probe = WaitUntilReady([&] { return bench::ProbeCalmnestRead(settings); });
  if (!probe.empty()) {
    return "no Calmnest read got through the server: " + probe + "\n" + server.Tail();
  }
  AddBoth(
      rows, "ours calmnest distinct", "calmnest direct", options,
      [&](int clients) {
        settings.clients = clients;
        return bench::RunCalmnestLoad(settings);
      },
      server.Pid());
  device.Stop();
  if (!server.Running()) return "the server stopped during the run\n" + server.Tail();
  return std::nullopt;
}

// The pointer goes into `rows` and is valid only while no row is added. With --clients 1 a path
// has two rows of the same key, and the first is found.
const Row* Find(const std::vector<Row>& rows, const std::string& path, int clients) {
  for (const Row& row : rows) {
    if (row.path == path && row.clients == clients) return &row;
  }
  return nullptr;
}

void PrintRelayTable(const Options& options, const std::vector<Row>& rows) {
  fmt::print("Relay paths: reads of {} registers, {:.1f} s per run after {:.1f} s warm-up\n",
             kRegisterCount, options.seconds, options.seconds * kWarmUpShare);
  fmt::print("{:<24}{:>8}{:>10}{:>8}{:>10}{:>10}{:>10}{:>12}{:>12}{:>10}{:>10}\n", "path",
             "clients", "req/s", "ratio", "mean µs", "p50 µs", "p99 µs", "+mean µs", "+p50 µs",
             "srv cs/r", "srv µs/r");
  // Each row is set against the reference row with the same client count: 20000 requests/s over a
  // reference of 40000 give a ratio of 0.50, and a mean of 80 µs over one of 50 µs shows as +30.0.
  for (const Row& row : rows) {
    const auto& r = row.result;
    const Row* reference = Find(rows, row.reference, row.clients);
    std::string ratio = "-";
    std::string added_mean = "-";
    std::string added_p50 = "-";
    // Without a reference row, or with one that answered nothing, the three columns keep their
    // dash, which also avoids a division by zero.
    if (reference != nullptr && reference != &row && reference->result.PerSecond() > 0) {
      const auto& d = reference->result;
      ratio = fmt::format("{:.2f}", r.PerSecond() / d.PerSecond());
      added_mean = fmt::format("{:+.1f}", Micros(r.Mean()) - Micros(d.Mean()));
      added_p50 = fmt::format("{:+.1f}", Micros(r.Percentile(50)) - Micros(d.Percentile(50)));
    } else if (reference == &row) {
      ratio = "1.00";
    }
    std::string switches = "-";
    std::string cpu = "-";
    // Rows that do not pass through our server have no cost to show. As an example, 1.5 CPU
    // seconds over 30000 answers print as 50.0 µs each.
    if (row.server && r.answered > 0) {
      const auto answered = static_cast<double>(r.answered);
      switches = fmt::format("{:.1f}", static_cast<double>(row.server->switches) / answered);
      cpu = fmt::format("{:.1f}", row.server->cpu_seconds * 1e6 / answered);
    }
    fmt::print("{:<24}{:>8}{:>10.0f}{:>8}{:>10.1f}{:>10.1f}{:>10.1f}{:>12}{:>12}{:>10}{:>10}\n",
               row.path, row.clients, r.PerSecond(), ratio, Micros(r.Mean()),
               Micros(r.Percentile(50)), Micros(r.Percentile(99)), added_mean, added_p50, switches,
               cpu);
  }
  // The messages follow after the whole table so that its lines stay together. A path without any
  // answer is named even when no failure was counted, as when no client could connect.
  for (const Row& row : rows) {
    if (row.result.failed > 0 || row.result.answered == 0) {
      fmt::print("{} with {} client(s): {} failed; first failure: {}\n", row.path, row.clients,
                 row.result.failed, row.result.first_error);
    }
  }
}

// Resident set of a process in bytes, from /proc; 0 when it cannot be read.
uint64_t ResidentBytes(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The value follows the 6 characters of the name and is in KiB: "VmRSS: 20480 kB" gives
    // 20971520 bytes. stoull skips the blanks before the number and stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Filled step by step by MeasureScale; after an early return the remaining figures are 0, and the
// table is printed all the same.
struct ScaleFigures {
  size_t devices = 0;
  size_t clients = 0;
  uint64_t rss_before = 0;
  uint64_t rss_held = 0;
  bench::MassOpenResult device_open;
  bench::MassOpenResult client_open;
  bench::MassOpenResult burst;
  ServerCost burst_cost;  // what the server spent on the burst
};

std::optional<std::string> MeasureScale(const Options& options, ScaleFigures& figures) {
  const DeviceId first = *tools::ParseDeviceId(kDeviceId);
  const auto password = *tools::MakePasswordField(kDevicePassword);
  bench::LaunchedServer server(options.paths, first,
                               {kUncachedCalmnest, kScaleNetwork, kScaleGeneral});
  const std::string probe_error = WaitUntilReady([&] {
    // The server is up once its client port answers; a refusal (102) for a device that is not
    // there yet is an answer too.
    bench::MassConnections probe;
    const auto result = probe.Open(
        server.CalmnestClientPort(), 1, 1,
        [&](size_t) {
          return tools::BuildClientAuth({{0, 0, first}, 0, password, {}});
        },
        false, kProbeTimeout);
    return result.opened == 1 ? std::string() : result.first_error;
  });
  if (!probe_error.empty()) return "the server did not come up: " + probe_error;
  std::this_thread::sleep_for(kSettle);
  figures.rss_before = ResidentBytes(server.Pid());

  const size_t devices = options.devices;
  bench::MassConnections device_side;
  figures.device_open = device_side.Open(
      server.CalmnestDevicePort(), devices, kScaleWindow,
      [&](size_t i) {
        return tools::BuildDeviceAuth({0, 0, tools::DeviceIdAt(first, i)}, password);
      },
      false, kScaleTimeout);
  const auto client_frame = [&](size_t i) {
    return tools::BuildClientAuth({{0, 0, tools::DeviceIdAt(first, i % devices)}, 0, password, {}});
  };
  {
    bench::MassConnections clients;
    figures.client_open = clients.Open(server.CalmnestClientPort(), devices, kScaleWindow,
                                       client_frame, true, kScaleTimeout);
    std::this_thread::sleep_for(kSettle);
    figures.devices = device_side.Held();
    figures.clients = clients.Held();
    figures.rss_held = ResidentBytes(server.Pid());
  }
  std::this_thread::sleep_for(kSettle);
  bench::MassConnections burst;
  const ServerCost before_burst = ReadServerCost(server.Pid());
  figures.burst = burst.Open(server.CalmnestClientPort(), 2 * devices, kScaleWindow, client_frame,
                             true, kScaleTimeout);
  const ServerCost after_burst = ReadServerCost(server.Pid());
  figures.burst_cost = {after_burst.switches - before_burst.switches,
                        after_burst.cpu_seconds - before_burst.cpu_seconds};
  if (!server.Running()) return "the server stopped during the scale run\n" + server.Tail();
  return std::nullopt;
}

void PrintScaleTable(const ScaleFigures& f) {
  // Counts only the connections that succeeded: 10000 opened in 4 seconds are 2500 per second. An
  // open that never ran has no elapsed time and gives 0.
  const auto rate = [](const bench::MassOpenResult& r) {
    const double seconds = std::chrono::duration<double>(r.elapsed).count();
    return seconds > 0 ? static_cast<double>(r.opened) / seconds : 0.0;
  };
  const size_t held = f.devices + f.clients;
  fmt::print("\nScale: {} devices + {} clients held (Calmnest, plain TCP)\n", f.devices, f.clients);
  fmt::print("{:<44}{:>14}\n", "measure", "value");
  fmt::print("{:<44}{:>14.1f}\n", "server RSS before, MiB",
             f.rss_before / kBytesPerKiB / kBytesPerKiB);
  fmt::print("{:<44}{:>14.1f}\n", "server RSS holding them, MiB",
             f.rss_held / kBytesPerKiB / kBytesPerKiB);
  // Growth over the baseline divided by all held connections: 100 MiB more for 10000 of them print
  // as 10.2 KiB. The comparison comes first because the sizes are unsigned and a smaller second
  // reading would wrap round.
  fmt::print("{:<44}{:>14.1f}\n", "RSS per held connection, KiB",
             held > 0 && f.rss_held > f.rss_before
                 ? static_cast<double>(f.rss_held - f.rss_before) / kBytesPerKiB /
                       static_cast<double>(held)
                 : 0.0);
  fmt::print("{:<44}{:>14.0f}\n", "device connections opened per second", rate(f.device_open));
  fmt::print("{:<44}{:>14.0f}\n", "clients admitted per second (first 5,000)", rate(f.client_open));
  fmt::print(
      "{:<44}{:>14.0f}\n",
      fmt::format("admission burst of {} clients, per second", f.burst.opened + f.burst.failed),
      rate(f.burst));
  // At least 1, so that a burst in which nobody was admitted does not divide by zero.
  const double admitted = static_cast<double>(std::max<size_t>(f.burst.opened, 1));
  fmt::print("{:<44}{:>14.1f}\n", "server CPU per admission in the burst, µs",
             f.burst_cost.cpu_seconds * 1e6 / admitted);
  fmt::print("{:<44}{:>14.1f}\n", "server context switches per admission",
             static_cast<double>(f.burst_cost.switches) / admitted);
  for (const auto* r : {&f.device_open, &f.client_open, &f.burst}) {
    if (r->failed > 0) fmt::print("{} failed; first failure: {}\n", r->failed, r->first_error);
  }
}

int UsageError(const std::string& message) {
  fmt::print(stderr, "{}: {}\nTry '{} --help'.\n", kProgram, message, kProgram);
  return kExitUsage;
}

// Changes only what the command line names, so the defaults in Options hold for the rest. Returns
// the text of the first error found, or nothing.
std::optional<std::string> ReadOptions(const CommandLine& line, Options& options) {
  if (auto seconds = line.Value("seconds")) {
    try {
      options.seconds = std::stod(*seconds);
    } catch (const std::exception&) {
      return "--seconds needs a number";
    }
    if (options.seconds < 0.1 || options.seconds > 3600) return "--seconds needs 0.1 to 3600";
  }
  if (auto clients = line.Value("clients")) {
    const auto parsed = tools::ParseUnsigned(*clients, kMaxClients);
    if (!parsed || *parsed == 0) return "--clients needs 1.." + std::to_string(kMaxClients);
    options.clients = static_cast<int>(*parsed);
  }
  if (auto devices = line.Value("devices")) {
    const auto parsed = tools::ParseUnsigned(*devices, kMaxDevices);
    if (!parsed || *parsed == 0) return "--devices needs 1.." + std::to_string(kMaxDevices);
    options.devices = static_cast<size_t>(*parsed);
  }
  // Two separate switches: --no-scale leaves the relay table, --scale-only leaves the scale table.
  options.scale = !line.Has("no-scale");
  options.relay = !line.Has("scale-only");
  options.verbose = line.Has("verbose");
  if (auto groups = line.Value("paths")) options.groups = *groups;
  // Completes the setting to a whole line, like the built-in settings strings.
  if (auto network = line.Value("network")) options.network = *network + "\n";
  if (auto launcher = line.Value("launcher")) options.paths.launcher = *launcher;
  if (auto modules = line.Value("modules")) options.paths.modules_dir = *modules;
  return std::nullopt;
}

// The scale run needs about three descriptors per held connection between this process and the
// server (which inherits the limit).
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // Raising the soft limit up to the hard one needs no privileges. If it fails, the run goes on
  // with the limit it has.
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine line;
  line.AddOption("seconds", "S", "measured seconds per run (default 2; warm-up a tenth of it)");
  line.AddOption("clients", "N", "clients of the throughput runs (default 16)");
  line.AddOption("devices", "D", "devices (and clients) held by the scale run (default 5000)");
  line.AddFlag("no-scale", "skip the scale run");
  line.AddFlag("scale-only", "run the scale table only");
  line.AddOption("paths", "LIST",
                 "row groups to run, of haproxy,modbus,cache,distinct (default: all)");
  line.AddOption("network", "KEY=VALUE",
                 "a [Network] setting for the servers of the relay rows, e.g. IO_THREADS=1");
  line.AddOption("launcher", "PATH", "the launcher to start (default: this build's)");
  line.AddOption("modules", "DIR", "the plug-in directory (default: this build's)");
  line.AddFlag("verbose", "print the bridge's and the devices' events on standard error");
  line.AddFlag("help", "print this help");
  if (auto error = line.Parse(argc, argv)) return UsageError(*error);
  if (line.Has("help")) {
    fmt::print("usage: {} [options]\n\noptions:\n{}", kProgram, line.OptionsHelp());
    return kExitOk;
  }
  Options options;
  if (auto error = ReadOptions(line, options)) return UsageError(*error);
  RaiseDescriptorLimit();

  bool failed = false;
  try {
    if (options.relay) {
      std::vector<Row> rows;
      std::vector<std::string> errors;
      bench::InProcessModbusDevice modbus_device;
      AddBoth(rows, "direct", "direct", options,
              [&](int clients) { return ModbusRun(modbus_device.Port(), clients, options); });
      const auto program = bench::HaproxyAnchor::FindProgram();
      if (!Wants(options, "haproxy")) {
      } else if (program) {
        try {
          bench::HaproxyAnchor haproxy(*program, modbus_device.Port());
          AddBoth(rows, "haproxy 1 hop", "direct", options,
                  [&](int clients) { return ModbusRun(haproxy.OneHopPort(), clients, options); });
          AddBoth(rows, "haproxy 2 hops", "direct", options,
                  [&](int clients) { return ModbusRun(haproxy.TwoHopPort(), clients, options); });
        } catch (const std::exception& error) {
          errors.push_back(std::string("HAProxy: ") + error.what());
        }
      } else {
        errors.push_back("HAProxy is not installed (Debian package haproxy): its rows are skipped");
      }
      const auto guarded = [&](const char* what,
                               const std::function<std::optional<std::string>()>& run) {
        try {
          if (auto error = run()) errors.push_back(std::string(what) + ": " + *error);
        } catch (const std::exception& error) {
          errors.push_back(std::string(what) + ": " + error.what());
        }
      };
      if (Wants(options, "modbus") || Wants(options, "cache")) {
        guarded("through the server (Modbus, cache)",
                [&] { return MeasureModbusAndCache(options, modbus_device.Port(), rows); });
      }
      {
        bench::DirectCalmnestDevice calmnest_device;
        auto settings = CalmnestSettings(calmnest_device.Port(),
                                         bench::CalmnestReadPattern::SameRange, options);
        AddBoth(rows, "calmnest direct", "calmnest direct", options, [&](int clients) {
          settings.clients = clients;
          return bench::RunCalmnestLoad(settings);
        });
        if (Wants(options, "haproxy") && program) {
          try {
            bench::HaproxyAnchor haproxy(*program, calmnest_device.Port());
            auto proxied = settings;
            proxied.port = haproxy.OneHopPort();
            AddBoth(rows, "calmnest haproxy 1 hop", "calmnest direct", options, [&](int clients) {
              proxied.clients = clients;
              return bench::RunCalmnestLoad(proxied);
            });
          } catch (const std::exception& error) {
            errors.push_back(std::string("HAProxy (Calmnest): ") + error.what());
          }
        }
      }
      if (Wants(options, "distinct")) {
        guarded("through the server (distinct ranges)",
                [&] { return MeasureDistinct(options, rows); });
      }
      PrintRelayTable(options, rows);
      for (const auto& error : errors) fmt::print(stderr, "{}: {}\n", kProgram, error);
      for (const Row& row : rows) failed = failed || row.result.answered == 0;
      failed = failed || std::any_of(errors.begin(), errors.end(), [](const std::string& e) {
                 return e.rfind("HAProxy", 0) != 0;
               });
    }
    if (options.scale) {
      ScaleFigures figures;
      const auto error = MeasureScale(options, figures);
      PrintScaleTable(figures);
      if (error) {
        fmt::print(stderr, "{}: scale run: {}\n", kProgram, *error);
        failed = true;
      }
    }
  } catch (const std::exception& error) {
    fmt::print(stderr, "{}: {}\n", kProgram, error.what());
    return kExitFailed;
  }
  return failed ? kExitFailed : kExitOk;
}
