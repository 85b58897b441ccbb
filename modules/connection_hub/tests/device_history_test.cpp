#include "device_history.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <unordered_set>

#include "password_digest.h"

namespace calm_nest::connection_hub {
namespace {

// Bytes count up from the seed and wrap at 256 through the cast, so two different seeds give ids
// that differ in every byte.
DeviceId Device(uint8_t seed) {
  DeviceId id;
  for (size_t i = 0; i < DeviceId::kSize; ++i) id.bytes[i] = static_cast<uint8_t>(seed + i);
  return id;
}

// A local time `seconds` after a fixed moment, with its calendar value.
struct Moment {
  // Both members must name the same instant, because the check receives the two side by side.
  std::tm local;
  std::time_t time;
};
Moment At(int seconds) {
  std::tm base{};
  base.tm_year = 126;
  base.tm_mon = 11;
  base.tm_mday = 13;
  base.tm_hour = 10;
  base.tm_min = 0;
  base.tm_sec = seconds;
  base.tm_isdst = -1;
  // mktime also normalises `base` in place, so it has to run before `base` is copied into the
  // result; 75 seconds would become one minute and 15 seconds.
  const std::time_t time = std::mktime(&base);
  return {base, time};
}

class DeviceHistoryTest : public testing::Test {
 protected:
  // Any device not listed in `alive` is reported as gone, so an empty set makes the check lose
  // every device still connected.
  void CheckAt(int seconds, const std::unordered_set<DeviceId>& alive,
               const DeviceHistory::LiveClients& live = {}) {
    const Moment now = At(seconds);
    m_history.Check([&](const DeviceId& id) { return alive.count(id) != 0; }, live, now.local,
                    now.time);
  }

