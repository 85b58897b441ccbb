/*
 * Records which node owns a device as JSON with a keyed proof, in a store that writes only against
 * a known revision. Claim reads the key, judges the holder and writes; RefreshClaim writes the
 * record again at the revision the caller holds; when that revision is lost, CheckClaim tells what
 * took its place; ReleaseClaim leaves an empty record behind. Records are written through
 * EncodeClaim and judged through Genuine. No state lives here: the caller keeps the record and its
 * latest revision between calls.
 */
#include "claim_record.h"

#include <openssl/rand.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "cluster_key.h"
#include "cluster_text.h"

namespace calm_nest::nats_cluster {

namespace {

constexpr size_t kSaltBytes = 16;
// Others changing the key between our read and our write: after this many reads we give up and
// the periodic refresh tries again.
constexpr int kClaimAttempts = 4;
constexpr const char* kMacField = "mac";

// `fields` must not hold the proof itself. nlohmann::json keeps names sorted, so the writer and
// the reader, who dumps the parsed record again, get the same text whatever the order of
// insertion.
std::string Proof(const nlohmann::json& fields, const std::string& key,
                  const KeyBytes& claims_key) {
  const KeyBytes mac = Mac(claims_key, {key, fields.dump()});
  return ToHex(mac.data(), mac.size());
}

// A genuine record's text is still checked: it reaches logs, journals and subjects.
bool Plausible(const ClaimRecord& record) {
  if (record.Released()) return true;
  return ValidNodeName(record.node) && ValidProtocol(record.protocol);
}

// The record of `entry` when it is genuine, fresh and not of an epoch below `floor`; nothing for
// a foreign one.
std::optional<ClaimRecord> Genuine(const IClaimStore::Entry& entry, const std::string& key,
                                   const ClaimTrust& trust, uint64_t floor) {
  auto record = DecodeClaim(entry.value, key, trust.key);
  // An epoch equal to `floor` passes: with a floor of 5, records of 5 and 6 are kept and 4 is not.
  // CheckClaim relies on this to recognize its own claim.
  if (record && (record->epoch < floor || !trust.Fresh(*record))) return std::nullopt;
  return record;
}

ClaimRecord Stamped(ClaimRecord record, const ClaimTrust& trust) {
  record.time_ms = trust.now_ms;
  return record;
}

}  // namespace

bool ClaimTrust::Fresh(const ClaimRecord& record) const {
  // Both ends count: at now 100000 with a window of 30000, times from 70000 to 130000 are fresh.
  // Later times are allowed for because the writer's clock may be ahead.
  return window_ms == 0 ||
         (record.time_ms >= now_ms - window_ms && record.time_ms <= now_ms + window_ms);
}

std::string EncodeClaim(const ClaimRecord& record, const std::string& key,
                        const KeyBytes& claims_key) {
  nlohmann::json json = {{"node", record.node},         {"epoch", record.epoch},
                         {"protocol", record.protocol}, {"salt", record.salt},
                         {"iter", record.iterations},   {"pin", record.pin},
                         {"time", record.time_ms}};
  if (!record.link.empty()) json["link"] = record.link;
  // Must stay the last field set: DecodeClaim computes the proof over everything but the proof, so
  // a field added after this line would make the record fail there.
  json[kMacField] = Proof(json, key, claims_key);
  return json.dump();
}

std::optional<ClaimRecord> DecodeClaim(const std::string& bytes, const std::string& key,
                                       const KeyBytes& claims_key) {
  try {
    nlohmann::json json = nlohmann::json::parse(bytes);
    // An epoch that is negative or a fraction is refused here rather than converted to some other
    // number.
    if (!json.is_object() || !json.contains("epoch") || !json["epoch"].is_number_unsigned() ||
        !json.contains(kMacField) || !json[kMacField].is_string()) {
      return std::nullopt;
    }
    const std::string mac = json[kMacField].get<std::string>();
    // The proof was made without this field. Fields unknown to this code stay in, since they are
    // covered too.
    json.erase(kMacField);
    const std::string expected = Proof(json, key, claims_key);
    // The sizes come first because one length serves for both texts.
    if (mac.size() != expected.size() || !SameBytes(mac.data(), expected.data(), mac.size())) {
      return std::nullopt;
    }
    ClaimRecord record;
    record.node = json.at("node").get<std::string>();
    record.epoch = json.at("epoch").get<uint64_t>();
    record.protocol = json.value("protocol", std::string());
    record.salt = json.value("salt", std::string());
    // A missing count or one beyond 32 bits leaves 0 instead of being cut short: 4294967297 would
    // otherwise become 1.
    const auto iterations = json.find("iter");
    if (iterations != json.end() && iterations->is_number_unsigned() &&
        iterations->get<uint64_t>() <= UINT32_MAX) {
      record.iterations = iterations->get<uint32_t>();
    }
    record.pin = json.value("pin", std::string());
    record.digest = json.value("digest", std::string());
    record.link = json.value("link", std::string());
    record.time_ms = json.value("time", int64_t{0});
    if (!Plausible(record)) return std::nullopt;
    return record;
  } catch (const nlohmann::json::exception&) {
    // Reached for text that is not JSON, for a missing node and for a field of the wrong type;
    // other missing fields just take their defaults.
    return std::nullopt;
  }
}

std::string NewSalt() {
  uint8_t salt[kSaltBytes];
  // Throws rather than hand out a predictable salt. CheckClaim also tells claims of one node apart
  // by it.
  if (RAND_bytes(salt, sizeof salt) != 1) throw std::runtime_error("RAND_bytes failed");
  return ToHex(salt, sizeof salt);
}

ClaimOutcome Claim(IClaimStore& store, const ClaimTrust& trust, const std::string& key,
                   ClaimRecord mine, const SamePassword& same_password, bool takeover_allowed,
                   const HolderGone& holder_gone) {
  // Pin and epoch are set aside because an attempt may overwrite both in `mine`; each new attempt
  // starts from these.
  const PasswordPin own = mine.Pin();
  ClaimOutcome outcome;
  const uint64_t floor = mine.epoch;
  for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
    IClaimStore::Entry entry;
    const IClaimStore::Status got = store.Get(key, entry);
    IClaimStore::Status written = IClaimStore::Status::Failed;
    uint64_t revision = 0;
    // Each attempt judges the key afresh, as the holder seen before a conflict may be gone by now.
    outcome.previous_node.clear();
    outcome.previous_epoch = 0;
    mine.time_ms = trust.now_ms;
    mine.SetPin(own);
    if (got == IClaimStore::Status::NotFound) {
      // Epochs go on even when the key is absent: a node that knows epoch 7 writes 8.
      mine.epoch = floor + 1;
      written = store.Create(key, EncodeClaim(mine, key, trust.key), revision);
    } else if (got == IClaimStore::Status::Ok) {
      const std::optional<ClaimRecord> held = Genuine(entry, key, trust, floor);
      if (held) outcome.previous_epoch = held->epoch;
      // A released record or one of our own only raises the epoch; it names no previous node and
      // its pin is not compared.
      if (held && !held->Released() && held->node != mine.node) {
        // Nobody stands behind the claim of a gone node: it pins nothing.
        const bool pinned = !held->Pin().Empty() && !(holder_gone && holder_gone(held->node));
        const bool same = pinned && same_password && same_password(*held);
        // Without a `same_password` function a pinned claim counts as having another password.
        if (pinned && !same && !takeover_allowed) {
          outcome.kind = ClaimOutcome::Kind::Pinned;
          outcome.previous_node = held->node;
          return outcome;
        }
        // Kept, so that the nodes which verified it once know this password without a hash.
        if (same) mine.SetPin(held->Pin());
        outcome.previous_node = held->node;
      }
      // With a floor of 3, a genuine record of epoch 5 leads to 6; a foreign one leaves the
      // previous epoch at 0 and leads to 4.
      mine.epoch = std::max(floor, outcome.previous_epoch) + 1;
      // Bound to the revision just read, so a record written in between is not overwritten unseen:
      // the update conflicts and the key is read again.
      written = store.Update(key, EncodeClaim(mine, key, trust.key), entry.revision, revision);
    } else {
      outcome.kind = ClaimOutcome::Kind::Failed;
      return outcome;
    }
    if (written == IClaimStore::Status::Ok) {
      outcome.kind = ClaimOutcome::Kind::Claimed;
      outcome.record = mine;
      outcome.revision = revision;
      return outcome;
    }
    // Only a conflict is worth another read; any other failure ends the claim at once.
    if (written != IClaimStore::Status::Conflict) break;
  }
  outcome.kind = ClaimOutcome::Kind::Failed;
  outcome.previous_node.clear();
  return outcome;
}

