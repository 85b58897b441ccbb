#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace calm_nest::test {

// Sets the process's umask for the scope and restores the previous one: tests of file modes fix
// the umask they start from instead of inheriting whatever the shell had. The umask is
// process-wide, so only a test that runs no other threads creating files may use it.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : m_previous(::umask(mask)) {}
  ~ScopedUmask() { ::umask(m_previous); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t m_previous;
};

// The permission bits of `path` (following symlinks), or -1 when it cannot be stat'ed.
inline int PermissionBits(const char* path) {
  struct stat info {};
  if (::stat(path, &info) != 0) return -1;
  return static_cast<int>(info.st_mode & 07777);
}

}  // namespace calm_nest::test
