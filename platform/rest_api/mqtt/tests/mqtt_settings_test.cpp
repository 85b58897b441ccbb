/*
 * Checks how the [Mqtt] section of an ini file turns into settings and what is reported when the
 * input is bad. The file-based tests write their own ini into a temporary directory, load it with
 * ReadMqttSettings, then compare the settings with the lists of problems returned beside them.
 * DescribeDefaultsInForce turns that result into the line for the log. The last two tests call the
 * register list parser and the topic prefix check directly, without a file.
 */
#include "mqtt_settings.h"

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace calm_nest::rest_api::test {
namespace {

using calm_nest::test::TempDir;

TEST(MqttSettingsTest, AbsentSectionLeavesMqttOffWithoutComplaint) {
  TempDir dir;
  dir.Write("settings.ini", "[General]\nDEVICE_PORT=8503\n");
  const LoadedMqttSettings loaded = ReadMqttSettings((dir.Path() / "settings.ini").string());
  EXPECT_FALSE(loaded.settings.Enabled());
  EXPECT_TRUE(loaded.defaults_in_force.empty());
  // These defaults also appear as text in BadValuesKeepTheirDefaultsAndAreNamed, so a changed
  // default must be updated in both tests.
  EXPECT_EQ(loaded.settings.port, 1883);
  EXPECT_EQ(loaded.settings.base_topic, "calmnest");
  EXPECT_EQ(loaded.settings.discovery_prefix, "homeassistant");
  EXPECT_TRUE(loaded.settings.discovery);
  EXPECT_EQ(loaded.settings.publish_period_ms, 5000u);
  EXPECT_EQ(loaded.settings.readers, 8u);
  EXPECT_TRUE(loaded.settings.allow_set);
  // The default list 0-21 includes both ends, hence 22 registers.
  EXPECT_EQ(loaded.settings.registers.size(), 22u);
  EXPECT_EQ(loaded.settings.registers.front(), 0);
  EXPECT_EQ(loaded.settings.registers.back(), 21);
  // rfind at position 0 can match only at the start, so this tests the prefix and leaves the rest
  // of the id open.
  EXPECT_EQ(loaded.settings.client_id.rfind("calmnest-", 0), 0u);
}

TEST(MqttSettingsTest, MissingFileIsReportedAndLeavesMqttOff) {
  TempDir dir;
  const LoadedMqttSettings loaded = ReadMqttSettings((dir.Path() / "absent.ini").string());
  EXPECT_FALSE(loaded.settings.Enabled());
  EXPECT_FALSE(loaded.problem.empty());
  EXPECT_NE(DescribeDefaultsInForce(loaded).find("MQTT off"), std::string::npos);
}

TEST(MqttSettingsTest, ReadsEveryKey) {
  TempDir dir;
  // The values differ from the defaults checked above, so an ignored key would be noticed. HOST
  // also has blanks around the equals sign, and the password holds one that must survive.
  dir.Write(
      "settings.ini",
      "[Mqtt]\nHOST = broker.local\nPORT=8883\nTLS=1\nCA_FILE=/etc/ca.pem\nUSERNAME=hub\n"
      "PASSWORD=s3cret word\nCLIENT_ID=my-server\nBASE_TOPIC=home/calm\nDISCOVERY=0\n"
      "DISCOVERY_PREFIX=ha\nREGISTERS=5,1-3\nPUBLISH_PERIOD_MS=250\nREADERS=64\nALLOW_SET=0\n");
  const LoadedMqttSettings loaded = ReadMqttSettings((dir.Path() / "settings.ini").string());
  const MqttSettings& s = loaded.settings;
  EXPECT_TRUE(loaded.defaults_in_force.empty());
  EXPECT_EQ(s.host, "broker.local");
  EXPECT_EQ(s.port, 8883);
  EXPECT_TRUE(s.tls);
  EXPECT_EQ(s.ca_file, "/etc/ca.pem");
  EXPECT_EQ(s.username, "hub");
  EXPECT_EQ(s.password, "s3cret word");
  EXPECT_EQ(s.client_id, "my-server");
  EXPECT_EQ(s.base_topic, "home/calm");
  EXPECT_FALSE(s.discovery);
  EXPECT_EQ(s.discovery_prefix, "ha");
  // The file says 5,1-3; the list comes back expanded and in ascending order.
  EXPECT_EQ(s.registers, (std::vector<uint16_t>{1, 2, 3, 5}));
  EXPECT_EQ(s.publish_period_ms, 250u);
  EXPECT_EQ(s.readers, 64u);
  EXPECT_FALSE(s.allow_set);
}

// Bad values: the default stays in force and is named in the one ERROR line; the password never
// appears there.
TEST(MqttSettingsTest, BadValuesKeepTheirDefaultsAndAreNamed) {
  TempDir dir;
  // The port exceeds 65535, switches take only 0 or 1, the base topic holds a wildcard, the prefix
  // starts with a slash, the range runs backwards, the period has a unit and READERS is too large.
  // HOST and PASSWORD are valid and so must not be reported.
  dir.Write("settings.ini",
            "[Mqtt]\nHOST=127.0.0.1\nPORT=70000\nTLS=yes\nPASSWORD=hunter2\nBASE_TOPIC=a/#\n"
            "DISCOVERY=2\nDISCOVERY_PREFIX=/ha\nREGISTERS=10-5\nPUBLISH_PERIOD_MS=5s\nREADERS=257\n"
            "ALLOW_SET=no\n");
  const LoadedMqttSettings loaded = ReadMqttSettings((dir.Path() / "settings.ini").string());
  const MqttSettings& s = loaded.settings;
  EXPECT_EQ(s.host, "127.0.0.1");
  EXPECT_EQ(s.port, 1883);
  EXPECT_FALSE(s.tls);
  EXPECT_EQ(s.base_topic, "calmnest");
  EXPECT_TRUE(s.discovery);
  EXPECT_EQ(s.discovery_prefix, "homeassistant");
  EXPECT_EQ(s.registers.size(), 22u);
  EXPECT_EQ(s.publish_period_ms, 5000u);
  EXPECT_EQ(s.readers, 8u);
  EXPECT_TRUE(s.allow_set);
  // Compared in order. Each entry gives the value now in force, not the rejected one, in ini
  // notation: switches as 0 or 1, registers as a range.
  EXPECT_EQ(loaded.defaults_in_force,
            (std::vector<std::string>{"PORT=1883", "TLS=0", "BASE_TOPIC=calmnest", "DISCOVERY=1",
                                      "DISCOVERY_PREFIX=homeassistant", "REGISTERS=0-21",
                                      "PUBLISH_PERIOD_MS=5000", "READERS=8", "ALLOW_SET=1"}));
  const std::string line = DescribeDefaultsInForce(loaded);
  EXPECT_EQ(line.rfind("[Mqtt] keys invalid; defaults in force: PORT=1883", 0), 0u) << line;
  EXPECT_EQ(line.find("hunter2"), std::string::npos);
}

TEST(MqttSettingsTest, RegisterMapAndStatusPageUrl) {
  TempDir dir;
  // The second line has no name. It alone is dropped and reported with its line number; the first
  // stays in use, and REGISTER_MAP does not count as a default in force.
  dir.Write("registers.map", "1; Power; W; power; measurement\n2; ; W\n");
  dir.Write("settings.ini", "[Mqtt]\nREGISTER_MAP=" + (dir.Path() / "registers.map").string() +
                                "\nSTATUS_PAGE_URL=http://hub:8480/\n");
  const LoadedMqttSettings loaded = ReadMqttSettings((dir.Path() / "settings.ini").string());
  EXPECT_TRUE(loaded.defaults_in_force.empty());
  ASSERT_EQ(loaded.settings.register_map.entries.size(), 1u);
  EXPECT_EQ(loaded.settings.register_map.entries[0].device_class, "power");
  ASSERT_EQ(loaded.map_errors.size(), 1u);
  EXPECT_NE(loaded.map_errors[0].find("registers.map line 2: name must be"), std::string::npos);
  EXPECT_EQ(loaded.settings.status_page_url, "http://hub:8480/");

  dir.Write("settings.ini", "[Mqtt]\nSTATUS_PAGE_URL=ftp://hub/\n");
  const LoadedMqttSettings bad = ReadMqttSettings((dir.Path() / "settings.ini").string());
  EXPECT_EQ(bad.settings.status_page_url, "");
  // Only the URL's scheme is wrong here. The default is no URL, so nothing follows the equals
  // sign.
  EXPECT_EQ(bad.defaults_in_force, (std::vector<std::string>{"STATUS_PAGE_URL="}));
}

// nullopt means the whole text is refused; no partial list is returned.
struct RegisterListCase {
  const char* text;
  std::optional<std::vector<uint16_t>> expected;
};

TEST(MqttSettingsTest, RegisterLists) {
  // Blanks are ignored and duplicates merged: " 7 , 2-3,2 " gives 2, 3, 7. The range ending at
  // 65535 matters because a 16-bit counter would wrap to 0 there and never finish.
  const RegisterListCase cases[] = {
      {"0-3", std::vector<uint16_t>{0, 1, 2, 3}},
      {" 7 , 2-3,2 ", std::vector<uint16_t>{2, 3, 7}},
      {"65535", std::vector<uint16_t>{65535}},
      {"65534-65535", std::vector<uint16_t>{65534, 65535}},
      {"", std::nullopt},
      {"1,,2", std::nullopt},
      {"3-1", std::nullopt},
      {"65536", std::nullopt},
      {"-1", std::nullopt},
      {"1-", std::nullopt},
      {"a", std::nullopt},
      {"0-700", std::nullopt},  // 701 registers, over the limit of 700
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseRegisterList(c.text, 700), c.expected) << c.text;
  }
  // Exactly at the limit: 0-699 is 700 registers and passes, while 0-700 above is refused.
  const auto most = ParseRegisterList("0-699", 700);
  ASSERT_TRUE(most.has_value());
  EXPECT_EQ(most->size(), 700u);
  // Overlapping ranges count once; their union decides the limit.
  EXPECT_TRUE(ParseRegisterList("0-399,200-699", 700).has_value());
  // No overlap here, so 400 + 301 = 701 is refused. The ranges above list 400 + 500 entries but
  // cover only 700 addresses.
  EXPECT_FALSE(ParseRegisterList("0-399,400-700", 700).has_value());
}

TEST(MqttSettingsTest, TopicPrefixes) {
  // Several levels and blanks inside a level are allowed.
  for (const char* good : {"calmnest", "home/calm", "a b"}) {
    EXPECT_TRUE(IsValidTopicPrefix(good)) << good;
  }
  // Further levels are appended with a slash, so an empty level at either end or in the middle is
  // refused. MQTT allows + and # only in subscriptions, not in topics published to.
  for (const char* bad : {"", "/a", "a/", "a//b", "a/+/b", "#"}) {
    EXPECT_FALSE(IsValidTopicPrefix(bad)) << bad;
  }
}

}  // namespace
}  // namespace calm_nest::rest_api::test
