/*
 * Gathers the running process's memory, descriptor, CPU and start time figures from /proc.
 * ReadProcessStats reads the files and hands their text to two parsers, which open nothing
 * themselves. A figure whose source cannot be read or parsed stays empty; CPU time, start time and
 * memory hang on one parse of the stat line, while the descriptor count stands apart.
 */
#include "process_stats.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "calm_nest/parse_number.h"

namespace calm_nest::rest_api {

namespace {

// 1-based positions in /proc/<pid>/stat (proc(5)).
constexpr size_t kUtimeField = 14;
constexpr size_t kStimeField = 15;
constexpr size_t kStartTimeField = 22;
constexpr size_t kRssField = 24;
// The first field after the command name.
constexpr size_t kStateField = 3;

std::string ReadSmallFile(const char* path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  // Files under /proc report a size of 0, so the text is read to its end instead of by size. A
  // file that does not open gives empty text, which both parsers answer with nothing.
  if (file) text << file.rdbuf();
  return text.str();
}

}  // namespace

std::optional<ProcStatFields> ParseProcStat(std::string_view text) {
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  ProcStatFields fields;
  size_t field = kStateField;
  size_t pos = close + 1;
  bool rss_seen = false;
  while (pos < text.size() && !rss_seen) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\n')) ++pos;
    // At the last word find_first_of returns npos, which the minimum turns into the end of the
    // text.
    const size_t end = std::min(text.find_first_of(" \n", pos), text.size());
    const std::string_view value = text.substr(pos, end - pos);
    pos = end;
    if (value.empty()) break;
    uint64_t* target = nullptr;
    if (field == kUtimeField) target = &fields.utime_ticks;
    if (field == kStimeField) target = &fields.stime_ticks;
    if (field == kStartTimeField) target = &fields.start_ticks;
    if (field == kRssField) target = &fields.rss_pages;
    if (target != nullptr) {
      // A negative rss (a kernel quirk of some versions) counts as nothing.
      const auto number = ParseDecimal<uint64_t>(value);
      // A malformed tick count voids the whole result, so that it is not reported as 0.
      if (!number && field != kRssField) return std::nullopt;
      *target = number.value_or(0);
      rss_seen = field == kRssField;
    }
    ++field;
  }
  if (!rss_seen) return std::nullopt;
  return fields;
}

std::optional<uint64_t> ParseBootTime(std::string_view text) {
  constexpr std::string_view kKey = "btime ";
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = std::min(text.find('\n', pos), text.size());
    const std::string_view line = text.substr(pos, end - pos);
    if (line.substr(0, kKey.size()) == kKey) {
      return ParseDecimal<uint64_t>(TrimSettingBlanks(line.substr(kKey.size())));
    }
    pos = end + 1;
  }
  return std::nullopt;
}

ProcessStats ReadProcessStats() {
  ProcessStats stats;
  const long ticks = sysconf(_SC_CLK_TCK);
  const long page = sysconf(_SC_PAGESIZE);
  if (const auto fields = ParseProcStat(ReadSmallFile("/proc/self/stat"))) {
    if (ticks > 0) {
      stats.cpu_seconds = static_cast<double>(fields->utime_ticks + fields->stime_ticks) /
                          static_cast<double>(ticks);
      if (const auto boot = ParseBootTime(ReadSmallFile("/proc/stat"))) {
        // With a boot time of 1700000000, 12345 start ticks and 100 ticks per second the result is
        // 1700000123.45.
        stats.start_time_seconds =
            static_cast<double>(*boot) +
            static_cast<double>(fields->start_ticks) / static_cast<double>(ticks);
      }
    }
    if (page > 0) stats.resident_bytes = fields->rss_pages * static_cast<uint64_t>(page);
  }
  std::error_code error;
  uint64_t fds = 0;
  // The error_code forms end the loop on a failure instead of throwing; the partial count is then
  // dropped below.
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
       it.increment(error)) {
    ++fds;
  }
  // The directory's own descriptor, open while it is read, is not the process's.
  if (!error && fds > 0) stats.open_fds = fds - 1;
  return stats;
}

}  // namespace calm_nest::rest_api
