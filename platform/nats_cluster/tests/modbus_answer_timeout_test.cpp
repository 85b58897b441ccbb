/*
 * Checks how long a node waits for a Modbus answer, as read from an ini settings file. Each case
 * writes its text to a temporary file, passes the path to ModbusAnswerTimeout and compares the
 * optional result. TearDown then deletes the file, so no case sees the settings of the one before.
 */
#include "modbus_answer_timeout.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>

namespace calm_nest::nats_cluster {
namespace {

using std::chrono::milliseconds;

struct TimeoutCase {
  const char* name;
  const char* settings;  // nullptr: no settings file at all
  std::optional<milliseconds> expected;
};

// GoogleTest finds this overload through the argument's namespace and prints the case name when a
// check fails.
void PrintTo(const TimeoutCase& param, std::ostream* out) { *out << param.name; }

class ModbusAnswerTimeoutTest : public ::testing::TestWithParam<TimeoutCase> {
 protected:
  // Removing a file that was never written is no error, which the case without settings relies on.
  void TearDown() override { std::filesystem::remove(m_path); }

  std::filesystem::path m_path = std::filesystem::temp_directory_path() /
                                 ("modbus_answer_timeout_" + std::to_string(::getpid()) + ".ini");
};

// The gateway's response time-out and a second of grace for the owner's own 0x0B; none where the
// gateway itself would wait for ever or answer nothing.
TEST_P(ModbusAnswerTimeoutTest, FollowsTheGatewayKeysOfThisNode) {
  const TimeoutCase& param = GetParam();
  // The temporary stream is destroyed at the end of this statement, so the text is flushed and
  // closed before it is read back.
  if (param.settings != nullptr) std::ofstream(m_path) << param.settings;
  EXPECT_EQ(ModbusAnswerTimeout(m_path.string()), param.expected);
}

// The default is 3000 + 1000 = 4000 ms, and 300 gives 1300; the malformed "3s" counts as absent.
INSTANTIATE_TEST_SUITE_P(
    Settings, ModbusAnswerTimeoutTest,
    ::testing::Values(
        TimeoutCase{"NoFile", nullptr, milliseconds(4000)},
        TimeoutCase{"NoKeys", "[ModbusTcp]\nDEVICE_PORT = 8505\n", milliseconds(4000)},
        TimeoutCase{"ShortTimeout", "[ModbusTcp]\nRESPONSE_TIMEOUT_MS = 300\n", milliseconds(1300)},
        TimeoutCase{"BadValueKeepsTheDefault", "[ModbusTcp]\nRESPONSE_TIMEOUT_MS = 3s\n",
                    milliseconds(4000)},
        TimeoutCase{"WaitsWithoutEnd", "[ModbusTcp]\nRESPONSE_TIMEOUT_MS = 0\n", std::nullopt},
        TimeoutCase{"NoGatewayExceptions",
                    "[ModbusTcp]\nRESPONSE_TIMEOUT_MS = 300\nGATEWAY_EXCEPTIONS = 0\n",
                    std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace calm_nest::nats_cluster
