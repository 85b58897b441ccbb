/*
 * Tests the connection hub from an accepted connection to an admitted or refused device or client.
 * The hub asks the in-process core for listeners, workers, relays, a REST API and a cluster by
 * identifier, and gets fakes. A typical test starts the hub from a temporary settings file,
 * announces a connection on a port's fake listener, lets the fake worker ask or report, and then
 * reads the relays, the device history, the journal and the log. Derived fixtures add Modbus ports
 * or a cluster; parameterised ones run one scenario over a table of cases.
 */
#include "connection_hub.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "calm_nest/globals.h"
#include "core_test_access.h"
#include "fake_server.h"
#include "hub_fakes.h"
#include "in_process_core.h"
#include "temp_dir.h"

namespace calm_nest::connection_hub {
namespace {

using test::FakeAuthWorker;
using test::FakeRelay;
using test::FakeRestApi;
using test::FakeServer;
using test::PeerConnection;
using test::WaitUntil;
using Result = IAuthWorker::AuthRequestResult;
using namespace std::chrono_literals;

// Hub log lines start with the qualified class name, then the function's name, a space and the
// message. A search for kPrefix + "Start " therefore matches only what ConnectionHub::Start wrote,
// and OperationLines cuts the message off at that first space.
const std::string kPrefix = "calm_nest::connection_hub::ConnectionHub::";

// Ports of the fake listeners, which open nothing.
constexpr uint32_t kDevicePort = 7101;
constexpr uint32_t kClientPort = 7102;
constexpr uint32_t kDeviceSslPort = 7103;
constexpr uint32_t kClientSslPort = 7104;

// A valid base64 password of the frame's 36 bytes, and the digest the history keeps for it.
const std::string kPassword = "Y2UkgR9ha5AxHZU2xXInTCNrg6P5s2DfKEEe";
const std::string kPasswordDigest =
    "497957dc84b0f19d3bffc45232e76760ee3e133a0e7b9d7a75b0b869bf6f0bb1";
// As long as kPassword and different only in its last character, so a mismatch has to be found by
// content and not by length.
const std::string kOtherPassword = "Y2VquB7pe8ZvOTQ0gWWhRSMdb8D2z1CiFPWh";

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Multiplying by 7, an odd number, gives each of the 256 seeds a first byte of its own, so two
// seeds never share an id. Neighbouring bytes differ by one, so no seed gives an id of zeros only.
// Device(2), for example, starts with 0E 0F 10.
DeviceId Device(uint8_t seed) {
  DeviceId id;
  for (size_t i = 0; i < DeviceId::kSize; ++i) id.bytes[i] = static_cast<uint8_t>(seed * 7 + i);
  return id;
}

// The label of Device(1), worked out by hand: bytes 0, 4, 8 and 12 are 07 0B 0F 13, so the short
// form is the MurmurHash3 finaliser of 0x130F0B07, 888129333 = 13551 * 65536 + 50997.
constexpr char kDevice1Label[] = "ID: [13551, 50997]";

// Builds a settings file whose ports can be replaced one by one, usually with
// FakeServer::kRefusedPort to make a single gate fail. An auth_timeout_sec of 0 leaves the hub
// without its check timer. Because the text ends inside [General], a test may append a key of that
// section directly, or a new section header with keys after it.
std::string Settings(uint32_t auth_timeout_sec, uint32_t device_port = kDevicePort,
                     uint32_t client_port = kClientPort, uint32_t device_ssl_port = kDeviceSslPort,
                     uint32_t client_ssl_port = kClientSslPort) {
  // The database side of the history has tests of its own (history_store_test). Tests append
  // [General] keys, so that section comes last.
  return "[Database]\nKEEP_HISTORY=0\n[General]\nDEVICE_PORT=" + std::to_string(device_port) +
         "\nCLIENT_PORT=" + std::to_string(client_port) +
         "\nDEVICE_SSL_PORT=" + std::to_string(device_ssl_port) +
         "\nCLIENT_SSL_PORT=" + std::to_string(client_ssl_port) +
         "\nAUTH_TIMEOUT_SEC=" + std::to_string(auth_timeout_sec) + "\n";
}

// The journal with every "HH:MM:SS" time stamp replaced by those letters, to compare it whole.
std::string MaskTimes(std::string text) {
  // The cast matters for text with bytes above 0x7F: a plain char may be negative there, and
  // std::isdigit is undefined for negative values other than EOF.
  const auto digit = [&text](size_t at) {
    return std::isdigit(static_cast<unsigned char>(text[at]));
  };
  constexpr size_t kStampSize = 8;
  // The bound is written as an addition because size() - 8 would wrap round for a text shorter
  // than a stamp. The replacement is as long as what it replaces, so positions after it stay
  // valid, and its letters are no digits, so a masked stamp is not matched again.
  for (size_t at = 0; at + kStampSize <= text.size(); ++at) {
    if (digit(at) && digit(at + 1) && text[at + 2] == ':' && digit(at + 3) && digit(at + 4) &&
        text[at + 5] == ':' && digit(at + 6) && digit(at + 7)) {
      text.replace(at, kStampSize, "HH:MM:SS");
    }
  }
  return text;
}

// Steps on by one character after a match, so overlapping matches count too: "aa" occurs twice in
// "aaa". For the journal fragments searched here, which do not overlap themselves, this is the
// plain number of lines.
size_t Occurrences(const std::string& text, const std::string& fragment) {
  size_t count = 0;
  for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) {
    ++count;
  }
  return count;
}

// Keeps every thread of the core's second pool busy until it is opened, so that the tasks the hub
// posts there (the release of its workers) wait in the queue meanwhile.
class SecondPoolBlocker {
 public:
  // Must equal the real pool size. With a smaller number a thread would stay free and run the
  // hub's tasks after all; with a larger one the constructor would wait for ever, since the
  // surplus tasks could not start while the others hold the threads.
  static constexpr int kThreads = 4;  // the core's pool size

  SecondPoolBlocker() {
    for (int i = 0; i < kThreads; ++i) {
      // Each task occupies one pool thread by waiting on the condition variable. The wait gives
      // the mutex back, so the next task can enter and count itself, and Open can get in to set
      // the flag.
      GlobalExecutor::MovePostToThreadPool(true, [this] {
        std::unique_lock lock(m_mutex);
        ++m_entered;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
        ++m_left;
        m_changed.notify_all();
      });
    }
    std::unique_lock lock(m_mutex);
    // Returning earlier would leave a gap in which an idle thread could still take a task of the
    // hub. Once m_entered has reached 4, no thread of the pool is free.
    m_changed.wait(lock, [this] { return m_entered == kThreads; });
  }
  // The tasks use the members through `this`, so the object may not go before the last of them has
  // counted itself out. That task notifies while it holds the mutex, hence this wait cannot end
  // before the notify call has returned.
  ~SecondPoolBlocker() {
    Open();
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_left == kThreads; });
  }
  // May be called before the destructor, which calls it again: setting the flag a second time
  // changes nothing.
  void Open() {
    std::lock_guard lock(m_mutex);
    m_open = true;
    m_changed.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_entered = 0;    // guarded by m_mutex
  int m_left = 0;       // guarded by m_mutex
  bool m_open = false;  // guarded by m_mutex
};

// A hub on the in-process core, with fake listeners, workers and relays made by the identifiers
// the hub asks for. Connections are announced on a port's fake listener and the workers' reports
// are made by the test.
class ConnectionHubTest : public ::testing::Test {
 protected:
  // Registers a factory per identifier, so the hub gets fakes from the same lookup it would use
  // for the real objects. The two listener identifiers differ only in the flag that
  // FakeServer::IsSsl gives back. Workers and relays are remembered in order of creation, and only
  // weakly, so that a test can tell when the hub has let go of one.
  ConnectionHubTest() {
    FakeServer::Reset();
    m_core.RegisterObject(std::string(kTcpServerId),
                          [] { return std::make_shared<FakeServer>(false); });
    m_core.RegisterObject(std::string(kSslServerId),
                          [] { return std::make_shared<FakeServer>(true); });
    m_core.RegisterObject(std::string(kAuthWorkerId), [this] {
      auto worker = std::make_shared<FakeAuthWorker>();
      std::lock_guard lock(m_mutex);
      m_workers.push_back(worker);
      return worker;
    });
    m_core.RegisterObject(std::string(kDeviceRelayId), [this] {
      auto relay = std::make_shared<FakeRelay>();
      std::lock_guard lock(m_mutex);
      m_relays.push_back(relay);
      return relay;
    });
  }

  // Prints the log and the journal only for a failed test. It runs before the members are
  // destroyed, so the hub and the core can still be read here.
  void TearDown() override {
    if (!HasFailure()) return;
    for (const auto& line : m_core.Logs()) std::cout << line.level << " " << line.text << "\n";
    if (m_hub) std::cout << "journal:\n" << m_hub->GetJournal() << "\n";
  }

  // Has to be called before StartHub, because the hub looks for this object in its Start. `starts`
  // decides whether the fake's own start succeeds. Without this call the identifier stays unknown
  // to the core and the hub runs without a REST API.
  void UseRestApi(bool starts) {
    m_core.RegisterObject(std::string(kRestApiId), [this, starts] {
      auto rest_api = std::make_shared<FakeRestApi>(starts);
      std::lock_guard lock(m_mutex);
      m_rest_api = rest_api;
      return rest_api;
    });
  }
  // Null when the object was never made, and also when the hub has released it, so callers must
  // check before use.
  std::shared_ptr<FakeRestApi> RestApi() {
    std::lock_guard lock(m_mutex);
    return m_rest_api.lock();
  }

  // Starts the hub in a working directory whose settings.ini holds `settings` (none if nullopt).
  bool StartHub(const std::optional<std::string>& settings = Settings(10)) {
    // The directory lasts only for this call, so the hub must have read its settings by the time
    // Start returns. The locals end in reverse order: the old working directory is restored before
    // the temporary one goes. A second call may pass other settings, which the restarted hub then
    // reads afresh.
    test::TempDir dir;
    if (settings) dir.Write(kSettingsFile, *settings);
    test::ScopedWorkingDir cwd(dir.Path());
    return m_hub->Start();
  }

  // Null both for a worker never made and for one already released. The returned pointer keeps the
  // worker alive, so a test that waits for WorkerReleased must not hold on to it.
  std::shared_ptr<FakeAuthWorker> Worker(size_t index) {
    std::lock_guard lock(m_mutex);
    return index < m_workers.size() ? m_workers[index].lock() : nullptr;
  }
  size_t WorkerCount() {
    std::lock_guard lock(m_mutex);
    return m_workers.size();
  }
  // Uses at(), so an index that was never filled throws and fails the test instead of passing for
  // a released worker.
  bool WorkerReleased(size_t index) {
    std::lock_guard lock(m_mutex);
    return m_workers.at(index).expired();
  }
  std::shared_ptr<FakeRelay> Relay(size_t index) {
    std::lock_guard lock(m_mutex);
    return index < m_relays.size() ? m_relays[index].lock() : nullptr;
  }
  size_t RelayCount() {
    std::lock_guard lock(m_mutex);
    return m_relays.size();
  }

  // Announces `connection` on the listener of `port`; returns the worker the hub gave it.
  std::shared_ptr<FakeAuthWorker> Accept(uint32_t port,
                                         const std::shared_ptr<IExternalClient>& connection) {
    // The new worker will take the slot at the current count, which is why the count is read
    // before the announcement. The slot is read straight afterwards without waiting: a started hub
    // makes the worker while Announce is still running. Use this only where a worker is expected,
    // since its absence is a test failure.
    FakeServer* server = FakeServer::OnPort(port);
    EXPECT_NE(server, nullptr) << "no listener on " << port;
    if (!server) return nullptr;
    const size_t index = WorkerCount();
    server->Announce({connection});
    auto worker = Worker(index);
    EXPECT_NE(worker, nullptr) << "the hub made no worker";
    return worker;
  }

  // The word 0x0A0B is an arbitrary mark. EachDeviceGetsOneRelayWhicheverGateItCameThrough looks
  // for it again in the connector that the relay received.
  IAuthWorker::DeviceInfo DeviceReport(const DeviceId& device, const std::string& password,
                                       std::shared_ptr<IExternalClient> connection) {
    return {device, Bytes(password), std::string(kCalmnestProtocol), std::move(connection), 0x0A0B};
  }

  // A device connection accepted on `port` that authenticates at once; returns its worker index.
  size_t AdmitDevice(const DeviceId& device, const std::shared_ptr<IExternalClient>& connection,
                     const std::string& password = kPassword, uint32_t port = kDevicePort) {
    // Despite the name, the hub may refuse the report; tests use this for refused devices as well
    // and look at the outcome themselves. The worker pointer lives only inside the `if`, so
    // afterwards the test holds no reference and the release of the returned index can be waited
    // for.
    const size_t index = WorkerCount();
    if (auto worker = Accept(port, connection)) {
      worker->ReportDevice(DeviceReport(device, password, connection));
    }
    return index;
  }

  // Sixteen equal key bytes are easy to recognise in a log line, and the three numbers 5, 6 and 7
  // differ so that swapped fields would show up in the relay's record of the client.
  IAuthWorker::ClientInfo ClientReport(const DeviceId& device,
                                       std::shared_ptr<IExternalClient> connection) {
    return {device,
            std::vector<uint8_t>(16, 0xC5),
            Bytes(kPassword),
            std::string(kCalmnestProtocol),
            std::move(connection),
            5,
            6,
            7};
  }

