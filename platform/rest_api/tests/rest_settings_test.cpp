/*
 * Checks how the [RestApi] section of an ini file becomes RestSettings, and what is derived from
 * those settings. The file tests write a settings.ini into a temporary directory of their own,
 * read it with ReadRestSettings and pass the result to DescribeDefaults, which names the refused
 * keys. The loopback and URL tests need no file.
 */
#include "rest_settings.h"

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace calm_nest::rest_api {
namespace {

// A key that is absent takes its default silently; DescribeDefaults speaks up just for keys that
// are present but invalid.
TEST(RestSettings, DefaultsWithoutTheSectionAndNoComplaint) {
  test::TempDir dir;
  dir.Write("settings.ini", "[General]\nDEVICE_PORT = 8503\n");
  const auto loaded = ReadRestSettings((dir.Path() / "settings.ini").string());
  EXPECT_EQ(loaded.settings.port, 8480u);
  EXPECT_EQ(loaded.settings.bind_address, "127.0.0.1");
  EXPECT_FALSE(loaded.settings.tls);
  EXPECT_EQ(loaded.settings.api_keys_file, "api_keys");
  EXPECT_TRUE(DescribeDefaults(loaded).empty());
}

// One bad key does not spoil the others. Port 0 is a valid value here, but 0 workers is not. The
// message keeps an order of its own: MAX_BODY_BYTES comes first although the file has WORKERS
// before it.
TEST(RestSettings, GoodValuesAreTakenAndBadOnesNamedWithTheirDefaults) {
  test::TempDir dir;
  dir.Write("settings.ini",
            "[RestApi]\nPORT = 0\nBIND_ADDRESS = ::1\nTLS = 1\nAPI_KEYS_FILE = keys/api\n"
            "WORKERS = 0\nMAX_BODY_BYTES = 10k\nCALL_TIMEOUT_MS = 2500\n");
  const auto loaded = ReadRestSettings((dir.Path() / "settings.ini").string());
  EXPECT_EQ(loaded.settings.port, 0u);
  EXPECT_EQ(loaded.settings.bind_address, "::1");
  EXPECT_TRUE(loaded.settings.tls);
  EXPECT_EQ(loaded.settings.api_keys_file, "keys/api");
  EXPECT_EQ(loaded.settings.call_timeout_ms, 2500u);
  EXPECT_EQ(loaded.settings.workers, kDefaultWorkers);
  EXPECT_EQ(DescribeDefaults(loaded),
            "[RestApi] keys invalid; defaults in force: MAX_BODY_BYTES=65536 WORKERS=4");
}

// 70000 exceeds the port range, the address must be numeric, and the flag does not take "yes".
TEST(RestSettings, BadPortAddressAndFlagKeepTheirDefaults) {
  test::TempDir dir;
  dir.Write("settings.ini", "[RestApi]\nPORT = 70000\nBIND_ADDRESS = localhost\nTLS = yes\n");
  const auto loaded = ReadRestSettings((dir.Path() / "settings.ini").string());
  EXPECT_EQ(loaded.settings.port, 8480u);
  EXPECT_EQ(loaded.settings.bind_address, "127.0.0.1");
  EXPECT_FALSE(loaded.settings.tls);
  EXPECT_EQ(DescribeDefaults(loaded),
            "[RestApi] keys invalid; defaults in force: PORT=8480 BIND_ADDRESS=127.0.0.1 TLS=0");
}

TEST(RestSettings, LoopbackAddresses) {
  EXPECT_TRUE(IsLoopbackAddress("127.0.0.1"));
  EXPECT_TRUE(IsLoopbackAddress("127.1.2.3"));
  EXPECT_TRUE(IsLoopbackAddress("::1"));
  EXPECT_FALSE(IsLoopbackAddress("0.0.0.0"));
  EXPECT_FALSE(IsLoopbackAddress("192.168.1.5"));
}

// A wildcard address cannot be browsed to, so the given host name replaces it; an IPv6 address
// needs brackets to keep its colons apart from the port. Port 0 yields no URL. The changes to
// settings add up, so https stays on from the second check.
TEST(RestSettings, StatusPageUrlNamesTheAddressOthersReach) {
  RestSettings settings;
  EXPECT_EQ(StatusPageUrl(settings, "hub"), "http://127.0.0.1:8480/");
  settings.bind_address = "0.0.0.0";
  settings.tls = true;
  EXPECT_EQ(StatusPageUrl(settings, "hub"), "https://hub:8480/");
  settings.bind_address = "::";
  EXPECT_EQ(StatusPageUrl(settings, "hub"), "https://hub:8480/");
  settings.bind_address = "fd00::5";
  EXPECT_EQ(StatusPageUrl(settings, "hub"), "https://[fd00::5]:8480/");
  settings.port = 0;
  EXPECT_EQ(StatusPageUrl(settings, "hub"), "");
}

}  // namespace
}  // namespace calm_nest::rest_api
