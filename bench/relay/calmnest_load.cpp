/*
 * Drives blocking Calmnest clients against one port and gathers their latencies and failures. Each
 * client thread has its own socket and its own outcome, so the threads share only the settings,
 * the barrier that releases them and the start time set there. A client connects, authenticates
 * and then sends reads one at a time; a failed read closes the connection, and the loop connects
 * and authenticates again before the next read. The outcomes are merged once the threads are
 * joined, while the probe walks the same steps once on the caller's thread.
 */
#include "calmnest_load.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "calmnest_tool_lib/frame_reader.h"

namespace calm_nest::bench {

namespace {

using Clock = std::chrono::steady_clock;
using tools::Frame;

constexpr size_t kReadChunk = 4096;
constexpr uint32_t kAuthRequestId = 0;
// Distinct ranges step through the register space in blocks of this size, so that a range comes
// round again only after 65536 / kRangeStride others.
constexpr uint32_t kRegisterSpace = 65536;
constexpr std::chrono::milliseconds kReconnectPause{10};

// A blocking connection that cuts Calmnest frames; closes its socket on destruction.
class BlockingFrameSocket {
 public:
  BlockingFrameSocket() = default;
  ~BlockingFrameSocket() { Close(); }
  BlockingFrameSocket(const BlockingFrameSocket&) = delete;
  BlockingFrameSocket& operator=(const BlockingFrameSocket&) = delete;

