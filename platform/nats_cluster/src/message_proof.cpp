/*
 * Signs the messages one node sends and decides whether a received one is believed. Signer and
 * checker both go through MessageMac, so any change to how headers are serialised must reach every
 * node at once, or they refuse each other. Check works in a fixed order: the MAC and field syntax,
 * then the sender's time, then the replay window of that sender's start. The shared sender list is
 * therefore touched only by messages that passed the first two. Refusals are tallied separately by
 * RejectionCounter, which limits how often they are logged.
 */
#include "message_proof.h"

#include <openssl/rand.h>
#include <strings.h>

#include <algorithm>
#include <stdexcept>

#include "calm_nest/log.h"
#include "calm_nest/parse_number.h"
#include "cluster_text.h"

namespace calm_nest::nats_cluster {

namespace {

constexpr std::string_view kCoveredPrefix = "Calmnest-";
constexpr size_t kBootBytes = 16;
constexpr size_t kLengthBytes = 8;

// The MAC header is left out because it cannot cover itself; the checker can thus pass the
// received headers unfiltered.
bool Covered(const std::string& name) {
  return CoveredHeader(name) && strcasecmp(name.c_str(), kMacHeader) != 0;
}

// The 8-byte big-endian length keeps neighbouring parts apart: "ab" then "c" gives other bytes
// than "a" then "bc". "Calmnest-Seq" is preceded by seven zero bytes and 0x0C.
void AppendPart(std::string& out, std::string_view part) {
  for (size_t i = 0; i < kLengthBytes; ++i) {
    out.push_back(static_cast<char>(uint64_t{part.size()} >> (8 * (kLengthBytes - 1 - i))));
  }
  out.append(part);
}

// The covered headers as one part: each name and value length-prefixed, ordered by name (a stable
// sort keeps the values of one name in their order).
std::string CoveredHeaders(const Headers& headers) {
  std::vector<const std::pair<std::string, std::string>*> covered;
  for (const auto& header : headers) {
    if (Covered(header.first)) covered.push_back(&header);
  }
  // Names compare byte by byte, case included, and enter the MAC as written, so a header whose
  // case changes on the way no longer matches.
  std::stable_sort(covered.begin(), covered.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string out;
  for (const auto* header : covered) {
    AppendPart(out, header->first);
    AppendPart(out, header->second);
  }
  return out;
}

// The one value of `name`; nothing when absent or given more than once.
std::optional<std::string_view> Single(const Headers& headers, const char* name) {
  std::optional<std::string_view> found;
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name) != 0) continue;
    // A repeated field counts as missing, so no reader has to choose between two values.
    if (found) return std::nullopt;
    found = value;
  }
  return found;
}

// Sequences restart at 1 with each signer, so a repeated boot would make receivers refuse the new
// messages as replays. Without randomness the constructor throws.
std::string NewBoot() {
  uint8_t bytes[kBootBytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("RAND_bytes failed");
  return ToHex(bytes, sizeof bytes);
}

}  // namespace

bool CoveredHeader(const std::string& name) {
  return name.size() >= kCoveredPrefix.size() &&
         strncasecmp(name.c_str(), kCoveredPrefix.data(), kCoveredPrefix.size()) == 0;
}

const char* RejectionName(Rejection rejection) {
  switch (rejection) {
    case Rejection::kMac:
      return "mac";
    case Rejection::kReplay:
      return "replay";
    case Rejection::kStale:
      return "stale";
    case Rejection::kText:
      return "text";
    case Rejection::kClaim:
      return "claim";
  }
  return "unknown";
}

KeyBytes MessageMac(const KeyBytes& key, const MessageView& message) {
  static const Headers kNone;
  const std::string headers = CoveredHeaders(message.headers ? *message.headers : kNone);
  return Mac(key, {message.subject, message.reply, headers, message.payload});
}

int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

MessageSigner::MessageSigner(const KeyBytes& key, std::string node)
    : m_key(key), m_node(std::move(node)), m_boot(NewBoot()) {}

