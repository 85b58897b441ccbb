/*
 * Answers Modbus TCP requests from a fixed register map, with libmodbus doing the protocol work
 * over sockets opened here. The constructor prepares the map and the listener and then starts
 * AcceptLoop(), which hands each connection to a thread running Serve(). Shutdown goes the other
 * way: sockets are shut down to wake blocked threads, the threads are joined, and only then is the
 * map freed.
 */
#include "in_process_modbus_device.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace calm_nest::bench {

namespace {

constexpr int kListenBacklog = 64;

// Reads errno, so nothing that may change it should come between the failed call and this one.
[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + modbus_strerror(errno));
}

}  // namespace

InProcessModbusDevice::InProcessModbusDevice() {
  // Only holding registers exist; the three other tables have size 0, so libmodbus answers
  // requests for them with an exception.
  m_mapping = modbus_mapping_new(0, 0, kHoldingRegisters, 0);
  if (m_mapping == nullptr) Fail("cannot allocate the register map");
  for (int i = 0; i < kHoldingRegisters; ++i) {
    m_mapping->tab_registers[i] = static_cast<uint16_t>(i);
  }

  m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_listener < 0) {
    // The destructor does not run when the constructor throws, so what was acquired is released by
    // hand.
    modbus_mapping_free(m_mapping);
    Fail("cannot open the device's socket");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; getsockname() below then fills in the real port.
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(m_listener, kListenBacklog) != 0 ||
      ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Saved because the cleanup calls may overwrite it before Fail() reads it.
    const int error = errno;
    ::close(m_listener);
    modbus_mapping_free(m_mapping);
    errno = error;
    Fail("cannot listen on 127.0.0.1");
  }
  m_port = ntohs(address.sin_port);
  // Started last, when the map, listener and port are final and nothing after it can fail.
  m_accepting = std::thread([this] { AcceptLoop(); });
}

InProcessModbusDevice::~InProcessModbusDevice() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
    // Done under the same lock as setting the flag: a new socket is either in m_open already and
    // shut down here, or AcceptLoop() sees m_stopping and closes it.
    for (const int socket : m_open) ::shutdown(socket, SHUT_RDWR);
  }
  // Wakes the accepting thread: accept() fails on a listener that was shut down.
  ::shutdown(m_listener, SHUT_RDWR);
  m_accepting.join();
  std::vector<std::thread> serving;
  {
    std::lock_guard lock(m_mutex);
    // The threads are joined outside the lock, because Serve() needs m_mutex to finish and would
    // otherwise deadlock.
    serving.swap(m_serving);
  }
  for (auto& thread : serving) thread.join();
  ::close(m_listener);
  modbus_mapping_free(m_mapping);
}

void InProcessModbusDevice::AcceptLoop() {
  while (true) {
    const int socket = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket < 0) {
      // An interrupted call or a peer that gave up early concerns one attempt only; other errors
      // end the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    const int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    std::lock_guard lock(m_mutex);
    if (m_stopping) {
      ::close(socket);
      return;
    }
    m_open.insert(socket);
    m_serving.emplace_back([this, socket] { Serve(socket); });
  }
}

void InProcessModbusDevice::Serve(int socket) {
  // The context only carries the TCP framing; the address given here is never dialled.
  modbus_t* context = modbus_new_tcp("127.0.0.1", 0);
  if (context != nullptr && modbus_set_socket(context, socket) == 0) {
    uint8_t request[MODBUS_TCP_MAX_ADU_LENGTH];
    while (true) {
      const int size = modbus_receive(context, request);
      if (size < 0) break;
      // 0: a request for another unit, left unanswered.
      if (size > 0 && modbus_reply(context, request, size, m_mapping) < 0) break;
    }
  }
  // Frees the context but leaves the socket open, so it is closed separately below.
  if (context != nullptr) modbus_free(context);
  std::lock_guard lock(m_mutex);
  // Removed before closing and under the lock: a closed descriptor number can be reused, and the
  // destructor must not shut down a stranger's socket.
  m_open.erase(socket);
  ::close(socket);
}

}  // namespace calm_nest::bench
