/*
 * Tests the record by which a node claims a device in a shared key-value bucket: its encoding and
 * proof, the password pin inside it, and the claim, refresh, check and release operations. A fake
 * store applies compare-and-set by revision and can let another node write just before ours. Tests
 * usually place an encoded record under kKey, run one operation, then decode what the store holds.
 * Epochs order the claims of a device, while revisions order the writes to the bucket; the two
 * numbers move independently.
 */
#include "claim_record.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace calm_nest::nats_cluster {
namespace {

// A bucket in memory with the store's compare-and-set rules; `interfere` runs between a read and
// the following write, as another node would.
class FakeClaimStore : public IClaimStore {
 public:
  // `failing` acts on reads alone; Create and Update do not look at it. On NotFound or Failed the
  // caller's entry is left as it was.
  Status Get(const std::string& key, Entry& entry) override {
    if (failing) return Status::Failed;
    const auto found = values.find(key);
    if (found == values.end()) return Status::NotFound;
    entry = found->second;
    return Status::Ok;
  }
  // The interference runs before the key is looked up, so a key that was absent when the claim
  // read it can exist by now and turn the creation into a conflict.
  Status Create(const std::string& key, const std::string& value, uint64_t& revision) override {
    Interfere();
    if (values.count(key) != 0) return Status::Conflict;
    revision = ++last_revision;
    values[key] = {value, revision};
    return Status::Ok;
  }
  // Succeeds only at the revision the caller last saw. Each success moves the revision on, so a
  // second update with the same `last` conflicts, as does one for a key that is gone.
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
      // Counted down first, so a count of 1 spoils exactly one write and lets the retry through.
      --interferences;
      interfere();
    }
  }

  std::map<std::string, Entry> values;
  // One counter serves the whole bucket. Starting at 100, it gives the first write revision 101,
  // above the 50, 60 and 77 that tests place by hand, so an untouched record can be told from a
  // rewritten one.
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
constexpr const char* kSalt = "000102030405060708090a0b0c0d0e0f";
// The claim logic does not depend on the cost: its tests hash cheaply; the pin's own tests use the
// real count.
constexpr uint32_t kCheapIterations = 64;

// The salt is fixed, so two records made with the same password carry the same pin whatever their
// node. The epoch starts at 0, meaning no earlier claim is known; tests that need another one set
// it afterwards.
ClaimRecord Mine(const std::string& node, const std::string& password) {
  ClaimRecord record{node, 0, "calmnest_protocol", kSalt, kCheapIterations, "", ""};
  record.pin = DerivePin(record.salt, record.iterations, password);
  return record;
}

// The verifier the cluster gives Claim, counting how often it was asked.
struct Verifier {
  explicit Verifier(std::string password) : password(std::move(password)) {}
  // The returned function holds a pointer to this Verifier, so the Verifier must outlive the Claim
  // call that uses it. `asked` counts calls, including those the cache answers without hashing.
  SamePassword operator()() {
    return [this](const ClaimRecord& held) {
      ++asked;
      return cache.Verify(kKey, held.Pin(), password);
    };
  }
  std::string password;
  PinCache cache;
  int asked = 0;
};

ClaimOutcome ClaimWith(FakeClaimStore& store, const ClaimRecord& mine, const std::string& password,
                       bool takeover_allowed = false, const ClaimTrust& trust = kTrust) {
  // A new Verifier for every call starts with an empty cache, so no pin verified in one claim
  // helps the next. Tests that look at the count or the cache call Claim themselves.
  Verifier verifier(password);
  return Claim(store, trust, kKey, mine, verifier(), takeover_allowed);
}

