#include "claim_record.h"

#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include "cluster_key.h"

namespace calm_nest::nats_cluster {

namespace {

constexpr size_t kSaltBytes = 16;
// Others changing the key between our read and our write: after this many reads we give up and
// the periodic refresh tries again.
constexpr int kClaimAttempts = 4;

}  // namespace

std::string EncodeClaim(const ClaimRecord& record) {
  nlohmann::json json = {{"node", record.node},         {"epoch", record.epoch},
                         {"protocol", record.protocol}, {"salt", record.salt},
                         {"iter", record.iterations},   {"pin", record.pin}};
  if (!record.link.empty()) json["link"] = record.link;
  return json.dump();
}

std::optional<ClaimRecord> DecodeClaim(const std::string& bytes) {
  try {
    const nlohmann::json json = nlohmann::json::parse(bytes);
    if (!json.is_object() || !json.contains("epoch") || !json["epoch"].is_number_unsigned()) {
      return std::nullopt;
    }
    ClaimRecord record;
    record.node = json.at("node").get<std::string>();
    record.epoch = json.at("epoch").get<uint64_t>();
    record.protocol = json.value("protocol", std::string());
    record.salt = json.value("salt", std::string());
    const auto iterations = json.find("iter");
    if (iterations != json.end() && iterations->is_number_unsigned() &&
        iterations->get<uint64_t>() <= UINT32_MAX) {
      record.iterations = iterations->get<uint32_t>();
    }
    record.pin = json.value("pin", std::string());
    record.digest = json.value("digest", std::string());
    record.link = json.value("link", std::string());
    return record;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::string NewSalt() {
  uint8_t salt[kSaltBytes];
  if (RAND_bytes(salt, sizeof salt) != 1) throw std::runtime_error("RAND_bytes failed");
  return ToHex(salt, sizeof salt);
}

ClaimOutcome Claim(IClaimStore& store, const std::string& key, ClaimRecord mine,
                   const SamePassword& same_password, bool takeover_allowed) {
  const PasswordPin own = mine.Pin();
  ClaimOutcome outcome;
  for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
    IClaimStore::Entry entry;
    const IClaimStore::Status got = store.Get(key, entry);
    IClaimStore::Status written = IClaimStore::Status::Failed;
    uint64_t revision = 0;
    if (got == IClaimStore::Status::NotFound) {
      mine.epoch = 1;
      mine.SetPin(own);
      outcome.previous_node.clear();
      outcome.previous_epoch = 0;
      written = store.Create(key, EncodeClaim(mine), revision);
    } else if (got == IClaimStore::Status::Ok) {
      const std::optional<ClaimRecord> held = DecodeClaim(entry.value);
      outcome.previous_node.clear();
      outcome.previous_epoch = held ? held->epoch : 0;
      mine.SetPin(own);
      if (held && !held->Released() && held->node != mine.node) {
        const bool pinned = !held->Pin().Empty();
        const bool same = pinned && same_password && same_password(*held);
        if (pinned && !same && !takeover_allowed) {
          outcome.kind = ClaimOutcome::Kind::Pinned;
          outcome.previous_node = held->node;
          return outcome;
        }
        // Kept, so that the nodes which verified it once know this password without a hash.
        if (same) mine.SetPin(held->Pin());
        outcome.previous_node = held->node;
      }
      mine.epoch = outcome.previous_epoch + 1;
      written = store.Update(key, EncodeClaim(mine), entry.revision, revision);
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
    if (written != IClaimStore::Status::Conflict) break;
  }
  outcome.kind = ClaimOutcome::Kind::Failed;
  outcome.previous_node.clear();
  return outcome;
}

std::optional<uint64_t> RefreshClaim(IClaimStore& store, const std::string& key,
                                     const ClaimRecord& record, uint64_t revision, bool& lost) {
  uint64_t next = 0;
  const IClaimStore::Status status = store.Update(key, EncodeClaim(record), revision, next);
  lost = status == IClaimStore::Status::Conflict;
  if (status != IClaimStore::Status::Ok) return std::nullopt;
  return next;
}

ClaimCheck CheckClaim(IClaimStore& store, const std::string& key, const ClaimRecord& mine) {
  ClaimCheck check;
  IClaimStore::Entry entry;
  const IClaimStore::Status got = store.Get(key, entry);
  if (got == IClaimStore::Status::NotFound) {
    check.kind = ClaimCheck::Kind::Vanished;
    return check;
  }
  if (got != IClaimStore::Status::Ok) return check;
  const std::optional<ClaimRecord> held = DecodeClaim(entry.value);
  if (!held || held->Released()) {
    check.kind = ClaimCheck::Kind::Vanished;
  } else if (held->node == mine.node && held->salt == mine.salt) {
    check.kind = ClaimCheck::Kind::Ours;
    check.revision = entry.revision;
  } else {
    check.kind = ClaimCheck::Kind::Taken;
  }
  return check;
}

bool ReleaseClaim(IClaimStore& store, const std::string& key, uint64_t revision) {
  uint64_t next = 0;
  return store.Update(key, EncodeClaim(ClaimRecord{}), revision, next) == IClaimStore::Status::Ok;
}

}  // namespace calm_nest::nats_cluster
