#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_key_file.h"

namespace calm_nest::rest_api {

// The API keys in force, read from the keys file and read again when the file changes (checked
// at most once per check interval, on use) or when Reload is asked for (SIGHUP).
//
// A file that group or others may write, or that neither this process's user nor root owns, is
// refused as a whole (as ssh refuses such an authorized_keys): anyone who can change it could
// give themselves a key. Refused, no key is in force until the file is mended; a chmod or chown
// counts as a change, so the mended file is taken at the next look without a restart.
//
// Owned by the REST service; Verify and Reload may be called from any thread. m_mutex guards the
// entries and the file's identity; it is held while the file is read, never while logging.
// Neither a key nor a digest is ever logged: reload messages carry counts and line numbers.
struct VerifiedKey {
  std::string name;
  KeyScope scope = KeyScope::Read;
};

// Why the keys file's owner and mode make it unfit to hold keys, empty when they do not:
// written by group or others, or owned by neither `process_uid` nor root.
std::string KeyFileOwnershipProblem(mode_t mode, uid_t owner, uid_t process_uid);

class KeyStore {
 public:
  using Clock = std::chrono::steady_clock;
  using LogFn = std::function<void(int level, const std::string& text)>;

  static constexpr std::chrono::seconds kCheckInterval{1};

  KeyStore(std::string path, LogFn log);

  // The scope of `key`, or nothing for a key the file does not hold. Every entry's digest is
  // compared in constant time, so the time taken does not tell which one is near.
  std::optional<KeyScope> Verify(std::string_view key);
  // The same, with the name of the entry that matched, for the log of what the key did.
  std::optional<VerifiedKey> Identify(std::string_view key);
  // Reads the file again at the next Verify.
  void Reload() { m_reload_asked = true; }
  // The same for every key store of the process; async-signal-safe, for a SIGHUP handler.
  static void ReloadAllFromSignal() { s_signal_reload.store(true, std::memory_order_relaxed); }
  // Reads the file now if it changed (or a reload was asked for).
  void Refresh(Clock::time_point now);
  size_t Count();

 private:
  struct FileIdentity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
    mode_t mode = 0;
    uid_t owner = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
  };

  FileIdentity Stat() const;
  // Reads the file into m_entries, or refuses it; the lines to log go to `messages`.
  void ReadLocked(std::vector<std::pair<int, std::string>>& messages);

  static inline std::atomic<bool> s_signal_reload{false};

  const std::string m_path;
  const LogFn m_log;
  std::atomic<bool> m_reload_asked{true};
  std::mutex m_mutex;
  std::vector<ApiKeyEntry> m_entries;  // guarded by m_mutex
  FileIdentity m_identity;             // guarded by m_mutex
  Clock::time_point m_next_check{};    // guarded by m_mutex
};

}  // namespace calm_nest::rest_api