  DeviceHistory m_history;
  DeviceId m_a = Device(1);
  DeviceId m_b = Device(40);
};

TEST_F(DeviceHistoryTest, NewDevicesAreNumberedAndReturnedForTheRestApi) {
  const auto first = m_history.AdmitDevice(m_a, "10.0.0.1", "10.0.0.1:5000", "d1", At(0).local);
  const auto second = m_history.AdmitDevice(m_b, "10.0.0.2", "10.0.0.2:5000", "d2", At(1).local);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->number, 0u);
  EXPECT_EQ(second->number, 1u);
  EXPECT_EQ(first->short_text, std::to_string(m_a.ShortForm()));
  EXPECT_EQ(first->short_high, m_a.ShortHigh());
  EXPECT_EQ(first->password_digest, "d1");
  EXPECT_TRUE(first->connected);
}

TEST_F(DeviceHistoryTest, PinIsSetOnceClearedOnRequestAndForgottenDevicesLeaveTheWalks) {
  const DeviceId c = Device(50);
  m_history.AdmitDevice(m_a, "10.0.0.1", "10.0.0.1:5000", "", At(0).local);
  m_history.PinIfUnpinned(m_a, "d1");
  // The second pin is ignored because the record already holds one; only ClearPin makes room for
  // another.
  m_history.PinIfUnpinned(m_a, "d2");
  EXPECT_EQ(m_history.Find(m_a)->password_digest, "d1");
  EXPECT_TRUE(m_history.ClearPin(m_a));
  EXPECT_EQ(m_history.Find(m_a)->password_digest, "");
  // `c` has not been admitted yet, so there is no record to clear.
  EXPECT_FALSE(m_history.ClearPin(c));

  m_history.AdmitDevice(m_b, "10.0.0.2", "10.0.0.2:5000", "d2", At(1).local);
  m_history.AdmitDevice(c, "10.0.0.3", "10.0.0.3:5000", "d3", At(2).local);
  EXPECT_EQ(m_history.ForgetIf([&](const DeviceRecord& record) { return record.device_id == m_b; }),
            std::vector<DeviceId>{m_b});
  EXPECT_EQ(m_history.Find(m_b), nullptr);
  EXPECT_EQ(m_history.Records().size(), 2u);
  // The check walks the remaining records only, in their order.
  CheckAt(10, {});
  // Comparing the whole journal also proves that admitting and forgetting write no line. The
  // forgotten device stood between these two, so its removal must not disturb the order.
  EXPECT_EQ(m_history.Journal(), "10:00:10 - Device ID: [" + std::to_string(m_a.ShortHigh()) +
                                     ", " + std::to_string(m_a.ShortLow()) +
                                     "], 10.0.0.1 disconnected.\n" + "10:00:10 - Device ID: [" +
                                     std::to_string(c.ShortHigh()) + ", " +
                                     std::to_string(c.ShortLow()) + "], 10.0.0.3 disconnected.\n");
}

TEST_F(DeviceHistoryTest, ReconnectBeforeTheCheckChangesNothingAfterItUpdatesTheRecord) {
  m_history.AdmitDevice(m_a, "10.0.0.1", "10.0.0.1:5000", "d1", At(0).local);
  // No check has run since the first admission, so the record still counts as connected and the
  // call returns nothing and keeps the old address.
  EXPECT_FALSE(m_history.AdmitDevice(m_a, "10.0.0.9", "10.0.0.9:1", "d2", At(5).local));
  EXPECT_EQ(m_history.Records().at(m_a).ip, "10.0.0.1");

  CheckAt(10, {});
  EXPECT_FALSE(m_history.IsConnected(m_a));
  const auto back = m_history.AdmitDevice(m_a, "10.0.0.9", "10.0.0.9:1", "d2", At(20).local);
  ASSERT_TRUE(back);
  // Coming back reuses the record: number 0 and the first connect time stay, while address, digest
  // and last connect time are replaced.
  EXPECT_EQ(back->number, 0u);
  EXPECT_EQ(back->ip, "10.0.0.9");
  EXPECT_EQ(back->password_digest, "d2");
  EXPECT_EQ(back->last_connect.tm_sec, At(20).local.tm_sec);
  EXPECT_EQ(back->first_connect.tm_sec, At(0).local.tm_sec);
}

TEST_F(DeviceHistoryTest, ALossBeforeTheCheckIsJournalledAndTheClientsStay) {
  m_history.AdmitDevice(m_a, "10.0.0.1", "10.0.0.1:5000", "d1", At(0).local);
  m_history.AdmitClient(m_a, {0x0A}, "10.0.0.7:7000", At(1).local);
  EXPECT_FALSE(m_history.LoseConnection(m_b, At(5).local));

  EXPECT_TRUE(m_history.LoseConnection(m_a, At(5).local));
  const DeviceRecord& record = m_history.Records().at(m_a);
  EXPECT_FALSE(record.connected);
  EXPECT_EQ(record.last_lost.tm_sec, At(5).local.tm_sec);
  // The client hangs on the relay, which the device's new connection keeps.
  EXPECT_TRUE(record.clients.at("10.0.0.7:7000").connected);
  EXPECT_EQ(m_history.Journal(), "10:00:05 - Device ID: [" + std::to_string(m_a.ShortHigh()) +
                                     ", " + std::to_string(m_a.ShortLow()) +
                                     "], 10.0.0.1 disconnected.\n");
  EXPECT_FALSE(m_history.LoseConnection(m_a, At(6).local));

  const auto back = m_history.AdmitDevice(m_a, "10.0.0.9", "10.0.0.9:1", "d1", At(5).local);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->peer_info, "10.0.0.9:1");
  EXPECT_EQ(back->last_connect.tm_sec, At(5).local.tm_sec);
  EXPECT_EQ(back->first_connect.tm_sec, At(0).local.tm_sec);
}

TEST_F(DeviceHistoryTest, LoseAllMarksWhatIsStillConnectedAndNothingElse) {
  m_history.AdmitDevice(m_a, "10.0.0.1", "10.0.0.1:5000", "", At(0).local);
  m_history.AdmitDevice(m_b, "10.0.0.2", "10.0.0.2:5000", "", At(0).local);
  m_history.AdmitClient(m_a, {1}, "10.0.0.7:7000", At(1).local);
  CheckAt(3, {m_a}, {{m_a, {"10.0.0.7:7000"}}});
  ASSERT_FALSE(m_history.IsConnected(m_b));

  m_history.LoseAll(At(9).local);
  const DeviceRecord& a = m_history.Records().at(m_a);
  EXPECT_FALSE(a.connected);
  EXPECT_EQ(a.last_lost.tm_sec, At(9).local.tm_sec);
  EXPECT_FALSE(a.clients.at("10.0.0.7:7000").connected);
  EXPECT_EQ(a.clients.at("10.0.0.7:7000").last_lost.tm_sec, At(9).local.tm_sec);
  EXPECT_EQ(m_history.Records().at(m_b).last_lost.tm_sec, At(3).local.tm_sec);
  const std::string journal = m_history.Journal();
  EXPECT_EQ(journal.find("10:00:09 - Device ID: [" + std::to_string(m_b.ShortHigh())),
            std::string::npos);
  EXPECT_NE(journal.find("10:00:09 - Device ID: [" + std::to_string(m_a.ShortHigh()) + ", " +
                         std::to_string(m_a.ShortLow()) + "], 10.0.0.1 disconnected.\n"),
            std::string::npos)
      << journal;
  m_history.LoseAll(At(12).local);
  EXPECT_EQ(m_history.Journal(), journal);
  // Each turn from connected to lost counts once: b at the check, a and its client at LoseAll.
  EXPECT_EQ(m_history.DevicesLost(), 2u);
  EXPECT_EQ(m_history.ClientsLost(), 1u);
}