std::optional<uint64_t> RefreshClaim(IClaimStore& store, const ClaimTrust& trust,
                                     const std::string& key, const ClaimRecord& record,
                                     uint64_t revision, bool& lost) {
  uint64_t next = 0;
  const IClaimStore::Status status =
      store.Update(key, EncodeClaim(Stamped(record, trust), key, trust.key), revision, next);
  // False together with an empty result means the store failed, not that another writer was seen.
  // After a success the caller must pass the returned revision next time.
  lost = status == IClaimStore::Status::Conflict;
  if (status != IClaimStore::Status::Ok) return std::nullopt;
  return next;
}

ClaimCheck CheckClaim(IClaimStore& store, const ClaimTrust& trust, const std::string& key,
                      const ClaimRecord& mine) {
  ClaimCheck check;
  IClaimStore::Entry entry;
  const IClaimStore::Status got = store.Get(key, entry);
  if (got == IClaimStore::Status::NotFound) {
    check.kind = ClaimCheck::Kind::Vanished;
    return check;
  }
  // `check` still says Unknown here, its initial kind.
  if (got != IClaimStore::Status::Ok) return check;
  // Our own epoch is the floor, so an older genuine record comes out as Foreign and not as Taken.
  const std::optional<ClaimRecord> held = Genuine(entry, key, trust, mine.epoch);
  if (!held) {
    check.kind = ClaimCheck::Kind::Foreign;
  } else if (held->Released()) {
    check.kind = ClaimCheck::Kind::Vanished;
  } else if (held->node == mine.node && held->salt == mine.salt) {
    check.kind = ClaimCheck::Kind::Ours;
    // Lets the caller go on refreshing from the revision the store really has.
    check.revision = entry.revision;
  } else {
    check.kind = ClaimCheck::Kind::Taken;
  }
  return check;
}

bool ReleaseClaim(IClaimStore& store, const ClaimTrust& trust, const std::string& key,
                  const ClaimRecord& mine, uint64_t revision) {
  // The empty node marks the release, and the empty pin binds nobody. The epoch stays: after a
  // release at 5 the next claim writes at least 6, even from a node that knew none.
  ClaimRecord released;
  released.epoch = mine.epoch;
  released.time_ms = trust.now_ms;
  uint64_t next = 0;
  return store.Update(key, EncodeClaim(released, key, trust.key), revision, next) ==
         IClaimStore::Status::Ok;
}

}  // namespace calm_nest::nats_cluster