  // A client connection accepted on the client port and admitted to `device`; returns its worker
  // index.
  size_t AdmitClient(const DeviceId& device, const std::shared_ptr<IExternalClient>& connection) {
    // Reports the client straight away, without asking for its password to be checked first. That
    // makes it possible to report a client of a device the hub does not have, as
    // ClientOfAnUnknownDeviceIsNotAttached does.
    const size_t index = WorkerCount();
    if (auto worker = Accept(kClientPort, connection)) {
      worker->ReportClient(ClientReport(device, connection));
    }
    return index;
  }

  // Carries the same key and numbers as ClientReport, so that the question and the later report
  // describe one client. Only the password varies between tests.
  IAuthWorker::AuthRequestInfo Request(const DeviceId& device, const std::string& password) {
    return {device, std::vector<uint8_t>(16, 0xC5), Bytes(password), 5, 6, 7};
  }

  // Gives a copy out of a fresh history, so it shows the state at the moment of the call. A test
  // that waits for a change has to call it again in each round. Empty when the hub has no record
  // of the device.
  std::optional<DeviceRecord> Record(const DeviceId& device) {
    const auto history = m_hub->GetDeviceHistory();
    const auto found = history.find(device);
    if (found == history.end()) return std::nullopt;
    return found->second;
  }

  // Counts the timers of the whole core and not just the hub's. Tests therefore note the number
  // before the start and compare against it, rather than expecting 0 or 1.
  size_t Timers() { return core::CoreTestAccess::TimerCount(m_core.GetCore()); }

  // The hub's operational lines ("device ..." and "client ..." at INFO), without the function
  // name, in the order they were written.
  std::vector<std::string> OperationLines() const {
    std::vector<std::string> lines;
    for (const auto& line : m_core.Logs()) {
      if (line.level != kLogInfo || line.text.rfind(kPrefix, 0) != 0) continue;
      const std::string message = line.text.substr(line.text.find(' ') + 1);
      if (message.rfind("device ", 0) == 0 || message.rfind("client ", 0) == 0) {
        lines.push_back(message);
      }
    }
    return lines;
  }

  // The registered factories lock it when they add an object, and so do the accessors, because the
  // hub may make objects on a thread other than the test's.
  std::mutex m_mutex;
  std::vector<std::weak_ptr<FakeAuthWorker>> m_workers;  // guarded by m_mutex
  std::vector<std::weak_ptr<FakeRelay>> m_relays;        // guarded by m_mutex
  std::weak_ptr<FakeRestApi> m_rest_api;                 // guarded by m_mutex
  test::InProcessCore m_core;
  // Declared after the core and so destroyed before it: the hub can still reach the core while it
  // goes. The mutex and the lists stand before both, because the factories kept by the core use
  // them.
  std::shared_ptr<ConnectionHub> m_hub = std::make_shared<ConnectionHub>();
  DeviceId m_device = Device(1);
};

// Listeners are compared as sorted pairs of port and TLS flag, so the order in which the gates
// open does not matter here. The second start must answer true and leave the number of listeners
// at 4. After Stop not one server object may remain alive.
TEST_F(ConnectionHubTest, StartOpensTheFourGatesOnTheConfiguredPorts) {
  ASSERT_TRUE(StartHub());
  std::vector<std::pair<uint32_t, bool>> listening;
  for (FakeServer* server : FakeServer::Started()) {
    listening.emplace_back(server->Port(), server->IsSsl());
  }
  std::sort(listening.begin(), listening.end());
  EXPECT_EQ(listening, (std::vector<std::pair<uint32_t, bool>>{{kDevicePort, false},
                                                               {kClientPort, false},
                                                               {kDeviceSslPort, true},
                                                               {kClientSslPort, true}}));
  EXPECT_EQ(m_core.CountLogs("Будут использованы значения по умолчанию"), 0u);
  EXPECT_TRUE(StartHub());  // a started hub stays as it is
  EXPECT_EQ(FakeServer::Started().size(), 4u);

  m_hub->Stop();
  EXPECT_EQ(FakeServer::Alive(), 0);
}

// With no settings file the hub falls back on ports 503, 501, 543 and 534. Both messages share
// their opening words, so the loop checks level and origin for either of them, while the two
// counts at the end tell them apart and require each exactly once.
TEST_F(ConnectionHubTest, WithoutSettingsTheDefaultPortsAreUsedAndSaidSo) {
  ASSERT_TRUE(StartHub(std::nullopt));
  for (uint32_t port : {503u, 501u, 543u, 534u}) EXPECT_NE(FakeServer::OnPort(port), nullptr);
  for (const auto& line : m_core.Logs()) {
    if (line.text.find("Не удалось получить настройки") == std::string::npos) continue;
    EXPECT_EQ(line.level, kLogError);
    EXPECT_EQ(line.text.rfind(kPrefix + "Start Не удалось получить настройки", 0), 0u) << line.text;
  }
  EXPECT_EQ(m_core.CountLogs("Не удалось получить настройки портов."), 1u);
  EXPECT_EQ(m_core.CountLogs("Не удалось получить настройки ssl портов."), 1u);
}

