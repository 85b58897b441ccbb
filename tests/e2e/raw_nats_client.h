/*
 * Commands go out as plain text, and incoming bytes gather in one buffer, from which whole lines
 * and payloads are cut and become queued messages or a count of PONGs. Nothing reads in the
 * background: the socket is read only while the constructor, Flush or Next waits, so a PING of the
 * server is answered only then. Messages that arrive while a PONG is awaited stay queued for Next.
 * Check Ready() after construction, and call Flush after Subscribe before another connection
 * publishes, or the message may overtake the subscription.
 */
#pragma once

// A client speaking the NATS protocol by hand over a loopback TCP socket, with no cluster key: it
// stands for someone who got onto the bus. CONNECT, PUB, HPUB, SUB; it reads INFO, MSG, HMSG, PING
// (answered with PONG) and +OK/-ERR. Not thread-safe: one test thread uses it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace calm_nest::test {

class RawNatsClient {
 public:
  // One message as delivered. `headers` is the raw header block ("NATS/1.0\r\n...\r\n\r\n"),
  // empty for a MSG.
  struct Message {
    std::string subject;
    // Empty when the message carries no reply subject.
    std::string reply;
    std::string headers;
    std::string payload;
  };

  explicit RawNatsClient(uint16_t port) {
    // Close-on-exec keeps the socket out of programs the test starts; a copy held there would keep
    // the connection open after this object closed its own.
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (m_fd < 0 || ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      return;
    }
    // The server speaks first; without its INFO line the client stays not ready, and the
    // destructor still closes the socket.
    const auto info = Line(kWait);
    if (!info || info->rfind("INFO ", 0) != 0) return;
    // With verbose off the server sends no +OK for each command, so the PING is what draws an
    // answer: its PONG shows that CONNECT was accepted.
    Send(R"(CONNECT {"verbose":false,"pedantic":false,"headers":true,"no_responders":true,)"
         R"("protocol":1,"name":"attacker","lang":"raw","version":"0"})"
         "\r\nPING\r\n");
    m_ready = WaitPong();
  }
  ~RawNatsClient() {
    if (m_fd >= 0) ::close(m_fd);
  }
  // A copy would close the same descriptor a second time.
  RawNatsClient(const RawNatsClient&) = delete;
  RawNatsClient& operator=(const RawNatsClient&) = delete;

  bool Ready() const { return m_ready; }

  void Subscribe(const std::string& subject) {
    // Ids start at 1 and are not kept in Message, so a message that matches two subscriptions is
    // queued twice with nothing to tell them apart.
    Send("SUB " + subject + " " + std::to_string(++m_last_sid) + "\r\n");
  }
  void Publish(const std::string& subject, const std::string& reply, const std::string& payload) {
    Send("PUB " + subject + (reply.empty() ? "" : " " + reply) + " " +
         std::to_string(payload.size()) + "\r\n" + payload + "\r\n");
  }
  // `headers` as a raw block, as Message::headers holds it.
  void PublishRaw(const std::string& subject, const std::string& reply, const std::string& headers,
                  const std::string& payload) {
    // The second size covers headers and payload together: an 18-byte block with payload "hi" is
    // announced as "18 20". The block goes out unchecked, its closing blank line being the
    // caller's part.
    Send("HPUB " + subject + (reply.empty() ? "" : " " + reply) + " " +
         std::to_string(headers.size()) + " " + std::to_string(headers.size() + payload.size()) +
         "\r\n" + headers + payload + "\r\n");
  }
  void PublishWithHeaders(const std::string& subject, const std::string& reply,
                          const std::vector<std::pair<std::string, std::string>>& headers,
                          const std::string& payload) {
    std::string block = "NATS/1.0\r\n";
    for (const auto& [name, value] : headers) block += name + ": " + value + "\r\n";
    PublishRaw(subject, reply, block + "\r\n", payload);
  }
  // Everything sent so far has reached the server (and the subscriptions are in place).
  bool Flush() {
    // The server handles one connection's commands in order, so this PONG comes after everything
    // sent before it.
    Send("PING\r\n");
    return WaitPong();
  }

