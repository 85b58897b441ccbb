#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "calm_nest/network/i_http_server.h"

namespace calm_nest::rest_api {

// The browser status page: a fixed set of files read once from the web directory and served
// from memory. A request path is only ever compared with the table below, never joined to a
// directory, so no request can name another file.
//
// A plain value built at start; read-only afterwards, so any thread may call Find.
class StatusPage {
 public:
  // A file larger than this is not served (the page's files are a few KiB).
  static constexpr uint64_t kMaxFileBytes = 1024 * 1024;

  struct File {
    std::string_view path;  // the request path that serves it
    std::string_view name;  // its name in the web directory
    std::string_view media_type;
    std::string content;
    bool loaded = false;
  };

  // Reads every file of the table from `dir`; those that cannot be read stay unloaded and are
  // named by Missing().
  static StatusPage Load(const std::string& dir);

  // The entry for a decoded request path, loaded or not; nullptr for every other path.
  const File* Find(std::string_view path) const;
  // "name (why)" for every file that could not be read, empty when the page is complete.
  const std::vector<std::string>& Missing() const { return m_missing; }
  const std::string& Dir() const { return m_dir; }

 private:
  std::string m_dir;
  std::vector<File> m_files;
  std::vector<std::string> m_missing;
};

// The headers a file of the page is answered with: its media type, a Content-Security-Policy
// that lets the page load only its own script, style and API (no inline code, no framing), and
// no content sniffing.
HttpHeaders StatusPageHeaders(std::string_view media_type);

inline constexpr const char* kStatusPageSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

}  // namespace calm_nest::rest_api
