/*
 * Turns small settings texts and key files into the real on-disk files a cluster node reads at
 * start, and checks what the loader makes of them: settings, errors or warnings. A test of the
 * fixture composes its text, usually through Keyed or Secured, and Load writes it out and parses
 * it. Messages are matched by fragments, so rewording an error or warning can break a test here.
 * The tests outside the fixture call key derivation, the MAC, hex, nkey and subject token
 * functions directly.
 */
#include "cluster_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "nkey_seed.h"

namespace calm_nest::nats_cluster {
namespace {

// The paths are the same for each test of one process, so TearDown must clear them before the next
// test starts.
class ClusterSettingsTest : public ::testing::Test {
 protected:
  ClusterSettingsResult Load(const std::string& text) {
    // The stream is a temporary, closed and flushed at the end of this statement, so the loader on
    // the next line reads the full text. Opening it truncates, which lets a loop call Load once
    // per case.
    std::ofstream(m_path) << text;
    return LoadClusterSettings(m_path.string());
  }
  // `text` with the key file every node of a cluster must name.
  std::string Keyed(const std::string& text) {
    // The shortest secret that is still accepted, readable by the owner only. The key line is
    // appended last, so `text` has to end with a line end and with [Cluster] as its open section.
    WriteKey(std::string(kMinClusterKeyBytes, 'k'), 0600);
    return text + "CLUSTER_KEY_FILE = " + m_key.string() + "\n";
  }
  // `text` with the key file and what a secure node needs besides: a user, its password and the
  // CA of the NATS servers.
  std::string Secured(const std::string& text) {
    // The settings file doubles as the CA file: by the time the loader looks, Load has created it.
    // It holds no certificate, and loading the settings accepts it all the same.
    return Keyed(text + "NATS_USER = u\nNATS_PASSWORD = p\nNATS_CA_FILE = " + m_path.string() +
                 "\n");
  }
  void WriteKey(const std::string& secret, mode_t mode) {
    // The mode is set after writing, so it does not depend on the umask or on the mode a file from
    // an earlier call had.
    std::ofstream(m_key, std::ios::binary | std::ios::trunc) << secret;
    ::chmod(m_key.c_str(), mode);
  }
  // A file `name` of the test's own directory holding `text`, with `mode`; its path.
  std::string WriteFile(const std::string& name, const std::string& text, mode_t mode = 0600) {
    // Does nothing once the directory exists, so a test can write many files.
    std::filesystem::create_directories(m_dir);
    const std::filesystem::path path = m_dir / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
    return path.string();
  }
  void TearDown() override {
    // Removing a path that does not exist is no error, so tests that wrote no key or no directory
    // end cleanly too.
    std::filesystem::remove(m_path);
    std::filesystem::remove(m_key);
    std::filesystem::remove_all(m_dir);
  }