TEST(ClaimRecordTest, EncodesAndDecodesEveryFieldButNeverWritesAFastDigest) {
  ClaimRecord record{"node-a", 7, "modbus_tcp", "aa", 1000, "bb", "", 1'800'000'000'000};
  nlohmann::json stored = nlohmann::json::parse(EncodeClaim(record, kKey, kClaimsKey));
  EXPECT_EQ(stored["mac"].get<std::string>().size(), 64u);
  // The proof is checked for its length only, 64 hex digits for 32 bytes, and then removed, so
  // that the remaining fields can be compared as text. nlohmann::json sorts object keys, which
  // makes that text stable. An empty link is not written.
  stored.erase("mac");
  EXPECT_EQ(stored.dump(),
            R"({"epoch":7,"iter":1000,"node":"node-a","pin":"bb","protocol":"modbus_tcp",)"
            R"("salt":"aa","time":1800000000000})");
  EXPECT_EQ(DecodeClaim(EncodeClaim(record, kKey, kClaimsKey), kKey, kClaimsKey), record);
  record.digest = "cc";
  // The digest is set in the record and still must not appear in the encoded text; it can be read
  // from a record but is never stored by this code.
  EXPECT_EQ(EncodeClaim(record, kKey, kClaimsKey).find("digest"), std::string::npos);
}

// `json` with a proof made with `key` for the device key `device`, as a node writes it.
std::string Proven(nlohmann::json json, const KeyBytes& key, const std::string& device = kKey) {
  // The proof covers the fields without itself, so an old one must go before the text is made. The
  // device key is part of the input too, which ties the record to the key it is stored under.
  json.erase("mac");
  const KeyBytes mac = Mac(key, {device, json.dump()});
  json["mac"] = ToHex(mac.data(), mac.size());
  return json.dump();
}

TEST(ClaimRecordTest, OnlyARecordProvenWithTheClaimsKeyForItsOwnKeyIsGenuine) {
  const ClaimRecord record{"node-a", 7, "calmnest_protocol", "aa", 1000, "bb", ""};
  const nlohmann::json fields = nlohmann::json::parse(EncodeClaim(record, kKey, kClaimsKey));
  nlohmann::json tampered = fields;
  tampered["node"] = "node-x";
  nlohmann::json unproven = fields;
  unproven.erase("mac");
  nlohmann::json added = fields;
  // The added field appears twice in the table: with the old proof the record is refused, with a
  // new proof by the right key it is accepted. So nodes may add fields without becoming unreadable
  // to others, as long as they prove them.
  added["link"] = "10.0.0.9:9000";
  nlohmann::json bad_name = fields;
  // Holding the key is not enough: node and protocol are still checked after the proof. A node
  // name with a line break in it makes the whole record invalid.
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

TEST(ClaimRecordTest, TheLinkAddressTravelsUnderTheRecordsProof) {
  ClaimRecord record{"node-a", 7, "modbus_tcp", "aa", 300000, "bb", "", 1'800'000'000'000};
  record.link = "10.0.0.11:8540";
  const std::string encoded = EncodeClaim(record, kKey, kClaimsKey);
  EXPECT_EQ(DecodeClaim(encoded, kKey, kClaimsKey), record);
  // Where clients are sent is the owner's word: another address makes the record foreign.
  nlohmann::json forged = nlohmann::json::parse(encoded);
  // The old proof stays in place while the address changes, so decoding must fail as a whole and
  // not merely drop the link.
  forged["link"] = "10.6.6.6:1";
  EXPECT_FALSE(DecodeClaim(forged.dump(), kKey, kClaimsKey).has_value());
}

TEST(ClaimRecordTest, ForeignValuesAreNoRecord) {
  // Covers text that does not parse, JSON that is no object, missing fields, fields of the wrong
  // type and a negative epoch. Each must come back as no record, without an exception escaping.
  for (const char* bytes : {"", "not json", "[1,2]", R"({"node":"a"})", R"({"node":1,"epoch":2})",
                            R"({"node":"a","epoch":-1})"}) {
    EXPECT_FALSE(DecodeClaim(bytes, kKey, kClaimsKey).has_value()) << bytes;
  }
}

// A genuine record with a fast digest instead of a pin: read, its digest kept apart, and no pin
// to hold a device by.
TEST(ClaimRecordTest, ARecordWithOnlyAFastDigestPinsNothing) {
  const std::string old = Proven(
      nlohmann::json::parse(
          R"({"node":"b","epoch":3,"protocol":"calmnest_protocol","salt":"aa","digest":"cc"})"),
      kClaimsKey);
  const auto record = DecodeClaim(old, kKey, kClaimsKey);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->digest, "cc");
  EXPECT_TRUE(record->Pin().Empty());
  // A count that is text, negative or beyond 32 bits (99999999999 against a largest value of
  // 4294967295) does not spoil the record. It still decodes, so its node and epoch stay usable,
  // but its pin counts as empty.
  for (const char* bad_count : {R"("iter":"1000")", R"("iter":-5)", R"("iter":99999999999)"}) {
    const auto odd = DecodeClaim(
        Proven(
            nlohmann::json::parse(
                R"({"node":"b","epoch":3,"protocol":"calmnest_protocol","salt":"aa","pin":"bb",)" +
                std::string(bad_count) + "}"),
            kClaimsKey),
        kKey, kClaimsKey);
    ASSERT_TRUE(odd.has_value()) << bad_count;
    EXPECT_TRUE(odd->Pin().Empty()) << bad_count;
  }

  FakeClaimStore store;
  store.values[kKey] = {old, 60};
  Verifier verifier(kOtherPassword);
  const ClaimOutcome outcome =
      Claim(store, kTrust, kKey, Mine("a", kOtherPassword), verifier(), false);
  // With no pin to compare there is nothing to ask the verifier, so even another password claims
  // the device. The old holder is still named, and the new record carries a proper pin from now
  // on.
  ASSERT_EQ(outcome.kind, ClaimOutcome::Kind::Claimed);
  EXPECT_EQ(outcome.previous_node, "b");
  EXPECT_EQ(verifier.asked, 0);
  EXPECT_EQ(outcome.record.pin, Mine("a", kOtherPassword).pin);
}

