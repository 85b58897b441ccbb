/*
 * Derives and checks the slow salted hashes that tie a claim to its password, remembers the ones
 * proven here, and runs slow work on background threads. Verify asks the cache first, hashes with
 * the cache unlocked when it has no answer, and stores only a match. NewPin leaves the cache
 * alone, so a caller that wants the pin found later passes it to Remember. The pool knows nothing
 * of pins and runs whatever tasks it is given until Stop.
 */
#include "password_pin.h"

#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <exception>

#include "claim_record.h"
#include "cluster_key.h"

namespace calm_nest::nats_cluster {

namespace {

constexpr size_t kPinBytes = 32;
constexpr unsigned kMaxHashThreads = 8;
constexpr unsigned kCoresPerHashThread = 2;
// The hash threads' niceness: on a machine short of cores, the admissions and claims of devices
// moving here in numbers go first, and the pins that follow them take what is left.
constexpr int kHashThreadNice = 10;

}  // namespace

unsigned DefaultHashThreads() {
  // An unknown core count is reported as 0 and still gives one thread; 6 cores give 3, and 32 give
  // 16, cut to 8.
  return std::clamp(std::thread::hardware_concurrency() / kCoresPerHashThread, 1u, kMaxHashThreads);
}

std::string DerivePin(const std::string& salt_hex, uint32_t iterations,
                      const std::string& password_digest) {
  const std::optional<std::string> salt = FromHex(salt_hex);
  // Checked before any hashing, so a refused count costs nothing, and the bound keeps the cast to
  // int below from overflowing. The empty result means failure, which callers must test for.
  if (!salt || salt->empty() || iterations == 0 || iterations > kMaxPinIterations) return {};
  uint8_t pin[kPinBytes];
  if (PKCS5_PBKDF2_HMAC(password_digest.data(), static_cast<int>(password_digest.size()),
                        reinterpret_cast<const unsigned char*>(salt->data()),
                        static_cast<int>(salt->size()), static_cast<int>(iterations), EVP_sha256(),
                        sizeof pin, pin) != 1) {
    return {};
  }
  return ToHex(pin, sizeof pin);
}

PasswordPin NewPin(const std::string& password_digest, uint32_t iterations) {
  PasswordPin pin;
  pin.salt = NewSalt();
  pin.iterations = iterations;
  // If the derivation fails, the pin text stays empty and Empty() reports it.
  pin.pin = DerivePin(pin.salt, iterations, password_digest);
  return pin;
}

std::string PinCache::Index(const std::string& key, const std::string& password_digest) {
  // The digest is part of the index, so a wrong password looks up another entry and cannot disturb
  // the right one's.
  return key + '\n' + password_digest;
}

std::optional<bool> PinCache::Known(const std::string& key, const PasswordPin& pin,
                                    const std::string& password_digest) {
  std::lock_guard lock(m_mutex);
  const auto found = m_pins.find(Index(key, password_digest));
  // Pins made with different salts or rounds cannot be compared, so such an entry gives no answer
  // instead of a mismatch.
  if (found == m_pins.end() || found->second.salt != pin.salt ||
      found->second.iterations != pin.iterations) {
    return std::nullopt;
  }
  return found->second.pin.size() == pin.pin.size() &&
         SameBytes(found->second.pin.data(), pin.pin.data(), pin.pin.size());
}

bool PinCache::Verify(const std::string& key, const PasswordPin& pin,
                      const std::string& password_digest) {
  if (pin.Empty()) return false;
  // This tests whether there is an answer, not what it is: a known mismatch returns false here
  // without a hash.
  if (const auto known = Known(key, pin, password_digest)) return *known;
  const std::string derived = DerivePin(pin.salt, pin.iterations, password_digest);
  const bool same = !derived.empty() && derived.size() == pin.pin.size() &&
                    SameBytes(derived.data(), pin.pin.data(), derived.size());
  if (same) Remember(key, password_digest, pin);
  return same;
}

std::optional<PasswordPin> PinCache::Find(const std::string& key,
                                          const std::string& password_digest) {
  std::lock_guard lock(m_mutex);
  const auto found = m_pins.find(Index(key, password_digest));
  if (found == m_pins.end()) return std::nullopt;
  return found->second;
}

void PinCache::Remember(const std::string& key, const std::string& password_digest,
                        const PasswordPin& pin) {
  std::lock_guard lock(m_mutex);
  // Tested before the insertion, so the map never grows past kMaxEntries.
  if (m_pins.size() >= kMaxEntries) m_pins.clear();
  m_pins[Index(key, password_digest)] = pin;
}

HashPool::HashPool(unsigned threads) {
  for (unsigned i = 0; i < threads; ++i) m_threads.emplace_back([this] { Run(); });
}

HashPool::~HashPool() { Stop(); }

bool HashPool::Post(std::function<void()> task) {
  {
    std::lock_guard lock(m_mutex);
    // Read under the lock Stop sets it under, so no task can enter the queue after Stop has
    // emptied it.
    if (m_stopping) return false;
    m_tasks.push_back(std::move(task));
  }
  m_ready.notify_one();
  return true;
}

void HashPool::Stop() {
  std::deque<std::function<void()>> dropped;  // destroyed after the lock
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
    dropped.swap(m_tasks);
  }
  m_ready.notify_all();
  // Waits for tasks already running, so a task must not call Stop on its own pool.
  for (std::thread& thread : m_threads) {
    if (thread.joinable()) thread.join();
  }
  m_threads.clear();
}

void HashPool::Run() {
  // Per thread on Linux; failing leaves the thread as it was.
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), kHashThreadNice);
  while (true) {
    // Declared inside the loop so that what the task captured is released before the thread waits
    // again.
    std::function<void()> task;
    {
      std::unique_lock lock(m_mutex);
      m_ready.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
      // Tested ahead of the queue: stopping wins over tasks still waiting.
      if (m_stopping) return;
      task = std::move(m_tasks.front());
      m_tasks.pop_front();
    }
    try {
      task();
    } catch (const std::exception&) {
      // A task reports its own failures; the thread keeps serving the others.
    }
  }
}

}  // namespace calm_nest::nats_cluster
