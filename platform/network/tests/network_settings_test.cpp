/*
 * Checks how network settings are read from an ini file and how missing or unusable values are
 * reported. A table of cases feeds ini texts to ReadNetworkSettings and compares both the
 * resulting values and the list of defaults that had to be used. Two further tests call
 * LoadNetworkSettings, which finds settings.ini in the working directory, and look at what it
 * logs. The expected values start from a default-constructed NetworkSettings, so each case states
 * just its differences.
 */
#include "network_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "in_process_core.h"
#include "temp_dir.h"

namespace calm_nest::network::test {
namespace {

using calm_nest::test::InProcessCore;
using calm_nest::test::ScopedWorkingDir;
using calm_nest::test::TempDir;

struct SettingsCase {
  const char* name;
  const char* ini;  // nullptr: no file
  NetworkSettings expected;
  // Compared as a whole vector, so the order of the entries counts as well as their text.
  std::vector<std::string> defaults_in_force;
};

// Applies change to a default-constructed NetworkSettings; fields that change leaves alone are
// expected to keep their defaults.
NetworkSettings With(std::function<void(NetworkSettings&)> change) {
  NetworkSettings settings;
  change(settings);
  return settings;
}

// The expected report when no key was usable: ten KEY=value entries in the order the reader lists
// them. A changed default or a new key has to be entered here too, at the same position.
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

std::vector<std::string> AllDefaultsBut(const std::vector<std::string>& given) {
  std::vector<std::string> out;
  for (const auto& entry : kAllDefaults) {
    // The key is the text before the equals sign: "MAX_CONNECTIONS=4096" gives "MAX_CONNECTIONS".
    // Leaving out two given keys keeps the other eight entries in their order.
    const std::string key = entry.substr(0, entry.find('='));
    if (std::find(given.begin(), given.end(), key) == given.end()) out.push_back(entry);
  }
  return out;
}

class NetworkSettingsTest : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(NetworkSettingsTest, ReadsKeysAndNamesTheDefaultsInForce) {
  TempDir dir;
  const std::string path = (dir.Path() / "settings.ini").string();
  // With a null ini nothing is written, so the path names a file that does not exist in the new
  // directory.
  if (GetParam().ini != nullptr) dir.Write("settings.ini", GetParam().ini);
  const LoadedNetworkSettings loaded = ReadNetworkSettings(path);
  const NetworkSettings& got = loaded.settings;
  const NetworkSettings& want = GetParam().expected;
  // Compared field by field so that a failure names the setting. A field added to NetworkSettings
  // goes unchecked until it gets a line here.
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

// Every value differs from its default, so a key that was not read shows up as a mismatch. The
// Logger section in front checks that reading copes with foreign sections.
const char* const kFullIni =
    "[Logger]\nMIN_LOG_LEVEL = TRACE\n"
    "[Network]\n"
    "IO_THREADS = 4\nBIND_ADDRESS = 127.0.0.1\nMAX_CONNECTIONS = 100\n"
    "MAX_UNREAD_BYTES = 65536\nMAX_UNSENT_BYTES = 131072\nTLS_HANDSHAKE_TIMEOUT_MS = 500\n"
    "TLS_CERT_FILE = certs/a.crt\nTLS_KEY_FILE = certs/a.key\nHTTP_MAX_BODY_BYTES = 2048\n"
    "HTTP_IDLE_TIMEOUT_MS = 1000\n";

// An unusable value counts as an absent key: 0 threads, -5 connections, "12kb" and 1000 threads
// each give the default, with no clamping to the nearest limit and no use of leading digits.
// IO_THREADS_X must not be taken for IO_THREADS. In the last case the section bracket is never
// closed, and the whole file then counts as missing, so even the valid IO_THREADS = 3 has no
// effect.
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

TEST(NetworkSettingsLog, MissingFileLogsOneErrorLineNamingTheDefaults) {
  InProcessCore core;
  TempDir dir;
  // Declared after dir and therefore destroyed before it.
  ScopedWorkingDir cwd(dir.Path());
  const NetworkSettings settings = LoadNetworkSettings();
  EXPECT_EQ(settings.io_threads, kDefaultIoThreads);
  // All defaults share a single log line; one line per key would make this count ten.
  EXPECT_EQ(core.CountLogs("defaults in force:"), 1u);
  EXPECT_TRUE(core.HasLog("MAX_UNSENT_BYTES=4194304"));
  const auto logs = core.Logs();
  for (const auto& line : logs) {
    if (line.text.find("defaults in force") != std::string::npos) {
      EXPECT_EQ(line.level, kLogError);
    }
  }
}

TEST(NetworkSettingsLog, CompleteFileLogsNothing) {
  InProcessCore core;
  TempDir dir;
  dir.Write("settings.ini", kFullIni);
  ScopedWorkingDir cwd(dir.Path());
  // One value that differs from its default (4096) is enough to show that the file was found; the
  // table above covers the other keys.
  EXPECT_EQ(LoadNetworkSettings().max_connections, 100u);
  EXPECT_FALSE(core.HasLog("defaults in force"));
}

}  // namespace
}  // namespace calm_nest::network::test