  std::string Connect(const std::string& host, uint16_t port) {
    // Drops the old socket and any half-received frame with it, so that bytes of an earlier
    // connection cannot be cut together with those of the new one.
    Close();
    m_reader = tools::FrameReader();
    m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_socket < 0) return std::string("socket: ") + std::strerror(errno);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // Takes dotted IPv4 addresses only, no host names: "localhost" ends here as a bad address.
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return "bad address " + host;
    if (::connect(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      return "cannot connect to " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
    }
    // Requests are small and sent one by one, so Nagle's algorithm must not hold them back and add
    // to the latency.
    const int on = 1;
    ::setsockopt(m_socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return {};
  }

  void Close() {
    if (m_socket >= 0) ::close(m_socket);
    m_socket = -1;
  }

  bool Send(const Frame& frame) {
    size_t sent = 0;
    while (sent < frame.size()) {
      // A send may take only part of the frame, hence the loop; MSG_NOSIGNAL turns a closed peer
      // into an error here instead of a SIGPIPE that would end the process.
      const ssize_t n = ::send(m_socket, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // The next frame, or nothing when the connection ended or `timeout` passed.
  std::optional<Frame> Receive(std::chrono::milliseconds timeout) {
    // Fixed once for the whole call, so that bytes trickling in without completing a frame cannot
    // extend the wait.
    const auto deadline = Clock::now() + timeout;
    while (true) {
      // One recv may bring several frames, so what is already buffered is handed out before the
      // socket is touched.
      if (auto frame = m_reader.Next()) return frame;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd waiting{m_socket, POLLIN, 0};
      // A time-out or an interrupted poll goes round again, where the time left decides.
      if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = ::recv(m_socket, m_chunk, sizeof(m_chunk), 0);
      if (n <= 0) return std::nullopt;
      m_reader.Append(m_chunk, static_cast<size_t>(n));
    }
  }

 private:
  int m_socket = -1;
  tools::FrameReader m_reader;
  uint8_t m_chunk[kReadChunk];
};

// Must be the first exchange on a connection. It uses request id 0 and reads count from 1, so the
// two cannot be confused; empty text means admitted.
std::string Authenticate(BlockingFrameSocket& socket, const CalmnestLoadSettings& settings) {
  tools::ClientAuthRequest request;
  request.address = {kAuthRequestId, 0, settings.device};
  request.password = settings.password;
  if (!socket.Send(tools::BuildClientAuth(request))) return "authentication request not sent";
  const auto frame = socket.Receive(settings.response_timeout);
  if (!frame) return "no authentication answer";
  const auto answer = tools::ParseAuthAnswer(*frame);
  if (!answer) return "the first answer was no authentication answer";
  if (answer->header.function_code != tools::kAuthAcceptedCode) {
    return "authentication answered " + std::to_string(answer->header.function_code);
  }
  return {};
}

// Client c's request n takes slot n * clients + c, so clients never meet on a slot until the slots
// wrap. With 10 registers there are 65536 / 10 = 6553 slots; client 3 of 16 reads from (2 * 16 +
// 3) * 10 = 350 at sequence 2. The last slot starts at 65520, so no range runs past register
// 65535. The register count must not be 0.
uint16_t RangeStart(const CalmnestLoadSettings& settings, int client, uint64_t sequence) {
  if (settings.pattern == CalmnestReadPattern::SameRange) return 0;
  const uint64_t slots = kRegisterSpace / settings.register_count;
  const uint64_t slot =
      (sequence * static_cast<uint64_t>(settings.clients) + static_cast<uint64_t>(client)) % slots;
  return static_cast<uint16_t>(slot * settings.register_count);
}

// Sends one read and waits for its answer; empty text on success.
std::string ReadOnce(BlockingFrameSocket& socket, const CalmnestLoadSettings& settings,
                     uint32_t request_id, uint16_t start) {
  const Frame request = tools::BuildReadRequest(
      {request_id, 0, settings.device}, tools::kClientReadCode, {{start, settings.register_count}});
  if (!socket.Send(request)) return "request not sent";
  while (true) {
    const auto frame = socket.Receive(settings.response_timeout);
    if (!frame) return "no answer in time";
    const auto header = tools::ReadHeader(*frame);
    if (!header) return "short frame";
    // Checked before the request id, so this code ends the read whichever request it names.
    if (header->function_code == tools::kDeviceAwayCode) return "device away (102)";
    if (header->address.request_id != request_id) continue;  // late answer of an earlier request
    if (header->function_code != tools::kRegisterDataCode) {
      return "answer with code " + std::to_string(header->function_code);
    }
    const auto blocks = tools::ParseRegisterData(*frame);
    if (blocks.size() != 1 || blocks[0].start != start ||
        blocks[0].values.size() != settings.register_count) {
      return "answer with other registers";
    }
    for (size_t i = 0; i < blocks[0].values.size(); ++i) {
      // The cast wraps the expected value at 65536, as a register holds 16 bits.
      if (blocks[0].values[i] != static_cast<uint16_t>(start + i)) return "unexpected values";
    }
    return {};
  }
}

struct ClientOutcome {
  uint64_t answered = 0;
  uint64_t failed = 0;
  std::string first_error;
  std::vector<std::chrono::nanoseconds> latencies;
  // Keeps the first message only; it does not count, as the caller decides whether the failure
  // falls in the measured window.
  void Fail(std::string what) {
    if (first_error.empty()) first_error = std::move(what);
  }
};

// A template because the barrier's type contains the lambda it runs on completion, which has no
// name to write here.
template <typename Barrier>
void RunClient(const CalmnestLoadSettings& settings, int index, Barrier& ready,
               const Clock::time_point& begin, ClientOutcome& outcome) {
  BlockingFrameSocket socket;
  std::string error = socket.Connect(settings.host, settings.port);
  if (error.empty()) error = Authenticate(socket, settings);
  bool connected = error.empty();
  if (!connected) outcome.Fail(error);
  // Reached even after a failed connect: the barrier counts every client, and one that stayed away
  // would block the others for good. `begin` is written before any thread is released, so reading
  // it afterwards needs no lock.
  ready.arrive_and_wait();
  const Clock::time_point measure_from = begin + settings.warm_up;
  const Clock::time_point until = measure_from + settings.measured;
  uint32_t request_id = kAuthRequestId;
  uint64_t sequence = 0;
  while (Clock::now() < until) {
    if (!connected) {
      // Keeps a client from spinning on a server that refuses it; failed reconnects are neither
      // counted nor recorded.
      std::this_thread::sleep_for(kReconnectPause);
      error = socket.Connect(settings.host, settings.port);
      if (error.empty()) error = Authenticate(socket, settings);
      connected = error.empty();
      continue;
    }
    const auto sent = Clock::now();
    error = ReadOnce(socket, settings, ++request_id, RangeStart(settings, index, sequence++));
    const auto answered = Clock::now();
    // The time of the answer decides, not that of the request: with the default settings, answers
    // from 200 ms up to 2200 ms after the start count.
    const bool counted = answered >= measure_from && answered < until;
    if (error.empty()) {
      if (counted) {
        ++outcome.answered;
        outcome.latencies.push_back(answered - sent);
      }
      continue;
    }
    if (counted) ++outcome.failed;
    outcome.Fail(error);
    // A late answer may still be on its way, so the connection is given up rather than reused.
    socket.Close();
    connected = false;
  }
}

}  // namespace

ModbusLoadResult RunCalmnestLoad(const CalmnestLoadSettings& settings) {
  const auto clients = static_cast<size_t>(std::max(settings.clients, 1));
  // Sized before the threads start and not resized, as each thread holds a reference to its
  // element.
  std::vector<ClientOutcome> outcomes(clients);
  Clock::time_point begin;
  std::barrier ready(static_cast<std::ptrdiff_t>(clients),
                     [&begin]() noexcept { begin = Clock::now(); });
  {
    // The jthreads join at the end of this block, so the outcomes are complete before they are
    // merged.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < clients; ++i) {
      threads.emplace_back(
          [&, i] { RunClient(settings, static_cast<int>(i), ready, begin, outcomes[i]); });
    }
  }
  ModbusLoadResult result;
  // Only answers inside the window were counted, so the window itself is the time to divide by.
  result.elapsed = settings.measured;
  for (auto& outcome : outcomes) {
    result.answered += outcome.answered;
    result.failed += outcome.failed;
    // Taken from the lowest-numbered client that has one, which need not be the earliest failure
    // in time.
    if (result.first_error.empty()) result.first_error = outcome.first_error;
    result.latencies.insert(result.latencies.end(), outcome.latencies.begin(),
                            outcome.latencies.end());
  }
  // Each client's latencies come in order of time; the result promises them ascending.
  std::sort(result.latencies.begin(), result.latencies.end());
  return result;
}

std::string ProbeCalmnestRead(const CalmnestLoadSettings& settings) {
  BlockingFrameSocket socket;
  std::string error = socket.Connect(settings.host, settings.port);
  if (error.empty()) error = Authenticate(socket, settings);
  if (error.empty()) error = ReadOnce(socket, settings, kAuthRequestId + 1, 0);
  return error;
}

}  // namespace calm_nest::bench
