#include "cluster_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace calm_nest::nats_cluster {
namespace {

class ClusterSettingsTest : public ::testing::Test {
 protected:
  ClusterSettingsResult Load(const std::string& text) {
    std::ofstream(m_path) << text;
    return LoadClusterSettings(m_path.string());
  }
  // `text` with the key file every node of a cluster must name.
  std::string Keyed(const std::string& text) {
    WriteKey(std::string(kMinClusterKeyBytes, 'k'), 0600);
    return text + "CLUSTER_KEY_FILE = " + m_key.string() + "\n";
  }
  void WriteKey(const std::string& secret, mode_t mode) {
    std::ofstream(m_key, std::ios::binary | std::ios::trunc) << secret;
    ::chmod(m_key.c_str(), mode);
  }
  void TearDown() override {
    std::filesystem::remove(m_path);
    std::filesystem::remove(m_key);
  }

  std::filesystem::path m_path = std::filesystem::temp_directory_path() /
                                 ("cluster_settings_" + std::to_string(::getpid()) + ".ini");
  std::filesystem::path m_key = std::filesystem::temp_directory_path() /
                                ("cluster_settings_" + std::to_string(::getpid()) + ".key");
};

TEST_F(ClusterSettingsTest, NoSectionOrEmptyUrlsIsASingleNode) {
  for (const char* text : {"", "[General]\nDEVICE_PORT = 1\n", "[Cluster]\nNATS_URLS =\n",
                           "[Cluster]\nNATS_URLS =\nOWNERSHIP_TTL_SEC = nonsense\n"}) {
    const auto result = Load(text);
    EXPECT_FALSE(result.settings.Enabled()) << text;
    EXPECT_TRUE(result.errors.empty()) << text;
  }
  EXPECT_FALSE(LoadClusterSettings("/nonexistent/settings.ini").settings.Enabled());
}

TEST_F(ClusterSettingsTest, ReadsEveryKey) {
  const std::string creds = m_path.string();
  const auto result =
      Load(Keyed("[Cluster]\nNATS_URLS = nats://a:4222, tls://b:4223\nNODE_NAME = n_1\n"
                 "NATS_USER = u\nNATS_PASSWORD = p\nNATS_CA_FILE = " +
                 creds + "\nOWNERSHIP_TTL_SEC = 30\nBUCKET_REPLICAS = 3\nBUCKET_STORAGE = file\n"));
  ASSERT_TRUE(result.errors.empty()) << result.errors.front();
  const ClusterSettings& s = result.settings;
  EXPECT_EQ(s.nats_urls, (std::vector<std::string>{"nats://a:4222", "tls://b:4223"}));
  EXPECT_EQ(s.node_name, "n_1");
  EXPECT_EQ(s.user, "u");
  EXPECT_EQ(s.password, "p");
  EXPECT_EQ(s.ca_file, creds);
  EXPECT_EQ(s.ownership_ttl_sec, 30u);
  EXPECT_EQ(s.bucket_replicas, 3u);
  EXPECT_EQ(s.bucket_storage, BucketStorage::File);
  EXPECT_EQ(s.key_file, m_key.string());
  EXPECT_EQ(s.keys, DeriveClusterKeys(std::string(kMinClusterKeyBytes, 'k')));
}

TEST_F(ClusterSettingsTest, DefaultsAreTheHostNameFifteenSecondsAndOneCopyInMemory) {
  const auto result = Load(Keyed("[Cluster]\nNATS_URLS = nats://127.0.0.1:4222\n"));
  ASSERT_TRUE(result.errors.empty()) << result.errors.front();
  EXPECT_EQ(result.settings.ownership_ttl_sec, 15u);
  EXPECT_EQ(result.settings.bucket_replicas, 1u);
  EXPECT_EQ(result.settings.bucket_storage, BucketStorage::Memory);
  EXPECT_FALSE(result.settings.node_name.empty());
  EXPECT_EQ(SubjectToken(result.settings.node_name), result.settings.node_name);
}

TEST_F(ClusterSettingsTest, BadValuesAreErrors) {
  const struct {
    const char* keys;
    const char* names;
  } cases[] = {
      {"NATS_URLS = http://x:1\n", "NATS_URLS"},
      {"NATS_URLS = nats://a:1\nNODE_NAME = a.b\n", "NODE_NAME"},
      {"NATS_URLS = nats://a:1\nNODE_NAME = "
       "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn\n",
       "NODE_NAME"},
      {"NATS_URLS = nats://a:1\nOWNERSHIP_TTL_SEC = 2\n", "OWNERSHIP_TTL_SEC"},
      {"NATS_URLS = nats://a:1\nOWNERSHIP_TTL_SEC = 15s\n", "OWNERSHIP_TTL_SEC"},
      {"NATS_URLS = nats://a:1\nNATS_PASSWORD = p\n", "NATS_PASSWORD"},
      {"NATS_URLS = nats://a:1\nNATS_CREDS_FILE = /nonexistent.creds\n", "/nonexistent.creds"},
      {"NATS_URLS = nats://a:1\nBUCKET_REPLICAS = 0\n", "BUCKET_REPLICAS"},
      {"NATS_URLS = nats://a:1\nBUCKET_REPLICAS = 6\n", "BUCKET_REPLICAS"},
      {"NATS_URLS = nats://a:1\nBUCKET_REPLICAS = three\n", "BUCKET_REPLICAS"},
      {"NATS_URLS = nats://a:1\nBUCKET_STORAGE = disk\n", "BUCKET_STORAGE"},
  };
  for (const auto& c : cases) {
    const auto result = Load(Keyed(std::string("[Cluster]\n") + c.keys));
    ASSERT_FALSE(result.errors.empty()) << c.keys;
    EXPECT_NE(result.errors.front().find(c.names), std::string::npos) << result.errors.front();
  }
}

// A node without the cluster's secret, or with one others can read, must not join: its messages
// could not be told from an outsider's.
TEST_F(ClusterSettingsTest, TheClusterKeyIsRequiredLongEnoughAndPrivate) {
  const std::string cluster = "[Cluster]\nNATS_URLS = nats://a:1\n";
  const std::string named = cluster + "CLUSTER_KEY_FILE = " + m_key.string() + "\n";
  const struct {
    std::string secret;  // empty: no file
    mode_t mode;
    std::string settings;
    const char* says;
  } cases[] = {
      {"", 0600, cluster, "CLUSTER_KEY_FILE is required"},
      {"", 0600, named, "cannot be read"},
      {std::string(kMinClusterKeyBytes - 1, 'k') + "\n", 0600, named, "at least 32"},
      {std::string(kMinClusterKeyBytes, 'k'), 0640, named, "chmod 600"},
      {std::string(kMinClusterKeyBytes, 'k'), 0604, named, "chmod 600"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(m_key);
    if (!c.secret.empty()) WriteKey(c.secret, c.mode);
    const auto result = Load(c.settings);
    ASSERT_EQ(result.errors.size(), 1u) << c.settings << c.secret.size();
    EXPECT_NE(result.errors.front().find(c.says), std::string::npos) << result.errors.front();
  }
}

TEST(ClusterKeyTest, KeysArePerSecretAndPerPurposeAndLineEndsAreNotPartOfTheSecret) {
  const ClusterKeys a = DeriveClusterKeys(std::string(40, 'a'));
  EXPECT_EQ(a, DeriveClusterKeys(std::string(40, 'a')));
  EXPECT_NE(a.messages, DeriveClusterKeys(std::string(40, 'b')).messages);
  EXPECT_NE(a.messages, a.claims);
  EXPECT_NE(a.claims, a.seal);
  EXPECT_NE(a.seal, a.links);

  const auto path = std::filesystem::temp_directory_path() /
                    ("cluster_key_" + std::to_string(::getpid()) + ".key");
  std::ofstream(path, std::ios::binary) << std::string(40, 'a') << "\r\n";
  ::chmod(path.c_str(), 0400);
  const ClusterKeyResult loaded = LoadClusterKey(path.string());
  std::filesystem::remove(path);
  ASSERT_TRUE(loaded.keys) << loaded.error;
  EXPECT_EQ(*loaded.keys, a);
}

TEST(ClusterKeyTest, AMacCoversEveryPartAndWherePartsSplit) {
  const KeyBytes key = DeriveClusterKeys(std::string(32, 'x')).messages;
  const KeyBytes mac = Mac(key, {"ab", "c"});
  EXPECT_EQ(mac, Mac(key, {"ab", "c"}));
  EXPECT_NE(mac, Mac(key, {"a", "bc"}));
  EXPECT_NE(mac, Mac(key, {"abc"}));
  EXPECT_NE(mac, Mac(key, {"ab", "d"}));
  EXPECT_NE(mac, Mac(DeriveClusterKeys(std::string(32, 'y')).messages, {"ab", "c"}));
  EXPECT_TRUE(SameBytes(mac.data(), Mac(key, {"ab", "c"}).data(), mac.size()));
}

TEST(ClusterKeyTest, HexGoesBothWays) {
  const uint8_t bytes[] = {0x00, 0x9f, 0xa0, 0xff};
  EXPECT_EQ(ToHex(bytes, sizeof bytes), "009fa0ff");
  EXPECT_EQ(FromHex("009FA0ff"), std::string("\x00\x9f\xa0\xff", 4));
  EXPECT_FALSE(FromHex("abc"));
  EXPECT_FALSE(FromHex("zz"));
}

TEST(SubjectTokenTest, KeepsLettersDigitsDashAndUnderscore) {
  EXPECT_EQ(SubjectToken("host.example-1_b"), "host-example-1_b");
  EXPECT_EQ(SubjectToken("a b*>"), "a-b--");
  EXPECT_EQ(SubjectToken(""), "node");
}

}  // namespace
}  // namespace calm_nest::nats_cluster