TEST(PasswordPinTest, IsASlowSaltedHashOfThePasswordDigest) {
  const auto started = std::chrono::steady_clock::now();
  const std::string pin = DerivePin(kSalt, kPinIterations, kPassword);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  std::cout << "[ pin      ] PBKDF2-HMAC-SHA256, " << kPinIterations << " rounds: " << took.count()
            << " ms\n";
  // 32 bytes of SHA-256 output as hex digits. The second check makes sure the password digest is
  // not carried inside the pin.
  EXPECT_EQ(pin.size(), 64u);
  EXPECT_EQ(pin.find(kPassword), std::string::npos);
  EXPECT_EQ(DerivePin(kSalt, kPinIterations, kPassword), pin);
  // Changes password, salt and round count one at a time. Being one round short already gives
  // another pin, which is why the count has to be stored beside the salt.
  for (const std::string& other :
       {DerivePin(kSalt, kPinIterations, kOtherPassword),
        DerivePin("ffffffffffffffffffffffffffffffff", kPinIterations, kPassword),
        DerivePin(kSalt, kPinIterations - 1, kPassword)}) {
    EXPECT_NE(other, pin);
  }
  // Nothing to verify against: no salt, a salt that is not hex, no rounds, or more than a node
  // would ever spend on a forged record.
  for (const auto& [salt, rounds] : std::vector<std::pair<std::string, uint32_t>>{
           {"", kPinIterations}, {"xyz", 1}, {kSalt, 0}, {kSalt, kMaxPinIterations + 1}}) {
    // An empty string means the pin could not be derived. The upper bound on rounds matters
    // because the count is read from a stored record and decides how long the hash takes.
    EXPECT_TRUE(DerivePin(salt, rounds, kPassword).empty()) << salt << " " << rounds;
  }
  const PasswordPin fresh = NewPin(kPassword, kCheapIterations);
  // 32 hex digits are a 16-byte salt. Every NewPin draws its own, so two pins of one password do
  // not match as text and must be compared by deriving again with the stored salt.
  EXPECT_EQ(fresh.salt.size(), 32u);
  EXPECT_NE(fresh.salt, NewPin(kPassword, kCheapIterations).salt);
  EXPECT_EQ(fresh.pin, DerivePin(fresh.salt, kCheapIterations, kPassword));
}

