#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "calm_nest/device_id.h"
#include "calmnest_tool_lib/wire_frames.h"
#include "test_certificate.h"

namespace calm_nest::tools::test {

// A stand-in for the Calmnest server in loopback tests: a device port and a client port on
// 127.0.0.1 (bound to port 0), plain or TLS with a fresh self-signed certificate.
//
// A device is admitted by a 68-byte code 31 frame. A client's 82-byte code 131 frame is answered
// 100 when a device with that id is connected and the passwords match, 101 when they differ and
// 102 when the device is not there. After admission a client's requests go to its device with the
// client code minus 100 under an id of the server's own, and the device's answers come back under
// the client's id, as the real dispatcher routes them; with the device gone a request is answered
// 102 at once. Anything else closes the connection.
//
// Threads: one I/O thread of its own runs every session; the test-facing methods lock m_mutex,
// which guards the records below.
class FakeCalmnestServer {
 public:
  explicit FakeCalmnestServer(bool tls = false);
  ~FakeCalmnestServer();

  uint16_t DevicePort() const { return m_device_port; }
  uint16_t ClientPort() const { return m_client_port; }
  const std::string& CertificatePem() const { return m_certificate.certificate_pem; }

  // Requests from clients are dropped instead of forwarded.
  void SetSwallowRequests(bool swallow);
  // A client read (137) of more than `max` registers is answered 102 under the request's own id,
  // as the server's pacing refuses a read beyond MAX_REGS_FOR_REQ; 0 refuses none.
  void SetMaxRegistersPerRead(size_t max);
  // Closes every device connection.
  void DropDevices();

  size_t DeviceAdmissions() const;
  std::optional<PasswordField> PasswordOf(const DeviceId& id) const;
  size_t ConnectedDevices() const;
  // Frames forwarded to devices, as forwarded.
  std::vector<Frame> ForwardedToDevices() const;
  // The most requests that waited for a device's answer at one time.
  size_t MostWaiting() const;

 private:
  class Session;
  struct Route {
    std::weak_ptr<Session> client;
    uint32_t client_request_id = 0;
  };

  void Accept(boost::asio::ip::tcp::acceptor& acceptor, bool device_port);
  void OnFrame(const std::shared_ptr<Session>& session, Frame&& frame);
  void OnDeviceFrame(const std::shared_ptr<Session>& session, Frame&& frame);
  void OnClientFrame(const std::shared_ptr<Session>& session, Frame&& frame);
  void OnClosed(const std::shared_ptr<Session>& session);

  TestCertificate m_certificate;
  std::unique_ptr<boost::asio::ssl::context> m_tls;
  boost::asio::io_context m_io;
  boost::asio::ip::tcp::acceptor m_device_acceptor;
  boost::asio::ip::tcp::acceptor m_client_acceptor;
  uint16_t m_device_port = 0;
  uint16_t m_client_port = 0;

  // I/O thread only.
  std::map<uint32_t, Route> m_routes;
  uint32_t m_next_request_id = 1;
  std::vector<std::shared_ptr<Session>> m_sessions;

  mutable std::mutex m_mutex;
  std::unordered_map<DeviceId, std::weak_ptr<Session>> m_devices;  // guarded by m_mutex
  std::unordered_map<DeviceId, PasswordField> m_passwords;         // guarded by m_mutex
  size_t m_admissions = 0;                                         // guarded by m_mutex
  bool m_swallow = false;                                          // guarded by m_mutex
  size_t m_max_registers_per_read = 0;                             // guarded by m_mutex
  std::vector<Frame> m_forwarded;                                  // guarded by m_mutex
  size_t m_most_waiting = 0;                                       // guarded by m_mutex

  std::thread m_thread;
};

}  // namespace calm_nest::tools::test
