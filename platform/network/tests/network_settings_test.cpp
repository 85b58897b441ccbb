/*
 * Checks how network settings are read from an ini file, how the connections in force are divided
 * into budgets per listener role, and what of this reaches the log. The reading tests write text
 * into a temporary directory, or leave the file out, and compare both the settings and the list of
 * defaults in force. The plan tests pass their own file limit to PlanConnectionBudgets, so their
 * numbers do not depend on the machine. The log tests call LoadNetworkSettings, which takes no
 * path, so the InProcessCore and the working directory must be in place before the call.
 */
#include "network_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>

#include "in_process_core.h"
#include "temp_dir.h"

namespace calm_nest::network::test {
namespace {

using calm_nest::test::InProcessCore;
using calm_nest::test::ScopedWorkingDir;
using calm_nest::test::TempDir;

// One ini text with the settings it must give and the KEY=value entries that must be reported as
// defaults.
struct SettingsCase {
  const char* name;
  const char* ini;  // nullptr: no file
  NetworkSettings expected;
  std::vector<std::string> defaults_in_force;
};

// Starts from default-constructed settings, so a case states just the fields its ini text changes
// and the others are still compared with their defaults.
NetworkSettings With(std::function<void(NetworkSettings&)> change) {
  NetworkSettings settings;
  change(settings);
  return settings;
}

// The entries stand in the order the reader must report them, because the lists are compared as
// whole vectors. A new reported default, a changed value or a changed order has to be repeated
// here.
const std::vector<std::string> kAllDefaults = {"IO_THREADS=2",
                                               "BIND_ADDRESS=0.0.0.0",
                                               "MAX_CONNECTIONS=4096",
                                               "MAX_UNREAD_BYTES=1048576",
                                               "MAX_UNSENT_BYTES=4194304",
                                               "TLS_HANDSHAKE_TIMEOUT_MS=10000",
                                               "TLS_CERT_FILE=tls/server.crt",
                                               "TLS_KEY_FILE=tls/server.key",
                                               "HTTP_MAX_BODY_BYTES=1048576",
                                               "HTTP_IDLE_TIMEOUT_MS=30000"};

// Compares whole key names, the text before '=', and keeps the order of kAllDefaults. Giving
// MAX_CONNECTIONS and BIND_ADDRESS leaves eight of the ten entries; a name that matches no key
// removes nothing.
std::vector<std::string> AllDefaultsBut(const std::vector<std::string>& given) {
  std::vector<std::string> out;
  for (const auto& entry : kAllDefaults) {
    const std::string key = entry.substr(0, entry.find('='));
    if (std::find(given.begin(), given.end(), key) == given.end()) out.push_back(entry);
  }
  return out;
}

class NetworkSettingsTest : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(NetworkSettingsTest, ReadsKeysAndNamesTheDefaultsInForce) {
  TempDir dir;
  const std::string path = (dir.Path() / "settings.ini").string();
  // With a null ini the path still names settings.ini, but nothing is written there, which is how
  // the missing file is tested.
  if (GetParam().ini != nullptr) dir.Write("settings.ini", GetParam().ini);
  // No file limit is passed here, and max_connections must come back as configured. The budget
  // test below passes 1024 and gets a lowered total.
  const LoadedNetworkSettings loaded = ReadNetworkSettings(path);
  const NetworkSettings& got = loaded.settings;
  const NetworkSettings& want = GetParam().expected;
  EXPECT_EQ(got.io_threads, want.io_threads);
  EXPECT_EQ(got.bind_address, want.bind_address);
  EXPECT_EQ(got.max_connections, want.max_connections);
  EXPECT_EQ(got.max_unread_bytes, want.max_unread_bytes);
  EXPECT_EQ(got.max_unsent_bytes, want.max_unsent_bytes);
  EXPECT_EQ(got.tls_handshake_timeout_ms, want.tls_handshake_timeout_ms);
  EXPECT_EQ(got.tls_cert_file, want.tls_cert_file);
  EXPECT_EQ(got.tls_key_file, want.tls_key_file);
  EXPECT_EQ(got.http_max_body_bytes, want.http_max_body_bytes);
  EXPECT_EQ(got.http_idle_timeout_ms, want.http_idle_timeout_ms);
  EXPECT_EQ(loaded.defaults_in_force, GetParam().defaults_in_force);
}

// Gives all ten keys of kAllDefaults, each with a value other than its default, so a key that is
// ignored shows up as a wrong field. The [Logger] section in front checks that the reader finds
// [Network] when it is not the first section.
const char* const kFullIni =
    "[Logger]\nMIN_LOG_LEVEL = TRACE\n"
    "[Network]\n"
    "IO_THREADS = 4\nBIND_ADDRESS = 127.0.0.1\nMAX_CONNECTIONS = 100\n"
    "MAX_UNREAD_BYTES = 65536\nMAX_UNSENT_BYTES = 131072\nTLS_HANDSHAKE_TIMEOUT_MS = 500\n"
    "TLS_CERT_FILE = certs/a.crt\nTLS_KEY_FILE = certs/a.key\nHTTP_MAX_BODY_BYTES = 2048\n"
    "HTTP_IDLE_TIMEOUT_MS = 1000\n";

// An unusable number gives way to the default; it is not clamped or read in part: 12kb does not
// become 12, and 1000 threads give the default 2. IO_THREADS_X must not be taken for IO_THREADS.
// In Unparsable the section header lacks its closing bracket, so the IO_THREADS = 3 below it must
// have no effect. The last lambda turns the names into test name suffixes, so they must be unique
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, NetworkSettingsTest,
    ::testing::Values(
        SettingsCase{"NoFile", nullptr, NetworkSettings{}, kAllDefaults},
        SettingsCase{"NoSection", "[Logger]\nMIN_LOG_LEVEL = TRACE\n", NetworkSettings{},
                     kAllDefaults},
        SettingsCase{"EveryKey",
                     kFullIni,
                     With([](NetworkSettings& s) {
                       s.io_threads = 4;
                       s.bind_address = "127.0.0.1";
                       s.max_connections = 100;
                       s.max_unread_bytes = 65536;
                       s.max_unsent_bytes = 131072;
                       s.tls_handshake_timeout_ms = 500;
                       s.tls_cert_file = "certs/a.crt";
                       s.tls_key_file = "certs/a.key";
                       s.http_max_body_bytes = 2048;
                       s.http_idle_timeout_ms = 1000;
                     }),
                     {}},
        SettingsCase{"SomeKeys", "[Network]\nMAX_CONNECTIONS = 10\nBIND_ADDRESS = ::1\n",
                     With([](NetworkSettings& s) {
                       s.max_connections = 10;
                       s.bind_address = "::1";
                     }),
                     AllDefaultsBut({"MAX_CONNECTIONS", "BIND_ADDRESS"})},
        SettingsCase{"InvalidNumbersFallBack",
                     "[Network]\nIO_THREADS = 0\nMAX_CONNECTIONS = -5\nMAX_UNREAD_BYTES = 12kb\n"
                     "IO_THREADS_X = 3\n",
                     NetworkSettings{}, kAllDefaults},
        SettingsCase{"TooManyThreadsFallBack", "[Network]\nIO_THREADS = 1000\n", NetworkSettings{},
                     kAllDefaults},
        SettingsCase{"Unparsable", "[Network\nIO_THREADS = 3\n", NetworkSettings{}, kAllDefaults}),
    [](const auto& info) { return std::string(info.param.name); });

// The balancers whose PROXY headers are read: none unless named; an unreadable entry is left out
// and named among the defaults in force, the others kept.
TEST(NetworkSettingsProxy, ReadsTheBalancersAndTheHeaderTimeOut) {
  struct ProxyCase {
    const char* ini;
    std::vector<std::string> trusted;  // addresses that must lie in the list
    std::vector<std::string> strangers;
    size_t networks;
    uint32_t timeout_ms;
    // One flag for both PROXY_ keys. It is false when they are absent, which is why kAllDefaults
    // has no entry for them.
    bool named_in_defaults;
  };
  const ProxyCase cases[] = {
      {"[Network]\n", {}, {"127.0.0.1"}, 0, kDefaultProxyHeaderTimeoutMs, false},
      {"[Network]\nPROXY_PROTOCOL_FROM = 127.0.0.1, 10.0.0.0/8 ,fd00::/8\n"
       "PROXY_HEADER_TIMEOUT_MS = 750\n",
       {"127.0.0.1", "10.20.30.40", "fd00::5", "::ffff:10.1.1.1"},
       {"127.0.0.2", "11.0.0.1", "fe80::1"},
       3,
       750,
       false},
      {"[Network]\nPROXY_PROTOCOL_FROM = 10.0.0.0/33, 192.168.1.1\nPROXY_HEADER_TIMEOUT_MS = x\n",
       {"192.168.1.1"},
       {"10.0.0.1"},
       1,
       kDefaultProxyHeaderTimeoutMs,
       true},
  };
  for (const ProxyCase& c : cases) {
    TempDir dir;
    dir.Write("settings.ini", c.ini);
    const LoadedNetworkSettings loaded =
        ReadNetworkSettings((dir.Path() / "settings.ini").string());
    const NetworkSettings& s = loaded.settings;
    EXPECT_EQ(s.proxy_protocol_from.size(), c.networks) << c.ini;
    EXPECT_EQ(s.proxy_header_timeout_ms, c.timeout_ms) << c.ini;
    for (const auto& ip : c.trusted) EXPECT_TRUE(IsAllowed(s.proxy_protocol_from, ip)) << ip;
    for (const auto& ip : c.strangers) EXPECT_FALSE(IsAllowed(s.proxy_protocol_from, ip)) << ip;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    const bool named =
        std::any_of(loaded.defaults_in_force.begin(), loaded.defaults_in_force.end(),
                    [](const std::string& entry) { return entry.rfind("PROXY_", 0) == 0; });
    EXPECT_EQ(named, c.named_in_defaults) << c.ini;
  }
}

TEST(NetworkSettingsLog, MissingFileLogsOneErrorLineNamingTheDefaults) {
  InProcessCore core;
  TempDir dir;
  // Declared after dir and therefore destroyed before it, so the directory outlives the object
  // that works in it.
  ScopedWorkingDir cwd(dir.Path());
  const NetworkSettings settings = LoadNetworkSettings();
  EXPECT_EQ(settings.io_threads, kDefaultIoThreads);
  EXPECT_EQ(core.CountLogs("defaults in force:"), 1u);
  EXPECT_TRUE(core.HasLog("MAX_UNSENT_BYTES=4194304"));
  const auto logs = core.Logs();
  // The loop checks the level of the matching line and would pass if there were none; the count of
  // exactly one above rules that out.
  for (const auto& line : logs) {
    if (line.text.find("defaults in force") != std::string::npos) {
      EXPECT_EQ(line.level, kLogError);
    }
  }
}

// Only the line about defaults must be absent. The same file still produces lines about the file
// limit and the budgets, as the last test here expects.
TEST(NetworkSettingsLog, CompleteFileLogsNothing) {
  InProcessCore core;
  TempDir dir;
  dir.Write("settings.ini", kFullIni);
  ScopedWorkingDir cwd(dir.Path());
  EXPECT_EQ(LoadNetworkSettings().max_connections, 100u);
  EXPECT_FALSE(core.HasLog("defaults in force"));
}

using Budgets = std::array<uint32_t, kBudgetedListenerRoles>;

// Budgets in ListenerRole order: device, client, device TLS, client TLS, Modbus, REST, self-check.
struct PlanCase {
  const char* name;
  uint32_t max_connections;
  // A zero leaves the budget to the plan, which then marks the role as chosen; any other value is
  // kept as it is.
  Budgets given;
  uint64_t file_limit;
  uint32_t overall;
  Budgets budgets;
};

// GoogleTest finds this by argument lookup and prints the name in place of the raw bytes of the
// struct.
void PrintTo(const PlanCase& param, std::ostream* out) { *out << param.name; }

class ConnectionBudgetPlanTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(ConnectionBudgetPlanTest, DividesTheConnectionsInForceAmongTheRoles) {
  const PlanCase& param = GetParam();
  const ConnectionBudgetPlan plan =
      PlanConnectionBudgets(param.max_connections, param.given, param.file_limit);
  EXPECT_EQ(plan.overall, param.overall);
  EXPECT_EQ(plan.budgets, param.budgets);
  // Wider than the budgets, so adding them cannot wrap round.
  uint64_t sum = 0;
  for (size_t i = 0; i < kBudgetedListenerRoles; ++i) {
    sum += plan.budgets[i];
    EXPECT_EQ(plan.chosen[i], param.given[i] == 0) << ListenerRoleName(ListenerRole(i));
  }
  EXPECT_EQ(plan.sum, sum);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionBudgetPlanTest,
    ::testing::Values(
        PlanCase{"HighFileLimitKeepsMaxConnections",
                 kDefaultMaxConnections,
                 {},
                 1048576,
                 kDefaultMaxConnections,
                 {1536, 1536, 384, 384, 128, 96, 32}},
        PlanCase{"NoFileLimit",
                 kDefaultMaxConnections,
                 {},
                 kNoFileLimit,
                 kDefaultMaxConnections,
                 {1536, 1536, 384, 384, 128, 96, 32}},
        // 1024 - 128 reserved.
        PlanCase{"FileLimitLowersTheTotal",
                 kDefaultMaxConnections,
                 {},
                 1024,
                 896,
                 {336, 336, 84, 84, 28, 21, 7}},
        // Half of a limit below twice the reserve.
        PlanCase{"SmallFileLimitKeepsHalfForOtherFiles",
                 kDefaultMaxConnections,
                 {},
                 200,
                 100,
                 {37, 37, 9, 9, 3, 2, 1}},
        // 1000 - 100 given = 900, shared by 250 parts.
        PlanCase{"GivenBudgetsLeaveTheRestToTheOthers",
                 1000,
                 {0, 0, 0, 0, 0, 100, 0},
                 kNoFileLimit,
                 1000,
                 {345, 345, 86, 86, 28, 100, 7}},
        PlanCase{"EveryBudgetGiven",
                 50,
                 {10, 10, 5, 5, 5, 8, 4},
                 kNoFileLimit,
                 50,
                 {10, 10, 5, 5, 5, 8, 4}},
        PlanCase{"GivenAboveTheCapLeavesOneEachToTheOthers",
                 100,
                 {200, 0, 0, 0, 0, 0, 0},
                 kNoFileLimit,
                 100,
                 {200, 1, 1, 1, 1, 1, 1}},
        PlanCase{"TinyTotalStillGivesEveryRoleOne", 5, {}, kNoFileLimit, 5, {1, 1, 1, 1, 1, 1, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConnectionBudgetPlan, ChosenBudgetsNeverExceedTheConnectionsInForce) {
  // Wherever the total leaves every role at least one, the chosen budgets fit inside it.
  const uint64_t limits[] = {64, 256, 1024, 4096, 65536, kNoFileLimit};
  // The first total is 7 * 16 = 112, the smallest one for which the sum is checked below.
  const uint32_t totals[] = {kBudgetedListenerRoles * 16, 100, 777, kDefaultMaxConnections, 100000};
  for (const uint64_t limit : limits) {
    for (const uint32_t total : totals) {
      const ConnectionBudgetPlan plan = PlanConnectionBudgets(total, Budgets{}, limit);
      EXPECT_LE(plan.overall, total);
      EXPECT_LE(plan.overall, UsableDescriptors(limit));
      // Below this bound, raising small shares to one can push the sum over the total. A limit of
      // 64 leaves 32 connections, divided as 12, 12, 3, 3, 1, 1 and 1, which makes 33. At 112 the
      // budgets add up to 110, since rounding down elsewhere makes up for the one that is raised.
      if (plan.overall >= kBudgetedListenerRoles * 16) {
        EXPECT_LE(plan.sum, plan.overall) << "limit " << limit << " total " << total;
      }
      for (const uint32_t budget : plan.budgets) EXPECT_GE(budget, 1u);
    }
  }
}

// Passes a file limit of 1024, which leaves 1024 - 128 = 896 of the 4096 configured connections.
// The REST budget is given, the device budget is unreadable and the other five are absent, so the
// three ways a budget can come about are checked together.
TEST(NetworkSettingsBudgets, ReadsBudgetKeysAndChoosesTheMissingOnesQuietly) {
  TempDir dir;
  dir.Write("settings.ini",
            "[Network]\nMAX_CONNECTIONS = 4096\nMAX_REST_CONNECTIONS = 8\n"
            "MAX_UNAUTHENTICATED_PER_SOURCE = 4\nMAX_HTTP_CONNECTIONS_PER_SOURCE = 3\n"
            "MAX_DEVICE_CONNECTIONS = many\n");
  const LoadedNetworkSettings loaded =
      ReadNetworkSettings((dir.Path() / "settings.ini").string(), 1024);
  const NetworkSettings& settings = loaded.settings;
  EXPECT_EQ(settings.max_connections, 896u) << "lowered to what the file limit leaves";
  const auto rest = static_cast<size_t>(ListenerRole::kRest);
  EXPECT_EQ(settings.listener_budgets[rest], 8u);
  EXPECT_FALSE(loaded.plan.chosen[rest]);
  EXPECT_LE(loaded.plan.sum, settings.max_connections);
  EXPECT_EQ(settings.max_unauthenticated_per_source, 4u);
  EXPECT_EQ(settings.max_http_per_source, 3u);
  // The cap per source depends on the role: REST takes the HTTP key, Modbus the unauthenticated
  // one. A listener without a role gets the whole total as its budget and a per_source of 0.
  EXPECT_EQ(LimitsFor(settings, ListenerRole::kRest).per_source, 3u);
  EXPECT_EQ(LimitsFor(settings, ListenerRole::kModbus).per_source, 4u);
  EXPECT_EQ(LimitsFor(settings, ListenerRole::kUnassigned).budget, settings.max_connections);
  EXPECT_EQ(LimitsFor(settings, ListenerRole::kUnassigned).per_source, 0u);
  // Only the unreadable budget key is named; the absent ones are chosen without a word.
  std::vector<std::string> budget_entries;
  for (const std::string& entry : loaded.defaults_in_force) {
    // MAX_CONNECTIONS= contains the searched text too and is excluded by its prefix.
    // MAX_HTTP_CONNECTIONS_PER_SOURCE does not match, because no '=' follows CONNECTIONS there.
    if (entry.find("_CONNECTIONS=") != std::string::npos &&
        entry.rfind("MAX_CONNECTIONS", 0) != 0) {
      budget_entries.push_back(entry);
    }
  }
  const auto device = static_cast<size_t>(ListenerRole::kDevice);
  // The entry must carry the budget that was chosen, not a fixed default. With 8 given to REST,
  // 888 remain for 250 parts, so the device role gets 888 * 96 / 250, rounded down to 340.
  EXPECT_EQ(budget_entries,
            std::vector<std::string>{"MAX_DEVICE_CONNECTIONS=" +
                                     std::to_string(settings.listener_budgets[device])});
}

// kFullIni gives none of the budget keys, so all seven roles must be listed as chosen, in
// ListenerRole order.
TEST(NetworkSettingsLog, SaysWhichFileLimitAndBudgetsWereChosen) {
  InProcessCore core;
  TempDir dir;
  dir.Write("settings.ini", kFullIni);
  ScopedWorkingDir cwd(dir.Path());
  LoadNetworkSettings();
  EXPECT_TRUE(core.HasLog("file limit"));
  EXPECT_TRUE(core.HasLog("budgets device="));
  EXPECT_TRUE(core.HasLog("(chosen: device client device_tls client_tls modbus rest self_check)"));
}

}  // namespace
}  // namespace calm_nest::network::test
