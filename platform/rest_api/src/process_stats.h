#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace calm_nest::rest_api {

// The process's own figures for /metrics, from /proc. A figure that cannot be read is nothing and
// its sample is left out. Plain value.
struct ProcessStats {
  std::optional<uint64_t> resident_bytes;
  std::optional<uint64_t> open_fds;
  std::optional<double> cpu_seconds;         // user and system time
  std::optional<double> start_time_seconds;  // since 1970
};

// The fields of /proc/self/stat that /metrics shows, as read from its text. The command name
// (field 2, in parentheses) may hold blanks and parentheses: the fields are counted from the last
// ')'. Pure.
struct ProcStatFields {
  uint64_t utime_ticks = 0;
  uint64_t stime_ticks = 0;
  uint64_t start_ticks = 0;  // since boot
  uint64_t rss_pages = 0;
};
std::optional<ProcStatFields> ParseProcStat(std::string_view text);
// The "btime" line of /proc/stat: the boot time in seconds since 1970. Pure.
std::optional<uint64_t> ParseBootTime(std::string_view text);

// Reads /proc/self/stat, /proc/stat and /proc/self/fd now. Any thread; never throws.
ProcessStats ReadProcessStats();

}  // namespace calm_nest::rest_api
