#pragma once

// A blocking TCP socket to the loopback server for the end-to-end tests that need what the tools
// do not offer: dialling while the server is still starting, or from another loopback source
// address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "calmnest_tool_lib/wire_frames.h"

namespace calm_nest::test {

// Closed with the object.
class RawConnection {
 public:
  RawConnection() = default;
  explicit RawConnection(int fd) : m_fd(fd) {}
  RawConnection(RawConnection&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  RawConnection& operator=(RawConnection&& other) noexcept {
    std::swap(m_fd, other.m_fd);
    return *this;
  }
  ~RawConnection() {
    if (m_fd >= 0) ::close(m_fd);
  }

  // One attempt from `source` (a 127.x.y.z address) to 127.0.0.1:`port`.
  static RawConnection Dial(uint16_t port, const std::string& source = "127.0.0.1") {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return {};
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
      ::close(fd);
      return {};
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(fd);
      return {};
    }
    // Dialled before anything listens, a port of the ephemeral range can be given to this very
    // socket as its own, and it then connects to itself.
    sockaddr_in bound{};
    socklen_t bound_size = sizeof(bound);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_size) != 0 ||
        (bound.sin_port == address.sin_port && bound.sin_addr.s_addr == address.sin_addr.s_addr)) {
      ::close(fd);
      return {};
    }
    return RawConnection(fd);
  }

  // Retries at once until the port accepts or the deadline passes. From another source address
  // than the listener's: a socket that connected to itself (above) would for that moment hold the
  // very port the server is about to bind.
  static RawConnection DialUntilAccepted(uint16_t port,
                                         std::chrono::steady_clock::time_point until) {
    while (std::chrono::steady_clock::now() < until) {
      RawConnection connection = Dial(port, "127.0.0.2");
      if (connection.IsOpen()) return connection;
    }
    return {};
  }

  bool IsOpen() const { return m_fd >= 0; }
  int Fd() const { return m_fd; }

  bool Send(const tools::Frame& frame) const {
    size_t sent = 0;
    while (sent < frame.size()) {
      const ssize_t n = ::send(m_fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // The next `size` bytes the peer sends; empty when the connection ends or nothing comes in time.
  std::optional<tools::Frame> Receive(size_t size, std::chrono::seconds timeout) const {
    timeval limit{static_cast<time_t>(timeout.count()), 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    tools::Frame bytes(size);
    size_t got = 0;
    while (got < size) {
      const ssize_t n = ::recv(m_fd, bytes.data() + got, size - got, 0);
      if (n <= 0) return std::nullopt;
      got += static_cast<size_t>(n);
    }
    return bytes;
  }

  // True when the peer closes the connection (rather than sending or staying silent) in time.
  bool ClosedByPeer(std::chrono::seconds timeout) const {
    timeval limit{static_cast<time_t>(timeout.count()), 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    uint8_t byte = 0;
    return ::recv(m_fd, &byte, 1, 0) == 0;
  }

 private:
  int m_fd = -1;
};

}  // namespace calm_nest::test