// The headers must not hold proof fields yet: signing the same list twice repeats them, and Single
// then finds none. The four sender fields go in before the MAC is computed, because it covers
// them.
void MessageSigner::Sign(std::string_view subject, std::string_view reply, Headers& headers,
                         std::string_view payload, int64_t now_ms) {
  headers.emplace_back(kNodeHeader, m_node);
  headers.emplace_back(kBootHeader, m_boot);
  headers.emplace_back(kSeqHeader, std::to_string(m_next_sequence.fetch_add(1)));
  headers.emplace_back(kTimeHeader, std::to_string(now_ms));
  const KeyBytes mac = MessageMac(m_key, {subject, reply, &headers, payload});
  headers.emplace_back(kMacHeader, ToHex(mac.data(), mac.size()));
}

bool ReplayWindow::Seen(uint64_t sequence) const {
  const uint64_t bit = sequence % kWindow;
  // Sequence 20000 falls on bit 3616, which is word 56, bit 32. Sequence 3616 shares that bit, so
  // it must be cleared whenever the window moves over it.
  return (m_bits[bit / 64] >> (bit % 64) & 1) != 0;
}

void ReplayWindow::Mark(uint64_t sequence) {
  const uint64_t bit = sequence % kWindow;
  m_bits[bit / 64] |= uint64_t{1} << (bit % 64);
}

void ReplayWindow::Clear(uint64_t sequence) {
  const uint64_t bit = sequence % kWindow;
  m_bits[bit / 64] &= ~(uint64_t{1} << (bit % 64));
}

bool ReplayWindow::Accept(uint64_t sequence) {
  // Signers count from 1; 0 is the value of m_highest before anything was seen.
  if (sequence == 0) return false;
  if (sequence > m_highest) {
    // After a jump this wide no old bit is still valid, and clearing one by one could loop for a
    // huge gap.
    if (sequence - m_highest >= kWindow) {
      m_bits.fill(0);
    } else {
      // The skipped sequences may still arrive. Going from 100 to 103 clears 101 and 102, so each
      // can be taken once later.
      for (uint64_t passed = m_highest + 1; passed < sequence; ++passed) Clear(passed);
    }
    m_highest = sequence;
    Mark(sequence);
    return true;
  }
  // With 20000 as the highest, 3616 is refused as too old, while 3617 is still judged by its bit.
  if (m_highest - sequence >= kWindow || Seen(sequence)) return false;
  Mark(sequence);
  return true;
}

MessageChecker::MessageChecker(const KeyBytes& key, int64_t window_ms)
    : m_key(key), m_window_ms(window_ms) {}

// Writes `fields` only on success. The MAC is verified before any sender field is parsed.
std::optional<Rejection> MessageChecker::Prove(const MessageView& message, Fields& fields) const {
  if (message.headers == nullptr) return Rejection::kMac;
  const Headers& headers = *message.headers;
  const auto mac_hex = Single(headers, kMacHeader);
  const auto mac = mac_hex ? FromHex(*mac_hex) : std::nullopt;
  // The size must match before SameBytes reads that many bytes from the decoded text.
  if (!mac || mac->size() != KeyBytes().size()) return Rejection::kMac;
  const KeyBytes expected = MessageMac(m_key, message);
  if (!SameBytes(expected.data(), mac->data(), expected.size())) return Rejection::kMac;
  // Genuine from here: what is wrong is a sender of another version, or a fault of its own.
  const auto node = Single(headers, kNodeHeader);
  const auto boot = Single(headers, kBootHeader);
  const auto sequence = Single(headers, kSeqHeader);
  const auto time = Single(headers, kTimeHeader);
  if (!node || !boot || !sequence || !time || !ValidNodeName(*node) ||
      boot->size() != kBootBytes * 2 || !FromHex(*boot)) {
    return Rejection::kText;
  }
  const auto sequence_value = ParseDecimal<uint64_t>(*sequence);
  const auto time_value = ParseDecimal<int64_t>(*time);
  if (!sequence_value || !time_value) return Rejection::kText;
  fields = Fields{std::string(*node), std::string(*boot), *sequence_value, *time_value};
  return std::nullopt;
}

