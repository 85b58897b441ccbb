/*
 * Keeps the list of accepted keys in step with a file and looks up presented keys by digest.
 * Verify first calls Refresh, which usually returns early on the time check and otherwise compares
 * the file's identity before reading it. A successful read replaces the whole list at once, so a
 * key removed from the file stops working then.
 */
#include "key_store.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "calm_nest/log.h"

namespace calm_nest::rest_api {

KeyStore::KeyStore(std::string path, LogFn log) : m_path(std::move(path)), m_log(std::move(log)) {}

// A failed stat, whatever its cause, gives the default identity with exists false, and Refresh
// treats that as a missing file.
KeyStore::FileIdentity KeyStore::Stat() const {
  FileIdentity identity;
  struct stat info {};
  if (::stat(m_path.c_str(), &info) != 0) return identity;
  identity.exists = true;
  identity.device = info.st_dev;
  identity.inode = info.st_ino;
  identity.size = info.st_size;
  identity.mtime_ns = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  return identity;
}

void KeyStore::Refresh(Clock::time_point now) {
  // Messages are gathered under the lock and logged after it is released, so the log function
  // cannot hold up or deadlock other callers.
  std::vector<std::pair<int, std::string>> messages;
  {
    std::lock_guard lock(m_mutex);
    const bool signalled = s_signal_reload.exchange(false, std::memory_order_relaxed);
    const bool asked = m_reload_asked.exchange(false) || signalled;
    // A requested reload bypasses both the interval and the identity comparison. The flag starts
    // out true, so the first call reads the file.
    if (!asked && now < m_next_check) return;
    m_next_check = now + kCheckInterval;
    const FileIdentity identity = Stat();
    if (!asked && identity == m_identity) return;
    // The identity is taken before the read, so a change made during or after the read shows up as
    // a difference at a later check.
    m_identity = identity;
    if (!identity.exists) {
      // A missing file withdraws all keys, whereas one that exists but cannot be opened leaves the
      // current keys in force.
      m_entries.clear();
      messages.emplace_back(kLogWarning, "API keys file \"" + m_path +
                                             "\" not found: every /api/v1 request is refused "
                                             "until keys are made with calmnest-apikey");
    } else {
      std::ifstream file(m_path, std::ios::binary);
      std::ostringstream text;
      text << file.rdbuf();
      if (!file) {
        messages.emplace_back(
            kLogError, "cannot read the API keys file \"" + m_path + "\"; the keys in force stay");
      } else {
        ParsedKeyFile parsed = ParseKeyFile(text.str());
        for (size_t line : parsed.bad_lines) {
          messages.emplace_back(kLogWarning, "API keys file \"" + m_path + "\" line " +
                                                 std::to_string(line) +
                                                 " is not \"name read|write sha256hex\"; skipped");
        }
        m_entries = std::move(parsed.entries);
        messages.emplace_back(kLogInfo, "API keys read from \"" + m_path +
                                            "\": " + std::to_string(m_entries.size()) + " keys");
      }
    }
  }
  for (const auto& [level, text] : messages) m_log(level, text);
}

std::optional<KeyScope> KeyStore::Verify(std::string_view key) {
  Refresh(Clock::now());
  const KeyDigest digest = DigestOfKey(key);
  std::lock_guard lock(m_mutex);
  std::optional<KeyScope> found;
  // The loop goes on after a match so that its length does not reveal the position. If a digest
  // occurs twice, the scope of the first entry counts.
  for (const ApiKeyEntry& entry : m_entries) {
    const bool same = CRYPTO_memcmp(entry.digest.data(), digest.data(), kDigestBytes) == 0;
    if (same && !found) found = entry.scope;
  }
  return found;
}

size_t KeyStore::Count() {
  std::lock_guard lock(m_mutex);
  return m_entries.size();
}

}  // namespace calm_nest::rest_api
