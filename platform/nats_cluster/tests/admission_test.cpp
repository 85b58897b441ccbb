/*
 * Checks how a password is sealed for one device, one reply subject and one moment, and how the
 * verdict travels back as text. SealAdmission yields a body and a time; OpenAdmission gives the
 * password back when it gets the same key, device, reply and time, with a clock inside the window.
 * The refusals are built by changing one input of a call that succeeds, so a failing row points at
 * the binding that broke.
 */
#include "admission.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace calm_nest::nats_cluster {
namespace {

constexpr const char* kDevice = "00112233445566778899aabbccddeeff";
constexpr const char* kOtherDevice = "ffeeddccbbaa99887766554433221100";
constexpr const char* kReply = "_INBOX.abc.7";
constexpr std::time_t kNow = 1'800'000'000;

std::vector<uint8_t> Password() {
  const std::string text = "Y2FsbW5lc3QtZGV2aWNlLXBhc3N3b3JkLTAx";
  return std::vector<uint8_t>(text.begin(), text.end());
}

KeyBytes Key(uint8_t seed) {
  KeyBytes key{};
  // Neighbouring seeds give keys that differ in every byte: seed 1 starts 1, 2, 3 and seed 2
  // starts 2, 3, 4.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed + i);
  return key;
}

TEST(AdmissionTest, TheSealedPasswordOpensOnlyForItsDeviceRequestAndTime) {
  const SealedAdmission sealed = SealAdmission(Key(1), kDevice, kReply, kNow, Password());
  const std::vector<uint8_t> password = Password();
  const std::string plain(password.begin(), password.end());
  ASSERT_FALSE(sealed.body.empty());
  EXPECT_EQ(sealed.body.find(plain), std::string::npos) << "the password travels in clear";
  // Two seals of the same input must differ, so a test can't compare bodies with a stored value;
  // only opening them again proves anything.
  EXPECT_NE(SealAdmission(Key(1), kDevice, kReply, kNow, Password()).body, sealed.body)
      << "the nonce is not fresh";
  EXPECT_EQ(OpenAdmission(Key(1), kDevice, kReply, sealed.time, sealed.body, kNow), Password());
  // Within the window either way: the nodes' clocks differ a little.
  for (const std::time_t now : {kNow + kAdmissionWindow.count(), kNow - kAdmissionWindow.count()}) {
    EXPECT_EQ(OpenAdmission(Key(1), kDevice, kReply, sealed.time, sealed.body, now), Password());
  }

  std::string tampered = sealed.body;
  tampered[tampered.size() / 2] ^= 0x01;
  std::string cut = sealed.body.substr(0, sealed.body.size() - 1);
  const struct {
    const char* name;
    KeyBytes key;
    std::string device;
    std::string reply;
    std::string time;
    std::string body;
    std::time_t now;
  } refused[] = {
      {"tampered ciphertext", Key(1), kDevice, kReply, sealed.time, tampered, kNow},
      {"cut short", Key(1), kDevice, kReply, sealed.time, cut, kNow},
      {"nothing", Key(1), kDevice, kReply, sealed.time, "", kNow},
      {"another device", Key(1), kOtherDevice, kReply, sealed.time, sealed.body, kNow},
      {"another request", Key(1), kDevice, "_INBOX.abc.8", sealed.time, sealed.body, kNow},
      {"another time in the header", Key(1), kDevice, kReply, std::to_string(kNow + 1), sealed.body,
       kNow},
      {"replayed after the window", Key(1), kDevice, kReply, sealed.time, sealed.body,
       kNow + kAdmissionWindow.count() + 1},
      {"sealed ahead of the window", Key(1), kDevice, kReply, sealed.time, sealed.body,
       kNow - kAdmissionWindow.count() - 1},
      {"a time that is no number", Key(1), kDevice, kReply, sealed.time + "x", sealed.body, kNow},
      {"another cluster's key", Key(2), kDevice, kReply, sealed.time, sealed.body, kNow},
  };
  // The altered header time, kNow + 1, lies well inside the window, so that row is refused because
  // the time is bound into the seal and not because of the clock. The two window rows sit one
  // second past the edges accepted above.
  for (const auto& c : refused) {
    EXPECT_FALSE(OpenAdmission(c.key, c.device, c.reply, c.time, c.body, c.now).has_value())
        << c.name;
  }
}

TEST(AdmissionTest, AnOldRequestSealedAnewForItsTimeIsStillRefused) {
  // A request sniffed and replayed later keeps its own time: the owner's clock has moved on.
  const SealedAdmission old =
      SealAdmission(Key(1), kDevice, kReply, kNow - kAdmissionWindow.count() - 5, Password());
  // Header and body agree here and the key is right; only the age, five seconds past the window,
  // is left to refuse it.
  EXPECT_FALSE(OpenAdmission(Key(1), kDevice, kReply, old.time, old.body, kNow).has_value());
}

TEST(AdmissionTest, VerdictsGoBothWays) {
  for (const RemoteAdmission verdict :
       {RemoteAdmission::Admitted, RemoteAdmission::WrongPassword, RemoteAdmission::DeviceAway}) {
    EXPECT_EQ(ParseAdmission(AdmissionText(verdict)), verdict);
  }
  // Unknown text gives no verdict at all, so it can't be mistaken for an admission or a refusal.
  EXPECT_FALSE(ParseAdmission("").has_value());
  EXPECT_FALSE(ParseAdmission("yes").has_value());
}

}  // namespace
}  // namespace calm_nest::nats_cluster
