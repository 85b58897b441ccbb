#include "claim_record.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace calm_nest::nats_cluster {
namespace {

// A bucket in memory with the store's compare-and-set rules; `interfere` runs between a read and
// the following write, as another node would.
class FakeClaimStore : public IClaimStore {
 public:
  Status Get(const std::string& key, Entry& entry) override {
    if (failing) return Status::Failed;
    const auto found = values.find(key);
    if (found == values.end()) return Status::NotFound;
    entry = found->second;
    return Status::Ok;
  }
  Status Create(const std::string& key, const std::string& value, uint64_t& revision) override {
    Interfere();
    if (values.count(key) != 0) return Status::Conflict;
    revision = ++last_revision;
    values[key] = {value, revision};
    return Status::Ok;
  }
  Status Update(const std::string& key, const std::string& value, uint64_t last,
                uint64_t& revision) override {
    Interfere();
    const auto found = values.find(key);
    if (found == values.end() || found->second.revision != last) return Status::Conflict;
    revision = ++last_revision;
    found->second = {value, revision};
    return Status::Ok;
  }
  void Interfere() {
    if (interferences > 0) {
      --interferences;
      interfere();
    }
  }

  std::map<std::string, Entry> values;
  uint64_t last_revision = 100;
  bool failing = false;
  int interferences = 0;
  std::function<void()> interfere;
};

constexpr const char* kKey = "00112233445566778899AABBCCDDEEFF";
const KeyBytes kClaimsKey = DeriveClusterKeys("a cluster secret of thirty-two bytes").claims;
// Records' times are not judged but where a test says so.
const ClaimTrust kTrust{kClaimsKey, 0, 0};
constexpr const char* kPassword =
    "5e884898da28047151d0e56f8dc6292773603d0d6aabbdd62a11ef721d1542d8";
constexpr const char* kOtherPassword =
    "0b14d501a594442a01c6859541bcb3e8164d183d32937b851835442f69d5c94e";

ClaimRecord Mine(const std::string& node, const std::string& password) {
  ClaimRecord record{node, 0, "calmnest_protocol", "000102030405060708090a0b0c0d0e0f", ""};
  record.digest = SaltedDigest(record.salt, password);
  return record;
}

TEST(ClaimRecordTest, EncodesAndDecodesEveryField) {
  const ClaimRecord record{"node-a", 7, "modbus_tcp", "aa", "bb", 1'800'000'000'000};
  nlohmann::json stored = nlohmann::json::parse(EncodeClaim(record, kKey, kClaimsKey));
  EXPECT_EQ(stored["mac"].get<std::string>().size(), 64u);
  stored.erase("mac");
  EXPECT_EQ(stored.dump(),
            R"({"digest":"bb","epoch":7,"node":"node-a","protocol":"modbus_tcp","salt":"aa",)"
            R"("time":1800000000000})");
  EXPECT_EQ(DecodeClaim(EncodeClaim(record, kKey, kClaimsKey), kKey, kClaimsKey), record);
}

// `json` with a proof made with `key` for the device key `device`, as a node writes it.
std::string Proven(nlohmann::json json, const KeyBytes& key, const std::string& device = kKey) {
  json.erase("mac");
  const KeyBytes mac = Mac(key, {device, json.dump()});
  json["mac"] = ToHex(mac.data(), mac.size());
  return json.dump();
}

TEST(ClaimRecordTest, OnlyARecordProvenWithTheClaimsKeyForItsOwnKeyIsGenuine) {
  const ClaimRecord record{"node-a", 7, "calmnest_protocol", "aa", "bb"};
  const nlohmann::json fields = nlohmann::json::parse(EncodeClaim(record, kKey, kClaimsKey));
  nlohmann::json tampered = fields;
  tampered["node"] = "node-x";
  nlohmann::json unproven = fields;
  unproven.erase("mac");
  nlohmann::json added = fields;
  added["link"] = "10.0.0.9:9000";
  nlohmann::json bad_name = fields;
  bad_name["node"] = "node\na";
  nlohmann::json bad_protocol = fields;
  bad_protocol["protocol"] = "telnet";
  const KeyBytes other_key = DeriveClusterKeys("another cluster's secret, 32 bytes").claims;
  const struct {
    const char* name;
    std::string bytes;
    bool genuine;
  } cases[] = {
      {"as written", fields.dump(), true},
      {"a field changed after the proof", tampered.dump(), false},
      {"without a proof", unproven.dump(), false},
      {"a field added by someone without the key", added.dump(), false},
      {"a field a later version adds, proven by it", Proven(added, kClaimsKey), true},
      {"proven with another cluster's key", Proven(fields, other_key), false},
      {"proven for another device", Proven(fields, kClaimsKey, "FFEEDDCCBBAA99887766554433221100"),
       false},
      {"genuine, but the node name is no name", Proven(bad_name, kClaimsKey), false},
      {"genuine, but no protocol of ours", Proven(bad_protocol, kClaimsKey), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeClaim(c.bytes, kKey, kClaimsKey).has_value(), c.genuine) << c.name;
  }
}

TEST(ClaimRecordTest, ForeignValuesAreNoRecord) {
  for (const char* bytes : {"", "not json", "[1,2]", R"({"node":"a"})", R"({"node":1,"epoch":2})",
                            R"({"node":"a","epoch":-1})"}) {
    EXPECT_FALSE(DecodeClaim(bytes, kKey, kClaimsKey).has_value()) << bytes;
  }
}

TEST(ClaimRecordTest, SaltedDigestHidesThePasswordDigestAndMatchesOnlyIt) {
  const ClaimRecord record = Mine("a", kPassword);
  EXPECT_EQ(record.digest.size(), 64u);
  EXPECT_NE(record.digest, kPassword);
  EXPECT_TRUE(ClaimMatches(record, kPassword));
  EXPECT_FALSE(ClaimMatches(record, kOtherPassword));
  // The same password under another salt gives another digest.
  EXPECT_NE(SaltedDigest("ffffffffffffffffffffffffffffffff", kPassword), record.digest);
  EXPECT_FALSE(ClaimMatches(ClaimRecord{"a", 1, "p", "", ""}, kPassword));
  EXPECT_EQ(NewSalt().size(), 32u);
  EXPECT_NE(NewSalt(), NewSalt());
}

TEST(ClaimTest, AbsentKeyIsCreatedWithEpochOne) {
  FakeClaimStore store;
  const ClaimOutcome outcome = Claim(store, kTrust, kKey, Mine("a", kPassword), kPassword, false);
  ASSERT_EQ(outcome.kind, ClaimOutcome::Kind::Claimed);
  EXPECT_EQ(outcome.record.epoch, 1u);
  EXPECT_EQ(outcome.revision, 101u);
  EXPECT_TRUE(outcome.previous_node.empty());
  EXPECT_EQ(DecodeClaim(store.values[kKey].value, kKey, kClaimsKey)->node, "a");
}

TEST(ClaimTest, ReleasedOrOwnKeyIsTakenWithTheNextEpochAndNoPreviousNode) {
  FakeClaimStore store;
  store.values[kKey] = {EncodeClaim(ClaimRecord{"", 4, "", "", ""}, kKey, kClaimsKey), 50};
  ClaimOutcome outcome = Claim(store, kTrust, kKey, Mine("a", kPassword), kPassword, false);
  ASSERT_EQ(outcome.kind, ClaimOutcome::Kind::Claimed);
  EXPECT_EQ(outcome.record.epoch, 5u);
  EXPECT_TRUE(outcome.previous_node.empty());

  outcome = Claim(store, kTrust, kKey, Mine("a", kPassword), kPassword, false);
  ASSERT_EQ(outcome.kind, ClaimOutcome::Kind::Claimed);
  EXPECT_EQ(outcome.record.epoch, 6u);
  EXPECT_TRUE(outcome.previous_node.empty());
}

TEST(ClaimTest, AnotherNodesClaimWithTheSamePasswordIsTakenOver) {
  FakeClaimStore store;
  ClaimRecord held = Mine("b", kPassword);
  held.epoch = 9;
  store.values[kKey] = {EncodeClaim(held, kKey, kClaimsKey), 60};
  const ClaimOutcome outcome = Claim(store, kTrust, kKey, Mine("a", kPassword), kPassword, false);
  ASSERT_EQ(outcome.kind, ClaimOutcome::Kind::Claimed);
  EXPECT_EQ(outcome.record.epoch, 10u);
  EXPECT_EQ(outcome.previous_node, "b");
  EXPECT_EQ(outcome.previous_epoch, 9u);
}

TEST(ClaimTest, AnotherPasswordIsPinnedUnlessTakeoverIsAllowed) {
  FakeClaimStore store;
  store.values[kKey] = {EncodeClaim(Mine("b", kPassword), kKey, kClaimsKey), 60};
  ClaimOutcome outcome =
      Claim(store, kTrust, kKey, Mine("a", kOtherPassword), kOtherPassword, false);
  EXPECT_EQ(outcome.kind, ClaimOutcome::Kind::Pinned);
  EXPECT_EQ(outcome.previous_node, "b");
  EXPECT_EQ(store.values[kKey].revision, 60u) << "a refused claim writes nothing";

  outcome = Claim(store, kTrust, kKey, Mine("a", kOtherPassword), kOtherPassword, true);
  EXPECT_EQ(outcome.kind, ClaimOutcome::Kind::Claimed);
}

TEST(ClaimTest, ARaceBetweenReadAndWriteIsReadAgain) {
  FakeClaimStore store;
  store.interferences = 1;
  store.interfere = [&] {
    ClaimRecord other = Mine("b", kPassword);
    other.epoch = 3;
    store.values[kKey] = {EncodeClaim(other, kKey, kClaimsKey), ++store.last_revision};
  };
  const ClaimOutcome outcome = Claim(store, kTrust, kKey, Mine("a", kPassword), kPassword, false);
  ASSERT_EQ(outcome.kind, ClaimOutcome::Kind::Claimed);
  EXPECT_EQ(outcome.record.epoch, 4u) << "the epoch follows the record read after the race";
  EXPECT_EQ(outcome.previous_node, "b");
}

TEST(ClaimTest, EndlessRacesOrAFailingStoreGiveUp) {
  FakeClaimStore store;
  store.interferences = 100;
  store.interfere = [&] {
    store.values[kKey] = {EncodeClaim(Mine("b", kPassword), kKey, kClaimsKey),
                          ++store.last_revision};
  };
  EXPECT_EQ(Claim(store, kTrust, kKey, Mine("a", kPassword), kPassword, false).kind,
            ClaimOutcome::Kind::Failed);
  FakeClaimStore failing;
  failing.failing = true;
  EXPECT_EQ(Claim(failing, kTrust, kKey, Mine("a", kPassword), kPassword, false).kind,
            ClaimOutcome::Kind::Failed);
}

TEST(ClaimTest, RefreshAndReleaseHoldOnlyAtTheirRevision) {
  FakeClaimStore store;
  const ClaimOutcome claimed = Claim(store, kTrust, kKey, Mine("a", kPassword), kPassword, false);
  bool lost = true;
  const auto refreshed = RefreshClaim(store, kTrust, kKey, claimed.record, claimed.revision, lost);
  ASSERT_TRUE(refreshed.has_value());
  EXPECT_FALSE(lost);
  EXPECT_FALSE(
      RefreshClaim(store, kTrust, kKey, claimed.record, claimed.revision, lost).has_value());
  EXPECT_TRUE(lost) << "an older revision means someone else wrote the key";

  // Another node claims; our release at our last revision must not undo its claim.
  store.values[kKey] = {EncodeClaim(Mine("b", kPassword), kKey, kClaimsKey), ++store.last_revision};
  EXPECT_FALSE(ReleaseClaim(store, kTrust, kKey, claimed.record, *refreshed));
  EXPECT_EQ(DecodeClaim(store.values[kKey].value, kKey, kClaimsKey)->node, "b");
  EXPECT_TRUE(ReleaseClaim(store, kTrust, kKey, claimed.record, store.last_revision));
  EXPECT_TRUE(DecodeClaim(store.values[kKey].value, kKey, kClaimsKey)->Released());
}

TEST(ClaimTest, ALostRefreshTellsAVanishedKeyFromATakenOneAndFromItsOwnLateWrite) {
  const ClaimRecord mine = [] {
    ClaimRecord record = Mine("a", kPassword);
    record.epoch = 4;
    return record;
  }();
  ClaimRecord earlier_connection = Mine("a", kPassword);
  earlier_connection.salt = "ffffffffffffffffffffffffffffffff";
  earlier_connection.epoch = 5;
  ClaimRecord newer_of_b = Mine("b", kPassword);
  newer_of_b.epoch = 5;
  ClaimRecord older_of_b = Mine("b", kPassword);
  older_of_b.epoch = 3;
  const struct {
    const char* name;
    std::optional<std::string> value;  // nothing: the key is absent
    ClaimCheck::Kind kind;
  } cases[] = {
      {"absent (the bucket was made anew)", std::nullopt, ClaimCheck::Kind::Vanished},
      {"released", EncodeClaim(ClaimRecord{"", 5, "", "", ""}, kKey, kClaimsKey),
       ClaimCheck::Kind::Vanished},
      {"not a claim", std::string("garbage"), ClaimCheck::Kind::Foreign},
      {"a released record older than ours (written again)",
       EncodeClaim(ClaimRecord{"", 3, "", "", ""}, kKey, kClaimsKey), ClaimCheck::Kind::Foreign},
      {"our own record", EncodeClaim(mine, kKey, kClaimsKey), ClaimCheck::Kind::Ours},
      {"another node", EncodeClaim(newer_of_b, kKey, kClaimsKey), ClaimCheck::Kind::Taken},
      {"another node's older record (written again)", EncodeClaim(older_of_b, kKey, kClaimsKey),
       ClaimCheck::Kind::Foreign},
      {"another node's record, forged",
       Proven(nlohmann::json::parse(EncodeClaim(newer_of_b, kKey, kClaimsKey)),
              DeriveClusterKeys("an attacker's own thirty-two bytes").claims),
       ClaimCheck::Kind::Foreign},
      {"this node, another connection", EncodeClaim(earlier_connection, kKey, kClaimsKey),
       ClaimCheck::Kind::Taken},
  };
  for (const auto& c : cases) {
    FakeClaimStore store;
    if (c.value) store.values[kKey] = {*c.value, 77};
    const ClaimCheck check = CheckClaim(store, kTrust, kKey, mine);
    EXPECT_EQ(check.kind, c.kind) << c.name;
    if (c.kind == ClaimCheck::Kind::Ours) {
      EXPECT_EQ(check.revision, 77u) << c.name;
    }
  }
  FakeClaimStore failing;
  failing.failing = true;
  EXPECT_EQ(CheckClaim(failing, kTrust, kKey, mine).kind, ClaimCheck::Kind::Unknown);
}

// A record nobody with the key wrote, or an old genuine one written again over a newer claim,
// never pins the device and names no node to kick; the claim goes above every epoch known.
TEST(ClaimTest, AForeignOrReplayedRecordNeitherPinsNorNamesAPreviousNode) {
  ClaimRecord attacker = Mine("attacker", kOtherPassword);
  attacker.epoch = std::numeric_limits<uint64_t>::max();
  ClaimRecord replayed = Mine("b", kOtherPassword);
  replayed.epoch = 3;
  const struct {
    const char* name;
    std::string held;
  } cases[] = {
      {"forged with the attacker's own key",
       Proven(nlohmann::json::parse(EncodeClaim(attacker, kKey, kClaimsKey)),
              DeriveClusterKeys("an attacker's own thirty-two bytes").claims)},
      {"without a proof", R"({"node":"attacker","epoch":9,"protocol":"calmnest_protocol"})"},
      {"an older genuine record of another password", EncodeClaim(replayed, kKey, kClaimsKey)},
  };
  for (const auto& c : cases) {
    FakeClaimStore store;
    store.values[kKey] = {c.held, 60};
    ClaimRecord mine = Mine("a", kPassword);
    mine.epoch = 7;  // the highest epoch of the device this node has seen
    const ClaimOutcome outcome = Claim(store, kTrust, kKey, mine, kPassword, false);
    ASSERT_EQ(outcome.kind, ClaimOutcome::Kind::Claimed) << c.name;
    EXPECT_TRUE(outcome.previous_node.empty()) << c.name;
    EXPECT_EQ(outcome.record.epoch, 8u) << c.name;
    EXPECT_EQ(DecodeClaim(store.values[kKey].value, kKey, kClaimsKey)->node, "a") << c.name;
  }
}

TEST(ClaimTest, EpochsGoOnAboveTheKnownOneInABucketMadeAnewAndThroughAReleasedRecord) {
  FakeClaimStore store;
  ClaimRecord mine = Mine("a", kPassword);
  mine.epoch = 12;
  const ClaimOutcome created = Claim(store, kTrust, kKey, mine, kPassword, false);
  ASSERT_EQ(created.kind, ClaimOutcome::Kind::Claimed);
  EXPECT_EQ(created.record.epoch, 13u);
  ASSERT_TRUE(ReleaseClaim(store, kTrust, kKey, created.record, created.revision));
  const auto released = DecodeClaim(store.values[kKey].value, kKey, kClaimsKey);
  ASSERT_TRUE(released && released->Released());
  EXPECT_EQ(released->epoch, 13u) << "a release keeps the epoch of the claim it ends";
  const ClaimOutcome again = Claim(store, kTrust, kKey, Mine("b", kPassword), kPassword, false);
  EXPECT_EQ(again.record.epoch, 14u);
}

// A genuine record written long ago and written again is as foreign as a forged one; every write
// carries the writer's time.
TEST(ClaimTest, ARecordOutsideTheTimeWindowIsForeignAndEveryWriteIsStamped) {
  constexpr int64_t kNow = 1'800'000'000'000;
  constexpr int64_t kWindow = 30'000;
  const ClaimTrust judging{kClaimsKey, kNow, kWindow};
  ClaimRecord old = Mine("b", kOtherPassword);
  old.epoch = 9;
  old.time_ms = kNow - kWindow - 1;
  FakeClaimStore store;
  store.values[kKey] = {EncodeClaim(old, kKey, kClaimsKey), 60};
  EXPECT_EQ(CheckClaim(store, judging, kKey, Mine("a", kPassword)).kind, ClaimCheck::Kind::Foreign);
  const ClaimOutcome outcome = Claim(store, judging, kKey, Mine("a", kPassword), kPassword, false);
  ASSERT_EQ(outcome.kind, ClaimOutcome::Kind::Claimed) << "an old record pinned the device";
  EXPECT_TRUE(outcome.previous_node.empty());
  EXPECT_EQ(DecodeClaim(store.values[kKey].value, kKey, kClaimsKey)->time_ms, kNow);
  EXPECT_TRUE(judging.Fresh(outcome.record));

  const ClaimTrust later{kClaimsKey, kNow + kWindow, kWindow};
  bool lost = true;
  ASSERT_TRUE(RefreshClaim(store, later, kKey, outcome.record, outcome.revision, lost));
  EXPECT_EQ(DecodeClaim(store.values[kKey].value, kKey, kClaimsKey)->time_ms, kNow + kWindow)
      << "a refresh writes its own time";
  EXPECT_TRUE(ReleaseClaim(store, later, kKey, outcome.record, store.last_revision));
  EXPECT_EQ(DecodeClaim(store.values[kKey].value, kKey, kClaimsKey)->time_ms, kNow + kWindow);
  ClaimRecord ahead = Mine("b", kPassword);
  ahead.time_ms = kNow + kWindow + 1;
  EXPECT_FALSE(judging.Fresh(ahead)) << "a time beyond the window ahead";
}

}  // namespace
}  // namespace calm_nest::nats_cluster