TEST(PasswordPinTest, TheCacheRemembersVerifiedPinsOnly) {
  PinCache cache;
  const PasswordPin pin = Mine("b", kPassword).Pin();
  // Known has three results: nothing when it can't tell without hashing, true for a verified pin,
  // and false for a pin that contradicts a verified one. Callers must not read "nothing" as a
  // mismatch.
  EXPECT_FALSE(cache.Known(kKey, pin, kPassword).has_value());
  EXPECT_FALSE(cache.Verify(kKey, pin, kOtherPassword));
  EXPECT_FALSE(cache.Known(kKey, pin, kOtherPassword).has_value()) << "a miss is not remembered";
  EXPECT_TRUE(cache.Verify(kKey, pin, kPassword));
  EXPECT_EQ(cache.Known(kKey, pin, kPassword), true);
  // Find goes the other way, from device and password to the pin verified before. It needs both to
  // match, so another device or password finds nothing.
  EXPECT_EQ(cache.Find(kKey, kPassword), pin);
  EXPECT_FALSE(cache.Find(kKey, kOtherPassword).has_value());
  EXPECT_FALSE(cache.Find("another device", kPassword).has_value());
  // A record claiming the same salt with another pin is known not to be this password's.
  PasswordPin forged = pin;
  forged.pin = std::string(64, '0');
  // The verified pin for this salt and password is already known, so a different pin beside the
  // same salt can be turned down without a hash.
  EXPECT_EQ(cache.Known(kKey, forged, kPassword), false);
  EXPECT_FALSE(cache.Verify(kKey, forged, kPassword));
  // Another salt is hashed anew.
  PasswordPin salted = NewPin(kPassword, kCheapIterations);
  EXPECT_FALSE(cache.Known(kKey, salted, kPassword).has_value());
  // An empty pin matches no password. Otherwise a record without a pin would count as verified by
  // anyone.
  EXPECT_FALSE(cache.Verify(kKey, PasswordPin{}, kPassword));
}