// One gate that cannot open, and what follows. `starts` is the result expected from the hub's
// Start: false for a device gate, true for a client gate. `line` is the text that Start must log
// once.
struct GateFailure {
  const char* name;
  std::string settings;
  bool starts;
  std::string line;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// the type. Without it a failure message would show the struct as raw bytes instead of its name.
void PrintTo(const GateFailure& param, std::ostream* out) { *out << param.name; }

class ConnectionHubGateTest : public ConnectionHubTest,
                              public ::testing::WithParamInterface<GateFailure> {};

// Losing a client gate leaves a hub that serves devices; losing a device gate leaves none. The
// first branch proves the hub works by admitting a device and finding exactly one more timer. The
// second proves that nothing remains: no timer, no listener, no worker kept.
TEST_P(ConnectionHubGateTest, OnlyADeviceGateFailureFailsTheStart) {
  const GateFailure& param = GetParam();
  const size_t timers = Timers();
  EXPECT_EQ(StartHub(param.settings), param.starts);
  EXPECT_EQ(m_core.CountLogs(kPrefix + "Start " + param.line), 1u);

  auto connection = std::make_shared<PeerConnection>("10.0.0.1", 5001);
  if (param.starts) {
    AdmitDevice(m_device, connection);
    EXPECT_EQ(RelayCount(), 1u);
    EXPECT_EQ(Timers(), timers + 1);
  } else {
    // A hub that did not start drops what still reaches it.
    m_hub->OnNewDeviceConnection(connection);
    // A count of 1 means that only the test still refers to the connection. The loop after it
    // accepts either outcome, a worker made and released or none made, as long as none is left.
    EXPECT_EQ(connection.use_count(), 1);
    for (size_t i = 0; i < WorkerCount(); ++i) EXPECT_TRUE(WorkerReleased(i));
    EXPECT_EQ(Timers(), timers);
    // Nothing listens for a server that does not run.
    EXPECT_EQ(FakeServer::Alive(), 0);
  }
}

// Each case replaces one port by the refused one and leaves the other three usable, so the
// expected line can only come from that gate. The plain and the TLS gate of a kind share one
// message.
INSTANTIATE_TEST_SUITE_P(
    Gates, ConnectionHubGateTest,
    ::testing::Values(GateFailure{"Device", Settings(10, FakeServer::kRefusedPort), false,
                                  "Не удалось запустить шлюз для подключения устройств."},
                      GateFailure{"DeviceTls",
                                  Settings(10, kDevicePort, kClientPort, FakeServer::kRefusedPort),
                                  false, "Не удалось запустить шлюз для подключения устройств."},
                      GateFailure{"Client", Settings(10, kDevicePort, FakeServer::kRefusedPort),
                                  true, "Не удалось запустить шлюз для подключения клиентов."},
                      GateFailure{"ClientTls",
                                  Settings(10, kDevicePort, kClientPort, kDeviceSslPort,
                                           FakeServer::kRefusedPort),
                                  true, "Не удалось запустить шлюз для подключения клиентов."}),
    [](const auto& info) { return std::string(info.param.name); });

// Peers that connect as soon as the first ports accept, while the hub is still opening the others,
// wait for the start and are then served like any other.
TEST_F(ConnectionHubTest, ConnectionsAcceptedWhileStartingAreServedOnceStarted) {
  // The callback acts when the client TLS listener starts, and expects the plain device and client
  // listeners to be there already, since OnPort has to find them. The worker count is taken inside
  // the callback because after the start it would show the released connections as well. Worker 0
  // must belong to the device and worker 1 to the client, which pins the order in which the gates
  // are released.
  auto device = std::make_shared<PeerConnection>("10.0.0.1", 5001);
  auto client = std::make_shared<PeerConnection>("10.0.0.2", 5002);
  size_t workers_during_start = 0;
  FakeServer::OnStart([&](FakeServer& server) {
    if (server.Port() != kClientSslPort) return;
    FakeServer::OnPort(kDevicePort)->Announce({device});
    FakeServer::OnPort(kClientPort)->Announce({client});
    workers_during_start = WorkerCount();
  });
  ASSERT_TRUE(StartHub());
  EXPECT_EQ(workers_during_start, 0u);
  ASSERT_EQ(WorkerCount(), 2u);
  ASSERT_EQ(Worker(0)->Client(), device);
  ASSERT_EQ(Worker(1)->Client(), client);

  Worker(0)->ReportDevice(DeviceReport(m_device, kPassword, device));
  EXPECT_EQ(RelayCount(), 1u);
  EXPECT_EQ(Worker(1)->Ask(Request(m_device, kPassword)), Result::Accepted);
  EXPECT_EQ(Occurrences(m_hub->GetJournal(), " - Incoming connection for "), 2u);
}

// The device connection arrives while the client port opens, so it is waiting in its gate when the
// device TLS port is refused and the whole start fails. It must not be given a worker then; the
// gate closes it and logs a count of 1. The use count is checked without waiting, as the release
// belongs to the failed start itself.
TEST_F(ConnectionHubTest, FailedStartClosesWhatWaitedInItsGates) {
  auto early = std::make_shared<PeerConnection>("10.0.0.1", 5001);
  FakeServer::OnStart([&](FakeServer& server) {
    if (server.Port() == kClientPort) FakeServer::OnPort(kDevicePort)->Announce({early});
  });
  ASSERT_FALSE(StartHub(Settings(10, kDevicePort, kClientPort, FakeServer::kRefusedPort)));
  EXPECT_EQ(early.use_count(), 1) << "the waiting connection was kept";
  EXPECT_EQ(WorkerCount(), 0u);
  EXPECT_TRUE(m_core.HasLog("шлюз остановлен до завершения запуска. Количество: 1"));
  EXPECT_EQ(FakeServer::Alive(), 0);
}

// The same hub is started twice with different settings. A timeout of 0 adds no timer; a timeout
// of 10 adds exactly one. The last check has to wait, because the timer may leave the core a
// little after Stop has returned.
TEST_F(ConnectionHubTest, NoCheckTimerWithoutAnAuthTimeout) {
  const size_t timers = Timers();
  ASSERT_TRUE(StartHub(Settings(0)));
  EXPECT_EQ(Timers(), timers);
  m_hub->Stop();

  ASSERT_TRUE(StartHub(Settings(10)));
  EXPECT_EQ(Timers(), timers + 1);
  m_hub->Stop();
  EXPECT_TRUE(WaitUntil([&] { return Timers() == timers; }));
}

// One connection comes through the plain device gate and one through the client TLS gate, so both
// kinds of listener are covered. The journal names the side by the gate and not by what the peer
// says, since neither peer has said anything yet. Comparing the masked journal whole also rules
// out extra lines.
TEST_F(ConnectionHubTest, EveryAcceptedConnectionGetsAWorkerOfItsOwn) {
  ASSERT_TRUE(StartHub());
  auto device = std::make_shared<PeerConnection>("10.0.0.1", 5001);
  auto client = std::make_shared<PeerConnection>("10.0.0.2", 5002);
  const auto device_worker = Accept(kDevicePort, device);
  const auto client_worker = Accept(kClientSslPort, client);
  ASSERT_TRUE(device_worker && client_worker);
  EXPECT_NE(device_worker, client_worker);
  EXPECT_EQ(device_worker->Client(), device);
  EXPECT_EQ(client_worker->Client(), client);
  EXPECT_TRUE(device_worker->HasCallbacks());
  EXPECT_TRUE(client_worker->HasCallbacks());

  EXPECT_EQ(MaskTimes(m_hub->GetJournal()),
            "--------------------\nHH:MM:SS - Incoming connection for DEVICES, IP: 10.0.0.1\n"
            "--------------------\nHH:MM:SS - Incoming connection for CLIENTS, IP: 10.0.0.2\n");
}

// An address that came from outside (a cluster peer's header, say) with a line break and terminal
// escapes in it stays inside its own journal line.
TEST_F(ConnectionHubTest, OutsideTextCannotForgeAJournalLine) {
  ASSERT_TRUE(StartHub());
  // The line break must come out as the four characters \x0a, the escape as \x1b and the bell as
  // \x07, while printable text stays as it is. What was meant to look like a separator and a line
  // of its own is thus still part of the address. In the input literal the \x1b escape ends at
  // ']', which is no hex digit.
  auto device = std::make_shared<PeerConnection>(
      "10.0.0.1\n--------------------\nforged - System stopped\x1b]0;title\x07", 5001);
  ASSERT_TRUE(Accept(kDevicePort, device));
  EXPECT_EQ(MaskTimes(m_hub->GetJournal()),
            "--------------------\nHH:MM:SS - Incoming connection for DEVICES, IP: "
            "10.0.0.1\\x0a--------------------\\x0aforged - System stopped\\x1b]0;title\\x07\n");
}

// Follows two devices through three registrations. Device 1 comes through the device gate, device
// 2 through a client gate, which shows that the report decides and not the port, and then device 1
// comes again from another address. Relays are counted per device: 1, 2, and still 2 after the
// return. The relay is examined right after the report, so the hub must have finished with it by
// then.
TEST_F(ConnectionHubTest, EachDeviceGetsOneRelayWhicheverGateItCameThrough) {
  ASSERT_TRUE(StartHub());
  auto first = std::make_shared<PeerConnection>("10.0.0.1", 5001);
  const size_t first_worker = AdmitDevice(m_device, first);

  ASSERT_EQ(RelayCount(), 1u);
  const auto relay = Relay(0);
  EXPECT_EQ(relay->GetDevicePassword(), Bytes(kPassword));
  ASSERT_EQ(relay->Connectors().size(), 1u);
  const FakeRelay::Connector connector = relay->Connectors()[0];
  EXPECT_EQ(connector.protocol, kCalmnestProtocol);
  EXPECT_EQ(connector.device_word, 0x0A0B);
  EXPECT_EQ(connector.device_id, m_device);
  EXPECT_EQ(connector.connection, first);
  EXPECT_EQ(m_hub->GetDevices(), (DeviceRegistry{{m_device, relay}}));
  EXPECT_EQ(m_core.CountLogs(kPrefix + "AdmitDevice \nПодключено устройство: " + kDevice1Label +
                             ". Параметры подключения: peer 10.0.0.1:5001"),
            1u);
  EXPECT_NE(m_hub->GetJournal().find(std::string(" - Device ") + kDevice1Label +
                                     ", 10.0.0.1 connected.\n"),
            std::string::npos);

  const auto record = Record(m_device);
  ASSERT_TRUE(record);
  // Numbers start at 0 and follow the order of first registration. Device 2 gets 1, and device 1
  // keeps its 0 when it comes back.
  EXPECT_EQ(record->number, 0u);
  EXPECT_TRUE(record->connected);
  EXPECT_EQ(record->ip, "10.0.0.1");
  EXPECT_EQ(record->peer_info, "10.0.0.1:5001");
  EXPECT_EQ(record->password_digest, kPasswordDigest);

  // A second device, through a client gate.
  const DeviceId other = Device(2);
  AdmitDevice(other, std::make_shared<PeerConnection>("10.0.0.3", 5003), kOtherPassword,
              kClientSslPort);
  EXPECT_EQ(RelayCount(), 2u);
  EXPECT_EQ(Record(other)->number, 1u);
  EXPECT_EQ(Relay(1)->Connectors().at(0).device_id, other);

  // The first device again, before any check noticed it gone: same relay and number; the record
  // shows the new connection, and the journal the loss of the old one before the new connect.
  auto again = std::make_shared<PeerConnection>("10.0.0.4", 5004);
  const size_t last_worker = AdmitDevice(m_device, again);
  EXPECT_EQ(RelayCount(), 2u);
  ASSERT_EQ(relay->Connectors().size(), 2u);
  EXPECT_EQ(relay->Connectors()[1].connection, again);
  const auto reconnected = Record(m_device);
  ASSERT_TRUE(reconnected);
  EXPECT_EQ(reconnected->ip, "10.0.0.4");
  EXPECT_EQ(reconnected->peer_info, "10.0.0.4:5004");
  EXPECT_TRUE(reconnected->connected);
  EXPECT_EQ(reconnected->number, 0u);
  // Copied because std::mktime takes a non-const pointer and normalises what it points to. The
  // year is tested against 0 as a sign of a time never set: tm_year counts from 1900, so a
  // present-day time has a value above 100. The comparisons allow equality because the times have
  // whole seconds, and the test usually runs within one.
  std::tm lost_at = reconnected->last_lost;
  std::tm connected_at = reconnected->last_connect;
  std::tm first_at = reconnected->first_connect;
  EXPECT_NE(lost_at.tm_year, 0);
  EXPECT_LE(std::mktime(&first_at), std::mktime(&lost_at));
  EXPECT_LE(std::mktime(&lost_at), std::mktime(&connected_at));
  const std::string journal = m_hub->GetJournal();
  // The loss was not seen by a periodic check but is concluded from the new registration. It must
  // name the old address and stand before the line of the new connect, or the journal would read
  // as if the new connection had been lost.
  const size_t loss =
      journal.find(std::string(" - Device ") + kDevice1Label + ", 10.0.0.1 disconnected.\n");
  ASSERT_NE(loss, std::string::npos) << journal;
  EXPECT_LT(loss,
            journal.find(std::string(" - Device ") + kDevice1Label + ", 10.0.0.4 connected.\n"));
  EXPECT_EQ(m_hub->GetDevices().size(), 2u);

  // Covers the workers of all three registrations, indexes 0 to 2. Their release is posted to a
  // thread pool, so it has to be waited for.
  for (size_t i = first_worker; i <= last_worker; ++i) {
    EXPECT_TRUE(WaitUntil([&] { return WorkerReleased(i); })) << "worker " << i;
  }
}

// One password question and its answer. The two texts are expected fragments without the parts
// common to the cases: the time stamp and the client's label in the journal, the key and the
// device in the log. An empty text means that nothing may be written there.
struct AuthCase {
  const char* name;
  bool device_known;
  std::string password;
  Result expected;
  std::string journal;  // the line appended, after its time stamp; empty: none
  std::string log;      // the TRACE message, after the client and device; empty: none
};

void PrintTo(const AuthCase& param, std::ostream* out) { *out << param.name; }

class ConnectionHubAuthTest : public ConnectionHubTest,
                              public ::testing::WithParamInterface<AuthCase> {};

// Notes the journal before the question and looks only at what was added, so the lines about
// accepted connections do not interfere. The first 8 characters of the addition are the time stamp
// and the rest must match exactly. The question is asked a second time at the end, because an
// answer must neither use up the worker nor cost it its connection.
TEST_P(ConnectionHubAuthTest, AnswersFromTheDevicePassword) {
  const AuthCase& param = GetParam();
  ASSERT_TRUE(StartHub());
  if (param.device_known) AdmitDevice(m_device, std::make_shared<PeerConnection>("10.0.0.1", 1));
  auto client = std::make_shared<PeerConnection>("10.0.0.2", 2);
  const auto worker = Accept(kClientPort, client);
  ASSERT_TRUE(worker);
  const std::string journal_before = m_hub->GetJournal();

  EXPECT_EQ(worker->Ask(Request(m_device, param.password)), param.expected);

  const std::string appended = m_hub->GetJournal().substr(journal_before.size());
  if (param.journal.empty()) {
    EXPECT_EQ(appended, "");
  } else {
    // Guards the two substr calls below: a shorter addition would have no text after its time
    // stamp.
    ASSERT_GT(appended.size(), 8u);
    EXPECT_EQ(MaskTimes(appended.substr(0, 8)), "HH:MM:SS");
    EXPECT_EQ(appended.substr(8), std::string(" - Client to ") + kDevice1Label + param.journal);
  }
  const std::string key = "[c5:c5:c5:c5:c5:c5:c5:c5:c5:c5:c5:c5:c5:c5:c5:c5]";
  // Written where the hub refuses, for a local device and for a remote owner's verdict alike.
  const size_t lines = m_core.CountLogs(kPrefix + "JournalClientRefusal \nКлиент " + key +
                                        " хочет подключиться к устройству " +
                                        m_device.BracedShortForm() + param.log);
  // The first count looks for the exact line and the second for its common words, so a refusal
  // logged from another function or with another key would show up as well.
  EXPECT_EQ(lines, param.log.empty() ? 0u : 1u);
  EXPECT_EQ(m_core.CountLogs("хочет подключиться"), param.log.empty() ? 0u : 1u);
  // The worker keeps its connection and may ask again.
  EXPECT_EQ(worker->Client(), client);
  EXPECT_EQ(worker->Ask(Request(m_device, param.password)), param.expected);
}

// The shorter password is the right one without its last character, and the longer one has a
// character added. A comparison over the common length only would accept both, and one over no
// bytes would accept the empty password. A device that is absent gives Refused, apart from
// WrongPassword.
INSTANTIATE_TEST_SUITE_P(
    Requests, ConnectionHubAuthTest,
    ::testing::Values(AuthCase{"AbsentDevice", false, kPassword, Result::Refused,
                               ", device not connected\n", " но устройство не подключено"},
                      AuthCase{"SamePassword", true, kPassword, Result::Accepted, "", ""},
                      AuthCase{"OtherPassword", true, kOtherPassword, Result::WrongPassword,
                               ", password doesn't match\n", " но пароль не совпадает"},
                      AuthCase{"ShorterPassword", true, kPassword.substr(0, 35),
                               Result::WrongPassword, ", password doesn't match\n",
                               " но пароль не совпадает"},
                      AuthCase{"LongerPassword", true, kPassword + "A", Result::WrongPassword,
                               ", password doesn't match\n", " но пароль не совпадает"},
                      AuthCase{"EmptyPassword", true, "", Result::WrongPassword,
                               ", password doesn't match\n", " но пароль не совпадает"}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks the handover from both ends: the relay gets the key, the protocol, the connection and the
// three numbers unchanged, and the history gets an entry under the device. The worker must then be
// released, which again takes a moment.
TEST_F(ConnectionHubTest, AdmittedClientIsHandedToItsDeviceRelay) {
  ASSERT_TRUE(StartHub());
  AdmitDevice(m_device, std::make_shared<PeerConnection>("10.0.0.1", 5001));
  auto client = std::make_shared<PeerConnection>("10.0.0.9", 6000);
  const size_t worker = AdmitClient(m_device, client);

  const auto added = Relay(0)->Added();
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].client_key, std::vector<uint8_t>(16, 0xC5));
  EXPECT_EQ(added[0].protocol, kCalmnestProtocol);
  EXPECT_EQ(added[0].connection, client);
  EXPECT_EQ(added[0].request_id, 5u);
  EXPECT_EQ(added[0].auth_word, 6);
  EXPECT_EQ(added[0].echo_word, 7);

  const auto record = Record(m_device);
  ASSERT_TRUE(record);
  ASSERT_EQ(record->clients.count("10.0.0.9:6000"), 1u);
  // Client records are keyed by address and port together, so two connections from one address
  // stay apart. The reference points into the local copy `record`, not into the hub.
  const ClientRecord& client_record = record->clients.at("10.0.0.9:6000");
  EXPECT_TRUE(client_record.connected);
  EXPECT_EQ(client_record.client_key, std::vector<uint8_t>(16, 0xC5));
  EXPECT_EQ(client_record.device_id, m_device);
  EXPECT_EQ(client_record.peer_info_copy, "10.0.0.9:6000");
  EXPECT_NE(m_hub->GetJournal().find(" - Client 10.0.0.9 authenticated to the device " +
                                     m_device.Label() + "\n"),
            std::string::npos);
  EXPECT_EQ(m_core.CountLogs(kPrefix +
                             "OnNewClient \nКлиент [c5:c5:c5:c5:c5:c5:c5:c5:c5:c5:c5:c5:"
                             "c5:c5:c5:c5]. Параметры подключения: peer 10.0.0.9:6000\n"
                             "прошёл авторизацию к устройству " +
                             m_device.Label()),
            1u);
  EXPECT_TRUE(WaitUntil([&] { return WorkerReleased(worker); }));
}

// The client names Device(9), which never registered, while another device is connected. The relay
// of that other device must not get it, and the attempt must not create a history entry, so the
// history keeps its size of 1.
TEST_F(ConnectionHubTest, ClientOfAnUnknownDeviceIsNotAttached) {
  ASSERT_TRUE(StartHub());
  AdmitDevice(m_device, std::make_shared<PeerConnection>("10.0.0.1", 5001));
  AdmitClient(Device(9), std::make_shared<PeerConnection>("10.0.0.9", 6000));

  EXPECT_EQ(m_core.CountLogs(kPrefix + "OnNewClient Не найдено подключенного устройства."), 1u);
  EXPECT_TRUE(Relay(0)->Added().empty());
  EXPECT_EQ(m_hub->GetDeviceHistory().size(), 1u);
  EXPECT_TRUE(Record(m_device)->clients.empty());
}

// Modbus TCP: devices register on the Modbus device port; clients of a mapped port are let in by
// the allow-list and handed to their device's relay as Modbus clients.
class ConnectionHubModbusTest : public ConnectionHubTest {
 protected:
  static constexpr uint32_t kModbusDevicePort = 7201;
  static constexpr uint32_t kModbusClientPort = 7202;

  ConnectionHubModbusTest() {
    // Modbus registration workers have an identifier of their own but go into the same list as the
    // others. Accept, Worker and WorkerReleased can therefore be used for them without change.
    m_core.RegisterObject(std::string(kModbusRegistrationWorkerId), [this] {
      auto worker = std::make_shared<FakeAuthWorker>();
      std::lock_guard lock(m_mutex);
      m_workers.push_back(worker);
      return worker;
    });
  }

