// Admission of many devices and clients by the connection hub, with the history kept in the
// database and without, in one run: the hub on an in-process core, authentication workers and
// relays replaced by fakes, the database a real SQLite file. Prints a table.
//
//   history_bench [devices, default 5000] [clients, default 5000] [rounds, default 3]
//                 [off|on|queued: only that mode, for profiling]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "calm_nest/db_connection_interface.h"
#include "calm_nest/network/external_client.h"
#include "calm_nest/object_ids.h"
#include "connection_hub.h"
#include "db_connection.h"
#include "fake_server.h"
#include "hub_fakes.h"
#include "in_process_core.h"
#include "sqlite_connection.h"
#include "temp_dir.h"

namespace calm_nest::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A connection that carries nothing: only its address matters to the hub.
class QuietConnection : public IExternalClient {
 public:
  // Address and port are fixed here and returned unchanged by GetIp and GetPeerInfo, which is how
  // each simulated peer is told from the next.
  QuietConnection(std::string ip, uint16_t port) : m_ip(std::move(ip)), m_port(port) {}
  void SetCallbacks(Callback, Callback, Callback, Callback, Callback) override {}
  void ResetCallbacks() override {}
  std::vector<uint8_t> ReadAll() override { return {}; }
  size_t BytesAvailable() override { return 0; }
  bool WaitForReadyRead(uint32_t) override { return false; }
  // All three Write overloads drop the bytes and report the full size as written, so a caller sees
  // neither a partial write nor an error and has nothing to send again.
  int64_t Write(Span<uint8_t> data) override { return static_cast<int64_t>(data.size); }
  int64_t Write(const std::vector<uint8_t>& data) override {
    return static_cast<int64_t>(data.size());
  }
  int64_t Write(const uint8_t*, size_t size) override { return static_cast<int64_t>(size); }
  bool Flush() override { return true; }
  void Close() override {}
  uint64_t BytesToWrite() override { return 0; }
  bool IsSecure() override { return false; }
  // Stays true even after Close, which does nothing: a connection's state does not change during a
  // round.
  bool IsConnected() override { return true; }
  std::string GetPeerInfo() override { return m_ip + ":" + std::to_string(m_port); }
  std::string GetIp() override { return m_ip; }
  void PrintParameters(std::ostream& out) override { out << GetPeerInfo(); }

 private:
  // Const and set once in the constructor, so reading them from several threads needs no lock.
  const std::string m_ip;
  const uint16_t m_port;
};

// A base64 password of the frame's 36 bytes.
const std::string kPassword = "Y2UkgR9ha5AxHZU2xXInTCNrg6P5s2DfKEEe";

// The whole index goes into bytes 12 to 15, lowest byte first, so two different indices never
// share an id. Byte 5 varies with the index as well, modulo 256. Index 5000 (0x1388) gives byte 12
// = 0x88, byte 13 = 0x13 and byte 5 = 0xA8, since 5000 * 37 = 185000 leaves 168.
DeviceId Device(uint32_t index) {
  DeviceId id;
  id.bytes[0] = 0xB0;
  for (size_t i = 0; i < 4; ++i) id.bytes[12 + i] = static_cast<uint8_t>(index >> (8 * i));
  id.bytes[5] = static_cast<uint8_t>(index * 37);
  return id;
}

// Spreads the low 24 bits of the index over the last three parts of the address: 5000 = 19 * 256 +
// 136 becomes 10.0.19.136. Addresses are distinct as long as indices stay below 2^24.
std::string Address(uint32_t index) {
  return "10." + std::to_string((index >> 16) & 0xFF) + "." + std::to_string((index >> 8) & 0xFF) +
         "." + std::to_string(index & 0xFF);
}