// What N devices of a killed node cost the node they move to: one hash each, side by side on the
// cluster's hash pool. Printed, not asserted.
TEST(PasswordPinTest, ManyMovingDevicesAreVerifiedSideBySide) {
  constexpr int kDevices = 48;
  std::vector<PasswordPin> pins;
  for (int i = 0; i < kDevices; ++i) pins.push_back(PasswordPin{kSalt, kPinIterations, ""});
  pins[0].pin = DerivePin(kSalt, kPinIterations, kPassword);
  // Every device shares the salt and password, so one derived pin fits them all and the
  // preparation costs a single hash, outside the measured time.
  for (auto& pin : pins) pin.pin = pins[0].pin;
  PinCache cache;
  std::atomic<int> verified{0};
  std::atomic<int> done{0};
  const unsigned threads = DefaultHashThreads();
  const auto started = std::chrono::steady_clock::now();
  {
    // The tasks refer to local variables, so the wait below stays inside this block and they all
    // finish before anything they use goes away.
    HashPool pool(threads);
    for (int i = 0; i < kDevices; ++i) {
      pool.Post([&, i] {
        // The device names differ, so no task can use another's cached result and each one pays
        // for its own hash. `done` is raised last; once it reaches 48, `verified` is final.
        if (cache.Verify("device " + std::to_string(i), pins[i], kPassword)) ++verified;
        ++done;
      });
    }
    while (done < kDevices) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  EXPECT_EQ(verified, kDevices);
  // The estimate scales the measured time linearly: 480 ms for 48 devices would print 480 * 1000 /
  // 48 = 10000 ms for a thousand.
  std::cout << "[ pin      ] " << kDevices << " moving devices verified on " << threads
            << " hash threads: " << took.count() << " ms; 1000 devices: about "
            << took.count() * 1000 / kDevices << " ms\n";
}

TEST(ClaimTest, AbsentKeyIsCreatedWithEpochOne) {
  FakeClaimStore store;
  const ClaimOutcome outcome = ClaimWith(store, Mine("a", kPassword), kPassword, false);
  ASSERT_EQ(outcome.kind, ClaimOutcome::Kind::Claimed);
  // No record and a known epoch of 0 give 0 + 1 = 1. Revision 101 is the store's first write.
  EXPECT_EQ(outcome.record.epoch, 1u);
  EXPECT_EQ(outcome.revision, 101u);
  EXPECT_TRUE(outcome.previous_node.empty());
  EXPECT_EQ(DecodeClaim(store.values[kKey].value, kKey, kClaimsKey)->node, "a");
}

TEST(ClaimTest, ReleasedOrOwnKeyIsTakenWithTheNextEpochAndNoPreviousNode) {
  FakeClaimStore store;
  // An empty node name marks a released record. It keeps its epoch, 4, so the next claim is 5 and
  // epochs never start over.
  store.values[kKey] = {EncodeClaim(ClaimRecord{"", 4, "", "", 0, "", ""}, kKey, kClaimsKey), 50};
  ClaimOutcome outcome = ClaimWith(store, Mine("a", kPassword), kPassword, false);
  ASSERT_EQ(outcome.kind, ClaimOutcome::Kind::Claimed);
  EXPECT_EQ(outcome.record.epoch, 5u);
  EXPECT_TRUE(outcome.previous_node.empty());

  // The same node claims again over its own record. The epoch still rises, from 5 to 6, but no
  // previous node is named, since there is no other node to tell.
  outcome = ClaimWith(store, Mine("a", kPassword), kPassword, false);
  ASSERT_EQ(outcome.kind, ClaimOutcome::Kind::Claimed);
  EXPECT_EQ(outcome.record.epoch, 6u);
  EXPECT_TRUE(outcome.previous_node.empty());
}

TEST(ClaimTest, AnotherNodesClaimWithTheSamePasswordIsTakenOver) {
  FakeClaimStore store;
  ClaimRecord held = Mine("b", kPassword);
  held.epoch = 9;
  store.values[kKey] = {EncodeClaim(held, kKey, kClaimsKey), 60};
  const ClaimOutcome outcome = ClaimWith(store, Mine("a", kPassword), kPassword, false);
  ASSERT_EQ(outcome.kind, ClaimOutcome::Kind::Claimed);
  // The epoch follows the record found, 9 + 1 = 10, and not the claimant's own 0. The old node and
  // epoch are both returned, so that the caller can say which claim has ended.
  EXPECT_EQ(outcome.record.epoch, 10u);
  EXPECT_EQ(outcome.previous_node, "b");
  EXPECT_EQ(outcome.previous_epoch, 9u);
}

// Taken over with the verified claim's salt and pin, so that every node that verified it once
// knows the password's pin when the device moves again.
TEST(ClaimTest, ATakeoverKeepsTheVerifiedSaltAndPin) {
  FakeClaimStore store;
  ClaimRecord held = Mine("b", kPassword);
  // A new random salt makes this pin differ from the one in Mine("a"). Without it the test could
  // not tell a kept pin from the claimant's own.
  held.SetPin(NewPin(kPassword, kCheapIterations));
  store.values[kKey] = {EncodeClaim(held, kKey, kClaimsKey), 60};
  Verifier verifier(kPassword);
  const ClaimOutcome outcome = Claim(store, kTrust, kKey, Mine("a", kPassword), verifier(), false);
  ASSERT_EQ(outcome.kind, ClaimOutcome::Kind::Claimed);
  EXPECT_EQ(outcome.record.Pin(), held.Pin());
  EXPECT_EQ(DecodeClaim(store.values[kKey].value, kKey, kClaimsKey)->Pin(), held.Pin());
  EXPECT_EQ(verifier.asked, 1);
  EXPECT_EQ(verifier.cache.Known(kKey, held.Pin(), kPassword), true);
}

TEST(ClaimTest, AnotherPasswordIsPinnedUnlessTakeoverIsAllowed) {
  FakeClaimStore store;
  store.values[kKey] = {EncodeClaim(Mine("b", kPassword), kKey, kClaimsKey), 60};
  ClaimOutcome outcome = ClaimWith(store, Mine("a", kOtherPassword), kOtherPassword, false);
  EXPECT_EQ(outcome.kind, ClaimOutcome::Kind::Pinned);
  EXPECT_EQ(outcome.previous_node, "b");
  // Revision 60 was placed by hand and any write would be 101 or more, so this proves that the
  // refusal left the record alone.
  EXPECT_EQ(store.values[kKey].revision, 60u) << "a refused claim writes nothing";

  // The same claim against the same record succeeds once takeover is allowed; the flag is the only
  // difference.
  outcome = ClaimWith(store, Mine("a", kOtherPassword), kOtherPassword, true);
  EXPECT_EQ(outcome.kind, ClaimOutcome::Kind::Claimed);
}

// A claim nobody stands behind pins nothing: taken without a hash, and none of its pin is kept
// (it is not this password's). A holder that is there keeps its pin.
TEST(ClaimTest, AGoneNodesClaimIsTakenWithoutAskingItsPin) {
  for (const bool holder_gone : {true, false}) {
    SCOPED_TRACE(holder_gone ? "gone" : "there");
    FakeClaimStore store;
    const ClaimRecord held = Mine("b", kPassword);
    store.values[kKey] = {EncodeClaim(held, kKey, kClaimsKey), 60};
    ClaimRecord mine{"a", 0, "calmnest_protocol", "", 0, "", ""};  // its pin is still being made
    Verifier verifier(kOtherPassword);
    std::vector<std::string> asked_about;
    const ClaimOutcome outcome =
        Claim(store, kTrust, kKey, mine, verifier(), false, [&](const std::string& node) {
          asked_about.push_back(node);
          return holder_gone;
        });
    EXPECT_EQ(asked_about, std::vector<std::string>{"b"});
    if (holder_gone) {
      ASSERT_EQ(outcome.kind, ClaimOutcome::Kind::Claimed);
      EXPECT_EQ(outcome.previous_node, "b");
      // The claimant came without a pin and the old one was not verified, so the record is stored
      // with none. Copying the old pin would bind the device to a password it did not present.
      EXPECT_TRUE(outcome.record.Pin().Empty());
      EXPECT_EQ(verifier.asked, 0);
    } else {
      EXPECT_EQ(outcome.kind, ClaimOutcome::Kind::Pinned);
      EXPECT_EQ(store.values[kKey].revision, 60u);
      EXPECT_EQ(verifier.asked, 1);
    }
  }
}

TEST(ClaimTest, ARaceBetweenReadAndWriteIsReadAgain) {
  FakeClaimStore store;
  // The claim finds no key and tries to create it, but b's record gets there first at revision
  // 101. The conflict forces a second read, which finds epoch 3, and the update then writes epoch
  // 4.
  store.interferences = 1;
  store.interfere = [&] {
    ClaimRecord other = Mine("b", kPassword);
    other.epoch = 3;
    store.values[kKey] = {EncodeClaim(other, kKey, kClaimsKey), ++store.last_revision};
  };
  const ClaimOutcome outcome = ClaimWith(store, Mine("a", kPassword), kPassword, false);
  ASSERT_EQ(outcome.kind, ClaimOutcome::Kind::Claimed);
  EXPECT_EQ(outcome.record.epoch, 4u) << "the epoch follows the record read after the race";
  EXPECT_EQ(outcome.previous_node, "b");
}

TEST(ClaimTest, EndlessRacesOrAFailingStoreGiveUp) {
  FakeClaimStore store;
  // Every attempt meets a record with a new revision, so no write can succeed. The claim has to
  // stop by itself well before the hundred interferences are used up.
  store.interferences = 100;
  store.interfere = [&] {
    store.values[kKey] = {EncodeClaim(Mine("b", kPassword), kKey, kClaimsKey),
                          ++store.last_revision};
  };
  EXPECT_EQ(ClaimWith(store, Mine("a", kPassword), kPassword, false).kind,
            ClaimOutcome::Kind::Failed);
  FakeClaimStore failing;
  failing.failing = true;
  EXPECT_EQ(ClaimWith(failing, Mine("a", kPassword), kPassword, false).kind,
            ClaimOutcome::Kind::Failed);
}

TEST(ClaimTest, RefreshAndReleaseHoldOnlyAtTheirRevision) {
  FakeClaimStore store;
  const ClaimOutcome claimed = ClaimWith(store, Mine("a", kPassword), kPassword, false);
  // Starts as true so that the check below proves a successful refresh clears it, and not merely
  // leaves it alone.
  bool lost = true;
  const auto refreshed = RefreshClaim(store, kTrust, kKey, claimed.record, claimed.revision, lost);
  ASSERT_TRUE(refreshed.has_value());
  EXPECT_FALSE(lost);
  // The first refresh moved the key from revision 101 to 102, so repeating it with 101 must fail
  // and report the claim as lost.
  EXPECT_FALSE(
      RefreshClaim(store, kTrust, kKey, claimed.record, claimed.revision, lost).has_value());
  EXPECT_TRUE(lost) << "an older revision means someone else wrote the key";

  // Another node claims; our release at our last revision must not undo its claim.
  store.values[kKey] = {EncodeClaim(Mine("b", kPassword), kKey, kClaimsKey), ++store.last_revision};
  // Our last revision is 102 and b's record sits at 103, so the release is refused. The later call
  // passes the store's current revision and goes through: the revision decides, not the node named
  // in the record.
  EXPECT_FALSE(ReleaseClaim(store, kTrust, kKey, claimed.record, *refreshed));
  EXPECT_EQ(DecodeClaim(store.values[kKey].value, kKey, kClaimsKey)->node, "b");
  EXPECT_TRUE(ReleaseClaim(store, kTrust, kKey, claimed.record, store.last_revision));
  EXPECT_TRUE(DecodeClaim(store.values[kKey].value, kKey, kClaimsKey)->Released());
}

TEST(ClaimTest, ALostRefreshTellsAVanishedKeyFromATakenOneAndFromItsOwnLateWrite) {
  const ClaimRecord mine = [] {
    // Our claim has epoch 4, and the other records lie on either side of it: 5 counts as a newer
    // claim, 3 as an old record that has come back.
    ClaimRecord record = Mine("a", kPassword);
    record.epoch = 4;
    return record;
  }();
  ClaimRecord earlier_connection = Mine("a", kPassword);
  // Same node name, other salt and a higher epoch: a record of this node is not enough to be ours.
  // CheckClaim gets no password, so it does not matter that the pin was derived with the first
  // salt.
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
      {"released", EncodeClaim(ClaimRecord{"", 5, "", "", 0, "", ""}, kKey, kClaimsKey),
       ClaimCheck::Kind::Vanished},
      {"not a claim", std::string("garbage"), ClaimCheck::Kind::Foreign},
      {"a released record older than ours (written again)",
       EncodeClaim(ClaimRecord{"", 3, "", "", 0, "", ""}, kKey, kClaimsKey),
       ClaimCheck::Kind::Foreign},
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
    // When the record turns out to be ours, for instance after a write whose reply was lost, the
    // caller needs the store's revision; the next refresh would conflict without it.
    if (c.kind == ClaimCheck::Kind::Ours) {
      EXPECT_EQ(check.revision, 77u) << c.name;
    }
  }
  FakeClaimStore failing;
  failing.failing = true;
  // A failed read says nothing about the claim. It must not be reported as Vanished, which would
  // suggest that the key is free.
  EXPECT_EQ(CheckClaim(failing, kTrust, kKey, mine).kind, ClaimCheck::Kind::Unknown);
}