TEST_F(DeviceHistoryTest, LostDeviceTakesItsClientsAlongAndIsJournalled) {
  m_history.AdmitDevice(m_a, "10.0.0.1", "10.0.0.1:5000", "", At(0).local);
  m_history.AdmitClient(m_a, {0x0A, 0x01}, "10.0.0.7:7000", At(1).local);
  m_history.AdmitClient(m_a, {0x0B}, "10.0.0.8:7000", At(1).local);
  CheckAt(2, {});
  const DeviceRecord& record = m_history.Records().at(m_a);
  EXPECT_FALSE(record.connected);
  for (const auto& [key, client] : record.clients) EXPECT_FALSE(client.connected) << key;
  // One line for the device is the whole journal; the two clients lost with it get none of their
  // own.
  EXPECT_EQ(m_history.Journal(), DeviceHistory::Timestamp(At(2).local) + " - Device ID: [" +
                                     std::to_string(m_a.ShortHigh()) + ", " +
                                     std::to_string(m_a.ShortLow()) +
                                     "], 10.0.0.1 disconnected.\n");
}

TEST_F(DeviceHistoryTest, ClosedClientIsMarkedLostThenExpiresAfterTheRetention) {
  m_history.AdmitDevice(m_a, "10.0.0.1", "10.0.0.1:5000", "", At(0).local);
  m_history.AdmitClient(m_a, {1}, "10.0.0.7:7000", At(0).local);
  m_history.AdmitClient(m_a, {2}, "10.0.0.8:7000", At(0).local);
  const DeviceHistory::LiveClients only_second{{m_a, {"10.0.0.8:7000"}}};
  CheckAt(1, {m_a}, only_second);
  // This is a reference into the history, so the later checks show through it without another
  // lookup.
  const auto& clients = m_history.Records().at(m_a).clients;
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_FALSE(clients.at("10.0.0.7:7000").connected);
  EXPECT_TRUE(clients.at("10.0.0.8:7000").connected);
  EXPECT_NE(m_history.Journal().find(" - Client 10.0.0.7:7000 disconnected.\n"), std::string::npos);

  // The client was lost at second 1. At second 6 five seconds have passed and it stays; at second
  // 7 six have passed and it goes.
  CheckAt(6, {m_a}, only_second);
  EXPECT_EQ(clients.size(), 2u);  // exactly at the retention: still kept
  CheckAt(7, {m_a}, only_second);
  EXPECT_EQ(clients.count("10.0.0.7:7000"), 0u);
  EXPECT_EQ(clients.size(), 1u);
}

TEST_F(DeviceHistoryTest, ClientsAreRecordedOnlyForConnectedDevicesAndOnlyOnce) {
  m_history.AdmitClient(m_a, {1}, "x:1", At(0).local);
  EXPECT_TRUE(m_history.Records().empty());
  m_history.AdmitDevice(m_a, "ip", "ip:1", "", At(0).local);
  m_history.AdmitClient(m_a, {1}, "x:1", At(1).local);
  // The peer text is the key, so this second admission with another key and time leaves the first
  // record untouched.
  m_history.AdmitClient(m_a, {2}, "x:1", At(2).local);
  const ClientRecord& client = m_history.Records().at(m_a).clients.at("x:1");
  EXPECT_EQ(client.client_key, std::vector<uint8_t>{1});
  EXPECT_EQ(client.peer_info_copy, "x:1");
  EXPECT_EQ(client.connected_at.tm_sec, At(1).local.tm_sec);
}

