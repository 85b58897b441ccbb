/*
 * Tests how key file lines are parsed and written, how keys are generated, and how the key store
 * accepts or refuses a key. Each store test runs in its own fixture with a temporary directory and
 * a log callback that collects what the store reports. A test first puts the keys file in place
 * (or leaves it out), then makes the store and asks it about a key. Later changes to the file
 * reach the store through Refresh with a time in the future or through Reload. The collected log
 * text is then checked for what it must say and what it must not reveal.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "api_key_file.h"
#include "key_store.h"
#include "scoped_umask.h"
#include "temp_dir.h"

namespace calm_nest::rest_api {
namespace {

// SHA-256 of "secret-key", written by hand from `printf %s secret-key | sha256sum`.
constexpr char kSecretKeyDigest[] =
    "85dbe15d75ef9308c7ae0f33c7a324cc6f4bf519a2ed2f3027bd33c140a4f9aa";

TEST(KeyFile, ParsesLinesAndReportsBadOnesByNumber) {
  // Counted from 1, the lines are: 1 a comment, 2 blank, 3 admin, 4 "broken", 5 viewer, 6 a scope
  // "admin" that does not exist, 7 a digest that is too short and has no newline after it.
  // Comments and blank lines still count, so the bad ones are 4, 6 and 7.
  const std::string text = std::string("# made by calmnest-apikey\n\n") + "admin write " +
                           kSecretKeyDigest + "\n" + "broken\n" + "viewer read " +
                           std::string(64, 'A') + "\n" + "other admin " + kSecretKeyDigest + "\n" +
                           "short read abcd";
  const ParsedKeyFile parsed = ParseKeyFile(text);
  ASSERT_EQ(parsed.entries.size(), 2u);
  EXPECT_EQ(parsed.entries[0].name, "admin");
  EXPECT_EQ(parsed.entries[0].scope, KeyScope::Write);
  // Ties the file format to the hash: the hex text of the file must decode to the same digest that
  // is computed from the key.
  EXPECT_EQ(parsed.entries[0].digest, DigestOfKey("secret-key"));
  EXPECT_EQ(parsed.entries[1].name, "viewer");
  EXPECT_EQ(parsed.entries[1].scope, KeyScope::Read);
  EXPECT_EQ(parsed.bad_lines, (std::vector<size_t>{4, 6, 7}));
  // Writing an entry gives back the line it was parsed from, with lower-case hex and the newline.
  EXPECT_EQ(FormatKeyLine(parsed.entries[0]),
            std::string("admin write ") + kSecretKeyDigest + "\n");
}

TEST(KeyFile, GeneratedKeysAre43Base64UrlCharactersAndDiffer) {
  const std::string first = GenerateKey();
  const std::string second = GenerateKey();
  // 32 bytes are 256 bits, which at 6 bits a character need 43 characters when no padding is
  // added.
  EXPECT_EQ(first.size(), 43u);
  EXPECT_NE(first, second);
  EXPECT_EQ(
      first.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  // The bits of FB FF BF split into 62, 63, 62, 63, the two characters in which the URL alphabet
  // differs from plain Base64. One byte, FB, gives 62 and 48 ("-w") without "=" padding.
  const uint8_t bytes[] = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(Base64UrlEncode(bytes, 3), "-_-_");
  EXPECT_EQ(Base64UrlEncode(bytes, 1), "-w");
}

TEST(KeyFile, NamesAreCheckedForWhatTheFileCanHold) {
  EXPECT_TRUE(IsValidKeyName("home-assistant_1.2"));
  EXPECT_FALSE(IsValidKeyName(""));
  // A blank separates the fields of a line, so a name holding one would be read back as two
  // fields.
  EXPECT_FALSE(IsValidKeyName("two words"));
  EXPECT_FALSE(IsValidKeyName(std::string(65, 'a')));
}

class KeyStoreTest : public ::testing::Test {
 protected:
  // The callback keeps a pointer to the fixture, so a store must not outlive its test; the tests
  // hold it as a local variable.
  KeyStore MakeStore() {
    return KeyStore((m_dir.Path() / "api_keys").string(),
                    [this](int, const std::string& text) { m_logs.push_back(text); });
  }
  std::string Logs() const {
    std::string all;
    for (const auto& line : m_logs) all += line + "\n";
    return all;
  }

  std::string KeysPath() const { return (m_dir.Path() / "api_keys").string(); }

  // Files the tests write are 0644, as calmnest-apikey's own would be under no stricter mask.
  test::ScopedUmask m_umask{022};
  // Declared after m_umask, so the mask is already set when the directory is made and is restored
  // after the directory is gone.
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
  // The time is passed in, so the check interval is stepped over without sleeping.
  store.Refresh(KeyStore::Clock::now() + 2 * KeyStore::kCheckInterval);
  // The digest is the same in both files; the changed scope proves that the new content is in use.
  EXPECT_EQ(store.Verify("secret-key"), KeyScope::Read);

  m_dir.Write("api_keys", "");
  // Reload reads the file at once, with no interval to wait for; a key that is gone from the file
  // stops working.
  store.Reload();
  EXPECT_FALSE(store.Verify("secret-key").has_value());
  EXPECT_EQ(Logs().find(kSecretKeyDigest), std::string::npos) << Logs();
  EXPECT_EQ(Logs().find("secret-key"), std::string::npos) << Logs();
}

TEST_F(KeyStoreTest, IdentifyNamesTheKeyThatMatched) {
  // The matching key stands second, so an answer that merely took the first entry would fail.
  m_dir.Write("api_keys", std::string("viewer read ") + std::string(64, 'a') + "\nadmin write " +
                              kSecretKeyDigest + "\n");
  KeyStore store = MakeStore();
  const auto key = store.Identify("secret-key");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->name, "admin");
  EXPECT_EQ(key->scope, KeyScope::Write);
  EXPECT_FALSE(store.Identify("other").has_value());
}

struct ModeCase {
  mode_t mode;
  bool refused;
};

// The fixture already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class KeyFileModeTest : public KeyStoreTest, public testing::WithParamInterface<ModeCase> {};

// Anyone who may write the keys file may give themselves a key: such a file is refused whole, with
// one ERROR naming the file and its mode, and mending the mode is taken without a restart.
TEST_P(KeyFileModeTest, AFileGroupOrOthersMayWriteIsRefused) {
  m_dir.Write("api_keys", std::string("admin write ") + kSecretKeyDigest + "\n");
  // chmod is not subject to the umask, so the file gets exactly the mode of the case, 0666
  // included.
  ASSERT_EQ(::chmod(KeysPath().c_str(), GetParam().mode), 0);
  KeyStore store = MakeStore();
  EXPECT_EQ(store.Verify("secret-key").has_value(), !GetParam().refused) << Logs();
  char mode[8];
  std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(GetParam().mode));
  const bool said = Logs().find(std::string("refused: mode ") + mode) != std::string::npos &&
                    Logs().find(KeysPath()) != std::string::npos;
  EXPECT_EQ(said, GetParam().refused) << Logs();
  // The accepted modes end here; what follows mends a refused file.
  if (!GetParam().refused) return;
  EXPECT_EQ(store.Count(), 0u);
  // Mending changes neither the content nor the size, so the store has to notice a change of mode
  // too.
  ASSERT_EQ(::chmod(KeysPath().c_str(), 0600), 0);
  store.Refresh(KeyStore::Clock::now() + 2 * KeyStore::kCheckInterval);
  EXPECT_EQ(store.Verify("secret-key"), KeyScope::Write) << Logs();
}

// A mode is refused when it has a bit of 022 set: 0620 & 022 is 020, while 0644 & 022 is 0.
INSTANTIATE_TEST_SUITE_P(Modes, KeyFileModeTest,
                         testing::Values(ModeCase{0600, false}, ModeCase{0644, false},
                                         ModeCase{0400, false}, ModeCase{0620, true},
                                         ModeCase{0602, true}, ModeCase{0666, true},
                                         ModeCase{0660, true}));

TEST_F(KeyStoreTest, AFileOwnedByAnotherUserIsRefused) {
  EXPECT_EQ(KeyFileOwnershipProblem(0600, 0, 1000), "");     // root's
  EXPECT_EQ(KeyFileOwnershipProblem(0600, 1000, 1000), "");  // the process user's
  const std::string problem = KeyFileOwnershipProblem(0600, 1001, 1000);
  EXPECT_NE(problem.find("mode 0600, owned by uid 1001"), std::string::npos) << problem;
  // The checks above take plain numbers and run for any user; the rest needs a real chown.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give the file to another user";
  constexpr uid_t kOtherUser = 4242;
  m_dir.Write("api_keys", std::string("admin write ") + kSecretKeyDigest + "\n");
  // A group of -1 leaves the file's group as it is.
  ASSERT_EQ(::chown(KeysPath().c_str(), kOtherUser, static_cast<gid_t>(-1)), 0);
  // With mode 0600 the owner is the one thing left to object to.
  ASSERT_EQ(::chmod(KeysPath().c_str(), 0600), 0);
  KeyStore store = MakeStore();
  EXPECT_FALSE(store.Verify("secret-key").has_value());
  EXPECT_NE(Logs().find("owned by uid 4242"), std::string::npos) << Logs();
}

TEST_F(KeyStoreTest, MissingFileRefusesEveryKeyAndSaysHowToMakeOne) {
  KeyStore store = MakeStore();
  EXPECT_FALSE(store.Verify("secret-key").has_value());
  EXPECT_NE(Logs().find("calmnest-apikey"), std::string::npos) << Logs();
}

TEST_F(KeyStoreTest, BadLinesAreReportedWithoutTheirText) {
  // Just the scope word is wrong; the digest is a real one, so a log that quoted the line would
  // expose it.
  m_dir.Write("api_keys", std::string("admin wrote ") + kSecretKeyDigest + "\n");
  KeyStore store = MakeStore();
  EXPECT_FALSE(store.Verify("secret-key").has_value());
  EXPECT_NE(Logs().find("line 1"), std::string::npos) << Logs();
  EXPECT_EQ(Logs().find(kSecretKeyDigest), std::string::npos) << Logs();
}

}  // namespace
}  // namespace calm_nest::rest_api