// A record nobody with the key wrote, or an old genuine one written again over a newer claim,
// never pins the device and names no node to kick; the claim goes above every epoch known.
TEST(ClaimTest, AForeignOrReplayedRecordNeitherPinsNorNamesAPreviousNode) {
  ClaimRecord attacker = Mine("attacker", kOtherPassword);
  // The largest epoch there is: adding one would wrap round to 0. The claim must ignore it and go
  // on from the epoch this node knows.
  attacker.epoch = std::numeric_limits<uint64_t>::max();
  ClaimRecord replayed = Mine("b", kOtherPassword);
  // Below the 7 this node has seen, so a valid proof does not help: the record is treated as out
  // of date and its pin, made from another password, is not asked.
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
    const ClaimOutcome outcome = ClaimWith(store, mine, kPassword, false);
    ASSERT_EQ(outcome.kind, ClaimOutcome::Kind::Claimed) << c.name;
    EXPECT_TRUE(outcome.previous_node.empty()) << c.name;
    // Each row gives 7 + 1 = 8, whatever epoch the stored record states: the maximum, 9 or 3. This
    // keeps a record that is not believed from steering the numbering.
    EXPECT_EQ(outcome.record.epoch, 8u) << c.name;
    EXPECT_EQ(DecodeClaim(store.values[kKey].value, kKey, kClaimsKey)->node, "a") << c.name;
  }
}

