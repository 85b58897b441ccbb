// The whole server as users run it: the real launcher with every product plug-in in a temporary
// working directory, a simulated device and clients over real sockets, plain and TLS.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "calmnest_tool_lib/calmnest_client.h"
#include "calmnest_tool_lib/device_credentials.h"
#include "calmnest_tool_lib/device_simulator.h"
#include "device_log.h"
#include "e2e_server.h"

namespace calm_nest::test {
namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using tools::AuthStatus;
using tools::ReplyStatus;

constexpr auto kWait = kE2eWait;
constexpr char kPassword[] = "c2VjcmV0";       // base64 of "secret"
constexpr char kOtherPassword[] = "b3RoZXI=";  // base64 of "other"
constexpr char kDeviceId[] = "00112233445566778899AABBCCDDEEFF";

DeviceId TestDeviceId() { return *tools::ParseDeviceId(kDeviceId); }

std::unique_ptr<tools::DeviceSimulator> StartDevice(const tools::Endpoint& endpoint,
                                                    const char* password, DeviceLog& log) {
  tools::DeviceSimulatorSettings settings;
  settings.endpoint = endpoint;
  settings.first_id = TestDeviceId();
  settings.password = *tools::MakePasswordField(password);
  settings.report_frames = true;
  settings.reconnect = false;
  auto device = std::make_unique<tools::DeviceSimulator>(settings, log.Handler());
  device->Start();
  return device;
}

std::unique_ptr<tools::CalmnestClient> MakeClient(const tools::Endpoint& endpoint,
                                                  const DeviceId& device, const char* password) {
  tools::ClientSettings settings;
  settings.endpoint = endpoint;
  settings.device = device;
  settings.password = *tools::MakePasswordField(password);
  settings.client_key = tools::RandomClientKey();
  settings.auth_word = 0x5A5A;
  settings.echo_word = 0x0707;
  return std::make_unique<tools::CalmnestClient>(settings);
}

std::vector<uint16_t> Values(const tools::ReadReply& read) {
  std::vector<uint16_t> values;
  for (const auto& block : read.blocks)
    values.insert(values.end(), block.values.begin(), block.values.end());
  return values;
}

// The admission poll (registers 0..21) is the first request the device gets; it takes the first
// of the dispatcher's own request ids.
constexpr char kAdmissionPoll[] = "code 37 request 2001 ranges 0:22";
// Reads in the tests stay clear of the polled registers, so only the cache's own fill answers them.

class RelayEndToEnd : public testing::TestWithParam<bool> {
 protected:
  bool Tls() const { return GetParam(); }
};

TEST_P(RelayEndToEnd, ReadIsRelayedUnderDispatcherIdsAndThenServedFromTheCache) {
  Server server({});
  ASSERT_TRUE(server.WaitUntilReady()) << server.Log();
  DeviceLog device_log;
  auto device = StartDevice(server.DeviceEndpoint(Tls()), kPassword, device_log);
  ASSERT_TRUE(device_log.WaitFor(kAdmissionPoll)) << device_log.All() << server.Log();

  auto client = MakeClient(server.ClientEndpoint(Tls()), TestDeviceId(), kPassword);
  ASSERT_EQ(client->Connect(kWait).status, AuthStatus::Accepted) << server.Log();

  const tools::ReadReply first = client->Read({{100, 3}}, kWait);
  ASSERT_EQ(first.reply.status, ReplyStatus::Answered) << device_log.All();
  EXPECT_EQ(first.reply.request_id, tools::CalmnestClient::kFirstRequestId);
  EXPECT_EQ(Values(first), (std::vector<uint16_t>{100, 101, 102}));
  EXPECT_EQ(device_log.Count("code 37 request 2002 ranges 100:3"), 1u) << device_log.All();

  const tools::ReadReply cached = client->Read({{100, 3}}, kWait);
  ASSERT_EQ(cached.reply.status, ReplyStatus::Answered);
  EXPECT_EQ(cached.reply.request_id, tools::CalmnestClient::kFirstRequestId + 1);
  EXPECT_EQ(Values(cached), (std::vector<uint16_t>{100, 101, 102}));
  EXPECT_EQ(device_log.Count("ranges 100:3"), 1u) << "the cached read reached the device\n"
                                                  << device_log.All();
}

TEST_P(RelayEndToEnd, ClientAdmissionAnswersAcceptWrongPasswordAndAbsentDevice) {
  Server server({});
  ASSERT_TRUE(server.WaitUntilReady()) << server.Log();
  DeviceLog device_log;
  auto device = StartDevice(server.DeviceEndpoint(Tls()), kPassword, device_log);
  ASSERT_TRUE(device_log.WaitFor(kAdmissionPoll)) << device_log.All();

  DeviceId absent = TestDeviceId();
  absent.bytes[0] ^= 0xFF;
  const struct {
    DeviceId device;
    const char* password;
    AuthStatus expected;
    uint8_t code;
  } cases[] = {
      {TestDeviceId(), kPassword, AuthStatus::Accepted, 100},
      {TestDeviceId(), kOtherPassword, AuthStatus::WrongPassword, 101},
      {absent, kPassword, AuthStatus::Refused, 102},
  };
  for (const auto& c : cases) {
    auto client = MakeClient(server.ClientEndpoint(Tls()), c.device, c.password);
    const tools::AuthResult result = client->Connect(kWait);
    EXPECT_EQ(result.status, c.expected) << static_cast<int>(c.code) << " " << result.detail;
    ASSERT_TRUE(result.answer.has_value());
    EXPECT_EQ(result.answer->header.function_code, c.code);
  }
  EXPECT_TRUE(server.WaitForLog("но пароль не совпадает")) << server.Log();
  EXPECT_TRUE(server.WaitForLog("но устройство не подключено")) << server.Log();
  const std::string log = server.Log();
  // Neither the password nor its base64 text ever reaches the log.
  EXPECT_EQ(log.find(kPassword), std::string::npos);
  EXPECT_EQ(log.find(kOtherPassword), std::string::npos);
}

TEST_P(RelayEndToEnd, DeviceLossAnswersDeviceAwayAndItsReturnServesTheSameClient) {
  Server server({});
  ASSERT_TRUE(server.WaitUntilReady()) << server.Log();
  DeviceLog first_log;
  auto device = StartDevice(server.DeviceEndpoint(Tls()), kPassword, first_log);
  ASSERT_TRUE(first_log.WaitFor(kAdmissionPoll)) << first_log.All();
  auto client = MakeClient(server.ClientEndpoint(Tls()), TestDeviceId(), kPassword);
  ASSERT_EQ(client->Connect(kWait).status, AuthStatus::Accepted);
  ASSERT_EQ(client->Read({{5, 1}}, kWait).reply.status, ReplyStatus::Answered);

  device->Stop();
  ASSERT_TRUE(device->WaitUntilFinished(kWait));
  ASSERT_TRUE(server.WaitForLog("Отключилось устройство")) << server.Log();
  // Registers not in the cache must come from the device, which is away.
  EXPECT_EQ(client->Read({{300, 2}}, kWait).reply.status, ReplyStatus::DeviceAway);

  DeviceLog second_log;
  auto returned = StartDevice(server.DeviceEndpoint(Tls()), kPassword, second_log);
  ASSERT_TRUE(second_log.WaitFor("code 37")) << second_log.All();
  const tools::ReadReply read = client->Read({{300, 2}}, kWait);
  ASSERT_EQ(read.reply.status, ReplyStatus::Answered) << second_log.All();
  EXPECT_EQ(Values(read), (std::vector<uint16_t>{300, 301}));
}

// Only where the operator allows re-keying; by default the first password stays pinned.
TEST_P(RelayEndToEnd, DevicePasswordChangeOnReconnectDetachesItsClients) {
  ServerOptions options;
  options.general_settings = "DEVICE_REKEY=allow\n";
  Server server(options);
  ASSERT_TRUE(server.WaitUntilReady()) << server.Log();
  DeviceLog first_log;
  auto device = StartDevice(server.DeviceEndpoint(Tls()), kPassword, first_log);
  ASSERT_TRUE(first_log.WaitFor(kAdmissionPoll));
  auto client = MakeClient(server.ClientEndpoint(Tls()), TestDeviceId(), kPassword);
  ASSERT_EQ(client->Connect(kWait).status, AuthStatus::Accepted);
  device->Stop();
  ASSERT_TRUE(device->WaitUntilFinished(kWait));

  DeviceLog second_log;
  auto changed = StartDevice(server.DeviceEndpoint(Tls()), kOtherPassword, second_log);
  ASSERT_TRUE(server.WaitForLog("Изменился пароль у устройства. Все клиенты будут отключены."))
      << server.Log();
  EXPECT_EQ(client->Read({{1, 1}}, kWait).reply.status, ReplyStatus::ConnectionLost);

  // The new password admits new clients; the old one no longer does.
  auto old_password = MakeClient(server.ClientEndpoint(Tls()), TestDeviceId(), kPassword);
  EXPECT_EQ(old_password->Connect(kWait).status, AuthStatus::WrongPassword);
  auto new_password = MakeClient(server.ClientEndpoint(Tls()), TestDeviceId(), kOtherPassword);
  EXPECT_EQ(new_password->Connect(kWait).status, AuthStatus::Accepted);
}

INSTANTIATE_TEST_SUITE_P(Transports, RelayEndToEnd, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Tls" : "Tcp");
                         });

