/*
 * Finds the entry for a presented key by hashing the text and looking for its digest among the
 * entries held in memory. Identify first calls Refresh, which decides by reload flags, interval
 * and file identity whether ReadLocked must read the file again; Verify narrows Identify's answer
 * to the scope. Log lines are gathered under m_mutex and passed to m_log after it is released.
 */
#include "key_store.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "calm_nest/log.h"

namespace calm_nest::rest_api {

namespace {

constexpr uid_t kRootUid = 0;
constexpr mode_t kPermissionBits = 07777;
constexpr size_t kReadChunk = 4096;

std::string OctalMode(mode_t mode) {
  std::array<char, 8> text{};
  // The mask leaves four octal digits at most, so the eight bytes suffice; 0100664 prints as 0664.
  std::snprintf(text.data(), text.size(), "%04o", static_cast<unsigned>(mode & kPermissionBits));
  return text.data();
}

// The whole file behind `fd`; nothing when a read fails.
std::optional<std::string> ReadAll(int fd) {
  std::string text;
  std::array<char, kReadChunk> chunk{};
  while (true) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got == 0) return text;
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    text.append(chunk.data(), static_cast<size_t>(got));
  }
}

}  // namespace

std::string KeyFileOwnershipProblem(mode_t mode, uid_t owner, uid_t process_uid) {
  // 0664 has the group write bit and is refused whoever owns the file; 0644 goes on to the owner
  // check.
  if ((mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "mode " + OctalMode(mode) + " lets group or others write it (chmod go-w)";
  }
  if (owner != process_uid && owner != kRootUid) {
    return "mode " + OctalMode(mode) + ", owned by uid " + std::to_string(owner) +
           ", neither this process's user (uid " + std::to_string(process_uid) + ") nor root";
  }
  return {};
}

KeyStore::KeyStore(std::string path, LogFn log) : m_path(std::move(path)), m_log(std::move(log)) {}

KeyStore::FileIdentity KeyStore::Stat() const {
  FileIdentity identity;
  struct stat info {};
  // Any failure of stat, not only a missing file, returns the identity with exists false.
  if (::stat(m_path.c_str(), &info) != 0) return identity;
  identity.exists = true;
  identity.device = info.st_dev;
  identity.inode = info.st_ino;
  identity.size = info.st_size;
  identity.mtime_ns = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  identity.mode = info.st_mode;
  identity.owner = info.st_uid;
  return identity;
}

void KeyStore::Refresh(Clock::time_point now) {
  std::vector<std::pair<int, std::string>> messages;
  {
    std::lock_guard lock(m_mutex);
    // Taken into a variable first: inside the || below it would be skipped when m_reload_asked was
    // set, and the signal would cause a second read.
    const bool signalled = s_signal_reload.exchange(false, std::memory_order_relaxed);
    const bool asked = m_reload_asked.exchange(false) || signalled;
    if (!asked && now < m_next_check) return;
    m_next_check = now + kCheckInterval;
    const FileIdentity identity = Stat();
    if (!asked && identity == m_identity) return;
    // Recorded before the read, so a refused or unreadable file is not tried again until its
    // identity changes or a reload is asked for.
    m_identity = identity;
    if (!identity.exists) {
      m_entries.clear();
      messages.emplace_back(kLogWarning, "API keys file \"" + m_path +
                                             "\" not found: every /api/v1 request is refused "
                                             "until keys are made with calmnest-apikey");
    } else {
      ReadLocked(messages);
    }
  }
  for (const auto& [level, text] : messages) m_log(level, text);
}

// The descriptor is checked, not the path, so a file swapped in between is not read unchecked.
void KeyStore::ReadLocked(std::vector<std::pair<int, std::string>>& messages) {
  const int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  std::optional<std::string> text;
  std::string problem;
  if (fd >= 0 && ::fstat(fd, &info) == 0) {
    problem = KeyFileOwnershipProblem(info.st_mode, info.st_uid, ::geteuid());
    if (problem.empty()) text = ReadAll(fd);
  }
  if (fd >= 0) ::close(fd);
  if (!problem.empty()) {
    m_entries.clear();
    messages.emplace_back(kLogError, "API keys file \"" + m_path + "\" refused: " + problem +
                                         "; every /api/v1 request is refused until it is mended");
    return;
  }
  // Open, fstat or read failed. Unlike a refusal, this leaves m_entries as they were.
  if (!text) {
    messages.emplace_back(
        kLogError, "cannot read the API keys file \"" + m_path + "\"; the keys in force stay");
    return;
  }
  ParsedKeyFile parsed = ParseKeyFile(*text);
  for (size_t line : parsed.bad_lines) {
    messages.emplace_back(kLogWarning, "API keys file \"" + m_path + "\" line " +
                                           std::to_string(line) +
                                           " is not \"name read|write sha256hex\"; skipped");
  }
  // Replaces the whole set, so a key taken out of the file is dropped here even when other lines
  // were bad.
  m_entries = std::move(parsed.entries);
  messages.emplace_back(kLogInfo, "API keys read from \"" + m_path +
                                      "\": " + std::to_string(m_entries.size()) + " keys");
}

std::optional<VerifiedKey> KeyStore::Identify(std::string_view key) {
  // Must come before the lock, as Refresh takes the same non-recursive mutex.
  Refresh(Clock::now());
  const KeyDigest digest = DigestOfKey(key);
  std::lock_guard lock(m_mutex);
  std::optional<VerifiedKey> found;
  // No early exit, so the number of comparisons does not depend on the match; of entries with
  // equal digests the first one counts.
  for (const ApiKeyEntry& entry : m_entries) {
    const bool same = CRYPTO_memcmp(entry.digest.data(), digest.data(), kDigestBytes) == 0;
    if (same && !found) found = VerifiedKey{entry.name, entry.scope};
  }
  return found;
}

std::optional<KeyScope> KeyStore::Verify(std::string_view key) {
  const auto found = Identify(key);
  if (!found) return std::nullopt;
  return found->scope;
}

// Does not refresh, so it is 0 until a Refresh or Identify has read the file.
size_t KeyStore::Count() {
  std::lock_guard lock(m_mutex);
  return m_entries.size();
}

}  // namespace calm_nest::rest_api
