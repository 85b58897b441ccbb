/*
 * Tests the key file format and the store that checks keys against it. The KeyFile tests parse,
 * format and generate in memory, while the KeyStoreTest cases build a store over a file in a
 * temporary directory. The fixture collects the store's log text, so the tests can check what is
 * reported and that digests and keys stay out of it.
 */
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <string>
#include <vector>

#include "api_key_file.h"
#include "key_store.h"
#include "temp_dir.h"

namespace calm_nest::rest_api {
namespace {

// SHA-256 of "secret-key", written by hand from `printf %s secret-key | sha256sum`.
constexpr char kSecretKeyDigest[] =
    "85dbe15d75ef9308c7ae0f33c7a324cc6f4bf519a2ed2f3027bd33c140a4f9aa";

TEST(KeyFile, ParsesLinesAndReportsBadOnesByNumber) {
  const std::string text = std::string("# made by calmnest-apikey\n\n") + "admin write " +
                           kSecretKeyDigest + "\n" + "broken\n" + "viewer read " +
                           std::string(64, 'A') + "\n" + "other admin " + kSecretKeyDigest + "\n" +
                           "short read abcd";
  const ParsedKeyFile parsed = ParseKeyFile(text);
  ASSERT_EQ(parsed.entries.size(), 2u);
  EXPECT_EQ(parsed.entries[0].name, "admin");
  EXPECT_EQ(parsed.entries[0].scope, KeyScope::Write);
  EXPECT_EQ(parsed.entries[0].digest, DigestOfKey("secret-key"));
  EXPECT_EQ(parsed.entries[1].name, "viewer");
  EXPECT_EQ(parsed.entries[1].scope, KeyScope::Read);
  EXPECT_EQ(parsed.bad_lines, (std::vector<size_t>{4, 6, 7}));
  EXPECT_EQ(FormatKeyLine(parsed.entries[0]),
            std::string("admin write ") + kSecretKeyDigest + "\n");
}

TEST(KeyFile, GeneratedKeysAre43Base64UrlCharactersAndDiffer) {
  const std::string first = GenerateKey();
  const std::string second = GenerateKey();
  // 32 bytes are 256 bits, which take 43 characters of 6 bits without padding.
  EXPECT_EQ(first.size(), 43u);
  EXPECT_NE(first, second);
  EXPECT_EQ(
      first.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  // The bits of FB FF BF split into 62, 63, 62, 63, the two characters where this alphabet differs
  // from plain Base64. FB alone gives 62 and 48, "-w", with no "=" after it.
  const uint8_t bytes[] = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(Base64UrlEncode(bytes, 3), "-_-_");
  EXPECT_EQ(Base64UrlEncode(bytes, 1), "-w");
}

TEST(KeyFile, NamesAreCheckedForWhatTheFileCanHold) {
  EXPECT_TRUE(IsValidKeyName("home-assistant_1.2"));
  EXPECT_FALSE(IsValidKeyName(""));
  EXPECT_FALSE(IsValidKeyName("two words"));
  EXPECT_FALSE(IsValidKeyName(std::string(65, 'a')));
}

class KeyStoreTest : public ::testing::Test {
 protected:
  // The log callback captures this, so a store must not outlive its fixture; the tests keep it as
  // a local.
  KeyStore MakeStore() {
    return KeyStore((m_dir.Path() / "api_keys").string(),
                    [this](int, const std::string& text) { m_logs.push_back(text); });
  }
  std::string Logs() const {
    std::string all;
    for (const auto& line : m_logs) all += line + "\n";
    return all;
  }

  test::TempDir m_dir;
  std::vector<std::string> m_logs;
};

TEST_F(KeyStoreTest, VerifiesByDigestAndReloadsWhenTheFileChanges) {
  m_dir.Write("api_keys", std::string("admin write ") + kSecretKeyDigest + "\n");
  KeyStore store = MakeStore();
  EXPECT_EQ(store.Verify("secret-key"), KeyScope::Write);
  EXPECT_FALSE(store.Verify("secret-keY").has_value());
  EXPECT_FALSE(store.Verify("").has_value());

  // Replaced by a file with another size: read again once the check interval has passed.
  m_dir.Write("api_keys", std::string("admin read ") + kSecretKeyDigest + "\n# revoked none\n");
  // Passing a time two intervals ahead makes the check due without sleeping.
  store.Refresh(KeyStore::Clock::now() + 2 * KeyStore::kCheckInterval);
  EXPECT_EQ(store.Verify("secret-key"), KeyScope::Read);

  m_dir.Write("api_keys", "");
  // Reload takes no time, so the emptied file refuses the key at once.
  store.Reload();
  EXPECT_FALSE(store.Verify("secret-key").has_value());
  EXPECT_EQ(Logs().find(kSecretKeyDigest), std::string::npos) << Logs();
  EXPECT_EQ(Logs().find("secret-key"), std::string::npos) << Logs();
}

TEST_F(KeyStoreTest, MissingFileRefusesEveryKeyAndSaysHowToMakeOne) {
  KeyStore store = MakeStore();
  EXPECT_FALSE(store.Verify("secret-key").has_value());
  EXPECT_NE(Logs().find("calmnest-apikey"), std::string::npos) << Logs();
}

TEST_F(KeyStoreTest, BadLinesAreReportedWithoutTheirText) {
  // "wrote" is no scope, so the line is dropped although its digest is good.
  m_dir.Write("api_keys", std::string("admin wrote ") + kSecretKeyDigest + "\n");
  KeyStore store = MakeStore();
  EXPECT_FALSE(store.Verify("secret-key").has_value());
  EXPECT_NE(Logs().find("line 1"), std::string::npos) << Logs();
  EXPECT_EQ(Logs().find(kSecretKeyDigest), std::string::npos) << Logs();
}

}  // namespace
}  // namespace calm_nest::rest_api
