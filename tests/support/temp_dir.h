#pragma once

#include <boost/filesystem.hpp>
#include <fstream>
#include <string>

namespace calm_nest::test {

// A fresh directory under the system temp directory, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir() {
    m_path = boost::filesystem::temp_directory_path() /
             boost::filesystem::unique_path("calmnest-%%%%-%%%%-%%%%");
    boost::filesystem::create_directories(m_path);
  }
  ~TempDir() {
    boost::system::error_code ignored;
    boost::filesystem::remove_all(m_path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const boost::filesystem::path& Path() const { return m_path; }

  void Write(const std::string& relative, const std::string& content) const {
    const auto file = m_path / relative;
    boost::filesystem::create_directories(file.parent_path());
    std::ofstream(file.string(), std::ios::binary) << content;
  }

  std::string Read(const std::string& relative) const {
    std::ifstream in((m_path / relative).string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  boost::filesystem::path m_path;
};

// Runs the scope's code in another working directory and restores the previous one afterwards.
class ScopedWorkingDir {
 public:
  explicit ScopedWorkingDir(const boost::filesystem::path& path)
      : m_previous(boost::filesystem::current_path()) {
    boost::filesystem::current_path(path);
  }
  ~ScopedWorkingDir() { boost::filesystem::current_path(m_previous); }
  ScopedWorkingDir(const ScopedWorkingDir&) = delete;
  ScopedWorkingDir& operator=(const ScopedWorkingDir&) = delete;

 private:
  boost::filesystem::path m_previous;
};

}  // namespace calm_nest::test
