#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cluster_key.h"
#include "password_pin.h"

namespace calm_nest::nats_cluster {

// One device's entry in the shared ownership bucket, stored as JSON:
//   {"node":"a","epoch":3,"protocol":"calmnest_protocol","salt":"<32 hex>","iter":300000,
//    "pin":"<64 hex>","link":"host:port","time":<ms since 1970>,"mac":"<64 hex>"}
// `pin` is PBKDF2-HMAC-SHA256 of the history's password digest under the salt with `iter` rounds
// (password_pin.h): slow to guess from. Records of older nodes carry a fast `digest` instead; it is
// read but never written or compared, so such a record pins nothing. `link` is where the owner's
// direct link listens (absent from a node without one). A record with an empty node is a released
// claim; it keeps the epoch of the claim it released. `mac` is the writing node's
// proof: Mac(keys.claims, {key, every other field as compact JSON in name order}), so that nobody
// without the cluster key writes a claim, and no field (the pin and its rounds, or one a later
// version adds, included) is changed or moved to another device. Epochs only grow for a device,
// also across a bucket made anew, so that a genuine record written again later (a replay) is told
// by its lower epoch; `time` is the writer's wall clock at each write (a refresh writes it anew),
// so that one written again long after is told by its age.
struct ClaimRecord {
  std::string node;
  uint64_t epoch = 0;
  std::string protocol;
  std::string salt;  // hex
  uint32_t iterations = 0;
  std::string pin;      // hex
  std::string digest;   // hex; decoded only
  int64_t time_ms = 0;  // written by Claim, RefreshClaim and ReleaseClaim
  std::string link{};   // "host:port" of the owner's link listener; empty: none

  bool Released() const { return node.empty(); }
  PasswordPin Pin() const { return {salt, iterations, pin}; }
  void SetPin(const PasswordPin& value) {
    salt = value.salt;
    iterations = value.iterations;
    pin = value.pin;
  }
  friend bool operator==(const ClaimRecord&, const ClaimRecord&) = default;
};

// How this node proves and judges claim records: the claims key, its wall clock now, and how far
// from it the time of a record may be (0: not judged). Plain value, made for each round of calls.
struct ClaimTrust {
  KeyBytes key{};
  int64_t now_ms = 0;
  int64_t window_ms = 0;
  // Whether `record` was written within the window of now.
  bool Fresh(const ClaimRecord& record) const;
};

// The record as stored under `key`, with its proof made with `claims_key`.
std::string EncodeClaim(const ClaimRecord& record, const std::string& key,
                        const KeyBytes& claims_key);
// Nothing for bytes that are not a genuine claim record of `key`: corrupt, foreign (no proof, or
// one that does not match), or naming a node or protocol that is not one.
std::optional<ClaimRecord> DecodeClaim(const std::string& bytes, const std::string& key,
                                       const KeyBytes& claims_key);

// 16 random bytes as hex.
std::string NewSalt();

// The bucket as the claim logic needs it. Implementations do network round trips; callers use
// them from the cluster's own thread only.
class IClaimStore {
 public:
  enum class Status { Ok, NotFound, Conflict, Failed };
  struct Entry {
    std::string value;
    uint64_t revision = 0;
  };

  virtual ~IClaimStore() = default;
  virtual Status Get(const std::string& key, Entry& entry) = 0;
  // Only when the key does not exist; Conflict when it does.
  virtual Status Create(const std::string& key, const std::string& value, uint64_t& revision) = 0;
  // Only when the key's latest revision is `last`; Conflict otherwise.
  virtual Status Update(const std::string& key, const std::string& value, uint64_t last,
                        uint64_t& revision) = 0;
};

// The outcome of a claim.
struct ClaimOutcome {
  enum class Kind {
    Claimed,  // ours at `revision`; `previous_node` held it before (empty: nobody, or we did)
    Pinned,   // another password holds the device's genuine claim; not taken
    Failed,   // the store did not answer, or others kept changing the key
  };
  Kind kind = Kind::Failed;
  ClaimRecord record;  // what we wrote (Claimed)
  uint64_t revision = 0;
  std::string previous_node;
  uint64_t previous_epoch = 0;
};

// Whether the password being claimed with is the one `held` was claimed with (its pin; a record
// without one pins nothing and is not asked about).
using SamePassword = std::function<bool(const ClaimRecord& held)>;
// Whether `node` is known to be gone (asked only of a pinned claim of another node).
using HolderGone = std::function<bool(const std::string& node)>;

// Claims `key` for `mine` (node, protocol, salt and pin) by compare-and-set on the revision read:
// an absent or released key is created or taken; a key of another node with the same password is
// taken over with the next epoch, keeping that claim's salt and pin; with another password it is
// Pinned unless `takeover_allowed`. A key of another node whose record has no pin, or whose node
// `holder_gone` says is gone, is taken without asking `same_password` (and keeps no pin of it).
// `mine.epoch` is the highest epoch of the device this node knows (0: none): a record without a
// genuine proof, a genuine one with a lower epoch or a time outside the trust's window (written
// again by someone) is foreign: it is overwritten, never pins and names no previous node. The
// epoch written is one above every epoch known.
ClaimOutcome Claim(IClaimStore& store, const ClaimTrust& trust, const std::string& key,
                   ClaimRecord mine, const SamePassword& same_password, bool takeover_allowed,
                   const HolderGone& holder_gone = {});

// Writes `record` again at `revision` so the bucket's time to live starts anew. The new revision,
// or nothing when someone else wrote the key since (the claim is lost) or the store failed
// (`lost` tells which).
std::optional<uint64_t> RefreshClaim(IClaimStore& store, const ClaimTrust& trust,
                                     const std::string& key, const ClaimRecord& record,
                                     uint64_t revision, bool& lost);

// What a refresh that lost its revision finds in the key.
struct ClaimCheck {
  enum class Kind {
    Ours,      // our claim (same node and salt) at `revision`: an earlier write was applied though
               // its answer was lost
    Vanished,  // absent, released or unreadable: the bucket was made anew, or the claim expired
               // while its refreshes could not reach the bucket; nobody took the device
    Taken,     // another genuine claim, as new as ours or newer, holds the key
    Foreign,   // a record without a genuine proof, or an older genuine one written again: it
               // changes nothing; the device is claimed again over it
    Unknown,   // the store did not answer
  };
  Kind kind = Kind::Unknown;
  uint64_t revision = 0;
};
ClaimCheck CheckClaim(IClaimStore& store, const ClaimTrust& trust, const std::string& key,
                      const ClaimRecord& mine);

// Releases our claim `mine` at `revision`: written as a released record of its epoch, so another
// node's later claim is never undone. False when the key changed since.
bool ReleaseClaim(IClaimStore& store, const ClaimTrust& trust, const std::string& key,
                  const ClaimRecord& mine, uint64_t revision);

}  // namespace calm_nest::nats_cluster