  // The process id keeps test processes that run side by side on one machine from overwriting each
  // other's files.
  std::filesystem::path m_path = std::filesystem::temp_directory_path() /
                                 ("cluster_settings_" + std::to_string(::getpid()) + ".ini");
  std::filesystem::path m_key = std::filesystem::temp_directory_path() /
                                ("cluster_settings_" + std::to_string(::getpid()) + ".key");
  std::filesystem::path m_dir = std::filesystem::temp_directory_path() /
                                ("cluster_settings_" + std::to_string(::getpid()) + ".d");
};

TEST_F(ClusterSettingsTest, NoSectionOrEmptyUrlsIsASingleNode) {
  // In the last text the URLs are empty and the TTL is nonsense, yet no error is expected: without
  // URLs the other keys of the section do not keep a single node from starting.
  for (const char* text : {"", "[General]\nDEVICE_PORT = 1\n", "[Cluster]\nNATS_URLS =\n",
                           "[Cluster]\nNATS_URLS =\nOWNERSHIP_TTL_SEC = nonsense\n"}) {
    const auto result = Load(text);
    EXPECT_FALSE(result.settings.Enabled()) << text;
    EXPECT_TRUE(result.errors.empty()) << text;
  }
  // A settings file that cannot be opened gives a single node as well.
  EXPECT_FALSE(LoadClusterSettings("/nonexistent/settings.ini").settings.Enabled());
}

TEST_F(ClusterSettingsTest, ReadsEveryKey) {
  const std::string creds = m_path.string();
  const auto result =
      Load(Keyed("[Cluster]\nNATS_URLS = tls://a:4222, tls://b:4223\nNODE_NAME = n_1\n"
                 "NATS_USER = u\nNATS_PASSWORD = p\nNATS_CA_FILE = " +
                 creds +
                 "\nOWNERSHIP_TTL_SEC = 30\nBUCKET_REPLICAS = 3\nBUCKET_STORAGE = file\n"
                 "LINK_PORT = 8540\nLINK_ADDRESS = 10.0.0.11\n"));
  // The streamed message is evaluated only when the assertion fails, so front() is not called on
  // an empty vector.
  ASSERT_TRUE(result.errors.empty()) << result.errors.front();
  const ClusterSettings& s = result.settings;
  // The list is split at the comma and the blank after it is dropped.
  EXPECT_EQ(s.nats_urls, (std::vector<std::string>{"tls://a:4222", "tls://b:4223"}));
  EXPECT_EQ(s.node_name, "n_1");
  EXPECT_EQ(s.user, "u");
  EXPECT_EQ(s.password, "p");
  EXPECT_EQ(s.ca_file, creds);
  EXPECT_EQ(s.ownership_ttl_sec, 30u);
  EXPECT_EQ(s.bucket_replicas, 3u);
  EXPECT_EQ(s.bucket_storage, BucketStorage::File);
  EXPECT_EQ(s.link_port, 8540u);
  EXPECT_EQ(s.link_address, "10.0.0.11");
  EXPECT_EQ(s.key_file, m_key.string());
  // The same secret Keyed wrote to the file, derived here directly, so reading the file must
  // neither add nor lose a byte.
  EXPECT_EQ(s.keys, DeriveClusterKeys(std::string(kMinClusterKeyBytes, 'k')));
  EXPECT_FALSE(s.allow_insecure);
  EXPECT_TRUE(result.warnings.empty());
}

TEST_F(ClusterSettingsTest, DefaultsAreTheHostNameFifteenSecondsAndOneCopyInMemory) {
  const auto result = Load(Secured("[Cluster]\nNATS_URLS = tls://127.0.0.1:4222\n"));
  ASSERT_TRUE(result.errors.empty()) << result.errors.front();
  EXPECT_EQ(result.settings.ownership_ttl_sec, 15u);
  EXPECT_EQ(result.settings.bucket_replicas, 1u);
  EXPECT_EQ(result.settings.bucket_storage, BucketStorage::Memory);
  // A free port for the links, announced in the claims at the host's name.
  EXPECT_EQ(result.settings.link_port, 0u);
  EXPECT_FALSE(result.settings.link_address.empty());
  EXPECT_FALSE(result.settings.node_name.empty());
  // SubjectToken leaves the default name unchanged, which shows that it already holds only
  // characters a token may have, even where the host's name has dots.
  EXPECT_EQ(SubjectToken(result.settings.node_name), result.settings.node_name);
}

TEST_F(ClusterSettingsTest, BadValuesAreErrors) {
  // `keys` holds one bad value each, and `names` is the key its error has to mention. Numbers must
  // be whole and in range: "15s" fails for its unit, 65536 is one past the highest port, and 0 and
  // 6 replicas are both refused.
  const struct {
    const char* keys;
    const char* names;
  } cases[] = {
      {"NATS_URLS = http://x:1\n", "NATS_URLS"},
      {"NATS_URLS = tls://a:1\nNODE_NAME = a.b\n", "NODE_NAME"},
      {"NATS_URLS = tls://a:1\nNODE_NAME = "
       "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn\n",
       "NODE_NAME"},
      {"NATS_URLS = tls://a:1\nOWNERSHIP_TTL_SEC = 2\n", "OWNERSHIP_TTL_SEC"},
      {"NATS_URLS = tls://a:1\nOWNERSHIP_TTL_SEC = 15s\n", "OWNERSHIP_TTL_SEC"},
      {"NATS_URLS = tls://a:1\nBUCKET_REPLICAS = 0\n", "BUCKET_REPLICAS"},
      {"NATS_URLS = tls://a:1\nBUCKET_REPLICAS = 6\n", "BUCKET_REPLICAS"},
      {"NATS_URLS = tls://a:1\nBUCKET_REPLICAS = three\n", "BUCKET_REPLICAS"},
      {"NATS_URLS = tls://a:1\nBUCKET_STORAGE = disk\n", "BUCKET_STORAGE"},
      {"NATS_URLS = tls://a:1\nLINK_PORT = 65536\n", "LINK_PORT"},
      {"NATS_URLS = tls://a:1\nDIRECT_LINKS = maybe\n", "DIRECT_LINKS"},
      {"NATS_URLS = tls://a:1\nLINK_PORT = -1\n", "LINK_PORT"},
      {"NATS_URLS = tls://a:1\nLINK_ADDRESS = a b\n", "LINK_ADDRESS"},
      {"NATS_URLS = tls://a:1\nLINK_ADDRESS = h:1\n", "LINK_ADDRESS"},
  };
  for (const auto& c : cases) {
    // Secured supplies the key, credentials and CA, so that what is missing elsewhere does not
    // hide the error under test. Only the first error is looked at.
    const auto result = Load(Secured(std::string("[Cluster]\n") + c.keys));
    ASSERT_FALSE(result.errors.empty()) << c.keys;
    EXPECT_NE(result.errors.front().find(c.names), std::string::npos) << result.errors.front();
  }
}

// Without ALLOW_INSECURE_NATS = 1 a node reaches NATS only over TLS to servers its CA vouches for
// and only with one kind of credentials; with it, what is missing is a WARNING at every start.
TEST_F(ClusterSettingsTest, NatsNeedsTlsAndCredentialsUnlessInsecureIsAllowed) {
  const std::string ca = "NATS_CA_FILE = " + WriteFile("ca.crt", "ca") + "\n";
  const std::string tls = "NATS_URLS = tls://a:1, tls://b:2\n" + ca;
  const std::string user = "NATS_USER = u\nNATS_PASSWORD = s3cret\n";
  const std::string seed =
      WriteFile("user.nk", "SUAAAAICAMCAKBQHBAEQUCYMBUHA6EARCIJRIFIWC4MBSGQ3DQOR4H776Y\n");
  const struct {
    std::string keys;
    const char* error;  // nullptr: starts
    std::vector<const char*> warnings;
  } cases[] = {
      {tls + user, nullptr, {}},
      {tls + "NATS_TOKEN = s3cret\n", nullptr, {}},
      {tls + "NATS_NKEY_SEED_FILE = " + seed + "\n", nullptr, {}},
      {tls + "NATS_CREDS_FILE = " + WriteFile("node.creds", "jwt") + "\n", nullptr, {}},
      {tls + user + "ALLOW_INSECURE_NATS = 1\n", nullptr, {}},
      {"NATS_URLS = tls://a:1, nats://b:2\n" + ca + user, "nats://b:2 must be tls://", {}},
      {"NATS_URLS = b:2\n" + ca + user, "b:2 must be tls://", {}},
      {"NATS_URLS = nats://a:1\n" + user, "must be tls://", {}},
      {"NATS_URLS = tls://a:1\n" + user, "NATS_CA_FILE is required", {}},
      {"NATS_URLS = tls://u:s3cret@a:1, tls://b:2\n" + ca + user, "holds a user or password", {}},
      {"NATS_URLS = tls://a:1\n" + user + "ALLOW_INSECURE_NATS = 1\n",
       "NATS_CA_FILE is required",
       {}},
      {tls, "NATS credentials are required", {}},
      {"NATS_URLS = tls://a:1\nNATS_CA_FILE = /nonexistent.crt\n" + user, "/nonexistent.crt", {}},
      {tls + "NATS_CREDS_FILE = /nonexistent.creds\n", "/nonexistent.creds", {}},
      {tls + "NATS_PASSWORD = s3cret\n", "NATS_PASSWORD is set without Cluster.NATS_USER", {}},
      {tls + "NATS_USER = u\n", "NATS_USER needs Cluster.NATS_PASSWORD", {}},
      {tls + user + "NATS_TOKEN = t\n", "NATS_USER and Cluster.NATS_TOKEN exclude each other", {}},
      {tls + "NATS_CREDS_FILE = " + WriteFile("c.creds", "jwt") +
           "\nNATS_NKEY_SEED_FILE = " + seed + "\n",
       "NATS_NKEY_SEED_FILE and Cluster.NATS_CREDS_FILE exclude each other",
       {}},
      {tls + user + "NATS_PASSWORD_FILE = " + WriteFile("pw", "s3cret") + "\n",
       "NATS_PASSWORD and Cluster.NATS_PASSWORD_FILE exclude each other",
       {}},
      {tls + "NATS_USER = u\nNATS_PASSWORD_FILE = " + WriteFile("open.pw", "s3cret", 0644) + "\n",
       "chmod 600",
       {}},
      {tls + "NATS_TOKEN_FILE = " + WriteFile("empty.token", "\n") + "\n", "is empty", {}},
      {tls + "NATS_TOKEN_FILE = /nonexistent.token\n", "/nonexistent.token", {}},
      {tls + "NATS_NKEY_SEED_FILE = " + WriteFile("bad.nk", "SUs3cret") + "\n",
       "holds no NATS user nkey seed",
       {}},
      {tls + "NATS_NKEY_SEED_FILE = " + WriteFile("open.nk", "SU", 0640) + "\n", "chmod 600", {}},
      {tls + user + "NATS_CERT_FILE = " + WriteFile("node.crt", "crt") + "\n", "go together", {}},
      {"NATS_URLS = nats://a:1\n" + user + "ALLOW_INSECURE_NATS = 1\nNATS_CERT_FILE = " +
           WriteFile("n.crt", "crt") + "\nNATS_KEY_FILE = " + WriteFile("n.key", "key") + "\n",
       "NATS_CA_FILE is required",
       {}},
      {tls + user + "ALLOW_INSECURE_NATS = yes\n", "ALLOW_INSECURE_NATS must be 0 or 1", {}},
      {"NATS_URLS = nats://a:1, nats://b:2\nALLOW_INSECURE_NATS = 1\n",
       nullptr,
       {"without credentials", "nats://a:1, nats://b:2"}},
      {"NATS_URLS = nats://a:1\n" + user + "ALLOW_INSECURE_NATS = 1\n", nullptr, {"nats://a:1"}},
      {tls + "ALLOW_INSECURE_NATS = 1\n", nullptr, {"without credentials"}},
  };
  for (const auto& c : cases) {
    const auto result = Load(Keyed("[Cluster]\n" + c.keys));
    if (c.error == nullptr) {
      EXPECT_TRUE(result.errors.empty()) << c.keys << result.errors.front();
    } else {
      // Exactly one error, so one mistake must not be reported twice: a credentials file that does
      // not exist names its path and does not also count as missing credentials.
      ASSERT_EQ(result.errors.size(), 1u) << c.keys;
      EXPECT_NE(result.errors.front().find(c.error), std::string::npos) << result.errors.front();
    }
    ASSERT_EQ(result.warnings.size(), c.warnings.size()) << c.keys;
    // Warnings are compared in order, missing credentials before unencrypted URLs, and each must
    // name the switch that permits it.
    for (size_t i = 0; i < c.warnings.size(); ++i) {
      EXPECT_NE(result.warnings[i].find(c.warnings[i]), std::string::npos) << result.warnings[i];
      EXPECT_NE(result.warnings[i].find("ALLOW_INSECURE_NATS"), std::string::npos);
    }
    // The rows put this marker into passwords, tokens, a URL and a broken seed. Messages may quote
    // a plain URL, but must not repeat a secret, since they are meant to be shown.
    for (const auto& messages : {result.errors, result.warnings}) {
      for (const std::string& message : messages) {
        EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
      }
    }
  }
}

// Secrets come from the settings or from owner-only files read at start, without the line end;
// an nkey seed gives its public key, which the server's user entry names.
TEST_F(ClusterSettingsTest, ReadsSecretsFromFilesAndTheNkeyOfASeed) {
  const std::string tls = "NATS_URLS = tls://a:1\nNATS_CA_FILE = " + m_path.string() + "\n";
  // The line end "\r\n" goes, the blank inside the password stays.
  auto result = Load(Keyed("[Cluster]\n" + tls + "NATS_USER = u\nNATS_PASSWORD_FILE = " +
                           WriteFile("pw", "pass word\r\n") + "\n"));
  ASSERT_TRUE(result.errors.empty()) << result.errors.front();
  EXPECT_EQ(result.settings.user, "u");
  EXPECT_EQ(result.settings.password, "pass word");

  result = Load(Keyed("[Cluster]\n" + tls + "NATS_TOKEN_FILE = " + WriteFile("t", "tok\n") + "\n"));
  ASSERT_TRUE(result.errors.empty()) << result.errors.front();
  EXPECT_EQ(result.settings.token, "tok");

  // The seed of the Ed25519 key whose private bytes are 0, 1, ..., 31.
  const std::string seed = "SUAAAAICAMCAKBQHBAEQUCYMBUHA6EARCIJRIFIWC4MBSGQ3DQOR4H776Y";
  const std::string seed_file = WriteFile("user.nk", seed + "\n");
  result = Load(Keyed("[Cluster]\n" + tls + "NATS_NKEY_SEED_FILE = " + seed_file + "\n"));
  ASSERT_TRUE(result.errors.empty()) << result.errors.front();
  // The settings keep the path of the seed file and the public key derived from it.
  EXPECT_EQ(result.settings.nkey_seed_file, seed_file);
  EXPECT_EQ(result.settings.nkey, "UAB2CB576PHBBPQ5ODORRZ2LYCMWPZGWGCN2KDK7DXOIMZASKUY3RLKK");
}

TEST(NKeyPublicKeyTest, RefusesWhatIsNoUserSeed) {
  const std::string seed = "SUAAAAICAMCAKBQHBAEQUCYMBUHA6EARCIJRIFIWC4MBSGQ3DQOR4H776Y";
  // The unchanged seed is accepted, so the refusals below come from what was altered.
  ASSERT_TRUE(NKeyPublicKey(seed));
  std::string other_checksum = seed;
  // Picks a letter that differs from the present one, here 'C' becomes 'A'. The text stays
  // well-formed, but its content no longer matches the checksum at its end.
  other_checksum[10] = other_checksum[10] == 'A' ? 'B' : 'A';
  // An account seed ("SA...") of the same bytes, and a user's public key.
  for (const std::string& text :
       {other_checksum, seed.substr(0, seed.size() - 1),
        std::string("SAAAAAICAMCAKBQHBAEQUCYMBUHA6EARCIJRIFIWC4MBSGQ3DQOR4HYMHI"),
        std::string("UAB2CB576PHBBPQ5ODORRZ2LYCMWPZGWGCN2KDK7DXOIMZASKUY3RLKK"), std::string(),
        "su" + seed.substr(2)}) {
    EXPECT_FALSE(NKeyPublicKey(text)) << text;
  }
}

// A node without the cluster's secret, or with one others can read, must not join: its messages
// could not be told from an outsider's.
TEST_F(ClusterSettingsTest, TheClusterKeyIsRequiredLongEnoughAndPrivate) {
  // Insecure NATS is allowed here so that missing TLS or credentials add no error and the key's
  // error is the only one.
  const std::string cluster = "[Cluster]\nNATS_URLS = nats://a:1\nALLOW_INSECURE_NATS = 1\n";
  const std::string named = cluster + "CLUSTER_KEY_FILE = " + m_key.string() + "\n";
  // In the third row the line end brings the file up to the minimum size, but it is not counted,
  // so the secret is one byte short. Modes 0640 and 0604 open the file to the group and to others
  // in turn.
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
    // Otherwise the key of the previous case would still be there for a case that expects none.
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
  // Each purpose has its own key, so a value made with one cannot pass for another's.
  EXPECT_NE(a.messages, a.claims);
  EXPECT_NE(a.claims, a.seal);
  EXPECT_NE(a.seal, a.links);

  const auto path = std::filesystem::temp_directory_path() /
                    ("cluster_key_" + std::to_string(::getpid()) + ".key");
  std::ofstream(path, std::ios::binary) << std::string(40, 'a') << "\r\n";
  ::chmod(path.c_str(), 0400);
  // Mode 0400 loads too: what counts is that group and others have no access, not that the mode is
  // exactly 0600.
  const ClusterKeyResult loaded = LoadClusterKey(path.string());
  // Removed before the assertion, which would leave the test on failure and the file behind.
  std::filesystem::remove(path);
  ASSERT_TRUE(loaded.keys) << loaded.error;
  EXPECT_EQ(*loaded.keys, a);
}

TEST(ClusterKeyTest, AMacCoversEveryPartAndWherePartsSplit) {
  const KeyBytes key = DeriveClusterKeys(std::string(32, 'x')).messages;
  const KeyBytes mac = Mac(key, {"ab", "c"});
  EXPECT_EQ(mac, Mac(key, {"ab", "c"}));
  // "ab"+"c", "a"+"bc" and "abc" join to the same bytes, so a MAC over the plain concatenation
  // would be equal for the three. The bounds of the parts have to go into it as well.
  EXPECT_NE(mac, Mac(key, {"a", "bc"}));
  EXPECT_NE(mac, Mac(key, {"abc"}));
  EXPECT_NE(mac, Mac(key, {"ab", "d"}));
  EXPECT_NE(mac, Mac(DeriveClusterKeys(std::string(32, 'y')).messages, {"ab", "c"}));
  EXPECT_TRUE(SameBytes(mac.data(), Mac(key, {"ab", "c"}).data(), mac.size()));
}

TEST(ClusterKeyTest, HexGoesBothWays) {
  const uint8_t bytes[] = {0x00, 0x9f, 0xa0, 0xff};
  EXPECT_EQ(ToHex(bytes, sizeof bytes), "009fa0ff");
  // The length is given because the first byte is zero, where a string built from the bare literal
  // would end. Input may mix upper and lower case, while ToHex writes lower case.
  EXPECT_EQ(FromHex("009FA0ff"), std::string("\x00\x9f\xa0\xff", 4));
  // An odd number of digits leaves half a byte, so it is refused, not padded.
  EXPECT_FALSE(FromHex("abc"));
  EXPECT_FALSE(FromHex("zz"));
}

TEST(SubjectTokenTest, KeepsLettersDigitsDashAndUnderscore) {
  EXPECT_EQ(SubjectToken("host.example-1_b"), "host-example-1_b");
  // Each refused character becomes one dash, so the length stays: the blank, "*" and ">" give
  // three. In NATS subjects dots separate tokens and "*" and ">" are wildcards, so none may
  // remain.
  EXPECT_EQ(SubjectToken("a b*>"), "a-b--");
  // A subject cannot have an empty token, so an empty name gets a fixed one.
  EXPECT_EQ(SubjectToken(""), "node");
}

}  // namespace
}  // namespace calm_nest::nats_cluster