  bool StartModbusHub(const std::string& more = "") {
    std::string hex;
    for (uint8_t byte : m_device.bytes) {
      static const char kDigits[] = "0123456789ABCDEF";
      hex += kDigits[byte >> 4];
      hex += kDigits[byte & 0xF];
    }
    return StartHub(Settings(10) + "[ModbusTcp]\nDEVICE_PORT=" + std::to_string(kModbusDevicePort) +
                    "\nCLIENT_PORTS=" + std::to_string(kModbusClientPort) + "=" + hex +
                    "\nALLOWED_NETWORKS=10.0.0.0/8\n" + more);
  }

  // Starts from the ordinary device report and changes only the protocol, since that is what the
  // hub has to tell apart. The function returns void because ASSERT_TRUE leaves with a plain
  // return; a failure here does not end the calling test at once.
  void RegisterModbusDevice() {
    auto connection = std::make_shared<PeerConnection>("10.0.0.1", 502);
    auto worker = Accept(kModbusDevicePort, connection);
    ASSERT_TRUE(worker);
    auto report = DeviceReport(m_device, kPassword, connection);
    report.protocol = std::string(kModbusTcpProtocol);
    worker->ReportDevice(report);
  }

  // Announces directly instead of through Accept. A client on a mapped port is judged by its
  // address and gets no worker, so the worker that Accept insists on would be missing.
  void ConnectModbusClient(const std::shared_ptr<PeerConnection>& connection) {
    FakeServer* server = FakeServer::OnPort(kModbusClientPort);
    ASSERT_NE(server, nullptr);
    server->Announce({connection});
  }
};

TEST_F(ConnectionHubModbusTest, AllowedClientReachesTheMappedDeviceAsAModbusClient) {
  ASSERT_TRUE(StartModbusHub());
  RegisterModbusDevice();
  ASSERT_EQ(Relay(0)->Connectors().size(), 1u);
  EXPECT_EQ(Relay(0)->Connectors()[0].protocol, kModbusTcpProtocol);

  auto client = std::make_shared<PeerConnection>("10.20.30.40", 7000);
  ConnectModbusClient(client);
  const auto added = Relay(0)->Added();
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].protocol, kModbusTcpProtocol);
  EXPECT_EQ(added[0].connection, client);
  EXPECT_EQ(added[0].client_key.size(), 16u);
  EXPECT_EQ(client->CloseCount(), 0);
  ASSERT_TRUE(Record(m_device));
  EXPECT_EQ(Record(m_device)->clients.count("10.20.30.40:7000"), 1u);
  EXPECT_NE(m_hub->GetJournal().find(" - Client 10.20.30.40 authenticated to the device "),
            std::string::npos);
  EXPECT_EQ(m_core.CountLogs("ConnectionHub::AttachClient client 10.20.30.40:7000 admitted to " +
                             m_device.Hex()),
            1u);
}

TEST_F(ConnectionHubModbusTest, ClientOutsideTheAllowListIsClosedAndJournalled) {
  ASSERT_TRUE(StartModbusHub());
  RegisterModbusDevice();
  auto client = std::make_shared<PeerConnection>("192.168.1.5", 7001);
  ConnectModbusClient(client);
  EXPECT_TRUE(Relay(0)->Added().empty());
  EXPECT_EQ(client->CloseCount(), 1);
  EXPECT_NE(m_hub->GetJournal().find(" - Modbus client 192.168.1.5 refused: address not allowed"),
            std::string::npos);
  EXPECT_EQ(m_core.CountLogs(" client 192.168.1.5:7001 refused: address not allowed (device " +
                             m_device.Hex() + ")"),
            1u);
}

// Expects a role of its own for each of the four ordinary gates, while the Modbus device and
// client gates share kModbus. Both lists are sorted, because neither the start order nor the order
// of port numbers matters here.
TEST_F(ConnectionHubModbusTest, EveryGateNamesTheConnectionBudgetItDrawsOn) {
  ASSERT_TRUE(StartModbusHub());
  std::vector<std::pair<uint32_t, ListenerRole>> roles;
  for (FakeServer* server : FakeServer::Started())
    roles.emplace_back(server->Port(), server->Role());
  std::sort(roles.begin(), roles.end());
  std::vector<std::pair<uint32_t, ListenerRole>> expected{
      {kDevicePort, ListenerRole::kDevice},       {kClientPort, ListenerRole::kClient},
      {kDeviceSslPort, ListenerRole::kDeviceTls}, {kClientSslPort, ListenerRole::kClientTls},
      {kModbusDevicePort, ListenerRole::kModbus}, {kModbusClientPort, ListenerRole::kModbus}};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(roles, expected);
}

// The network layer counts a peer against its address's cap until the hub admits it.
TEST_F(ConnectionHubModbusTest, AdmittedPeersAndOnlyThoseAreMarkedAuthenticated) {
  // Uses Device(7) for the password cases, because m_device is mapped to the Modbus port and stays
  // unregistered. That makes the last part stricter: a client from an allowed network counts as
  // admitted at once, even while it still waits for its device. A count of exactly 1 also shows
  // that nobody is marked twice.
  ASSERT_TRUE(StartModbusHub());
  auto device = std::make_shared<PeerConnection>("10.0.0.1", 5001);
  AdmitDevice(Device(7), device);
  EXPECT_EQ(device->AuthenticatedCount(), 1) << "an admitted device";

  auto client = std::make_shared<PeerConnection>("10.0.0.9", 6000);
  AdmitClient(Device(7), client);
  EXPECT_EQ(client->AuthenticatedCount(), 1) << "an admitted client";

  auto guesser = std::make_shared<PeerConnection>("10.0.0.8", 6001);
  const auto worker = Accept(kClientPort, guesser);
  ASSERT_TRUE(worker);
  EXPECT_EQ(worker->Ask(Request(Device(7), kOtherPassword)),
            IAuthWorker::AuthRequestResult::WrongPassword);
  EXPECT_EQ(guesser->AuthenticatedCount(), 0) << "a wrong password admits nobody";

  auto allowed = std::make_shared<PeerConnection>("10.20.30.40", 7000);
  ConnectModbusClient(allowed);
  EXPECT_EQ(allowed->AuthenticatedCount(), 1) << "a Modbus client from an allowed network";
  auto outside = std::make_shared<PeerConnection>("192.168.1.5", 7001);
  ConnectModbusClient(outside);
  EXPECT_EQ(outside->AuthenticatedCount(), 0) << "a Modbus client from elsewhere";
}

// Like a gateway whose device cannot be reached: the client stays, each request is answered with
// exception 0x0A, and once the device registers the client is handed to it with what it sent.
TEST_F(ConnectionHubModbusTest, ClientOfADeviceNotRegisteredYetHearsPathUnavailableUntilItIs) {
  ASSERT_TRUE(StartModbusHub());
  auto early = std::make_shared<PeerConnection>("10.0.0.7", 7002);
  ConnectModbusClient(early);
  EXPECT_EQ(early->CloseCount(), 0);
  // The request reads: transaction 0x1234, protocol 0, length 6, unit 1, function 3, address 100,
  // one register. The answer repeats the transaction and the unit, has length 3, and sets the top
  // bit of the function, 0x03 | 0x80 = 0x83, followed by the exception code 0x0A. That makes 9
  // bytes. The answer may be written on another thread, hence the wait.
  early->PushIncoming({0x12, 0x34, 0, 0, 0, 6, 1, 3, 0, 100, 0, 1});
  ASSERT_TRUE(test::WaitUntil([&] {
    return early->Written() == std::vector<uint8_t>{0x12, 0x34, 0, 0, 0, 3, 1, 0x83, 0x0A};
  })) << early->Written().size();
  EXPECT_NE(m_hub->GetJournal().find(" - Modbus client 10.0.0.7 waits for "), std::string::npos);

  RegisterModbusDevice();
  // Registration alone does not move the waiting client in this test; its next request does. The
  // hub must then leave that request unread in the connection, so that the relay receives it. Had
  // the hub answered it too, 18 bytes would have been written instead of 9.
  early->PushIncoming({0x12, 0x35, 0, 0, 0, 6, 1, 3, 0, 100, 0, 1});
  ASSERT_TRUE(test::WaitUntil([&] { return Relay(0)->Added().size() == 1; }));
  EXPECT_EQ(Relay(0)->Added()[0].connection, early);
  EXPECT_EQ(Relay(0)->Added()[0].protocol, kModbusTcpProtocol);
  EXPECT_EQ(early->CloseCount(), 0);
  EXPECT_EQ(early->Written().size(), 9u);  // the second request was left for the device
}

// Modbus TCP cannot be resynchronised: a bad header closes the connection, and no byte behind it
// is taken for a request, though these payloads read as requests from inside.
TEST_F(ConnectionHubModbusTest, ClientOfADeviceNotRegisteredYetIsClosedAtABadHeader) {
  using Bytes = std::vector<uint8_t>;
  const Bytes read{0x12, 0x34, 0, 0, 0, 6, 1, 3, 0, 100, 0, 1};
  const Bytes answer{0x12, 0x34, 0, 0, 0, 3, 1, 0x83, 0x0A};
  // Write multiple registers 100..104 under protocol id 1; from offset 11 on, its values read as
  // "write single register 5 = 0x1234" under protocol id 0.
  const Bytes forging_write{0,  1, 0, 1, 0, 0x11, 1, 0x10, 0, 100,  0,   5,
                            10, 0, 0, 0, 6, 1,    6, 0,    5, 0x12, 0x34};
  // A read under protocol id 1 followed by valid reads, which from offset 7 on read as a header
  // of length 256.
  const Bytes bad_read{0, 7, 0, 1, 0, 6, 1, 3, 0, 0, 0, 1};
  // `inputs` arrive one by one on a fresh connection. `written` is the complete output expected
  // before the close, empty where the first header is already bad.
  struct Case {
    const char* name;
    std::vector<Bytes> inputs;
    Bytes written;
  };
  // The second case gives exactly one answer: the read before the bad header is served and the
  // three valid ones behind it are not. In the last two cases the length field itself is wrong,
  // 0x012C = 300 in one and 1 in the other, where the only byte counted is the unit and no
  // function follows.
  const std::vector<Case> cases{
      {"forging write", {forging_write}, {}},
      {"read, then a bad read and valid reads", {read, bad_read, read, read, read}, answer},
      {"length 300", {{0, 1, 0, 0, 0x01, 0x2C, 1, 3}}, {}},
      {"length 1", {{0, 1, 0, 0, 0, 1, 1}, read}, {}},
  };
  ASSERT_TRUE(StartModbusHub());
  constexpr uint16_t kFirstPeerPort = 7100;
  // Each case gets a peer port of its own, so the hub sees four different clients.
  uint16_t port = kFirstPeerPort;
  for (const Case& c : cases) {
    auto early = std::make_shared<PeerConnection>("10.0.0.7", port++);
    ConnectModbusClient(early);
    for (const Bytes& input : c.inputs) early->PushIncoming(input);
    ASSERT_TRUE(test::WaitUntil([&] { return early->CloseCount() == 1; })) << c.name;
    // The close may be seen while input is still being worked on. Waiting for idle gives a wrong
    // answer or a second close the time to appear before the final checks.
    early->WaitIdle();
    EXPECT_EQ(early->Written(), c.written) << c.name;
    EXPECT_EQ(early->CloseCount(), 1) << c.name;
  }
}

// Two reasons to close a client from an allowed address. First its device is absent and gateway
// exceptions are switched off. Then a device with the mapped id is present, but it registered with
// the Calmnest protocol, so its relay must not receive a Modbus client.
TEST_F(ConnectionHubModbusTest, ClientOfACalmnestDeviceOrWithoutGatewayExceptionsIsClosed) {
  ASSERT_TRUE(StartModbusHub("GATEWAY_EXCEPTIONS=0\n"));
  auto early = std::make_shared<PeerConnection>("10.0.0.7", 7002);
  ConnectModbusClient(early);
  EXPECT_EQ(early->CloseCount(), 1);

  AdmitDevice(m_device, std::make_shared<PeerConnection>("10.0.0.1", 5001));
  auto mismatched = std::make_shared<PeerConnection>("10.0.0.8", 7003);
  ConnectModbusClient(mismatched);
  EXPECT_EQ(mismatched->CloseCount(), 1);
  EXPECT_TRUE(Relay(0)->Added().empty());
}

// The reverse of the mismatch above. The password is the device's own, so only the difference in
// protocol can explain the refusal, and the answer is Refused rather than WrongPassword.
TEST_F(ConnectionHubModbusTest, CalmnestClientOfAModbusDeviceIsRefused) {
  ASSERT_TRUE(StartModbusHub());
  RegisterModbusDevice();
  const auto worker = Accept(kClientPort, std::make_shared<PeerConnection>("10.0.0.2", 2));
  ASSERT_TRUE(worker);
  EXPECT_EQ(worker->Ask(Request(m_device, kPassword)), Result::Refused);
  EXPECT_NE(m_hub->GetJournal().find(", device speaks Modbus TCP"), std::string::npos);
}

// A hub that is one node of a cluster whose fake says which other node owns the device.
class ConnectionHubModbusClusterTest : public ConnectionHubModbusTest {
 protected:
  // The factory returns the same fake on each call, so the test and the hub share one object and
  // the test can change ownership while the hub is running.
  ConnectionHubModbusClusterTest() {
    m_core.RegisterObject(std::string(kClusterId), [this] { return m_cluster; });
  }
  // A read of holding register 100 under transaction id `id`.
  static std::vector<uint8_t> ReadRequest(uint8_t id) {
    // The id goes into the low byte of the transaction number. An answer to ReadRequest(5) must
    // therefore begin with 0, 5, which ties each answer to its request.
    return {0, id, 0, 0, 0, 6, 1, 3, 0, 100, 0, 1};
  }

