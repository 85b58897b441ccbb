#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace calm_nest::nats_cluster {

// PBKDF2-HMAC-SHA256 rounds of a claim's pin: at least 50 ms on one core of our servers (OpenSSL
// 3.0 did 2,300 to 5,100 rounds per ms there, by load), so that a pin read from the bus costs a
// guesser that much per password tried. Stored in every claim record, so nodes agree on any value.
inline constexpr uint32_t kPinIterations = 300000;
// Records naming more rounds than this are not verified (a forged record would tie up the pool).
inline constexpr uint32_t kMaxPinIterations = 10 * kPinIterations;

// What pins a claim to its password: a random salt and PBKDF2 of the history's password digest.
// Plain value; hex text.
struct PasswordPin {
  std::string salt;
  uint32_t iterations = 0;
  std::string pin;
  bool Empty() const { return salt.empty() || iterations == 0 || pin.empty(); }
  friend bool operator==(const PasswordPin&, const PasswordPin&) = default;
};

// PBKDF2-HMAC-SHA256 of `password_digest` under the salt's bytes, as hex; empty for a salt that is
// not hex or a count of rounds beyond kMaxPinIterations. Slow by design: never on a network thread
// or under a lock others wait for.
std::string DerivePin(const std::string& salt_hex, uint32_t iterations,
                      const std::string& password_digest);
// A fresh salt and its pin for `password_digest` (slow, see DerivePin).
PasswordPin NewPin(const std::string& password_digest, uint32_t iterations = kPinIterations);

// The pins this node knows the password of, per device key: made here, or verified once against
// another node's claim. A device that comes back, or moves between nodes that copy the verified
// claim's salt and pin, is checked without a hash. Thread-safe; its leaf lock is held for lookups
// only, never while hashing.
class PinCache {
 public:
  // Whether `password_digest` is the password of `pin`: known, or hashed here (slowly) and
  // remembered when it matches.
  bool Verify(const std::string& key, const PasswordPin& pin, const std::string& password_digest);
  // The answer when it needs no hash: known to match, or known to differ for this password.
  std::optional<bool> Known(const std::string& key, const PasswordPin& pin,
                            const std::string& password_digest);
  // The pin last verified or made here for this device and password.
  std::optional<PasswordPin> Find(const std::string& key, const std::string& password_digest);
  void Remember(const std::string& key, const std::string& password_digest, const PasswordPin& pin);

 private:
  // Beyond this many devices the cache starts afresh: each entry was worth one hash.
  static constexpr size_t kMaxEntries = 65536;
  static std::string Index(const std::string& key, const std::string& password_digest);

  std::mutex m_mutex;
  std::unordered_map<std::string, PasswordPin> m_pins;  // guarded by m_mutex
};

// The hash pool's threads: half the cores, at most 8, so that devices moving here in numbers are
// verified side by side while the network threads keep theirs.
unsigned DefaultHashThreads();

// A few threads for the slow hashes, so that neither the claims' work thread nor the hub's pool
// waits behind them; they run at a lower priority than the rest of the process. Tasks run in their
// order of arrival; Stop drops what has not started.
class HashPool {
 public:
  explicit HashPool(unsigned threads);
  ~HashPool();
  HashPool(const HashPool&) = delete;
  HashPool& operator=(const HashPool&) = delete;
  // False once stopped (the task is dropped).
  bool Post(std::function<void()> task);
  void Stop();

 private:
  void Run();

  std::mutex m_mutex;
  std::condition_variable m_ready;
  std::deque<std::function<void()>> m_tasks;  // guarded by m_mutex
  bool m_stopping = false;                    // guarded by m_mutex
  std::vector<std::thread> m_threads;
};

}  // namespace calm_nest::nats_cluster