TEST_F(DeviceHistoryTest, JournalKeepsItsNewestTextWithinTheLimit) {
  for (int i = 0; i < 300; ++i) m_history.AppendJournal("line " + std::to_string(i) + "\n");
  m_history.TrimJournal();
  EXPECT_EQ(m_history.Journal().size(), DeviceHistory::kJournalLimit);
  // The last line is nine characters with its line break, so trimming must have cut from the
  // front.
  EXPECT_EQ(m_history.Journal().substr(m_history.Journal().size() - 9), "line 299\n");
}

// The journal keeps the hub's own structure (separator line, line end) and escapes everything that
// came in between, in the text it shows and in the events it hands to the database and the cluster.
TEST(DeviceHistoryJournalText, OutsideTextIsEscapedOnceTheStructureStays) {
  struct Case {
    std::string appended;
    std::string kept;
  };
  const Case cases[] = {
      {"--------------------\n10:00:00 - Incoming connection for CLIENTS, IP: 10.0.0.9\n",
       "--------------------\n10:00:00 - Incoming connection for CLIENTS, IP: 10.0.0.9\n"},
      {"10:00:00 - Client 1.2.3.4\n10:00:01 - System stopped\n of another node attached\n",
       "10:00:00 - Client 1.2.3.4\\x0a10:00:01 - System stopped\\x0a of another node attached\n"},
      {"10:00:00 - Device ID: [1, 2], refused: held by node evil\x1b[2J\r with another password\n",
       "10:00:00 - Device ID: [1, 2], refused: held by node evil\\x1b[2J\\x0d with another "
       "password\n"},
      {"authProcTimeout", "authProcTimeout"},
      // Text escaped before (a line handed on by another node) is not escaped again.
      {"10:00:00 - Client 1.2.3.4\\x0aforged authenticated to the device ID: [1, 2]\n",
       "10:00:00 - Client 1.2.3.4\\x0aforged authenticated to the device ID: [1, 2]\n"},
  };
  for (const Case& c : cases) {
    DeviceHistory history;
    history.SetRecording(true);
    history.AppendJournal(c.appended, Device(1));
    EXPECT_EQ(history.Journal(), c.kept) << c.appended;
    const auto changes = history.TakeChanges();
    ASSERT_EQ(changes.journal.size(), 1u);
    EXPECT_EQ(changes.journal[0].text, c.kept);
  }
}

TEST(DeviceHistoryText, ClientKeyAndTimestamp) {
  // Bytes print as lower-case hex without a leading zero: 0x0A becomes `a` and 0x00 becomes `0`.
  EXPECT_EQ(DeviceHistory::PrintClientKey({0x00, 0x0A, 0xFF, 0x10}), "[0:a:ff:10]");
  EXPECT_EQ(DeviceHistory::PrintClientKey({}), "[]");
  EXPECT_EQ(DeviceHistory::Timestamp(At(7).local), "10:00:07");
}

struct DigestCase {
  const char* name;
  std::string password;
  const char* digest;
};

class PasswordDigestTest : public testing::TestWithParam<DigestCase> {};

TEST_P(PasswordDigestTest, HashesTheDecodedPassword) {
  std::vector<uint8_t> bytes(GetParam().password.begin(), GetParam().password.end());
  // The vectors are all shorter than 36 bytes, so this only adds zeros; a longer password would be
  // cut.
  bytes.resize(36, 0);  // passwords travel zero-padded
  EXPECT_EQ(PasswordDigest(bytes), GetParam().digest);
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, PasswordDigestTest,
    testing::Values(DigestCase{"Empty", "",
                               "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                    DigestCase{"Hello", "aGVsbG8=",
                               "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"},
                    DigestCase{"BlanksAndBreaksSkipped", "aGVs\r\nbG8 =",
                               "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"}),
    [](const testing::TestParamInfo<DigestCase>& info) { return std::string(info.param.name); });

TEST(PasswordDigest, CharactersOutsideTheAlphabetThrow) {
  for (const std::string& bad :
       {std::string("abc!"), std::string("ab-c"), std::string("ab\x80", 3)}) {
    std::vector<uint8_t> bytes(bad.begin(), bad.end());
    try {
      PasswordDigest(bytes);
      // Reached only when nothing was thrown; an exception of another type leaves the loop and
      // fails the test as well.
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "This contains characters not legal in a base64 encoded string.");
    }
  }
}

}  // namespace
}  // namespace calm_nest::connection_hub