// One client floods the paced device with the largest reads the bucket allows (cache off, so each
// goes to the device); ten polite clients reading a little each are all answered while it floods,
// and once it has left the next client does not wait for what it had queued.
TEST(RelayEndToEndPacing, AFloodingClientTakesTheDeviceFromNobody) {
  constexpr uint16_t kFloodReads = 300;
  constexpr uint16_t kFloodRegisters = 700;  // MAX_REGS_FOR_REQ of the test settings
  constexpr size_t kQueueMax = 256;          // the default PACING_QUEUE_MAX
  constexpr size_t kPoliteClients = 10;
  constexpr uint16_t kPoliteRegisters = 10;
  constexpr uint16_t kPoliteStart = 50000;
  ServerOptions options;
  options.cache_lifetime_ms = 0;
  Server server(options);
  ASSERT_TRUE(server.WaitUntilReady()) << server.Log();
  DeviceLog device_log;
  auto device = StartDevice(server.DeviceEndpoint(false), kPassword, device_log);
  ASSERT_TRUE(device_log.WaitFor(kAdmissionPoll)) << device_log.All() << server.Log();

  auto flooder = MakeClient(server.ClientEndpoint(false), TestDeviceId(), kPassword);
  ASSERT_EQ(flooder->Connect(kWait).status, AuthStatus::Accepted) << server.Log();
  std::mutex mutex;
  std::condition_variable changed;
  size_t flood_refused = 0;  // guarded by mutex
  for (uint16_t i = 0; i < kFloodReads; ++i) {
    flooder->SendRequest(tools::BuildReadRequest(flooder->RequestAddress(), tools::kClientReadCode,
                                                 {{i, kFloodRegisters}}),
                         kWait, [&](tools::Reply&& reply) {
                           if (reply.status != ReplyStatus::DeviceAway) return;
                           std::lock_guard lock(mutex);
                           ++flood_refused;
                           changed.notify_all();
                         });
  }
  {
    // The first read went to the device and the queue is full: the rest were refused.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kWait, [&] {
      return flood_refused >= kFloodReads - 1 - kQueueMax;
    })) << server.Log();
  }

  for (size_t i = 0; i < kPoliteClients; ++i) {
    auto polite = MakeClient(server.ClientEndpoint(false), TestDeviceId(), kPassword);
    ASSERT_EQ(polite->Connect(kWait).status, AuthStatus::Accepted) << server.Log();
    const auto start = static_cast<uint16_t>(kPoliteStart + i * kPoliteRegisters);
    const tools::ReadReply read = polite->Read({{start, kPoliteRegisters}}, kWait);
    ASSERT_EQ(read.reply.status, ReplyStatus::Answered) << "polite client " << i;
    EXPECT_EQ(Values(read).front(), start);
  }

  flooder->Close();
  flooder.reset();
  auto next = MakeClient(server.ClientEndpoint(false), TestDeviceId(), kPassword);
  ASSERT_EQ(next->Connect(kWait).status, AuthStatus::Accepted) << server.Log();
  // What the flood had queued would take the device about 45 s at 4000 registers a second.
  const tools::ReadReply read = next->Read({{kPoliteStart, kPoliteRegisters}}, kWait);
  EXPECT_EQ(read.reply.status, ReplyStatus::Answered) << server.Log();
}

