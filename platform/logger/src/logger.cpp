#include "calm_nest/logger/logger.h"

#include <fcntl.h>
#include <spdlog/details/os.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <mutex>
#include <string>

#include "calm_nest/escaped_text.h"

namespace calm_nest::logger {

namespace {

constexpr const char* kLogDirectory = "logs";
constexpr size_t kRotatedFiles = 3;         // besides the active file
constexpr size_t kMinFileSize = 64 * 1024;  // a smaller bound would rotate on every few lines
constexpr auto kFlushInterval = std::chrono::seconds(1);
// The log tells who connected from where and what they wrote: readable by the server's group,
// not by every user of the machine, whatever the umask.
constexpr mode_t kLogDirectoryMode = 0750;
constexpr mode_t kLogFileMode = 0640;
constexpr std::string_view kLevelNames[] = {"DEBUG", "TRACE", "INFO", "WARNING", "ERROR", "FATAL"};

// Our six levels mapped onto spdlog's, keeping their order.
constexpr spdlog::level::level_enum kSpdLevels[] = {spdlog::level::trace, spdlog::level::debug,
                                                    spdlog::level::info,  spdlog::level::warn,
                                                    spdlog::level::err,   spdlog::level::critical};

// Brings a level into 0 to 5 so that it can index the tables: -1 becomes 0 and 9 becomes 5.
int ClampLevel(int level) {
  return std::clamp(level, 0, static_cast<int>(std::size(kLevelNames)) - 1);
}

// "%*" in the pattern: the level under this system's own names.
class LevelNameFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    // Maps spdlog's level back to its index, which is also the index of our name: warn is at 3,
    // giving WARNING. This works because Log only passes levels from kSpdLevels.
    const auto* found = std::find(std::begin(kSpdLevels), std::end(kSpdLevels), msg.level);
    const std::string_view name = kLevelNames[found - std::begin(kSpdLevels)];
    dest.append(name.data(), name.data() + name.size());
  }
  // spdlog clones the flag when it compiles a pattern that uses it.
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelNameFlag>();
  }
};

// spdlog opens its files with fopen, which gives the umask's mode; each file, the rotated-to one
// included, is made here first so that fopen finds it with the log's own mode. An existing file
// keeps the mode it has.
void CreateLogFile(const spdlog::filename_t& path) {
  const std::string directory = spdlog::details::os::dir_name(path);
  if (!directory.empty()) ::mkdir(directory.c_str(), kLogDirectoryMode);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, kLogFileMode);
  if (fd >= 0) ::close(fd);
}

}  // namespace

Logger::Logger() = default;

Logger::~Logger() { Stop(); }

void Logger::Start(std::string_view name, int min_level, size_t max_size) {
  std::unique_lock lock(m_mutex);
  if (m_sink) return;
  m_min_level = min_level;
  // The active file and the rotated ones share the bound.
  const size_t file_size = std::max(kMinFileSize, max_size / (kRotatedFiles + 1));
  const std::string path = std::string(kLogDirectory) + "/" + std::string(name) + ".txt";
  try {
    spdlog::file_event_handlers handlers;
    handlers.before_open = CreateLogFile;
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        path, file_size, kRotatedFiles, false, handlers);
    auto logger = std::make_shared<spdlog::logger>(std::string(name), std::move(sink));
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<LevelNameFlag>('*').set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%*] [%t] %v");
    logger->set_formatter(std::move(formatter));
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::err);
    m_sink = std::move(logger);
    spdlog::register_logger(m_sink);
    spdlog::flush_every(kFlushInterval);
  } catch (const std::exception& error) {
    m_sink.reset();
    std::cerr << "The log file " << path << " cannot be opened: " << error.what() << std::endl;
  }
}

void Logger::Log(int level, std::string_view text) {
  if (level < m_min_level) return;
  std::shared_lock lock(m_mutex);
  if (!m_sink) return;
  // Escaped before the pattern adds time stamp and level, so a message cannot end its line early
  // or forge the start of another.
  m_sink->log(kSpdLevels[ClampLevel(level)], "{}", EscapedText(text));
}

void Logger::Stop() {
  std::unique_lock lock(m_mutex);
  if (!m_sink) return;
  m_sink->flush();
  // The registry holds its own reference. Without the drop the file would stay open, and a later
  // Start with the same name would throw.
  spdlog::drop(m_sink->name());
  m_sink.reset();
}

}  // namespace calm_nest::logger