  std::shared_ptr<test::FakeCluster> m_cluster = std::make_shared<test::FakeCluster>();
};

// The client's frames are the owner's to answer: the connection goes to the cluster as a Modbus
// client, untouched and unread here, also when a relay is left from the device's earlier stay.
TEST_F(ConnectionHubModbusClusterTest, ClientOfADeviceOwnedByAnotherNodeIsHandedToTheCluster) {
  // The device registers here, is lost, and then belongs to node-a. Its old relay still exists, so
  // the hub has to look at the owner before it uses what it has locally. The cluster must get the
  // address, the Modbus protocol, a 16-byte key and the very same connection.
  ASSERT_TRUE(StartModbusHub());
  RegisterModbusDevice();
  Relay(0)->LoseDevice();
  m_cluster->SetRemote(m_device, "node-a", kModbusTcpProtocol);

  auto client = std::make_shared<PeerConnection>("10.20.30.40", 7000);
  ConnectModbusClient(client);
  const auto attached = m_cluster->AttachedClients();
  ASSERT_EQ(attached.size(), 1u);
  EXPECT_EQ(attached[0].device, m_device);
  EXPECT_EQ(attached[0].client_ip, "10.20.30.40");
  EXPECT_EQ(attached[0].info.protocol, kModbusTcpProtocol);
  EXPECT_EQ(attached[0].info.connection, client);
  EXPECT_EQ(attached[0].info.client_key.size(), 16u);
  EXPECT_TRUE(Relay(0)->Added().empty());
  EXPECT_EQ(client->CloseCount(), 0);
  // Callbacks or reads by the hub could take bytes that are meant for the owner, so their number
  // must be zero. The history and the journal are still kept on this node, with the owner's name
  // added.
  EXPECT_EQ(client->SetCallbacksCount(), 0) << "the hub installed callbacks of its own";
  ASSERT_TRUE(Record(m_device));
  EXPECT_EQ(Record(m_device)->clients.count("10.20.30.40:7000"), 1u);
  EXPECT_NE(m_hub->GetJournal().find(" - Client 10.20.30.40 authenticated to the device " +
                                     std::string(kDevice1Label) + ", served by node node-a"),
            std::string::npos)
      << m_hub->GetJournal();
}

// The address is allowed and the device is reachable through the cluster, but it speaks another
// protocol on its own node. The client must be closed before the cluster hears of it, and the
// refusal is counted under wrong_protocol.
TEST_F(ConnectionHubModbusClusterTest, ClientOfACalmnestDeviceOnAnotherNodeIsClosed) {
  ASSERT_TRUE(StartModbusHub());
  m_cluster->SetRemote(m_device, "node-a", kCalmnestProtocol);
  auto client = std::make_shared<PeerConnection>("10.20.30.40", 7000);
  ConnectModbusClient(client);
  EXPECT_EQ(client->CloseCount(), 1);
  EXPECT_TRUE(m_cluster->AttachedClients().empty());
  EXPECT_EQ(m_hub->GetAuthFailures().wrong_protocol, 1u);
  EXPECT_NE(m_hub->GetJournal().find(", device is not Modbus TCP"), std::string::npos);
}

// The client came before the device was anywhere: it hears 0x0A until the device registers on
// another node, and its next request goes to that node, unread here.
TEST_F(ConnectionHubModbusClusterTest, WaitingClientIsHandedToTheNodeItsDeviceRegisteredOn) {
  // Starts with a device that no node has, so the client is answered here with 0x0A. After the
  // device appears on node-a, the second request triggers the handover. ReadAll then finds that
  // request still complete in the connection, which proves that the hub looked at its arrival but
  // did not consume it.
  ASSERT_TRUE(StartModbusHub());
  auto early = std::make_shared<PeerConnection>("10.0.0.7", 7002);
  ConnectModbusClient(early);
  early->PushIncoming(ReadRequest(1));
  ASSERT_TRUE(test::WaitUntil([&] {
    return early->Written() == std::vector<uint8_t>{0, 1, 0, 0, 0, 3, 1, 0x83, 0x0A};
  })) << early->Written().size();

  m_cluster->SetRemote(m_device, "node-a", kModbusTcpProtocol);
  early->PushIncoming(ReadRequest(2));
  ASSERT_TRUE(test::WaitUntil([&] { return m_cluster->AttachedClients().size() == 1; }));
  EXPECT_EQ(m_cluster->AttachedClients()[0].info.connection, early);
  early->WaitIdle();
  EXPECT_EQ(early->Written().size(), 9u);  // the second request was left for the owner
  EXPECT_EQ(early->ReadAll(), ReadRequest(2));
  EXPECT_EQ(early->CloseCount(), 0);
}

// NATS unreachable: the cluster cannot take the client, which is answered as while its device is
// away, or closed without gateway exceptions.
TEST_F(ConnectionHubModbusClusterTest, ClientTheClusterCannotTakeHearsPathUnavailable) {
  // The owner is known but the cluster declines the client, so the hub falls back on answering it
  // itself. The answer has the transaction number 5 of the request, and the connection stays open.
  // The hub tries the cluster again at each request, which is why the log line appears twice.
  ASSERT_TRUE(StartModbusHub());
  m_cluster->SetRemote(m_device, "node-a", kModbusTcpProtocol);
  m_cluster->SetAccepts(false);
  auto client = std::make_shared<PeerConnection>("10.0.0.7", 7002);
  ConnectModbusClient(client);
  client->PushIncoming(ReadRequest(5));
  ASSERT_TRUE(test::WaitUntil([&] {
    return client->Written() == std::vector<uint8_t>{0, 5, 0, 0, 0, 3, 1, 0x83, 0x0A};
  })) << client->Written().size();
  EXPECT_EQ(client->CloseCount(), 0);
  EXPECT_EQ(m_core.CountLogs(kPrefix +
                             "HandModbusClientToCluster Клиент Modbus TCP 10.0.0.7 "
                             "устройства " +
                             std::string(kDevice1Label) +
                             " не передан узлу node-a: кластер "
                             "недоступен"),
            2u);  // once on arrival, once when its request came
}

// An object that the hub needs and cannot get. With wrong_type false the factory returns nothing;
// with true it returns an object that lacks the interface asked for. The two lead to different log
// lines, held in `line` without the class prefix.
struct MissingObject {
  const char* name;
  std::string_view id;
  bool wrong_type;  // an object of another kind instead of none
  std::string line;
};

void PrintTo(const MissingObject& param, std::ostream* out) { *out << param.name; }

class ConnectionHubObjectTest : public ConnectionHubTest,
                                public ::testing::WithParamInterface<MissingObject> {};

TEST_P(ConnectionHubObjectTest, ConnectionIsLetGoWithoutTheObject) {
  const MissingObject& param = GetParam();
  const bool wrong_type = param.wrong_type;
  // Replaces the factory that the fixture registered under the same identifier, so it must come
  // before the start. FakeRestApi serves simply as an object that is neither a worker nor a relay.
  m_core.RegisterObject(std::string(param.id), [wrong_type]() -> std::shared_ptr<IObject> {
    if (wrong_type) return std::make_shared<FakeRestApi>(true);
    return nullptr;
  });
  ASSERT_TRUE(StartHub());
  auto connection = std::make_shared<PeerConnection>("10.0.0.1", 5001);
  // Without a worker the connection is announced directly, because Accept would count the missing
  // worker as a failure. Without a relay the worker exists and can report; then it must be
  // released, and neither the registry nor the history may keep a trace of the device.
  if (param.id == kAuthWorkerId) {
    FakeServer::OnPort(kDevicePort)->Announce({connection});
  } else {
    AdmitDevice(m_device, connection);
    EXPECT_TRUE(WaitUntil([&] { return WorkerReleased(0); }));
    EXPECT_TRUE(m_hub->GetDevices().empty());
    EXPECT_FALSE(Record(m_device));
  }
  EXPECT_EQ(m_core.CountLogs(kPrefix + param.line), 1u);
  EXPECT_TRUE(WaitUntil([&] { return connection.use_count() == 1; }));
}

// Each of the two identifiers is tried with no object and with one of another kind, which gives
// four cases. The words of the line tell creation and conversion failures apart.
INSTANTIATE_TEST_SUITE_P(
    Missing, ConnectionHubObjectTest,
    ::testing::Values(
        MissingObject{
            "NoWorker", kAuthWorkerId, false,
            "CreateCalmnestAuthWorker Не удалось создать объект " + std::string(kAuthWorkerId)},
        MissingObject{"WorkerOfAnotherKind", kAuthWorkerId, true,
                      "CreateCalmnestAuthWorker Не удалось преобразовать объект " +
                          std::string(kAuthWorkerId) + " к интерфейсу IAuthWorker"},
        MissingObject{"NoRelay", kDeviceRelayId, false,
                      "CreateDeviceRelay Не удалось создать объект " + std::string(kDeviceRelayId)},
        MissingObject{"RelayOfAnotherKind", kDeviceRelayId, true,
                      "CreateDeviceRelay Не удалось преобразовать объект " +
                          std::string(kDeviceRelayId) + " к интерфейсу IDeviceRelay"}),
    [](const auto& info) { return std::string(info.param.name); });

// The password has 36 characters, among them '*' and '!', which lie outside the base64 alphabet,
// so decoding it throws. The device must be admitted all the same, with the digest of the raw
// bytes and exactly one more ERROR line.
TEST_F(ConnectionHubTest, PasswordThatIsNotBase64StillAdmitsTheDevice) {
  ASSERT_TRUE(StartHub());
  const std::string password = "this is *not* base64 at all!!!!!!!!!";
  const auto error_lines = [&] {
    // Adds a comparison result, which counts as 1 for an ERROR line and 0 otherwise. Calling it
    // before and after the registration leaves errors from the start out of the result.
    size_t errors = 0;
    for (const auto& line : m_core.Logs()) errors += line.level == kLogError;
    return errors;
  };
  const size_t errors = error_lines();
  AdmitDevice(m_device, std::make_shared<PeerConnection>("10.0.0.1", 5001), password);

  ASSERT_EQ(RelayCount(), 1u);
  EXPECT_EQ(Relay(0)->Connectors().size(), 1u);
  const auto record = Record(m_device);
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->connected);
  // Pinned by the SHA-256 of the raw field (sha256sum of the 36 characters).
  EXPECT_EQ(record->password_digest,
            "80f1806e9057b0f15c7e56c4d2d79782365baacd66055f2aaf0dcbeb3702cd2d");
  EXPECT_EQ(error_lines(), errors + 1);
  // The hub carries on: its lock is free and the password is the device's.
  const auto worker = Accept(kClientPort, std::make_shared<PeerConnection>("10.0.0.2", 2));
  // A hub that left its lock taken when the digest failed would hang on this question. The answer
  // also shows that the relay compares the password as it came and not in decoded form.
  ASSERT_TRUE(worker);
  EXPECT_EQ(worker->Ask(Request(m_device, password)), Result::Accepted);
  EXPECT_EQ(m_hub->GetDevices().size(), 1u);
}

// Goes through the paths that handle a password: registration with and without valid base64, a
// wrong, a right and a pointless question, a client's report and a refused takeover. Then it
// searches the whole log, at each level, for both passwords, the text that is not base64 and the
// digest.
TEST_F(ConnectionHubTest, NoPasswordOrDigestIsEverLogged) {
  ASSERT_TRUE(StartHub());
  const std::string not_base64 = "!!not-base64!!-but-a-device-password";
  AdmitDevice(m_device, std::make_shared<PeerConnection>("10.0.0.1", 1));
  AdmitDevice(Device(2), std::make_shared<PeerConnection>("10.0.0.2", 2), not_base64);
  const auto worker = Accept(kClientPort, std::make_shared<PeerConnection>("10.0.0.3", 3));
  ASSERT_TRUE(worker);
  worker->Ask(Request(m_device, kOtherPassword));
  worker->Ask(Request(m_device, kPassword));
  worker->Ask(Request(Device(3), kPassword));
  worker->ReportClient(ClientReport(m_device, worker->Client()));
  // A refused takeover names the device and the address only.
  AdmitDevice(m_device, std::make_shared<PeerConnection>("10.0.0.4", 4), kOtherPassword);
  // Together with the next line this makes sure that the events really left lines. On an empty log
  // the search below would succeed without having checked anything.
  ASSERT_TRUE(m_core.HasLog("не совпадает с закреплённым"));
  ASSERT_GT(m_core.Logs().size(), 5u);

  for (const auto& line : m_core.Logs()) {
    for (const std::string& secret : {kPassword, kOtherPassword, not_base64, kPasswordDigest}) {
      EXPECT_EQ(line.text.find(secret), std::string::npos) << line.text;
    }
  }
}