TEST(ClaimTest, EpochsGoOnAboveTheKnownOneInABucketMadeAnewAndThroughAReleasedRecord) {
  FakeClaimStore store;
  ClaimRecord mine = Mine("a", kPassword);
  // The bucket is empty, but this node remembers epoch 12 from before. The new claim gets 13, so
  // it still ranks above any older record that turns up.
  mine.epoch = 12;
  const ClaimOutcome created = ClaimWith(store, mine, kPassword, false);
  ASSERT_EQ(created.kind, ClaimOutcome::Kind::Claimed);
  EXPECT_EQ(created.record.epoch, 13u);
  ASSERT_TRUE(ReleaseClaim(store, kTrust, kKey, created.record, created.revision));
  const auto released = DecodeClaim(store.values[kKey].value, kKey, kClaimsKey);
  ASSERT_TRUE(released && released->Released());
  EXPECT_EQ(released->epoch, 13u) << "a release keeps the epoch of the claim it ends";
  // Node b knows of no epoch and passes 0; it gets 14 only because the released record kept 13. If
  // a release removed the key instead, b would start again at 1.
  const ClaimOutcome again = ClaimWith(store, Mine("b", kPassword), kPassword, false);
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
  // One millisecond too old. Its epoch 9 is above the 0 of the claimant, so the time alone makes
  // it foreign here.
  old.time_ms = kNow - kWindow - 1;
  FakeClaimStore store;
  store.values[kKey] = {EncodeClaim(old, kKey, kClaimsKey), 60};
  EXPECT_EQ(CheckClaim(store, judging, kKey, Mine("a", kPassword)).kind, ClaimCheck::Kind::Foreign);
  const ClaimOutcome outcome = ClaimWith(store, Mine("a", kPassword), kPassword, false, judging);
  ASSERT_EQ(outcome.kind, ClaimOutcome::Kind::Claimed) << "an old record pinned the device";
  EXPECT_TRUE(outcome.previous_node.empty());
  // The stored time comes from the ClaimTrust passed in, not from the claimant's record, which
  // never set one.
  EXPECT_EQ(DecodeClaim(store.values[kKey].value, kKey, kClaimsKey)->time_ms, kNow);
  EXPECT_TRUE(judging.Fresh(outcome.record));

  // This clock stands one whole window later, so a time left over from the first write would show
  // up as kNow instead of kNow + kWindow.
  const ClaimTrust later{kClaimsKey, kNow + kWindow, kWindow};
  bool lost = true;
  ASSERT_TRUE(RefreshClaim(store, later, kKey, outcome.record, outcome.revision, lost));
  EXPECT_EQ(DecodeClaim(store.values[kKey].value, kKey, kClaimsKey)->time_ms, kNow + kWindow)
      << "a refresh writes its own time";
  // The refresh has already moved the revision, so the release takes the store's latest one;
  // outcome.revision would conflict.
  EXPECT_TRUE(ReleaseClaim(store, later, kKey, outcome.record, store.last_revision));
  EXPECT_EQ(DecodeClaim(store.values[kKey].value, kKey, kClaimsKey)->time_ms, kNow + kWindow);
  ClaimRecord ahead = Mine("b", kPassword);
  // The window applies in both directions. At one millisecond past it, a record from a clock that
  // runs ahead is refused just as an old one is.
  ahead.time_ms = kNow + kWindow + 1;
  EXPECT_FALSE(judging.Fresh(ahead)) << "a time beyond the window ahead";
}

}  // namespace
}  // namespace calm_nest::nats_cluster
