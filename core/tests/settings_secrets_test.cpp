/*
 * Checks which settings keys count as secrets and when a settings file's permissions deserve a
 * warning. The first part feeds ini text from a table to SecretSettingNames and compares the names
 * found; the second changes one real file's content and mode step by step and looks at the text
 * SettingsExposureWarning returns, empty meaning no warning.
 */
#include "calm_nest/core/settings_secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "temp_dir.h"

namespace calm_nest::core {
namespace {

// The name becomes part of the test's name, so it must be unique and made of letters and digits.
struct SecretsCase {
  const char* name;
  const char* text;
  std::vector<std::string> secrets;
};

class SecretSettingNamesTest : public testing::TestWithParam<SecretsCase> {};

TEST_P(SecretSettingNamesTest, NamesTheKeysThatHoldASecret) {
  // Vectors are compared element by element, so secrets must be listed in the order of the text.
  EXPECT_EQ(SecretSettingNames(GetParam().text), GetParam().secrets);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SecretSettingNamesTest,
    testing::Values(
        SecretsCase{
            "EverySectionAndWord",
            "[Mqtt]\nHOST=broker\nPASSWORD=p\n[Cluster]\nNATS_TOKEN = t\n"
            "[Other]\nclient_secret=s\nSIGNING_KEY=k\n",
            {"Mqtt.PASSWORD", "Cluster.NATS_TOKEN", "Other.client_secret", "Other.SIGNING_KEY"}},
        SecretsCase{
            "EmptyValuesHoldNothing", "[Database]\nPASSWORD=\nLOGIN=admin\nTOKEN =   \n", {}},
        SecretsCase{"PathsToSecretsAreNoSecrets",
                    "[Network]\nTLS_KEY_FILE=tls/server.key\n[RestApi]\nAPI_KEYS_FILE=api_keys\n"
                    "KEY_PATH=a\nSECRET_DIR=b\n",
                    {}},
        SecretsCase{"CommentsAndBrokenLinesAreSkipped",
                    "; PASSWORD=commented\n# TOKEN=commented\n[Mqtt]\nPASSWORD\n=secret\n"
                    "  PASSWORD = kept  \r\n",
                    {"Mqtt.PASSWORD"}},
        SecretsCase{"OutsideAnySection", "PASSWORD=p\n", {"PASSWORD"}}),
    [](const testing::TestParamInfo<SecretsCase>& info) { return std::string(info.param.name); });

// A file others may read is worth a warning only when it holds a secret; the warning names the
// keys and the mode, never a value.
TEST(SettingsExposureWarning, OnlyASecretInAFileOthersMayReadIsWarnedAbout) {
  test::TempDir dir;
  const std::string path = (dir.Path() / "settings.ini").string();
  EXPECT_EQ(SettingsExposureWarning(path), "");  // no file
  dir.Write("settings.ini", "[Mqtt]\nHOST=broker\nPASSWORD=hunter2\n");
  // Set explicitly because the mode of a newly written file depends on the process's umask.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  const std::string warning = SettingsExposureWarning(path);
  EXPECT_NE(warning.find("mode 0644"), std::string::npos) << warning;
  EXPECT_NE(warning.find("Mqtt.PASSWORD"), std::string::npos) << warning;
  EXPECT_EQ(warning.find("hunter2"), std::string::npos) << warning;
  // The password is still there, but 0640 lets only owner and group read, so the warning
  // disappears.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  EXPECT_EQ(SettingsExposureWarning(path), "");
  dir.Write("settings.ini", "[Mqtt]\nHOST=broker\n");
  // Open to others again, now without a secret: the mode alone is not enough.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  EXPECT_EQ(SettingsExposureWarning(path), "");
}

}  // namespace
}  // namespace calm_nest::core
