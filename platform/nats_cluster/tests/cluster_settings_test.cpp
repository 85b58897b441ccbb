/*
 * Checks how the cluster section of a settings file becomes settings or a list of errors. Each
 * text goes through a real temporary file, which the fixture writes, loads and removes after the
 * test. Without NATS URLs the result is a single node, whatever the other keys hold; with them, a
 * bad value must give an error that names its key or path.
 */
#include "cluster_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace calm_nest::nats_cluster {
namespace {

class ClusterSettingsTest : public ::testing::Test {
 protected:
  ClusterSettingsResult Load(const std::string& text) {
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the load. Opening truncates, so cases run in a loop don't pile up.
    std::ofstream(m_path) << text;
    return LoadClusterSettings(m_path.string());
  }
  void TearDown() override { std::filesystem::remove(m_path); }

  // The process id keeps test processes running at the same time from sharing a file.
  std::filesystem::path m_path = std::filesystem::temp_directory_path() /
                                 ("cluster_settings_" + std::to_string(::getpid()) + ".ini");
};

// The last text has a bad TTL but no URLs, and must give no error.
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
  // The settings file stands in as the CA file, because it surely exists at the time of the load.
  const std::string creds = m_path.string();
  const auto result = Load(
      "[Cluster]\nNATS_URLS = nats://a:4222, tls://b:4223\nNODE_NAME = n_1\n"
      "NATS_USER = u\nNATS_PASSWORD = p\nNATS_CA_FILE = " +
      creds + "\nOWNERSHIP_TTL_SEC = 30\nBUCKET_REPLICAS = 3\nBUCKET_STORAGE = file\n");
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
}

TEST_F(ClusterSettingsTest, DefaultsAreTheHostNameFifteenSecondsAndOneCopyInMemory) {
  const auto result = Load("[Cluster]\nNATS_URLS = nats://127.0.0.1:4222\n");
  ASSERT_TRUE(result.errors.empty());
  EXPECT_EQ(result.settings.ownership_ttl_sec, 15u);
  EXPECT_EQ(result.settings.bucket_replicas, 1u);
  EXPECT_EQ(result.settings.bucket_storage, BucketStorage::Memory);
  EXPECT_FALSE(result.settings.node_name.empty());
  // The default name depends on the machine, so the test asks only that SubjectToken leaves it
  // unchanged.
  EXPECT_EQ(SubjectToken(result.settings.node_name), result.settings.node_name);
}

TEST_F(ClusterSettingsTest, BadValuesAreErrors) {
  const struct {
    const char* keys;
    const char* names;
  } cases[] = {
      {"NATS_URLS = http://x:1\n", "NATS_URLS"},
      {"NATS_URLS = nats://a:1\nNODE_NAME = a.b\n", "NODE_NAME"},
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
    const auto result = Load(std::string("[Cluster]\n") + c.keys);
    ASSERT_FALSE(result.errors.empty()) << c.keys;
    // Only the first error is looked at, so each case holds a single bad key.
    EXPECT_NE(result.errors.front().find(c.names), std::string::npos) << result.errors.front();
  }
}

TEST(SubjectTokenTest, KeepsLettersDigitsDashAndUnderscore) {
  // Each other character becomes one dash, so the length stays the same; an empty name becomes
  // "node".
  EXPECT_EQ(SubjectToken("host.example-1_b"), "host-example-1_b");
  EXPECT_EQ(SubjectToken("a b*>"), "a-b--");
  EXPECT_EQ(SubjectToken(""), "node");
}

}  // namespace
}  // namespace calm_nest::nats_cluster