// Takes no lock and leaves the replay windows as they were.
std::optional<Rejection> MessageChecker::CheckStored(const MessageView& message,
                                                     std::string* node) {
  Fields fields;
  const auto rejection = Prove(message, fields);
  if (!rejection && node != nullptr) *node = fields.node;
  return rejection;
}

std::optional<Rejection> MessageChecker::Check(const MessageView& message, int64_t now_ms,
                                               std::string* node) {
  Fields fields;
  if (const auto rejection = Prove(message, fields)) return rejection;
  // Both ends are inclusive: with a window of 60000 ms and now at 1000000, times 940000 to 1060000
  // pass.
  if (fields.time_ms < now_ms - m_window_ms || fields.time_ms > now_ms + m_window_ms) {
    return Rejection::kStale;
  }
  // The boot has a fixed length, so this joined key cannot be the same for two different senders.
  const std::string sender = fields.boot + " " + fields.node;
  {
    std::lock_guard lock(m_mutex);
    auto found = std::find_if(m_senders.begin(), m_senders.end(),
                              [&](const auto& entry) { return entry.first == sender; });
    if (found == m_senders.end()) {
      ForgetIdle(now_ms);
      if (m_senders.size() >= kMaxSenders) {
        m_senders.erase(std::min_element(
            m_senders.begin(), m_senders.end(),
            [](const auto& a, const auto& b) { return a.second.last_ms < b.second.last_ms; }));
      }
      m_senders.emplace_back(sender, Sender{});
      found = std::prev(m_senders.end());
    }
    if (!found->second.window.Accept(fields.sequence)) return Rejection::kReplay;
    // Messages can overtake each other. Taking the maximum keeps a late, older one from making the
    // sender look idle while its newest message could still pass the time check.
    found->second.last_ms = std::max(found->second.last_ms, fields.time_ms);
  }
  if (node != nullptr) *node = std::move(fields.node);
  return std::nullopt;
}

// The caller holds m_mutex. Erasing invalidates iterators into m_senders, so Check looks up its
// entry again afterwards.
void MessageChecker::ForgetIdle(int64_t now_ms) {
  // A sender silent for longer than the window: any message of its start that comes again is
  // stale, so its window is not needed to refuse it.
  std::erase_if(m_senders,
                [&](const auto& entry) { return entry.second.last_ms < now_ms - m_window_ms; });
}

std::string RejectionCounter::Count(Rejection rejection, std::string_view subject,
                                    Clock::time_point now) {
  uint64_t count = 0;
  {
    std::lock_guard lock(m_mutex);
    Kind& kind = m_kinds[static_cast<size_t>(rejection)];
    ++kind.total;
    ++kind.unreported;
    // The first refusal of a kind warns at once. With a 10 s interval, refusals at 0, 3, 7 and 12
    // s warn at 0 s with count 1 and at 12 s with count 3.
    if (kind.last_warning && now - *kind.last_warning < m_interval) return {};
    kind.last_warning = now;
    count = std::exchange(kind.unreported, 0);
  }
  return "Cluster: " + std::to_string(count) + " message(s) from the bus not believed (" +
         RejectionName(rejection) + ") since the last warning; the last on subject \"" +
         Printable(subject) + "\"";
}

void RejectionCounter::Reject(Rejection rejection, std::string_view subject) {
  const std::string warning = Count(rejection, subject, Clock::now());
  if (!warning.empty()) CALM_LOG(kLogWarning, warning);
}

std::array<uint64_t, kRejectionKinds> RejectionCounter::Totals() const {
  std::array<uint64_t, kRejectionKinds> totals{};
  std::lock_guard lock(m_mutex);
  for (size_t i = 0; i < kRejectionKinds; ++i) totals[i] = m_kinds[i].total;
  return totals;
}

}  // namespace calm_nest::nats_cluster
