// Peers that connect while the server is still starting: from the moment the device port accepts,
// devices and clients dial in a tight loop while the hub opens its other gates (slowed down by a
// TLS key pair that the network plug-in has to make). None of them may be dropped.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "calmnest_tool_lib/device_credentials.h"
#include "calmnest_tool_lib/wire_frames.h"
#include "e2e_server.h"
#include "raw_connection.h"

namespace calm_nest::test {
namespace {

using namespace std::chrono_literals;

constexpr char kPassword[] = "c2VjcmV0";  // base64 of "secret"
constexpr char kFirstDeviceId[] = "5A000000000000000000000000000000";
constexpr size_t kStarts = 5;
constexpr size_t kPairsPerStart = 6;
constexpr size_t kDeviceIdLastByte = 15;
constexpr char kHeldLine[] = "Подключения ждут завершения запуска";

DeviceId PairDevice(size_t index) {
  DeviceId id = *tools::ParseDeviceId(kFirstDeviceId);
  id.bytes[kDeviceIdLastByte] = static_cast<uint8_t>(index + 1);
  return id;
}

struct Pair {
  RawConnection device;
  RawConnection client;
};

// Dials a device and then a client for each pair as fast as the ports accept, each sending its
// authentication frame at once.
std::vector<Pair> DialPairs(const Server& server) {
  const auto until = std::chrono::steady_clock::now() + kE2eWait;
  const tools::PasswordField password = *tools::MakePasswordField(kPassword);
  std::vector<Pair> pairs;
  for (size_t i = 0; i < kPairsPerStart; ++i) {
    Pair pair;
    pair.device = RawConnection::DialUntilAccepted(server.DeviceEndpoint(false).port, until);
    if (!pair.device.IsOpen()) break;
    pair.device.Send(tools::BuildDeviceAuth({0, 0, PairDevice(i)}, password));
    pair.client = RawConnection::DialUntilAccepted(server.ClientEndpoint(false).port, until);
    if (!pair.client.IsOpen()) break;
    tools::ClientAuthRequest request;
    request.address.device = PairDevice(i);
    request.password = password;
    request.client_key.fill(static_cast<uint8_t>(i + 1));
    pair.client.Send(tools::BuildClientAuth(request));
    pairs.push_back(std::move(pair));
  }
  return pairs;
}

size_t Occurrences(const std::string& text, const std::string& fragment) {
  size_t count = 0;
  for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) {
    ++count;
  }
  return count;
}

TEST(StartRaceEndToEnd, NoDeviceOrClientThatConnectsDuringTheStartIsDropped) {
  constexpr size_t kPollSize = 64;
  constexpr size_t kAnswerSize = 64;
  size_t starts_that_held = 0;
  for (size_t start = 0; start < kStarts; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    ServerOptions options;
    options.tls_files = false;
    options.min_log_level = "DEBUG";
    options.wait_for_listening = false;  // the test dials while the server starts
    Server server(options);
    std::vector<Pair> pairs = DialPairs(server);
    ASSERT_EQ(pairs.size(), kPairsPerStart) << server.Log();

    for (size_t i = 0; i < pairs.size(); ++i) {
      // An admitted device gets the admission poll (a read, code 37); a dropped one gets its
      // connection closed.
      const auto poll = pairs[i].device.Receive(kPollSize, kE2eWait);
      ASSERT_TRUE(poll.has_value()) << "device " << i << " was not admitted\n" << server.Log();
      const auto header = tools::ReadHeader(*poll);
      ASSERT_TRUE(header.has_value());
      EXPECT_EQ(header->function_code, tools::kDeviceReadCode);

      const auto answer = pairs[i].client.Receive(kAnswerSize, kE2eWait);
      ASSERT_TRUE(answer.has_value()) << "client " << i << " got no answer\n" << server.Log();
      const auto auth = tools::ParseAuthAnswer(*answer);
      ASSERT_TRUE(auth.has_value());
      // Its device may or may not have been admitted yet when the client asked.
      EXPECT_TRUE(auth->header.function_code == tools::kAuthAcceptedCode ||
                  auth->header.function_code == tools::kAuthRefusedCode)
          << static_cast<int>(auth->header.function_code);
    }
    ASSERT_TRUE(server.WaitUntilReady()) << server.Log();
    starts_that_held += Occurrences(server.Log(), kHeldLine) > 0;
  }
  // How often the loop beat the start; informative only, the machine's load decides it.
  RecordProperty("starts_with_connections_waiting_for_the_start",
                 static_cast<int>(starts_that_held));
  std::cout << starts_that_held << " of " << kStarts
            << " starts had connections waiting for the start to finish\n";
}

}  // namespace
}  // namespace calm_nest::test
