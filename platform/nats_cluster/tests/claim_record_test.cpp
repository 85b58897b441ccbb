#include "claim_record.h"

#include <gtest/gtest.h>

#include <map>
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
  const ClaimRecord record{"node-a", 7, "modbus_tcp", "aa", "bb"};
  EXPECT_EQ(EncodeClaim(record),
            R"({"digest":"bb","epoch":7,"node":"node-a","protocol":"modbus_tcp","salt":"aa"})");
  EXPECT_EQ(DecodeClaim(EncodeClaim(record)), record);
}

TEST(ClaimRecordTest, TheLinkAddressTravelsAndUnknownFieldsAreIgnored) {
  ClaimRecord record{"node-a", 7, "modbus_tcp", "aa", "bb"};
  record.link = "10.0.0.11:8540";
  EXPECT_EQ(DecodeClaim(EncodeClaim(record)), record);
  const auto later = DecodeClaim(
      R"({"digest":"bb","epoch":7,"node":"node-a","protocol":"p","salt":"aa","link":"h:1",)"
      R"("future":{"x":1}})");
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->link, "h:1");
}

TEST(ClaimRecordTest, ForeignValuesAreNoRecord) {
  for (const char* bytes : {"", "not json", "[1,2]", R"({"node":"a"})", R"({"node":1,"epoch":2})",
                            R"({"node":"a","epoch":-1})"}) {
    EXPECT_FALSE(DecodeClaim(bytes).has_value()) << bytes;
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
  const ClaimOutcome outcome = Claim(store, kKey, Mine("a", kPassword), kPassword, false);
  ASSERT_EQ(outcome.kind, ClaimOutcome::Kind::Claimed);
  EXPECT_EQ(outcome.record.epoch, 1u);
  EXPECT_EQ(outcome.revision, 101u);
  EXPECT_TRUE(outcome.previous_node.empty());
  EXPECT_EQ(DecodeClaim(store.values[kKey].value)->node, "a");
}

TEST(ClaimTest, ReleasedOrOwnKeyIsTakenWithTheNextEpochAndNoPreviousNode) {
  FakeClaimStore store;
  store.values[kKey] = {EncodeClaim(ClaimRecord{"", 4, "", "", ""}), 50};
  ClaimOutcome outcome = Claim(store, kKey, Mine("a", kPassword), kPassword, false);
  ASSERT_EQ(outcome.kind, ClaimOutcome::Kind::Claimed);
  EXPECT_EQ(outcome.record.epoch, 5u);
  EXPECT_TRUE(outcome.previous_node.empty());

  outcome = Claim(store, kKey, Mine("a", kPassword), kPassword, false);
  ASSERT_EQ(outcome.kind, ClaimOutcome::Kind::Claimed);
  EXPECT_EQ(outcome.record.epoch, 6u);
  EXPECT_TRUE(outcome.previous_node.empty());
}

TEST(ClaimTest, AnotherNodesClaimWithTheSamePasswordIsTakenOver) {
  FakeClaimStore store;
  ClaimRecord held = Mine("b", kPassword);
  held.epoch = 9;
  store.values[kKey] = {EncodeClaim(held), 60};
  const ClaimOutcome outcome = Claim(store, kKey, Mine("a", kPassword), kPassword, false);
  ASSERT_EQ(outcome.kind, ClaimOutcome::Kind::Claimed);
  EXPECT_EQ(outcome.record.epoch, 10u);
  EXPECT_EQ(outcome.previous_node, "b");
  EXPECT_EQ(outcome.previous_epoch, 9u);
}

TEST(ClaimTest, AnotherPasswordIsPinnedUnlessTakeoverIsAllowed) {
  FakeClaimStore store;
  store.values[kKey] = {EncodeClaim(Mine("b", kPassword)), 60};
  ClaimOutcome outcome = Claim(store, kKey, Mine("a", kOtherPassword), kOtherPassword, false);
  EXPECT_EQ(outcome.kind, ClaimOutcome::Kind::Pinned);
  EXPECT_EQ(outcome.previous_node, "b");
  EXPECT_EQ(store.values[kKey].revision, 60u) << "a refused claim writes nothing";

  outcome = Claim(store, kKey, Mine("a", kOtherPassword), kOtherPassword, true);
  EXPECT_EQ(outcome.kind, ClaimOutcome::Kind::Claimed);
}

TEST(ClaimTest, ARaceBetweenReadAndWriteIsReadAgain) {
  FakeClaimStore store;
  store.interferences = 1;
  store.interfere = [&] {
    ClaimRecord other = Mine("b", kPassword);
    other.epoch = 3;
    store.values[kKey] = {EncodeClaim(other), ++store.last_revision};
  };
  const ClaimOutcome outcome = Claim(store, kKey, Mine("a", kPassword), kPassword, false);
  ASSERT_EQ(outcome.kind, ClaimOutcome::Kind::Claimed);
  EXPECT_EQ(outcome.record.epoch, 4u) << "the epoch follows the record read after the race";
  EXPECT_EQ(outcome.previous_node, "b");
}

TEST(ClaimTest, EndlessRacesOrAFailingStoreGiveUp) {
  FakeClaimStore store;
  store.interferences = 100;
  store.interfere = [&] {
    store.values[kKey] = {EncodeClaim(Mine("b", kPassword)), ++store.last_revision};
  };
  EXPECT_EQ(Claim(store, kKey, Mine("a", kPassword), kPassword, false).kind,
            ClaimOutcome::Kind::Failed);
  FakeClaimStore failing;
  failing.failing = true;
  EXPECT_EQ(Claim(failing, kKey, Mine("a", kPassword), kPassword, false).kind,
            ClaimOutcome::Kind::Failed);
}

TEST(ClaimTest, RefreshAndReleaseHoldOnlyAtTheirRevision) {
  FakeClaimStore store;
  const ClaimOutcome claimed = Claim(store, kKey, Mine("a", kPassword), kPassword, false);
  bool lost = true;
  const auto refreshed = RefreshClaim(store, kKey, claimed.record, claimed.revision, lost);
  ASSERT_TRUE(refreshed.has_value());
  EXPECT_FALSE(lost);
  EXPECT_FALSE(RefreshClaim(store, kKey, claimed.record, claimed.revision, lost).has_value());
  EXPECT_TRUE(lost) << "an older revision means someone else wrote the key";

  // Another node claims; our release at our last revision must not undo its claim.
  store.values[kKey] = {EncodeClaim(Mine("b", kPassword)), ++store.last_revision};
  EXPECT_FALSE(ReleaseClaim(store, kKey, *refreshed));
  EXPECT_EQ(DecodeClaim(store.values[kKey].value)->node, "b");
  EXPECT_TRUE(ReleaseClaim(store, kKey, store.last_revision));
  EXPECT_TRUE(DecodeClaim(store.values[kKey].value)->Released());
}

TEST(ClaimTest, ALostRefreshTellsAVanishedKeyFromATakenOneAndFromItsOwnLateWrite) {
  const ClaimRecord mine = [] {
    ClaimRecord record = Mine("a", kPassword);
    record.epoch = 4;
    return record;
  }();
  ClaimRecord earlier_connection = Mine("a", kPassword);
  earlier_connection.salt = "ffffffffffffffffffffffffffffffff";
  const struct {
    const char* name;
    std::optional<std::string> value;  // nothing: the key is absent
    ClaimCheck::Kind kind;
  } cases[] = {
      {"absent (the bucket was made anew)", std::nullopt, ClaimCheck::Kind::Vanished},
      {"released", EncodeClaim(ClaimRecord{"", 5, "", "", ""}), ClaimCheck::Kind::Vanished},
      {"not a claim", std::string("garbage"), ClaimCheck::Kind::Vanished},
      {"our own record", EncodeClaim(mine), ClaimCheck::Kind::Ours},
      {"another node", EncodeClaim(Mine("b", kPassword)), ClaimCheck::Kind::Taken},
      {"this node, another connection", EncodeClaim(earlier_connection), ClaimCheck::Kind::Taken},
  };
  for (const auto& c : cases) {
    FakeClaimStore store;
    if (c.value) store.values[kKey] = {*c.value, 77};
    const ClaimCheck check = CheckClaim(store, kKey, mine);
    EXPECT_EQ(check.kind, c.kind) << c.name;
    if (c.kind == ClaimCheck::Kind::Ours) {
      EXPECT_EQ(check.revision, 77u) << c.name;
    }
  }
  FakeClaimStore failing;
  failing.failing = true;
  EXPECT_EQ(CheckClaim(failing, kKey, mine).kind, ClaimCheck::Kind::Unknown);
}

}  // namespace
}  // namespace calm_nest::nats_cluster
