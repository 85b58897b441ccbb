/*
 * Loads a fixed table of files into memory and answers lookups from it. Load walks kFiles, reads
 * each distinct file name once through ReadWhole and keeps one File per request path, collecting
 * failures in m_missing. Find matches a path against those entries, and StatusPageHeaders builds
 * the response headers for a media type.
 */
#include "status_page.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace calm_nest::rest_api {

namespace {

struct Entry {
  std::string_view path;
  std::string_view name;
  std::string_view media_type;
};

// The views refer to string literals, so the copies Load puts in each File stay valid for the
// whole run.
constexpr Entry kFiles[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/index.html", "index.html", "text/html; charset=utf-8"},
    {"/status.css", "status.css", "text/css; charset=utf-8"},
    {"/status.js", "status.js", "text/javascript; charset=utf-8"},
    {"/favicon.svg", "favicon.svg", "image/svg+xml"},
};

// The whole file, or the reason it cannot be served.
bool ReadWhole(const std::string& path, std::string& content, std::string& why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    why = std::strerror(errno);
    return false;
  }
  // The size is taken before any content is read, so an oversized file is refused without filling
  // memory; tellg gives -1 on failure.
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) {
    why = "cannot be read";
    return false;
  }
  if (static_cast<uint64_t>(size) > StatusPage::kMaxFileBytes) {
    why = "larger than " + std::to_string(StatusPage::kMaxFileBytes) + " bytes";
    return false;
  }
  in.seekg(0, std::ios::beg);
  content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    why = "cannot be read";
    return false;
  }
  return true;
}

}  // namespace

StatusPage StatusPage::Load(const std::string& dir) {
  StatusPage page;
  page.m_dir = dir;
  for (const Entry& entry : kFiles) {
    File file;
    file.path = entry.path;
    file.name = entry.name;
    file.media_type = entry.media_type;
    bool seen = false;
    // "/" and "/index.html" share one file. Copying the earlier result also keeps a missing
    // index.html from being listed twice.
    for (const File& earlier : page.m_files) {
      if (earlier.name == entry.name) {
        file.content = earlier.content;
        file.loaded = earlier.loaded;
        seen = true;
        break;
      }
    }
    if (!seen) {
      std::string why;
      file.loaded = ReadWhole(dir + "/" + std::string(entry.name), file.content, why);
      if (!file.loaded) page.m_missing.push_back(std::string(entry.name) + " (" + why + ")");
    }
    // Stored even when unloaded, so a caller of Find has to check loaded.
    page.m_files.push_back(std::move(file));
  }
  return page;
}

const StatusPage::File* StatusPage::Find(std::string_view path) const {
  for (const File& file : m_files) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

HttpHeaders StatusPageHeaders(std::string_view media_type) {
  return {{"Content-Type", std::string(media_type)},
          {"Content-Security-Policy", kStatusPageSecurityPolicy},
          {"X-Content-Type-Options", "nosniff"},
          {"Referrer-Policy", "no-referrer"},
          {"X-Frame-Options", "DENY"},
          {"Cache-Control", "no-cache"}};
}

}  // namespace calm_nest::rest_api
