#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cluster_key.h"

namespace calm_nest::nats_cluster {

// The proof every message between nodes carries, in headers beside its own:
//
//   Calmnest-Node  the sender's node name
//   Calmnest-Boot  32 hex digits, random for each start of the sender
//   Calmnest-Seq   decimal, grows by one with every message the sender signs in that start
//   Calmnest-Time  decimal milliseconds since the Unix epoch, the sender's wall clock
//   Calmnest-Mac   64 hex digits: Mac(keys.messages, {subject, reply, headers, payload}), where
//                  headers are every header whose name starts with "Calmnest-" (any case) but
//                  this one, ordered by name, each value of each name in its order
//
// Headers of other names (the library's own, Nats-Msg-Id) are not covered and mean nothing to a
// receiver. Pure: no NATS.
inline constexpr const char* kNodeHeader = "Calmnest-Node";
inline constexpr const char* kBootHeader = "Calmnest-Boot";
inline constexpr const char* kSeqHeader = "Calmnest-Seq";
inline constexpr const char* kTimeHeader = "Calmnest-Time";
inline constexpr const char* kMacHeader = "Calmnest-Mac";

// Header name and value pairs, in the order sent; a name may repeat.
using Headers = std::vector<std::pair<std::string, std::string>>;

// Why a message (or a claim) from the bus was not believed.
enum class Rejection : size_t {
  kMac,     // no proof, or one that does not match
  kReplay,  // a proof seen before (a captured message sent again)
  kStale,   // the sender's time is outside the window
  kText,    // a node name, address or protocol that is not one
  kClaim,   // a claim record without a genuine proof, or a kick no genuine claim stands behind
};
inline constexpr size_t kRejectionKinds = 5;
// "mac", "replay", "stale", "text", "claim": the reason label of the metric.
const char* RejectionName(Rejection rejection);

// A message as it is signed and checked. Plain view; does not own.
struct MessageView {
  std::string_view subject;
  std::string_view reply;
  const Headers* headers = nullptr;  // every header of the message
  std::string_view payload;
};

// Whether `name` is one of this system's headers ("Calmnest-", any case), the proof's included.
bool CoveredHeader(const std::string& name);

KeyBytes MessageMac(const KeyBytes& key, const MessageView& message);

// Milliseconds since the Unix epoch, now.
int64_t WallClockMs();

// Adds the sender fields and the proof to the messages of one node. Threads: any; the sequence
// is an atomic counter.
class MessageSigner {
 public:
  MessageSigner(const KeyBytes& key, std::string node);

  // Appends the proof headers to `headers` (which holds the message's own) at `now_ms`.
  void Sign(std::string_view subject, std::string_view reply, Headers& headers,
            std::string_view payload, int64_t now_ms);
  const std::string& Boot() const { return m_boot; }

 private:
  const KeyBytes m_key;
  const std::string m_node;
  const std::string m_boot;
  std::atomic<uint64_t> m_next_sequence{1};
};

// The sequences of one sender's start seen so far, as IPsec's anti-replay window: the highest one
// and a bitmap of the kWindow below it. A sequence above the highest moves the window; one inside
// it is taken once; one below it is too old to tell from a replay and is refused. The window is
// wide because a sender's messages to several subjects of one receiver are delivered by several
// threads and may overtake each other. Not thread-safe.
class ReplayWindow {
 public:
  static constexpr uint64_t kWindow = 16384;

  // Whether `sequence` (from 1) is taken for the first time; remembers it.
  bool Accept(uint64_t sequence);

 private:
  static constexpr size_t kWords = kWindow / 64;
  bool Seen(uint64_t sequence) const;
  void Mark(uint64_t sequence);
  void Clear(uint64_t sequence);

  uint64_t m_highest = 0;
  std::array<uint64_t, kWords> m_bits{};
};

// Checks the proofs of messages from the bus: a proof made with the key, a sender whose time is
// within `window_ms` of this node's clock, and a sequence not seen before from that sender's start.
// The replay windows of senders whose last message is older than the time window are forgotten
// (any message of theirs would be stale), and at most kMaxSenders are kept, the oldest dropped,
// so memory stays bounded. Threads: any; m_mutex guards the windows.
class MessageChecker {
 public:
  static constexpr size_t kMaxSenders = 1024;

  MessageChecker(const KeyBytes& key, int64_t window_ms);

  // Nothing when `message` is believed; then `node` (when given) is its sender's name.
  std::optional<Rejection> Check(const MessageView& message, int64_t now_ms,
                                 std::string* node = nullptr);
  // The proof and the sender's fields only, for a message read back from storage (a journal
  // line), whose age and repetition tell nothing.
  std::optional<Rejection> CheckStored(const MessageView& message, std::string* node = nullptr);

 private:
  struct Sender {
    ReplayWindow window;
    int64_t last_ms = 0;  // the sender's time of its last message taken
  };
  struct Fields {
    std::string node;
    std::string boot;
    uint64_t sequence = 0;
    int64_t time_ms = 0;
  };
  std::optional<Rejection> Prove(const MessageView& message, Fields& fields) const;
  void ForgetIdle(int64_t now_ms);

  const KeyBytes m_key;
  const int64_t m_window_ms;
  std::mutex m_mutex;
  std::vector<std::pair<std::string, Sender>> m_senders;  // guarded by m_mutex; by "boot node"
};

// Counts what was not believed, by reason, and logs a WARNING per reason at most once per
// `interval`, with the count since the last one and the subject it came on (made printable),
// never its payload. Threads: any; m_mutex guards the counts.
class RejectionCounter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWarningInterval{10};

  explicit RejectionCounter(Clock::duration interval = kWarningInterval) : m_interval(interval) {}

  // Counts one; returns the WARNING text when one is due now (the caller's clock), else empty.
  std::string Count(Rejection rejection, std::string_view subject, Clock::time_point now);
  // Counts and logs.
  void Reject(Rejection rejection, std::string_view subject);
  std::array<uint64_t, kRejectionKinds> Totals() const;

 private:
  struct Kind {
    uint64_t total = 0;
    uint64_t unreported = 0;
    std::optional<Clock::time_point> last_warning;
  };
  const Clock::duration m_interval;
  mutable std::mutex m_mutex;
  std::array<Kind, kRejectionKinds> m_kinds{};  // guarded by m_mutex
};

}  // namespace calm_nest::nats_cluster