TEST_F(ConnectionHubTest, SilentConnectionTimesOutButHandedOverOnesNeverDo) {
  // The check runs every half second; a connection is closed once it is a second old.
  const auto accepted_at = std::chrono::steady_clock::now();
  // The clock was read before the start, so the time measured later is at least the age of the
  // connection. The check for one second therefore cannot fail through the delay between start and
  // accept.
  ASSERT_TRUE(StartHub(Settings(1)));
  size_t silent_worker = 0;
  auto device = std::make_shared<PeerConnection>("10.0.0.1", 5001);
  auto client = std::make_shared<PeerConnection>("10.0.0.2", 5002);
  auto silent = std::make_shared<PeerConnection>("10.0.0.3", 5003);
  {
    // The admitted workers stay in the pending table while their release waits for the pool.
    SecondPoolBlocker blocker;
    // With the pool blocked, the releases of the two admitted workers stay queued and both remain
    // in the table that the check goes through. They grow older than the limit there, so only
    // their being handed over keeps their connections from being closed.
    AdmitDevice(m_device, device);
    AdmitClient(m_device, client);
    silent_worker = WorkerCount();
    // The returned worker is dropped on purpose: a pointer held by the test would keep the worker
    // from being released after the block.
    Accept(kDevicePort, silent);

    ASSERT_TRUE(WaitUntil([&] { return silent->CloseCount() >= 1; }, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - accepted_at, 1s);
    // A later check closes it again (its release still waits): every check since has run.
    ASSERT_TRUE(WaitUntil([&] { return silent->CloseCount() >= 2; }, 10s));
    // By the second close of the silent connection the check has gone over the admitted ones as
    // well, at an age beyond the limit. Testing only after the first close could miss a device
    // that becomes due one round later.
    EXPECT_EQ(device->CloseCount(), 0);
    EXPECT_EQ(client->CloseCount(), 0);
    EXPECT_GE(Occurrences(m_hub->GetJournal(), "authProcTimeout"), 2u);
  }
  // The worker saw its connection close; once released it is gone with the connection.
  EXPECT_TRUE(WaitUntil([&] { return WorkerReleased(silent_worker); }));
  EXPECT_TRUE(WaitUntil([&] { return silent.use_count() == 1; }));
  EXPECT_EQ(device->CloseCount(), 0);
  EXPECT_EQ(client->CloseCount(), 0);
}

// Two clients from one address but different ports give two records, and both must be marked lost
// together with their device. The timeout of 1 second makes the periodic check run, which is what
// notices the loss. The relay stays in the registry meanwhile, ready for the device to return.
TEST_F(ConnectionHubTest, LostDeviceIsMarkedWithItsClientsAndGetsItsRelayBack) {
  ASSERT_TRUE(StartHub(Settings(1)));
  AdmitDevice(m_device, std::make_shared<PeerConnection>("10.0.0.1", 5001));
  AdmitClient(m_device, std::make_shared<PeerConnection>("10.0.0.9", 6000));
  AdmitClient(m_device, std::make_shared<PeerConnection>("10.0.0.9", 6001));
  const auto relay = Relay(0);

  relay->LoseDevice();
  ASSERT_TRUE(WaitUntil([&] { return !Record(m_device)->connected; }));
  const DeviceRecord lost = *Record(m_device);
  std::tm device_lost = lost.last_lost;
  ASSERT_EQ(lost.clients.size(), 2u);
  for (const auto& [peer, client] : lost.clients) {
    std::tm client_lost = client.last_lost;
    EXPECT_FALSE(client.connected) << peer;
    // Equal times show that the clients take over the moment of the device's loss instead of a
    // later one of their own. In the journal the device gets a line and the clients none, so the
    // two " - Client " lines are those of their admission.
    EXPECT_EQ(std::mktime(&client_lost), std::mktime(&device_lost)) << peer;
  }
  const std::string journal = m_hub->GetJournal();
  EXPECT_EQ(Occurrences(journal,
                        std::string(" - Device ") + kDevice1Label + ", 10.0.0.1 disconnected.\n"),
            1u);
  EXPECT_EQ(Occurrences(journal, " - Client "), 2u);  // only the two admissions
  EXPECT_EQ(m_hub->GetDevices().count(m_device), 1u);

  // The returning device must get the relay it had before, not a second one. Its record changes to
  // the new address and is connected again, while the number stays 0.
  auto back = std::make_shared<PeerConnection>("10.0.0.5", 5005);
  AdmitDevice(m_device, back);
  EXPECT_EQ(RelayCount(), 1u);
  EXPECT_EQ(relay->Connectors().back().connection, back);
  const auto record = Record(m_device);
  EXPECT_TRUE(record->connected);
  EXPECT_EQ(record->ip, "10.0.0.5");
  EXPECT_EQ(record->number, 0u);
}

TEST_F(ConnectionHubTest, LostClientRecordGoesOnceTheRetentionIsOver) {
  ASSERT_TRUE(StartHub(Settings(1)));
  AdmitDevice(m_device, std::make_shared<PeerConnection>("10.0.0.1", 5001));
  auto client = std::make_shared<PeerConnection>("10.0.0.9", 6000);
  AdmitClient(m_device, client);
  // Finds the client in a fresh copy of the record, so it can be polled. It expects the device's
  // record to exist, which holds here because the device stays connected throughout.
  const auto client_record = [&] {
    const auto record = Record(m_device);
    const auto found = record->clients.find("10.0.0.9:6000");
    return found == record->clients.end() ? std::nullopt : std::optional(found->second);
  };

  // Only the client goes. Its record is first marked as not connected and kept, with one journal
  // line, and is removed in a later round of the check. The device remains connected before and
  // after.
  client->Close();
  ASSERT_TRUE(WaitUntil([&] { return !client_record()->connected; }));
  const auto lost_at = std::chrono::steady_clock::now();
  EXPECT_EQ(Occurrences(m_hub->GetJournal(), " - Client 10.0.0.9:6000 disconnected.\n"), 1u);
  EXPECT_TRUE(Record(m_device)->connected);

  // The wait allows 10 seconds, twice the retention. The lower limit is 4 and not 5, because the
  // test notices both the loss and the removal only when it polls.
  ASSERT_TRUE(WaitUntil([&] { return !client_record(); }, 10s));
  // Five seconds of retention, measured here with the slack of the polling on both ends.
  EXPECT_GT(std::chrono::steady_clock::now() - lost_at, 4s);
  EXPECT_TRUE(Record(m_device)->connected);
}

TEST_F(ConnectionHubTest, CheckKeepsTheLatest2000CharactersOfTheJournal) {
  ASSERT_TRUE(StartHub(Settings(2)));
  const auto worker = Accept(kClientPort, std::make_shared<PeerConnection>("10.0.0.2", 2));
  ASSERT_TRUE(worker);
  // Seeds 10 to 79 ask for 70 different absent devices, and each question adds a journal line.
  // About 29 characters a line would already pass 2000. The devices are never registered, so the
  // questions change nothing else in the hub that could write to the journal later.
  for (uint8_t seed = 10; seed < 80; ++seed) worker->Ask(Request(Device(seed), kPassword));
  worker->ReportDisconnected();  // nothing may time out meanwhile
  const std::string full = m_hub->GetJournal();
  ASSERT_GT(full.size(), 2000u);

  ASSERT_TRUE(WaitUntil([&] { return m_hub->GetJournal().size() <= 2000; }));
  // The remainder must be exactly the end of the text noted before, so the check cuts from the
  // front. It counts characters and not lines, and the first line left may begin in its middle.
  EXPECT_EQ(m_hub->GetJournal(), full.substr(full.size() - 2000));
}

// Counts the records that the REST API is given: one when the device is new, a second when it
// returns on another connection before its loss was noticed, and a third when it returns after the
// loss. The loss itself sends nothing, since the number goes from 2 to 3 only with the
// registration that follows it.
TEST_F(ConnectionHubTest, RestApiHearsOfNewAndReturningDevicesOnly) {
  UseRestApi(true);
  ASSERT_TRUE(StartHub(Settings(1)));
  const auto rest_api = RestApi();
  ASSERT_TRUE(rest_api);
  // The fake notes whether it already had the registry when it was started. The hub must pass it
  // first, because the API may be asked about devices as soon as it runs.
  EXPECT_TRUE(rest_api->RegistryBeforeStart());

  AdmitDevice(m_device, std::make_shared<PeerConnection>("10.0.0.1", 5001));
  ASSERT_EQ(rest_api->Records().size(), 1u);
  EXPECT_EQ(rest_api->Records()[0].device_id, m_device);
  EXPECT_EQ(rest_api->Records()[0].number, 0u);
  EXPECT_TRUE(rest_api->Records()[0].connected);
  EXPECT_EQ(rest_api->Records()[0].password_digest, kPasswordDigest);
  EXPECT_EQ(rest_api->Registry(), (DeviceRegistry{{m_device, Relay(0)}}));

  // Back on a new connection before any check noticed the old one gone: it returns all the same.
  AdmitDevice(m_device, std::make_shared<PeerConnection>("10.0.0.2", 5002));
  ASSERT_EQ(rest_api->Records().size(), 2u);
  EXPECT_EQ(rest_api->Records()[1].peer_info, "10.0.0.2:5002");
  EXPECT_TRUE(rest_api->Records()[1].connected);

  Relay(0)->LoseDevice();
  ASSERT_TRUE(WaitUntil([&] { return !Record(m_device)->connected; }));
  AdmitDevice(m_device, std::make_shared<PeerConnection>("10.0.0.7", 5003));
  ASSERT_EQ(rest_api->Records().size(), 3u);
  EXPECT_EQ(rest_api->Records()[2].ip, "10.0.0.7");
  EXPECT_TRUE(rest_api->Records()[2].connected);

  // The hub keeps no such figures of its own but passes on what the REST API returns. The
  // constants of the fake must therefore arrive unchanged, and the question about registers must
  // carry the right device.
  const MqttStatus status = m_hub->GetMqttStatus();
  EXPECT_EQ(status.connects, FakeRestApi::kStatus.connects);
  EXPECT_EQ(status.losses, FakeRestApi::kStatus.losses);
  EXPECT_EQ(status.last_connect, FakeRestApi::kStatus.last_connect);
  EXPECT_EQ(status.last_loss, FakeRestApi::kStatus.last_loss);
  EXPECT_EQ(m_hub->GetHttpRequestRate(), FakeRestApi::kHttpRate);
  EXPECT_EQ(m_hub->GetMqttRegisterCount(m_device), FakeRestApi::kRegisterCount);
  EXPECT_EQ(rest_api->Asked(), m_device);
}

// Distinguishes an object that does not exist from one that exists and fails to start. No value in
// `starts` means that UseRestApi is not called at all; false means that the fake is made and its
// start fails.
struct RestApiFailure {
  const char* name;
  std::optional<bool> starts;  // nothing: no such object at all
  std::string line;
};

void PrintTo(const RestApiFailure& param, std::ostream* out) { *out << param.name; }

class ConnectionHubRestApiTest : public ConnectionHubTest,
                                 public ::testing::WithParamInterface<RestApiFailure> {};

// The hub's own start succeeds in both cases and devices are admitted as usual. An API that did
// not start must not be sent records, even if the object is still there. The figures normally
// taken from it read as zero.
TEST_P(ConnectionHubRestApiTest, HubRunsWithoutIt) {
  const RestApiFailure& param = GetParam();
  if (param.starts) UseRestApi(*param.starts);
  ASSERT_TRUE(StartHub());
  EXPECT_EQ(m_core.CountLogs(kPrefix + "Start " + param.line), 1u);

  AdmitDevice(m_device, std::make_shared<PeerConnection>("10.0.0.1", 5001));
  EXPECT_EQ(RelayCount(), 1u);
  EXPECT_TRUE(Record(m_device));
  if (const auto rest_api = RestApi()) {
    EXPECT_TRUE(rest_api->Records().empty());
  }
  const MqttStatus status = m_hub->GetMqttStatus();
  EXPECT_EQ(status.connects, 0u);
  EXPECT_EQ(status.losses, 0u);
  EXPECT_EQ(status.last_connect, 0u);
  EXPECT_EQ(status.last_loss, 0u);
  EXPECT_EQ(m_hub->GetHttpRequestRate(), 0u);
  EXPECT_EQ(m_hub->GetMqttRegisterCount(m_device), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    RestApi, ConnectionHubRestApiTest,
    ::testing::Values(RestApiFailure{"Absent", std::nullopt,
                                     "Не удалось создать модуль для работы по rest_api"},
                      RestApiFailure{"DoesNotStart", false, "Не удалось запустить rest_api"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectionHubTest, StoppedHubDropsConnectionsAndRefusesButKeepsTheHistory) {
  ASSERT_TRUE(StartHub());
  AdmitDevice(m_device, std::make_shared<PeerConnection>("10.0.0.1", 5001));
  auto waiting = std::make_shared<PeerConnection>("10.0.0.2", 5002);
  const size_t waiting_index = WorkerCount();
  const auto waiting_worker = Accept(kClientPort, waiting);
  ASSERT_TRUE(waiting_worker);
  // The callbacks are copied before the stop, because Stop resets the worker's own. The copies
  // play the part of reports that had already left the worker when the hub stopped.
  const auto ask = waiting_worker->AuthRequest();
  const auto report_device = waiting_worker->DeviceReport();
  // Held weakly so that the test does not keep the relay alive: after Stop it must be gone, along
  // with the registry's entry. The device's record, in contrast, survives with its number.
  std::weak_ptr<FakeRelay> relay = Relay(0);

  m_hub->Stop();
  EXPECT_EQ(waiting_worker->Resets(), 1);
  EXPECT_EQ(FakeServer::Alive(), 0);
  EXPECT_TRUE(m_hub->GetDevices().empty());
  EXPECT_TRUE(relay.expired());
  EXPECT_EQ(Record(m_device)->number, 0u);

  // Reports that were already on their way.
  EXPECT_EQ(ask(Request(m_device, kPassword)), Result::Refused);
  EXPECT_EQ(m_core.CountLogs(kPrefix + "RefuseStopped System stopped"), 1u);
  const std::string stopped = "HH:MM:SS - System stopped\n";
  // Only the end of the journal is compared, because the lines of the earlier connections stand
  // before it. The size check keeps the substr position from wrapping round.
  const std::string masked = MaskTimes(m_hub->GetJournal());
  ASSERT_GE(masked.size(), stopped.size());
  EXPECT_EQ(masked.substr(masked.size() - stopped.size()), stopped);
  const DeviceId late = Device(5);
  report_device(DeviceReport(late, kPassword, waiting));
  EXPECT_EQ(RelayCount(), 1u);
  EXPECT_FALSE(Record(late));
  const std::string journal = m_hub->GetJournal();
  // A late question gets an answer, Refused, but a late registration has nobody to answer to. It
  // leaves only this text in the journal, without a line break at its end, and creates neither a
  // relay nor a record.
  const std::string stopped_line = late.Label() + " != MS_STARTED (OnNewDevice)";
  ASSERT_GE(journal.size(), stopped_line.size());
  EXPECT_EQ(journal.substr(journal.size() - stopped_line.size()), stopped_line);

  // A connection that still reaches the hub is let go.
  auto dropped = std::make_shared<PeerConnection>("10.0.0.3", 5003);
  m_hub->OnNewClientConnection(dropped);
  EXPECT_EQ(dropped.use_count(), 1);
  // Begins after the waiting worker, which the test itself still holds and which therefore cannot
  // count as released. The loop accepts that no worker was made for the dropped connection.
  for (size_t i = waiting_index + 1; i < WorkerCount(); ++i) EXPECT_TRUE(WorkerReleased(i));

  // Started again, the hub knows the device's record but builds a new relay for it.
  ASSERT_TRUE(StartHub());
  // The second relay is the sign that relays do not outlive a stop. The history does: it still has
  // one entry, and the device keeps the number 0 that it had before.
  AdmitDevice(m_device, std::make_shared<PeerConnection>("10.0.0.1", 5009));
  EXPECT_EQ(RelayCount(), 2u);
  EXPECT_EQ(m_hub->GetDeviceHistory().size(), 1u);
  EXPECT_EQ(Record(m_device)->number, 0u);
}

// Every connection goes with the hub: a stop leaves no record marked connected, nor any client.
TEST_F(ConnectionHubTest, StopMarksEveryConnectedRecordLostWithItsClients) {
  // One device with a client and one without. After the stop both devices and the client must be
  // marked lost, with a time set. The journal gets 2 lines about it, one for each device and none
  // for the client, as with a loss noticed by the check.
  ASSERT_TRUE(StartHub());
  AdmitDevice(m_device, std::make_shared<PeerConnection>("10.0.0.1", 5001));
  AdmitClient(m_device, std::make_shared<PeerConnection>("10.0.0.9", 6000));
  const DeviceId other = Device(2);
  AdmitDevice(other, std::make_shared<PeerConnection>("10.0.0.3", 5003), kOtherPassword);

  m_hub->Stop();
  for (const auto& [id, record] : m_hub->GetDeviceHistory()) {
    EXPECT_FALSE(record.connected) << id.Label();
    EXPECT_NE(record.last_lost.tm_year, 0) << id.Label();
    for (const auto& [peer, client] : record.clients) {
      EXPECT_FALSE(client.connected) << peer;
      EXPECT_NE(client.last_lost.tm_year, 0) << peer;
    }
  }
  EXPECT_EQ(m_hub->GetDeviceHistory().size(), 2u);
  EXPECT_EQ(Occurrences(m_hub->GetJournal(), " disconnected.\n"), 2u);
  // A second stop (the destructor's) finds nothing more to mark.
  m_hub->Stop();
  EXPECT_EQ(Occurrences(m_hub->GetJournal(), " disconnected.\n"), 2u);
}

// Device identity: pinned passwords, registration limits and slowed password guessing.

const std::string kOtherPasswordDigest =  // sha256sum of "calmnest-device-password-02"
    "d62f4fc84af0b6c1ccff94b9033a0f00e962a095536f059a6bcc8b6cdb143bce";

// The first registration pins the password to the id. A second one with another password is
// closed, and nothing of the first may change: not the relay's connection, nor its password, nor
// the digest or address in the record. An id alone is thus not enough to take a device's place.
TEST_F(ConnectionHubTest, RegistrationWithAnotherPasswordThanThePinnedOneIsRefused) {
  ASSERT_TRUE(StartHub());
  AdmitDevice(m_device, std::make_shared<PeerConnection>("10.0.0.1", 5001));
  const auto relay = Relay(0);
  auto intruder = std::make_shared<PeerConnection>("10.0.0.66", 6666);
  const size_t intruder_worker = AdmitDevice(m_device, intruder, kOtherPassword);

  EXPECT_EQ(intruder->CloseCount(), 1);
  EXPECT_TRUE(WaitUntil([&] { return WorkerReleased(intruder_worker); }));
  EXPECT_EQ(relay->Connectors().size(), 1u);
  EXPECT_EQ(relay->GetDevicePassword(), Bytes(kPassword));
  EXPECT_EQ(Record(m_device)->password_digest, kPasswordDigest);
  EXPECT_EQ(Record(m_device)->ip, "10.0.0.1");
  EXPECT_EQ(m_core.CountLogs(kPrefix + "RefuseDevice Устройство " + m_device.Label() +
                             " с адреса 10.0.0.66 отклонено: пароль не совпадает с закреплённым "
                             "за устройством"),
            1u);
  EXPECT_NE(m_hub->GetJournal().find(" - Device " + m_device.Label() +
                                     ", 10.0.0.66 refused: password differs from the pinned one\n"),
            std::string::npos);
  // Clients still give the first password; the first password itself is no takeover.
  const auto client = Accept(kClientPort, std::make_shared<PeerConnection>("10.0.0.2", 2));
  EXPECT_EQ(client->Ask(Request(m_device, kPassword)), Result::Accepted);
  AdmitDevice(m_device, std::make_shared<PeerConnection>("10.0.0.1", 5002));
  EXPECT_EQ(relay->Connectors().size(), 2u);
}

// The key is appended to [General], the section with which Settings ends. With it the same
// sequence as in the test above ends the other way: the new connection stays open, the same relay
// gets a second connector, and its password becomes the new one.
TEST_F(ConnectionHubTest, RekeyAllowedLetsAnotherPasswordTakeTheDeviceOver) {
  ASSERT_TRUE(StartHub(Settings(10) + "DEVICE_REKEY=Allow\n"));
  AdmitDevice(m_device, std::make_shared<PeerConnection>("10.0.0.1", 5001));
  auto other = std::make_shared<PeerConnection>("10.0.0.66", 6666);
  AdmitDevice(m_device, other, kOtherPassword);
  EXPECT_EQ(other->CloseCount(), 0);
  EXPECT_EQ(Relay(0)->GetDevicePassword(), Bytes(kOtherPassword));
  EXPECT_EQ(Relay(0)->Connectors().size(), 2u);
  EXPECT_EQ(m_core.CountLogs("закреплённым"), 0u);
}

// Clearing reports false for a device without a record, so the first call must fail and the second
// succeed. It empties the digest and leaves the record itself. The next registration sets the pin
// anew, whatever password it brings, and from then on the former password is refused.
TEST_F(ConnectionHubTest, ClearedPinIsTakenByTheNextRegistration) {
  ASSERT_TRUE(StartHub());
  EXPECT_FALSE(m_hub->ClearDevicePin(m_device));
  AdmitDevice(m_device, std::make_shared<PeerConnection>("10.0.0.1", 5001));
  ASSERT_TRUE(m_hub->ClearDevicePin(m_device));
  EXPECT_EQ(Record(m_device)->password_digest, "");

  auto rekeyed = std::make_shared<PeerConnection>("10.0.0.1", 5002);
  AdmitDevice(m_device, rekeyed, kOtherPassword);
  EXPECT_EQ(rekeyed->CloseCount(), 0);
  EXPECT_EQ(Relay(0)->GetDevicePassword(), Bytes(kOtherPassword));
  EXPECT_EQ(Record(m_device)->password_digest, kOtherPasswordDigest);
  // The old password is now the stranger's.
  auto old = std::make_shared<PeerConnection>("10.0.0.1", 5003);
  AdmitDevice(m_device, old, kPassword);
  EXPECT_EQ(old->CloseCount(), 1);
}

// One of the two limits on new ids, written as a line for [General]. Both cases are set to 2, so
// they share the steps of the test and differ only in the reason logged and in what happens to
// another address.
struct LimitCase {
  const char* name;
  std::string settings;
  std::string reason;     // in the DEBUG and ERROR lines
  std::string operation;  // the INFO line's reason for Device(3) from 10.0.0.1:3
};

void PrintTo(const LimitCase& param, std::ostream* out) { *out << param.name; }

class ConnectionHubLimitTest : public ConnectionHubTest,
                               public ::testing::WithParamInterface<LimitCase> {};

// Two new ids are allowed from 10.0.0.1 either way; a third new one is refused, a known one comes
// back, and a new id from another address is refused only by the overall cap.
TEST_P(ConnectionHubLimitTest, RefusesNewIdsBeyondTheLimitAndLetsKnownOnesBack) {
  const LimitCase& param = GetParam();
  ASSERT_TRUE(StartHub(Settings(10) + param.settings));
  AdmitDevice(Device(1), std::make_shared<PeerConnection>("10.0.0.1", 1));
  AdmitDevice(Device(2), std::make_shared<PeerConnection>("10.0.0.1", 2));
  ASSERT_EQ(RelayCount(), 2u);
  for (uint8_t seed : {3, 4}) {
    auto refused = std::make_shared<PeerConnection>("10.0.0.1", seed);
    AdmitDevice(Device(seed), refused);
    EXPECT_EQ(refused->CloseCount(), 1);
    EXPECT_FALSE(Record(Device(seed)));
  }
  EXPECT_EQ(RelayCount(), 2u);
  EXPECT_EQ(m_core.CountLogs(" с адреса 10.0.0.1 отклонено: " + param.reason), 2u);
  EXPECT_GE(m_core.CountLogs("Новые устройства отклоняются: " + param.reason), 1u);
  EXPECT_NE(m_hub->GetJournal().find(", 10.0.0.1 refused: too many "), std::string::npos);
  // One INFO line for the two refusals: a flood of new ids cannot rotate the log away.
  EXPECT_EQ(OperationLines(), (std::vector<std::string>{
                                  "device " + Device(1).Hex() + " connected from 10.0.0.1:1",
                                  "device " + Device(2).Hex() + " connected from 10.0.0.1:2",
                                  "device " + Device(3).Hex() + " refused: " + param.operation}));

  // A known id is not counted as new, so it passes although the limit is used up. Its relay gets a
  // second connector instead of a new relay being made.
  auto known = std::make_shared<PeerConnection>("10.0.0.1", 9);
  AdmitDevice(Device(1), known);
  EXPECT_EQ(known->CloseCount(), 0);
  EXPECT_EQ(Relay(0)->Connectors().size(), 2u);

  const bool per_address = param.reason.find("NEW_DEVICES") != std::string::npos;
  auto elsewhere = std::make_shared<PeerConnection>("10.0.0.2", 1);
  AdmitDevice(Device(5), elsewhere);
  EXPECT_EQ(elsewhere->CloseCount(), per_address ? 0 : 1);
  EXPECT_EQ(Record(Device(5)).has_value(), per_address);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, ConnectionHubLimitTest,
    ::testing::Values(LimitCase{"MaxDevices", "MAX_DEVICES=2\n",
                                "достигнуто General.MAX_DEVICES = 2",
                                "too many devices (from 10.0.0.1:3, General.MAX_DEVICES = 2)"},
                      LimitCase{"PerAddress", "NEW_DEVICES_PER_MINUTE_PER_IP=2\n",
                                "адрес исчерпал General.NEW_DEVICES_PER_MINUTE_PER_IP = 2",
                                "too many new devices from this address (from 10.0.0.1:3, "
                                "General.NEW_DEVICES_PER_MINUTE_PER_IP = 2)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectionHubTest, WrongPasswordsFromOneAddressAreAnsweredLaterAndLater) {
  ASSERT_TRUE(StartHub());
  AdmitDevice(m_device, std::make_shared<PeerConnection>("10.0.0.1", 1));
  const auto guesser = Accept(kClientPort, std::make_shared<PeerConnection>("10.0.0.7", 7));
  const auto other = Accept(kClientPort, std::make_shared<PeerConnection>("10.0.0.8", 8));
  ASSERT_TRUE(guesser && other);
  const auto wrong = Request(m_device, kOtherPassword);
  const std::vector<std::chrono::milliseconds> expected = {0ms,    250ms,  500ms, 1000ms,
                                                           2000ms, 4000ms, 4000ms};
  for (size_t i = 0; i < expected.size(); ++i) {
    // The fake worker gives back the delay that the hub sent along with its answer, so the values
    // can be compared exactly and do not depend on measured time.
    const auto [result, delay] = guesser->AskTimed(wrong);
    EXPECT_EQ(result, Result::WrongPassword);
    EXPECT_EQ(delay, expected[i]) << "attempt " << i + 1;
  }
  EXPECT_EQ(other->AskTimed(wrong).second, 0ms) << "another address pays for the guesser";
  EXPECT_NE(m_hub->GetJournal().find(" - Client 10.0.0.7 to " + m_device.Label() +
                                     ", 7 wrong passwords in a row, answer delayed 4000 ms\n"),
            std::string::npos);
  // The right password starts the count again.
  EXPECT_EQ(guesser->Ask(Request(m_device, kPassword)), Result::Accepted);
  EXPECT_EQ(guesser->AskTimed(wrong).second, 0ms);
}

// What an operator greps for at the packaged INFO level: one line per event, in a fixed shape,
// beside the journal texts, which keep their own.
TEST_F(ConnectionHubTest, OperationalEventsAreLoggedAtInfoOneLineEach) {
  // Produces five events: a device and a client admitted, a wrong password, a question for an
  // absent device and a takeover refused for its password. The comparison takes the whole list, so
  // a missing line, an extra one or a changed order fails. Ids appear here as plain digits and not
  // as the label used in the journal.
  ASSERT_TRUE(StartHub());
  const std::string device = m_device.Hex();
  AdmitDevice(m_device, std::make_shared<PeerConnection>("10.0.0.1", 5001));
  AdmitClient(m_device, std::make_shared<PeerConnection>("10.0.0.9", 6000));
  const auto guesser = Accept(kClientPort, std::make_shared<PeerConnection>("10.0.0.2", 2));
  const auto lost = Accept(kClientPort, std::make_shared<PeerConnection>("10.0.0.3", 3));
  ASSERT_TRUE(guesser && lost);
  EXPECT_EQ(guesser->Ask(Request(m_device, kOtherPassword)), Result::WrongPassword);
  EXPECT_EQ(lost->Ask(Request(Device(9), kPassword)), Result::Refused);
  AdmitDevice(m_device, std::make_shared<PeerConnection>("10.0.0.66", 6666), kOtherPassword);

  EXPECT_EQ(OperationLines(),
            (std::vector<std::string>{
                "device " + device + " connected from 10.0.0.1:5001",
                "client 10.0.0.9:6000 admitted to " + device,
                "client 10.0.0.2:2 refused: wrong password (device " + device + ")",
                "client 10.0.0.3:3 refused: device not connected (device " + Device(9).Hex() + ")",
                "device " + device +
                    " refused: password differs from the pinned one (from 10.0.0.66:6666)"}));
  // The counters of /metrics follow the same events, one each.
  const HubConnectionCounters counters = m_hub->GetConnectionCounters();
  // Two registrations were attempted but only the first counts as a connect; the second is found
  // under kPinnedPassword.
  EXPECT_EQ(counters.device_connects, 1u);
  EXPECT_EQ(counters.client_connects, 1u);
  EXPECT_EQ(
      counters.client_refusals[static_cast<size_t>(operation_log::ClientRefusal::kWrongPassword)],
      1u);
  EXPECT_EQ(
      counters
          .client_refusals[static_cast<size_t>(operation_log::ClientRefusal::kDeviceNotConnected)],
      1u);
  EXPECT_EQ(
      counters.device_refusals[static_cast<size_t>(operation_log::DeviceRefusal::kPinnedPassword)],
      1u);
  // Adds up the counters of each reason on both sides. The total of 3 shows that no refusal was
  // also counted under a reason not examined above.
  uint64_t refusals = 0;
  for (const uint64_t count : counters.client_refusals) refusals += count;
  for (const uint64_t count : counters.device_refusals) refusals += count;
  EXPECT_EQ(refusals, 3u);
  const std::string journal = m_hub->GetJournal();
  EXPECT_NE(journal.find(" - Device " + m_device.Label() + ", 10.0.0.1 connected.\n"),
            std::string::npos);
  EXPECT_NE(journal.find(" - Client to " + m_device.Label() + ", password doesn't match\n"),
            std::string::npos);
}

// A hub that is one node of a cluster in which node-a owns the test's Calmnest device.
class ConnectionHubClusterTest : public ConnectionHubTest {
 protected:
  ConnectionHubClusterTest() {
    m_core.RegisterObject(std::string(kClusterId), [this] { return m_cluster; });
  }
  // The hub starts first and learns of the owner afterwards, so it has to ask the cluster at the
  // time of each question. A failed assertion in SetUp keeps the test body from running against a
  // hub that is not there.
  void SetUp() override {
    ASSERT_TRUE(StartHub());
    m_cluster->SetRemote(m_device, "node-a", kCalmnestProtocol);
  }
  // Asks for the device with `password` through `worker`; the owner's question as the cluster got
  // it.
  test::FakeCluster::Admission AskOwner(const std::shared_ptr<FakeAuthWorker>& worker,
                                        const std::string& password) {
    // Deferred tells the worker that the answer will come later. TakeAdmission removes the
    // question from the fake, so the count of 1 holds at each call. The test then decides the
    // outcome through the `done` callback of the value returned.
    EXPECT_EQ(worker->Ask(Request(m_device, password)), Result::Deferred);
    EXPECT_EQ(m_cluster->AdmissionCount(), 1u);
    return m_cluster->TakeAdmission();
  }

  std::shared_ptr<test::FakeCluster> m_cluster = std::make_shared<test::FakeCluster>();
};

// The owner checks the password; this node answers its client as it would a local one.
TEST_F(ConnectionHubClusterTest, ClientOfADeviceOnAnotherNodeHearsTheOwnersVerdict) {
  struct Case {
    RemoteAdmission verdict;
    Result answer;
    const char* journal;
  };
  const Case cases[] = {
      {RemoteAdmission::Admitted, Result::Accepted, nullptr},
      {RemoteAdmission::WrongPassword, Result::WrongPassword, ", password doesn't match\n"},
      {RemoteAdmission::DeviceAway, Result::Refused, ", device not connected\n"},
  };
  // A relay left from the device's earlier stay here does not answer for the owner.
  AdmitDevice(m_device, std::make_shared<PeerConnection>("10.0.0.1", 1));
  Relay(0)->LoseDevice();
  uint16_t port = 7000;
  for (const Case& c : cases) {
    // Raising the port first gives the cases the peer ports 7001 to 7003, so each verdict goes to
    // a connection of its own.
    const auto worker = Accept(kClientPort, std::make_shared<PeerConnection>("10.0.0.7", ++port));
    ASSERT_TRUE(worker);
    const auto asked = AskOwner(worker, kPassword);
    EXPECT_EQ(asked.device, m_device);
    EXPECT_EQ(asked.password, Bytes(kPassword));
    EXPECT_EQ(asked.client_ip, "10.0.0.7");
    // Nothing may be answered between the question and the verdict. After `done` exactly one
    // answer must be there, and a refusal leaves the same journal text as for a local device.
    EXPECT_TRUE(worker->Completed().empty()) << "answered before the owner";
    asked.done(c.verdict);
    ASSERT_EQ(worker->Completed().size(), 1u);
    EXPECT_EQ(worker->Completed()[0].first, c.answer);
    if (c.journal != nullptr) {
      EXPECT_NE(m_hub->GetJournal().find("Client to " + m_device.Label() + c.journal),
                std::string::npos)
          << m_hub->GetJournal();
    }
  }
  EXPECT_EQ(m_hub->GetAuthFailures().wrong_password, 1u);
  EXPECT_EQ(m_hub->GetAuthFailures().device_not_connected, 1u);
}

TEST_F(ConnectionHubClusterTest, OwnerRefusalsBrakeTheClientsAddressOnItsOwnNode) {
  // The sequence of delays is that of the local case, 0, 250, 500 and 1000 ms, though the password
  // was judged elsewhere. The brake thus works on the node where the client is connected and is
  // fed by the owner's verdicts. Answers pile up in Completed, so attempt i is found at index i.
  const auto guesser = Accept(kClientPort, std::make_shared<PeerConnection>("10.0.0.7", 7));
  ASSERT_TRUE(guesser);
  const std::vector<std::chrono::milliseconds> expected = {0ms, 250ms, 500ms, 1000ms};
  for (size_t i = 0; i < expected.size(); ++i) {
    AskOwner(guesser, kOtherPassword).done(RemoteAdmission::WrongPassword);
    ASSERT_EQ(guesser->Completed().size(), i + 1);
    EXPECT_EQ(guesser->Completed()[i], std::make_pair(Result::WrongPassword, expected[i]))
        << "attempt " << i + 1;
  }
  EXPECT_NE(m_hub->GetJournal().find(" - Client 10.0.0.7 to " + m_device.Label() +
                                     ", 4 wrong passwords in a row, answer delayed 1000 ms\n"),
            std::string::npos);
  // The owner's admission starts the count again.
  AskOwner(guesser, kPassword).done(RemoteAdmission::Admitted);
  AskOwner(guesser, kOtherPassword).done(RemoteAdmission::WrongPassword);
  EXPECT_EQ(guesser->Completed().back(), std::make_pair(Result::WrongPassword, 0ms));
}

TEST_F(ConnectionHubClusterTest, VerdictForAClientThatLeftMeanwhileGoesNowhere) {
  // The client goes while the owner still has the question. The test waits until its own reference
  // to the worker is the last one, so the hub has really forgotten it. The verdict that arrives
  // then must find no receiver, even though the worker object still exists and could record an
  // answer.
  auto connection = std::make_shared<PeerConnection>("10.0.0.7", 7);
  const size_t index = WorkerCount();
  const auto worker = Accept(kClientPort, connection);
  ASSERT_TRUE(worker);
  auto asked = AskOwner(worker, kPassword);
  worker->ReportDisconnected();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(m_mutex);
    return m_workers.at(index).use_count() == 1;  // only the test's own reference is left
  }));
  asked.done(RemoteAdmission::Admitted);
  EXPECT_TRUE(worker->Completed().empty());
}

// A device registering while another node's live claim holds its id: the cluster checks the
// password against the claim's pin, off the hub's lock, and the hub admits or refuses on its word.
TEST_F(ConnectionHubClusterTest, DeviceMovingHereIsAdmittedOnlyWithTheClaimsPassword) {
  // The cluster's verdict is set before each registration. Other leads to a refusal that names the
  // holder, with the connection closed and no relay made. Same leads to an ordinary admission,
  // although node-a is still named as the owner.
  m_cluster->SetPinVerdict(DevicePinVerdict::Other);
  auto intruder = std::make_shared<PeerConnection>("10.0.0.66", 6666);
  const size_t intruder_worker = AdmitDevice(m_device, intruder, kOtherPassword);
  EXPECT_EQ(intruder->CloseCount(), 1);
  EXPECT_TRUE(WaitUntil([&] { return WorkerReleased(intruder_worker); }));
  EXPECT_EQ(RelayCount(), 0u);
  EXPECT_EQ(m_core.CountLogs("отклонено: узел node-a держит его с другим паролем"), 1u);
  EXPECT_NE(m_hub->GetJournal().find(", 10.0.0.66 refused: held by node node-a with another "
                                     "password\n"),
            std::string::npos);

  m_cluster->SetPinVerdict(DevicePinVerdict::Same);
  auto device = std::make_shared<PeerConnection>("10.0.0.1", 5001);
  AdmitDevice(m_device, device);
  EXPECT_EQ(device->CloseCount(), 0);
  ASSERT_EQ(RelayCount(), 1u);
  EXPECT_EQ(Relay(0)->Connectors().size(), 1u);
  // The hub sends digests to the cluster and not the passwords. The first belongs to the refused
  // registration and so differs from the device's; the second is the one that the history would
  // keep for kPassword.
  const std::vector<std::string> digests = m_cluster->PinDigests();
  ASSERT_EQ(digests.size(), 2u);
  EXPECT_NE(digests[0], kPasswordDigest);
  EXPECT_EQ(digests[1], kPasswordDigest);
}

TEST_F(ConnectionHubTest, ClientAdmittedForADeviceThatWentIsRefusedInTheLog) {
  ASSERT_TRUE(StartHub());
  // The client is reported as accepted, but there is no relay for its device by then. The
  // operational log must tell of a refusal and not of an admission, in the same words as for a
  // question about an absent device.
  AdmitClient(Device(9), std::make_shared<PeerConnection>("10.0.0.9", 6000));
  EXPECT_EQ(
      OperationLines(),
      (std::vector<std::string>{"client 10.0.0.9:6000 refused: device not connected (device " +
                                Device(9).Hex() + ")"}));
}

// Wrong passwords are what a guesser sends by the thousand: the journal and the brake see every
// one, the log one line a second with the count of those left out.
TEST_F(ConnectionHubTest, AFloodOfWrongPasswordsWritesOneLogLine) {
  constexpr size_t kGuesses = 50;
  ASSERT_TRUE(StartHub());
  AdmitDevice(m_device, std::make_shared<PeerConnection>("10.0.0.1", 1));
  const auto guesser = Accept(kClientPort, std::make_shared<PeerConnection>("10.0.0.7", 7));
  ASSERT_TRUE(guesser);
  // The fifty questions are asked without a pause and must fall within one second for the single
  // log line to hold. The hub only passes the growing delays along with its answers, so they do
  // not slow this loop. The journal and the failure counter still have to show all 50.
  for (size_t i = 0; i < kGuesses; ++i) {
    EXPECT_EQ(guesser->Ask(Request(m_device, kOtherPassword)), Result::WrongPassword);
  }
  EXPECT_EQ(m_core.CountLogs("refused: wrong password"), 1u);
  EXPECT_EQ(Occurrences(m_hub->GetJournal(), ", password doesn't match\n"), kGuesses);
  EXPECT_EQ(m_hub->GetAuthFailures().wrong_password, kGuesses);
}

}  // namespace
}  // namespace calm_nest::connection_hub