// CPU time of the calling thread: what admission itself costs, apart from other processes and
// the writer's threads competing for the machine's cores.
double ThreadCpuMs() {
  // The clock belongs to the thread that reads it, so two readings can be subtracted only when
  // both were taken on the same thread, as RunRound does.
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Wall times in one result share one starting point, so written_ms includes the admission and is
// not the extra time after it.
struct RoundResult {
  double admission_ms = 0;
  double admission_cpu_ms = 0;
  double written_ms = 0;  // until the database holds everything; 0 without persistence
};

// A failed query gives -1, which is below every target in RunRound's waiting loop, even a target
// of 0, so the loop goes on polling. The comparison there is signed, because the 32-bit counts are
// widened to int64_t.
int64_t Count(CnDbConnectionInterface& connection, const std::string& table) {
  const DbQueryResult result = connection.Query("SELECT count(*) FROM " + table);
  if (result.code != 0 || result.rows.empty()) return -1;
  return std::get<int64_t>(result.rows[0][0]);
}

// kQueued: the history is kept, but the database cannot be reached, so the writer never runs and
// only the hub's side of the hand-over is measured.
enum class Mode { kOff, kOn, kQueued };

// Builds a core, a directory, a database and a hub for this round alone, so rows of an earlier
// round can neither slow this one nor satisfy its counts. Setup stays outside the measured time; a
// setup that fails ends the whole program with exit code 1.
RoundResult RunRound(Mode mode, uint32_t devices, uint32_t clients) {
  const bool persistence = mode != Mode::kOff;
  test::InProcessCore core;
  test::TempDir dir;
  DbSettings settings;
  settings.name = (dir.Path() / "history.db").string();
  {
    std::ifstream in(std::string(CALMNEST_SOURCE_DIR) + "/database/create_db.sql",
                     std::ios::binary);
    const std::string script(std::istreambuf_iterator<char>(in), {});
    // The tables are created before the hub starts, and the end of this block releases the
    // creating connection before the measured code opens its own.
    sqlite::SqLiteConnection creator;
    if (!creator.CreateDatabase(settings) || creator.Execute(script) != 0) {
      std::fprintf(stderr, "could not create the database\n");
      std::exit(1);
    }
  }
  // Guards last_worker, which the worker factory below fills and take_worker empties.
  std::mutex mutex;
  std::shared_ptr<test::FakeAuthWorker> last_worker;
  test::FakeServer::Reset();
  core.RegisterObject(std::string(connection_hub::kTcpServerId),
                      [] { return std::make_shared<test::FakeServer>(false); });
  core.RegisterObject(std::string(connection_hub::kSslServerId),
                      [] { return std::make_shared<test::FakeServer>(true); });
  // Hands the new worker to the core and also remembers it, so that the admission loops can report
  // its result in place of real authentication. The lambda refers to locals of RunRound, so it
  // must not be called after they are gone.
  core.RegisterObject(std::string(object_ids::kCalmnestAuthWorker), [&] {
    auto worker = std::make_shared<test::FakeAuthWorker>();
    std::lock_guard lock(mutex);
    last_worker = worker;
    return worker;
  });
  core.RegisterObject(std::string(object_ids::kDeviceRelay),
                      [] { return std::make_shared<test::FakeRelay>(); });
  // A null object is how kQueued makes the database unreachable, while KEEP_HISTORY stays 1 in the
  // settings below.
  core.RegisterObject(std::string(kDbConnectionId), [settings, mode]() -> std::shared_ptr<IObject> {
    if (mode == Mode::kQueued) return nullptr;
    return std::make_shared<data_store::DbConnection>(settings,
                                                      std::make_shared<sqlite::SqLiteConnection>());
  });
  dir.Write("settings.ini",
            "[General]\nDEVICE_PORT=7201\nCLIENT_PORT=7202\nDEVICE_SSL_PORT=7203\n"
            "CLIENT_SSL_PORT=7204\nAUTH_TIMEOUT_SEC=0\n[Database]\nKEEP_HISTORY=" +
                std::string(persistence ? "1" : "0") + "\n");
  // settings.ini has to be written before this point: Start runs with the round's directory as
  // working directory, and the inner scope limits that change to the start.
  auto hub = std::make_shared<connection_hub::ConnectionHub>();
  {
    test::ScopedWorkingDir cwd(dir.Path());
    if (!hub->Start()) {
      std::fprintf(stderr, "the hub did not start\n");
      std::exit(1);
    }
  }
  // Moving out of the shared pointer leaves it null, so each worker is taken at most once. A call
  // with no new worker returns null, and the loops then skip the report.
  auto take_worker = [&] {
    std::lock_guard lock(mutex);
    return std::move(last_worker);
  };
  // The characters are passed on as bytes as they stand; nothing is decoded here.
  const std::vector<uint8_t> password(kPassword.begin(), kPassword.end());

  const auto start = Clock::now();
  const double cpu_start = ThreadCpuMs();
  // One admission is the new connection followed by its worker's report, both on this thread. The
  // worker must be taken right after OnNewDeviceConnection, because the next one created replaces
  // it in last_worker. Devices share a port and differ by address.
  for (uint32_t i = 0; i < devices; ++i) {
    auto connection = std::make_shared<QuietConnection>(Address(i), 40000);
    hub->OnNewDeviceConnection(connection);
    if (auto worker = take_worker()) {
      worker->ReportDevice({Device(i), password, std::string(kCalmnestProtocol), connection, 0});
    }
  }
  // Client addresses continue where the device addresses end: with 5000 devices, client 0 uses
  // index 5000. The port is only the low 16 bits of i, so the address is what keeps clients apart.
  for (uint32_t i = 0; i < clients; ++i) {
    auto connection =
        std::make_shared<QuietConnection>(Address(i + devices), static_cast<uint16_t>(i));
    hub->OnNewClientConnection(connection);
    if (auto worker = take_worker()) {
      // The low 16 bits of i make the key distinct for up to 65536 clients; client 5000 gets 0x88
      // and 0x13 in the first two bytes.
      std::vector<uint8_t> key(16, 0);
      key[0] = static_cast<uint8_t>(i);
      key[1] = static_cast<uint8_t>(i >> 8);
      // Clients are dealt out to the devices in turn: with 5000 devices, client 5001 asks for
      // device 1. The max keeps the remainder from dividing by zero when there are no devices.
      worker->ReportClient({Device(i % std::max<uint32_t>(devices, 1)), key, password,
                            std::string(kCalmnestProtocol), connection, 1, 2, 3});
    }
  }
  const auto admitted = Clock::now();
  RoundResult result;
  result.admission_cpu_ms = ThreadCpuMs() - cpu_start;
  result.admission_ms = std::chrono::duration<double, std::milli>(admitted - start).count();
  // Only kOn has rows to wait for: kOff keeps no history and kQueued has no connection to write
  // through.
  if (mode == Mode::kOn) {
    auto reader = std::make_shared<data_store::DbConnection>(
        settings, std::make_shared<sqlite::SqLiteConnection>());
    reader->Connect();
    // The wait expects two journal rows per admission, so 5000 devices and 5000 clients need
    // 20000. The cast makes the sum 64 bits wide before it is doubled.
    const int64_t journal = 2 * (static_cast<int64_t>(devices) + clients);
    // Bounds the wait, so that rows that never arrive cannot hang the benchmark.
    const auto deadline = Clock::now() + 120s;
    while (Clock::now() < deadline &&
           (Count(*reader, "devices") < devices || Count(*reader, "clients") < clients ||
            Count(*reader, "journal_events") < journal)) {
      // The pause keeps the polling from taking the database and a core for itself; written_ms is
      // only as fine as this pause plus the three counts.
      std::this_thread::sleep_for(2ms);
    }
    result.written_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  // The hub is stopped and released while the locals that the factories refer to still exist.
  hub->Stop();
  hub.reset();
  return result;
}

// Takes a copy, so sorting leaves the caller's order alone. An even count gives the upper of the
// two middle values: of four, the third smallest. The list must not be empty.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace
}  // namespace calm_nest::bench

int main(int argc, char** argv) {
  using calm_nest::bench::Median;
  using calm_nest::bench::Mode;
  using calm_nest::bench::RoundResult;
  using calm_nest::bench::RunRound;
  const uint32_t devices = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 5000;
  const uint32_t clients = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 5000;
  // At least one round, because Median needs a value; text that is not a number counts as 0 and
  // becomes 1 too.
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const std::string only = argc > 4 ? argv[4] : "";
  if (!only.empty() && only != "off" && only != "on" && only != "queued") {
    std::fprintf(stderr, "the mode is off, on or queued\n");
    return 2;
  }
  if (!only.empty()) {
    // One mode alone, for a profiler: no table, only each round's admission time.
    const Mode mode = only == "off" ? Mode::kOff : only == "on" ? Mode::kOn : Mode::kQueued;
    // There is no warm-up in this branch, so round 0 also carries the cost of a cold start.
    for (int round = 0; round < rounds; ++round) {
      const RoundResult result = RunRound(mode, devices, clients);
      std::printf("%s round %d: admission %.1f ms, admitting thread CPU %.1f ms\n", only.c_str(),
                  round, result.admission_ms, result.admission_cpu_ms);
    }
    return 0;
  }

  std::vector<RoundResult> off;
  std::vector<RoundResult> on;
  std::vector<RoundResult> queued;
  // A first round of each mode warms the allocator and the file system up and is not counted.
  RunRound(Mode::kOff, devices, clients);
  RunRound(Mode::kQueued, devices, clients);
  RunRound(Mode::kOn, devices, clients);
  // Alternating rounds, so that a slow moment of a shared machine hits every mode alike.
  for (int round = 0; round < rounds; ++round) {
    off.push_back(RunRound(Mode::kOff, devices, clients));
    queued.push_back(RunRound(Mode::kQueued, devices, clients));
    on.push_back(RunRound(Mode::kOn, devices, clients));
  }
  // Takes the field as a pointer to member, so one helper serves every column. Each column gets
  // its own median, so the figures in a table row may come from different rounds.
  const auto median = [](const std::vector<RoundResult>& results, double RoundResult::*field) {
    std::vector<double> values;
    for (const auto& result : results) values.push_back(result.*field);
    return Median(values);
  };
  const double admissions = static_cast<double>(devices) + clients;
  // The mode without history is the base of both ratio columns, so its own row shows 1.00 in each.
  const double off_ms = median(off, &RoundResult::admission_ms);
  const double off_cpu = median(off, &RoundResult::admission_cpu_ms);
  std::printf("\nAdmission of %u devices and %u clients by the hub (median of %d rounds)\n\n",
              devices, clients, rounds);
  std::printf(
      "| history in the database | admission ms | ratio | admitting thread CPU ms | ratio | "
      "admissions/s | all rows committed ms |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|\n");
  // Times are in milliseconds, hence the factor 1000 in the rate: 10000 admissions in 250 ms are
  // 40000 per second.
  const auto row = [&](const char* name, const std::vector<RoundResult>& results, bool written) {
    const double wall = median(results, &RoundResult::admission_ms);
    const double cpu = median(results, &RoundResult::admission_cpu_ms);
    // The dash stays for modes in which RunRound did not wait for the database and written_ms is
    // 0.
    char committed[32] = "-";
    if (written) {
      std::snprintf(committed, sizeof(committed), "%.1f",
                    median(results, &RoundResult::written_ms));
    }
    std::printf("| %s | %.1f | %.2f | %.1f | %.2f | %.0f | %s |\n", name, wall, wall / off_ms, cpu,
                cpu / off_cpu, admissions / wall * 1000.0, committed);
  };
  row("off", off, false);
  row("on", on, true);
  row("on, writer idle (database unreachable)", queued, false);
  return 0;
}