// A peer that connects and never authenticates is closed by the periodic check: after one to one
// and a half authentication time-outs.
TEST(RelayEndToEndTimeout, SilentConnectionIsClosedAfterTheAuthenticationTimeout) {
  constexpr uint32_t kAuthTimeoutSec = 2;
  // Room for a loaded machine beyond the latest moment the check may close the connection.
  constexpr auto kSlack = 1s;
  ServerOptions options;
  options.auth_timeout_sec = kAuthTimeoutSec;
  Server server(options);
  ASSERT_TRUE(server.WaitUntilReady()) << server.Log();

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.DevicePort());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  const auto connected = std::chrono::steady_clock::now();
  timeval limit{static_cast<time_t>(kWait.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  char byte = 0;
  const ssize_t got = ::recv(fd, &byte, 1, 0);
  const auto elapsed = std::chrono::steady_clock::now() - connected;
  ::close(fd);
  ASSERT_EQ(got, 0) << "the server did not close the silent connection";
  const std::chrono::milliseconds timeout = std::chrono::seconds(kAuthTimeoutSec);
  EXPECT_GE(elapsed, timeout) << "closed before the authentication time-out";
  EXPECT_LE(elapsed, timeout * 3 / 2 + kSlack) << "closed long after the authentication time-out";
  // A server that died also closes the socket; it must still be running.
  EXPECT_TRUE(server.Running()) << server.Report();
}

// After KEEP_ALIVE_SEC of silence an authenticated device and an authenticated client are both
// dropped, and not before.
TEST(RelayEndToEndTimeout, SilentDeviceAndClientAreDroppedAfterTheKeepAlive) {
  constexpr uint32_t kKeepAliveSec = 2;
  const std::chrono::milliseconds keep_alive = std::chrono::seconds(kKeepAliveSec);
  // The server's own clock starts a little before ours: its last activity precedes our "done".
  constexpr auto kEarly = 100ms;
  ServerOptions options;
  options.keep_alive_sec = kKeepAliveSec;
  Server server(options);
  ASSERT_TRUE(server.WaitUntilReady()) << server.Log();
  DeviceLog device_log;
  auto device = StartDevice(server.DeviceEndpoint(false), kPassword, device_log);
  ASSERT_TRUE(device_log.WaitFor(kAdmissionPoll)) << device_log.All() << server.Log();
  const auto device_silent = std::chrono::steady_clock::now();
  auto client = MakeClient(server.ClientEndpoint(false), TestDeviceId(), kPassword);
  ASSERT_EQ(client->Connect(kWait).status, AuthStatus::Accepted) << server.Log();
  const auto client_silent = std::chrono::steady_clock::now();

  ASSERT_TRUE(server.WaitForLog("Отключаем клиента id =")) << server.Log();
  EXPECT_GE(std::chrono::steady_clock::now() - client_silent, keep_alive - kEarly);
  EXPECT_EQ(client->Read({{1, 1}}, kWait).reply.status, ReplyStatus::ConnectionLost);

  ASSERT_TRUE(device->WaitUntilFinished(kWait)) << server.Log();
  EXPECT_GE(std::chrono::steady_clock::now() - device_silent, keep_alive - kEarly);
  EXPECT_TRUE(server.WaitForLog("Отключилось устройство")) << server.Log();
}

}  // namespace
}  // namespace calm_nest::test
