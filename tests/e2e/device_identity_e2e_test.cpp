// Device identity on an open port, against the real launcher: pinned passwords, the limits on new
// device ids, and slowed password guessing on the client port.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "calmnest_tool_lib/calmnest_client.h"
#include "calmnest_tool_lib/device_credentials.h"
#include "calmnest_tool_lib/device_simulator.h"
#include "calmnest_tool_lib/wire_frames.h"
#include "device_log.h"
#include "e2e_server.h"
#include "raw_connection.h"

namespace calm_nest::test {
namespace {

using namespace std::chrono_literals;
using tools::AuthStatus;
using tools::ReplyStatus;

constexpr auto kWait = kE2eWait;
constexpr char kPassword[] = "c2VjcmV0";       // base64 of "secret"
constexpr char kOtherPassword[] = "b3RoZXI=";  // base64 of "other"
// sha256sum of "secret" and of "other": the digests the history keeps.
constexpr char kPasswordDigest[] =
    "2bb80d537b1da3e38bd30361aa855686bde0eacd7162fef6a25fe97bf527a25b";
constexpr char kOtherPasswordDigest[] =
    "d9298a10d1b0735837dc4bd85dac641b0f3cef27a47e5d53a54f2f3f5b2fcffa";
constexpr char kDeviceId[] = "1D000000000000000000000000000000";
constexpr size_t kPollSize = 64;
constexpr size_t kAnswerSize = 64;
constexpr size_t kIdCounterByte = 12;

DeviceId NumberedDevice(uint32_t number) {
  DeviceId id = *tools::ParseDeviceId(kDeviceId);
  for (size_t i = 0; i < 4; ++i)
    id.bytes[kIdCounterByte + i] = static_cast<uint8_t>(number >> (8 * i));
  return id;
}

tools::PasswordField Password(const char* text) { return *tools::MakePasswordField(text); }

std::unique_ptr<tools::DeviceSimulator> StartDevice(const Server& server, const char* password,
                                                    DeviceLog& log) {
  tools::DeviceSimulatorSettings settings;
  settings.endpoint = server.DeviceEndpoint(false);
  settings.first_id = NumberedDevice(0);
  settings.password = Password(password);
  settings.report_frames = true;
  settings.reconnect = false;
  auto device = std::make_unique<tools::DeviceSimulator>(settings, log.Handler());
  device->Start();
  return device;
}

std::unique_ptr<tools::CalmnestClient> MakeClient(const Server& server, const char* password) {
  tools::ClientSettings settings;
  settings.endpoint = server.ClientEndpoint(false);
  settings.device = NumberedDevice(0);
  settings.password = Password(password);
  settings.client_key = tools::RandomClientKey();
  return std::make_unique<tools::CalmnestClient>(settings);
}

// A device registration over a raw socket from `source`: true when the server admitted it (the
// admission poll came), false when it closed the connection.
enum class Registration { Admitted, Refused, Unclear };

Registration Register(const Server& server, uint32_t number, const std::string& source,
                      const char* password = kPassword) {
  RawConnection connection = RawConnection::Dial(server.DevicePort(), source);
  if (!connection.IsOpen()) return Registration::Unclear;
  connection.Send(tools::BuildDeviceAuth({0, 0, NumberedDevice(number)}, Password(password)));
  const auto poll = connection.Receive(kPollSize, kWait);
  if (poll) return Registration::Admitted;
  return Registration::Refused;
}

void ExpectNoSecretIn(const std::string& log) {
  for (const char* secret : {kPassword, kOtherPassword, kPasswordDigest, kOtherPasswordDigest}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

TEST(DeviceIdentityEndToEnd, PinnedIdRefusesAnotherPasswordWhileTheDeviceServesItsClients) {
  Server server({});
  ASSERT_TRUE(server.WaitUntilReady()) << server.Log();
  DeviceLog first_log;
  auto device = StartDevice(server, kPassword, first_log);
  ASSERT_TRUE(first_log.WaitFor("code 37")) << server.Log();
  auto client = MakeClient(server, kPassword);
  ASSERT_EQ(client->Connect(kWait).status, AuthStatus::Accepted) << server.Log();

  DeviceLog intruder_log;
  auto intruder = StartDevice(server, kOtherPassword, intruder_log);
  ASSERT_TRUE(intruder->WaitUntilFinished(kWait)) << "the intruder's connection stayed open";
  EXPECT_EQ(intruder_log.Count(tools::SimulatedDevice::kRefusedText), 1u) << intruder_log.All();
  ASSERT_TRUE(server.WaitForLog("отклонено: пароль не совпадает с закреплённым")) << server.Log();
  EXPECT_TRUE(server.WaitForLog("с адреса 127.0.0.1 отклонено"));

  // The first device still answers its client, which keeps its password.
  const tools::ReadReply read = client->Read({{100, 2}}, kWait);
  EXPECT_EQ(read.reply.status, ReplyStatus::Answered);
  // A read beyond MAX_REGS_FOR_REQ is refused under its own id, which tells it from device away.
  const tools::ReadReply too_large =
      client->Read({{0, static_cast<uint16_t>(tools::kDefaultMaxRegsForReq + 1)}}, kWait);
  EXPECT_EQ(too_large.reply.status, ReplyStatus::DeviceAway);
  EXPECT_TRUE(too_large.reply.names_request);
  EXPECT_EQ(MakeClient(server, kPassword)->Connect(kWait).status, AuthStatus::Accepted);
  EXPECT_EQ(MakeClient(server, kOtherPassword)->Connect(kWait).status, AuthStatus::WrongPassword);
  EXPECT_EQ(server.Log().find("Изменился пароль у устройства"), std::string::npos);
  ExpectNoSecretIn(server.Log());
}

struct LimitCase {
  const char* name;
  std::string general;
  bool per_address;  // the limit counts per source address
};

void PrintTo(const LimitCase& param, std::ostream* out) { *out << param.name; }

class DeviceLimitsEndToEnd : public testing::TestWithParam<LimitCase> {};

TEST_P(DeviceLimitsEndToEnd, RefusesNewIdsBeyondTheLimitAndLetsKnownOnesBack) {
  ServerOptions options;
  options.general_settings = GetParam().general;
  Server server(options);
  ASSERT_TRUE(server.WaitUntilReady()) << server.Log();
  for (uint32_t number = 1; number <= 3; ++number) {
    EXPECT_EQ(Register(server, number, "127.0.0.1"), Registration::Admitted) << number;
  }
  EXPECT_EQ(Register(server, 4, "127.0.0.1"), Registration::Refused);
  // A known id comes back once the server has seen its first connection go. A device that dials
  // again before its old connection's loss is handled is another case, not this test's.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  const std::string lost = "Отключилось устройство";
  auto losses = [&] {
    const std::string log = server.Log();
    size_t count = 0;
    for (size_t at = log.find(lost); at != std::string::npos; at = log.find(lost, at + 1)) ++count;
    return count;
  };
  while (losses() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(Register(server, 1, "127.0.0.1"), Registration::Admitted) << "a known id";
  EXPECT_EQ(Register(server, 5, "127.0.0.2"),
            GetParam().per_address ? Registration::Admitted : Registration::Refused);
  EXPECT_TRUE(server.WaitForLog("Новые устройства отклоняются")) << server.Log();
}

INSTANTIATE_TEST_SUITE_P(Limits, DeviceLimitsEndToEnd,
                         testing::Values(LimitCase{"MaxDevices", "MAX_DEVICES=3\n", false},
                                         LimitCase{"PerAddress",
                                                   "NEW_DEVICES_PER_MINUTE_PER_IP=3\n", true}),
                         [](const auto& info) { return std::string(info.param.name); });

size_t Occurrences(const std::string& text, const std::string& fragment) {
  size_t count = 0;
  for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) {
    ++count;
  }
  return count;
}

// 10,000 fresh ids from one address with the default budget of 60 a minute: the server admits no
// more than the budget allows, so the history and the relays stay as small as that.
TEST(DeviceIdentityChurnEndToEnd, FreshIdsOverTheBudgetAreRefusedAndLeaveNothingBehind) {
  constexpr uint32_t kIds = 10000;
  constexpr uint32_t kThreads = 4;
  constexpr uint32_t kBudgetPerMinute = 60;
  ServerOptions options;
  options.auth_timeout_sec = 2;
  Server server(options);
  ASSERT_TRUE(server.WaitUntilReady()) << server.Log();

  const auto started = std::chrono::steady_clock::now();
  std::atomic<uint32_t> admitted{0};
  std::atomic<uint32_t> refused{0};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t number = t; number < kIds; number += kThreads) {
        switch (Register(server, 1000 + number, "127.0.0.1")) {
          case Registration::Admitted:
            ++admitted;
            break;
          case Registration::Refused:
            ++refused;
            break;
          case Registration::Unclear:
            break;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
          .count();
  // The budget refills by one id a second.
  const uint32_t allowed = kBudgetPerMinute + static_cast<uint32_t>(seconds) + 1;
  EXPECT_LE(admitted.load(), allowed);
  EXPECT_GE(refused.load(), kIds - allowed);
  const std::string log = server.Log();
  EXPECT_LE(Occurrences(log, "Новые устройства отклоняются"), static_cast<size_t>(seconds) + 1);
  std::cout << "admitted " << admitted << ", refused " << refused << " in " << seconds << " s\n";
}

// Wrong passwords in a row from one address are answered later and later; another address asking
// for the same device is answered at once.
TEST(DeviceIdentityEndToEnd, WrongPasswordRetriesFromOneAddressSlowDownAndNotOthers) {
  Server server({});
  ASSERT_TRUE(server.WaitUntilReady()) << server.Log();
  DeviceLog device_log;
  auto device = StartDevice(server, kPassword, device_log);
  ASSERT_TRUE(device_log.WaitFor("code 37")) << server.Log();

  const uint16_t port = server.ClientEndpoint(false).port;
  RawConnection guesser = RawConnection::Dial(port, "127.0.0.1");
  ASSERT_TRUE(guesser.IsOpen());
  tools::ClientAuthRequest request;
  request.address.device = NumberedDevice(0);
  request.password = Password(kOtherPassword);
  // Four wrong passwords are held back 0, 250, 500 and 1000 ms: at least 1750 ms in all.
  constexpr auto kAtLeast = 1750ms;
  const auto first_sent = std::chrono::steady_clock::now();
  for (int attempt = 1; attempt <= 4; ++attempt) {
    ASSERT_TRUE(guesser.Send(tools::BuildClientAuth(request)));
    const auto answer = guesser.Receive(kAnswerSize, kWait);
    ASSERT_TRUE(answer.has_value()) << "attempt " << attempt << "\n" << server.Log();
    EXPECT_EQ(tools::ParseAuthAnswer(*answer)->header.function_code, tools::kAuthWrongPasswordCode);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - first_sent, kAtLeast);

  RawConnection other = RawConnection::Dial(port, "127.0.0.2");
  ASSERT_TRUE(other.IsOpen());
  ASSERT_TRUE(other.Send(tools::BuildClientAuth(request)));
  const auto answer = other.Receive(kAnswerSize, kWait);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(tools::ParseAuthAnswer(*answer)->header.function_code, tools::kAuthWrongPasswordCode);

  ASSERT_TRUE(server.WaitForLog("Клиент 127.0.0.1: неверных паролей к устройству")) << server.Log();
  const std::string log = server.Log();
  EXPECT_NE(log.find("подряд: 4, ответ задержан на 1000 мс"), std::string::npos) << log;
  EXPECT_EQ(log.find("Клиент 127.0.0.2: неверных паролей"), std::string::npos) << log;
  ExpectNoSecretIn(log);
}

// At the packaged log level an operator sees every connection event as one line of a fixed shape,
// and nothing meant for the dashboard, which is off with standard output in a file.
TEST(DeviceIdentityEndToEnd, OperationalLinesAtInfoAndNoDashboardTexts) {
  ServerOptions options;
  options.min_log_level = "INFO";
  options.wait_for_listening = false;  // the gates' listening lines are below INFO
  Server server(options);
  ASSERT_TRUE(RawConnection::DialUntilAccepted(server.DevicePort(),
                                               std::chrono::steady_clock::now() + kWait)
                  .IsOpen())
      << server.Report();
  const std::string device = NumberedDevice(0).Hex();
  DeviceLog device_log;
  auto simulator = StartDevice(server, kPassword, device_log);
  ASSERT_TRUE(device_log.WaitFor("code 37")) << server.Report();
  ASSERT_EQ(MakeClient(server, kPassword)->Connect(kWait).status, AuthStatus::Accepted);
  ASSERT_EQ(MakeClient(server, kOtherPassword)->Connect(kWait).status, AuthStatus::WrongPassword);
  simulator->Stop();
  ASSERT_TRUE(server.WaitForLog("device " + device + " lost")) << server.Report();

  const std::string log = server.Log();
  const std::string peer = R"(127\.0\.0\.1:[0-9]+)";
  for (const std::string& shape :
       {"\\[INFO\\].* device " + device + " connected from " + peer + "\n",
        "\\[INFO\\].* client " + peer + " admitted to " + device + "\n",
        "\\[INFO\\].* client " + peer + " refused: wrong password \\(device " + device + "\\)\n",
        "\\[INFO\\].* device " + device + " lost\n"}) {
    EXPECT_TRUE(std::regex_search(log, std::regex(shape))) << shape << "\n" << log;
  }
  const std::string out = server.Launcher().Stdout();
  for (const char* console_only : {"gui_init", "PUSH ANY KEY", "GUI Launched"}) {
    EXPECT_EQ(out.find(console_only), std::string::npos) << console_only << "\n" << out;
    EXPECT_EQ(log.find(console_only), std::string::npos) << console_only;
  }
  ExpectNoSecretIn(log);
}

}  // namespace
}  // namespace calm_nest::test
