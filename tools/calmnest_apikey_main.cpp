// calmnest-apikey: makes, lists and revokes the REST API's keys in its keys file. A new key is
// printed once; the file keeps only its SHA-256, so a lost key cannot be shown again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "api_key_file.h"

namespace {

using calm_nest::rest_api::ApiKeyEntry;
using calm_nest::rest_api::KeyScope;

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// Owner read and write only. open applies it just when it creates the file, so an existing file
// keeps its mode.
constexpr mode_t kKeyFileMode = 0600;

constexpr const char* kUsage =
    "usage: calmnest-apikey [--file PATH] create NAME [read|write]\n"
    "       calmnest-apikey [--file PATH] list\n"
    "       calmnest-apikey [--file PATH] revoke NAME\n"
    "The keys file defaults to ./api_keys (the server's [RestApi] API_KEYS_FILE, relative to its\n"
    "working directory). create prints the new key once; a new key may read unless write is "
    "given.\n";

// Returns the file's text, or nullopt when it cannot be opened. A file that does not exist sets
// missing and gives empty text instead, which lets Create and List treat it as a file with no
// keys, while Revoke reports it.
std::optional<std::string> ReadAll(const std::string& path, bool& missing) {
  missing = false;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    missing = errno == ENOENT;
    if (missing) return std::string();
    return std::nullopt;
  }
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// write may accept fewer bytes than asked, so the loop goes on from where it stopped: of 100 bytes
// with 60 taken, the next call offers the last 40. A call interrupted by a signal (EINTR) is
// repeated; another error ends the loop with false, and part of the text may then already be in
// the file.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(written);
  }
  return true;
}

// Appends one line and leaves the existing ones untouched. The name checks come before the key is
// made, so a malformed or duplicate name changes nothing on disk.
int Create(const std::string& path, const std::string& name, KeyScope scope) {
  if (!calm_nest::rest_api::IsValidKeyName(name)) {
    std::cerr << "calmnest-apikey: a name is 1-64 letters, digits, '.', '_' or '-'\n";
    return kExitUsage;
  }
  bool missing = false;
  const auto text = ReadAll(path, missing);
  if (!text) {
    std::cerr << "calmnest-apikey: cannot read " << path << ": " << std::strerror(errno) << "\n";
    return kExitFailure;
  }
  for (const ApiKeyEntry& entry : calm_nest::rest_api::ParseKeyFile(*text).entries) {
    if (entry.name == name) {
      std::cerr << "calmnest-apikey: a key named " << name << " exists; revoke it first\n";
      return kExitFailure;
    }
  }
  const std::string key = calm_nest::rest_api::GenerateKey();
  if (key.empty()) {
    std::cerr << "calmnest-apikey: the random generator failed\n";
    return kExitFailure;
  }
  const ApiKeyEntry entry{name, scope, calm_nest::rest_api::DigestOfKey(key)};
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kKeyFileMode);
  if (fd < 0) {
    std::cerr << "calmnest-apikey: cannot open " << path << ": " << std::strerror(errno) << "\n";
    return kExitFailure;
  }
  // A file whose last line has no line end gets one first, so the new line stands alone.
  const std::string line = (!text->empty() && text->back() != '\n' ? "\n" : "") +
                           calm_nest::rest_api::FormatKeyLine(entry);
  const bool written = WriteAll(fd, line) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written) {
    std::cerr << "calmnest-apikey: cannot write " << path << ": " << std::strerror(errno) << "\n";
    return kExitFailure;
  }
  // Printed only after the line has been written and synced, so a key that reaches the user is
  // already in the file.
  std::cout << key << "\n";
  return kExitOk;
}

int List(const std::string& path) {
  bool missing = false;
  const auto text = ReadAll(path, missing);
  if (!text) {
    std::cerr << "calmnest-apikey: cannot read " << path << ": " << std::strerror(errno) << "\n";
    return kExitFailure;
  }
  const auto parsed = calm_nest::rest_api::ParseKeyFile(*text);
  for (const ApiKeyEntry& entry : parsed.entries) {
    std::cout << entry.name << " " << calm_nest::rest_api::ScopeName(entry.scope) << "\n";
  }
  // Bad lines go to standard error, so standard output holds nothing but the list; they do not
  // change the exit code.
  for (size_t line : parsed.bad_lines) {
    std::cerr << "calmnest-apikey: line " << line << " of " << path << " is not a key line\n";
  }
  return kExitOk;
}

// Rewrites the file without the lines whose first word is the name. It works on the raw text, not
// on parsed entries, so other lines that do not parse are carried over, and a name found on
// several lines is removed from each of them.
int Revoke(const std::string& path, const std::string& name) {
  bool missing = false;
  const auto text = ReadAll(path, missing);
  if (!text || missing) {
    std::cerr << "calmnest-apikey: cannot read " << path << ": " << std::strerror(errno) << "\n";
    return kExitFailure;
  }
  std::string kept;
  bool found = false;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    if (first == name) {
      found = true;
      continue;
    }
    kept += line + "\n";
  }
  if (!found) {
    std::cerr << "calmnest-apikey: no key named " << name << "\n";
    return kExitFailure;
  }
  // Written beside the file and renamed over it, so the server never reads half a file.
  const std::string temporary = path + ".tmp";
  // The temporary sits in the same directory because rename cannot cross file systems. Its data is
  // synced before the rename, so the real name does not come to point at contents that are still
  // unwritten.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kKeyFileMode);
  if (fd < 0) {
    std::cerr << "calmnest-apikey: cannot write " << temporary << ": " << std::strerror(errno)
              << "\n";
    return kExitFailure;
  }
  const bool written = WriteAll(fd, kept) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::cerr << "calmnest-apikey: cannot replace " << path << ": " << std::strerror(errno) << "\n";
    std::remove(temporary.c_str());
    return kExitFailure;
  }
  std::cout << "revoked " << name << "\n";
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string path = "api_keys";
  // --file is recognised only in front of the command. With no path after it, it is taken as the
  // command itself and ends in the usage text with exit code 2.
  if (args.size() >= 2 && args[0] == "--file") {
    path = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    std::cerr << kUsage;
    return args.empty() ? kExitUsage : kExitOk;
  }
  const std::string& command = args[0];
  // The argument count is part of the match, so a known command with missing or extra words falls
  // through to the usage text at the end.
  if (command == "create" && (args.size() == 2 || args.size() == 3)) {
    KeyScope scope = KeyScope::Read;
    if (args.size() == 3) {
      const auto parsed = calm_nest::rest_api::ParseScope(args[2]);
      if (!parsed) {
        std::cerr << kUsage;
        return kExitUsage;
      }
      scope = *parsed;
    }
    return Create(path, args[1], scope);
  }
  if (command == "list" && args.size() == 1) return List(path);
  if (command == "revoke" && args.size() == 2) return Revoke(path, args[1]);
  std::cerr << kUsage;
  return kExitUsage;
}
