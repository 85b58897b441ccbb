/*
 * Plays a Calmnest device on a loopback port so that clients can be timed without a server
 * between. An accepting thread registers each connection and starts a serving thread for it, which
 * cuts the bytes into frames and answers authentications and reads on the spot. The set of open
 * sockets lets the destructor wake serving threads that block in recv; it then joins the accepting
 * thread before the serving ones, so that none can be added behind its back.
 */
#include "direct_calmnest_device.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "calmnest_frame.h"
#include "calmnest_tool_lib/frame_reader.h"
#include "calmnest_tool_lib/wire_frames.h"

namespace calm_nest::bench {

namespace {

namespace cp = calm_nest::calmnest_protocol;
using tools::Frame;

constexpr int kListenBacklog = 256;
constexpr size_t kReadChunk = 4096;
constexpr size_t kAnswerSize = 64;
constexpr size_t kAuthWordSize = 2;

// The 64-byte admission answer (code 100) to a client authentication request.
Frame AcceptAnswer(const Frame& request) {
  // The request must be at least a full client authentication frame, which Serve checks, as the
  // copies below read from it unchecked. The answer's own length and code are written after the
  // copied start, and sealing comes last, over the final bytes.
  Frame answer(kAnswerSize, 0);
  std::memcpy(answer.data(), request.data(), cp::kDeviceIdOffset + DeviceId::kSize);
  cp::WriteU16(answer.data() + cp::kByteDataLengthOffset,
               static_cast<uint16_t>(kAnswerSize - cp::kLengthFieldBias));
  answer[cp::kFunctionCodeOffset] = tools::kAuthAcceptedCode;
  std::memcpy(answer.data() + tools::kAuthWordOffset, request.data() + tools::kAuthWordOffset,
              kAuthWordSize);
  cp::SealFrame(answer.data(), answer.size());
  return answer;
}

// Register data for every range of a read, register i holding i.
Frame ReadAnswer(const Frame& request, const tools::FrameHeader& header) {
  std::vector<tools::RegisterBlock> blocks;
  for (const tools::ReadRange& range : tools::ParseReadRequest(request)) {
    tools::RegisterBlock block{range.start, {}};
    block.values.resize(range.count);
    // A range of 10 from 350 yields 350 to 359, the values the load clients check; the cast wraps
    // past 65535.
    for (uint16_t i = 0; i < range.count; ++i)
      block.values[i] = static_cast<uint16_t>(range.start + i);
    blocks.push_back(std::move(block));
  }
  return tools::BuildRegisterData(header.address, blocks);
}

bool SendAll(int socket, const Frame& frame) {
  size_t sent = 0;
  while (sent < frame.size()) {
    const ssize_t n = ::send(socket, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

DirectCalmnestDevice::DirectCalmnestDevice() {
  m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_listener < 0) throw std::runtime_error("cannot open the direct device's socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at 0, so the kernel picks a free one and getsockname tells which.
  socklen_t length = sizeof(address);
  if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(m_listener, kListenBacklog) != 0 ||
      ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Saved before close, which may change errno. The destructor does not run when the constructor
    // throws, so the listener is closed here.
    const std::string error = std::strerror(errno);
    ::close(m_listener);
    throw std::runtime_error("the direct device cannot listen on 127.0.0.1: " + error);
  }
  m_port = ntohs(address.sin_port);
  // Started last, once the listener and the port are set.
  m_accepting = std::thread([this] { AcceptLoop(); });
}

DirectCalmnestDevice::~DirectCalmnestDevice() {
  {
    // Shutting a socket down wakes the thread blocked in recv on it, but leaves closing to that
    // thread.
    std::lock_guard lock(m_mutex);
    m_stopping = true;
    for (const int socket : m_open) ::shutdown(socket, SHUT_RDWR);
  }
  ::shutdown(m_listener, SHUT_RDWR);
  // After this join no further serving thread can appear.
  m_accepting.join();
  std::vector<std::thread> serving;
  {
    std::lock_guard lock(m_mutex);
    // Moved out so that the joins run without the lock: each serving thread needs it to remove its
    // socket before it ends.
    serving.swap(m_serving);
  }
  for (auto& thread : serving) thread.join();
  ::close(m_listener);
}

void DirectCalmnestDevice::AcceptLoop() {
  while (true) {
    const int socket = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket < 0) {
      // These two concern a single call or connection; other errors, such as the one after the
      // listener's shutdown, end the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    const int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    std::lock_guard lock(m_mutex);
    // A connection accepted after the destructor went through m_open would never be shut down, and
    // its thread could not be joined.
    if (m_stopping) {
      ::close(socket);
      return;
    }
    m_open.insert(socket);
    m_serving.emplace_back([this, socket] { Serve(socket); });
  }
}

void DirectCalmnestDevice::Serve(int socket) {
  tools::FrameReader reader;
  uint8_t chunk[kReadChunk];
  bool open = true;
  while (open) {
    const ssize_t n = ::recv(socket, chunk, sizeof(chunk), 0);
    if (n <= 0) break;
    reader.Append(chunk, static_cast<size_t>(n));
    while (auto frame = reader.Next()) {
      const auto header = tools::ReadHeader(*frame);
      // Frames without a readable header, and below those of other kinds, get no answer and leave
      // the connection open.
      if (!header) continue;
      Frame answer;
      if (header->function_code == tools::kClientAuthCode &&
          frame->size() >= tools::kClientAuthFrameSize) {
        answer = AcceptAnswer(*frame);
      } else if (header->function_code == tools::kClientReadCode) {
        answer = ReadAnswer(*frame, *header);
      }
      if (!answer.empty() && !SendAll(socket, answer)) {
        open = false;
        break;
      }
    }
  }
  // Removal and close share one lock, so the destructor cannot shut down a descriptor number that
  // has meanwhile been given to something else.
  std::lock_guard lock(m_mutex);
  m_open.erase(socket);
  ::close(socket);
}

}  // namespace calm_nest::bench