  // The next message within `wait`; nothing when none came.
  std::optional<Message> Next(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
      // The queue is looked at before the clock, so a wait of zero still returns a message already
      // queued.
      if (!m_messages.empty()) {
        Message message = std::move(m_messages.front());
        m_messages.erase(m_messages.begin());
        return message;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ReadOne(left)) return std::nullopt;
    }
  }

 private:
  static constexpr std::chrono::milliseconds kWait{5000};
  static constexpr size_t kCrLf = 2;

  void Send(const std::string& text) {
    size_t sent = 0;
    while (m_fd >= 0 && sent < text.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
      // SIGPIPE that would end the test process.
      const ssize_t wrote = ::send(m_fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (wrote <= 0) return;
      sent += static_cast<size_t>(wrote);
    }
  }

  bool Fill(std::chrono::milliseconds wait) {
    pollfd descriptor{m_fd, POLLIN, 0};
    if (m_fd < 0 || ::poll(&descriptor, 1, static_cast<int>(wait.count())) <= 0) return false;
    char buffer[4096];
    const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    m_buffer.append(buffer, static_cast<size_t>(got));
    return true;
  }

  std::optional<std::string> Line(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // One receive may bring part of a line or several lines; what follows the first line end stays
    // buffered for the next call.
    while (m_buffer.find("\r\n") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !Fill(left)) return std::nullopt;
    }
    const size_t end = m_buffer.find("\r\n");
    std::string line = m_buffer.substr(0, end);
    m_buffer.erase(0, end + kCrLf);
    return line;
  }

  std::optional<std::string> Bytes(size_t size, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // The announced size leaves out the closing line break, which is awaited and dropped too: with
    // size 2, "hi\r\nPING\r\n" gives "hi" and leaves "PING\r\n".
    while (m_buffer.size() < size + kCrLf) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !Fill(left)) return std::nullopt;
    }
    std::string bytes = m_buffer.substr(0, size);
    m_buffer.erase(0, size + kCrLf);
    return bytes;
  }

  static std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    size_t start = 0;
    while (start < line.size()) {
      const size_t end = line.find(' ', start);
      if (end != start) words.push_back(line.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return words;
  }

  // Reads one protocol line (and its payload); false when nothing came within `wait`.
  bool ReadOne(std::chrono::milliseconds wait) {
    const auto line = Line(wait);
    if (!line) return false;
    const auto words = Words(*line);
    if (words.empty()) return true;
    if (words[0] == "PING") {
      Send("PONG\r\n");
    } else if (words[0] == "PONG") {
      ++m_pongs;
    } else if (words[0] == "MSG" && (words.size() == 4 || words.size() == 5)) {
      // MSG <subject> <sid> [reply] <size>
      const auto payload = Bytes(std::stoul(words.back()), kWait);
      // The line is already consumed, so its payload gets the full kWait: giving up after a short
      // `wait` would leave payload bytes to be read as protocol lines. Next can therefore outlast
      // its own limit.
      if (!payload) return false;
      m_messages.push_back({words[1], words.size() == 5 ? words[3] : "", "", *payload});
    } else if (words[0] == "HMSG" && (words.size() == 5 || words.size() == 6)) {
      // HMSG <subject> <sid> [reply] <header size> <total size>
      const size_t header_size = std::stoul(words[words.size() - 2]);
      const auto all = Bytes(std::stoul(words.back()), kWait);
      if (!all) return false;
      m_messages.push_back({words[1], words.size() == 6 ? words[3] : "",
                            all->substr(0, header_size), all->substr(header_size)});
    }
    // Other lines, such as +OK, -ERR or a later INFO, are dropped but count as progress, so
    // callers go on waiting.
    return true;
  }

  bool WaitPong() {
    // Counts from the PONGs seen so far: after the constructor's first one, Flush waits for the
    // second. Each PING sent needs its own wait.
    const uint64_t wanted = m_pongs + 1;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (m_pongs < wanted) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ReadOne(left)) return false;
    }
    return true;
  }

  int m_fd = -1;
  bool m_ready = false;
  uint64_t m_last_sid = 0;
  uint64_t m_pongs = 0;
  std::string m_buffer;
  std::vector<Message> m_messages;
};

}  // namespace calm_nest::test
