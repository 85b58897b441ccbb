#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace calm_nest::network::test {

inline constexpr std::chrono::milliseconds kIoTimeout{10000};

// A blocking loopback TCP client built on plain POSIX sockets, every wait bounded by poll().
// Used by one thread at a time; the socket is closed on destruction.
class TestClient {
 public:
  TestClient() = default;
  ~TestClient() { Close(); }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;
  TestClient(TestClient&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }

  // From `source`, a 127.x.y.z address, when given (the system's choice otherwise).
  bool Connect(uint16_t port, const char* source = nullptr) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) return false;
    if (source != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      if (::inet_pton(AF_INET, source, &local.sin_addr) != 1 ||
          ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        return false;
      }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }

  // "127.0.0.1:port" of this end, as the server sees its peer.
  std::string LocalInfo() const {
    sockaddr_in address{};
    socklen_t size = sizeof(address);
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
  }

  void SetReceiveBuffer(int bytes) {
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
  }

  bool Send(const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
      if (!WaitFor(POLLOUT, kIoTimeout)) return false;
      const ssize_t sent = ::send(m_fd, bytes, size, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
      bytes += sent;
      size -= static_cast<size_t>(sent);
    }
    return true;
  }
  bool Send(const std::string& text) { return Send(text.data(), text.size()); }
  bool Send(const std::vector<uint8_t>& data) { return Send(data.data(), data.size()); }

  // Exactly `size` bytes, or nothing when the connection ends or the time-out passes first.
  std::optional<std::vector<uint8_t>> ReadExactly(size_t size,
                                                  std::chrono::milliseconds timeout = kIoTimeout) {
    std::vector<uint8_t> out(size);
    size_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got < size) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !WaitFor(POLLIN, left)) return std::nullopt;
      const ssize_t n = ::recv(m_fd, out.data() + got, size - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      got += static_cast<size_t>(n);
    }
    return out;
  }

  std::optional<std::string> ReadText(size_t size) {
    auto bytes = ReadExactly(size);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  }

  // True when the server ends the connection (orderly or by reset) within `timeout`; bytes that
  // arrive first are dropped.
  bool WaitClosed(std::chrono::milliseconds timeout = kIoTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    uint8_t sink[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !WaitFor(POLLIN, left)) return false;
      const ssize_t n = ::recv(m_fd, sink, sizeof(sink), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return true;
    }
  }

  // Closes with a reset instead of an orderly shutdown.
  void Reset() {
    linger option{1, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &option, sizeof(option));
    Close();
  }

  void Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

  int Fd() const { return m_fd; }

 private:
  bool WaitFor(short events, std::chrono::milliseconds timeout) {
    pollfd entry{m_fd, events, 0};
    for (;;) {
      const int ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
      if (ready < 0 && errno == EINTR) continue;
      return ready > 0;
    }
  }

  int m_fd = -1;
};

}  // namespace calm_nest::network::test
