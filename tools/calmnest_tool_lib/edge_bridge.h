#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "calm_nest/device_id.h"
#include "calmnest_tool_lib/stream_connection.h"
#include "calmnest_tool_lib/wire_frames.h"

namespace calm_nest::tools {

// The wait between two dials: from `first`, doubling on every failure up to `last`; Reset starts
// the doubling again.
class ReconnectBackoff {
 public:
  ReconnectBackoff(std::chrono::milliseconds first, std::chrono::milliseconds last);

  // The wait before the next dial; the one after it is twice as long, up to `last`.
  std::chrono::milliseconds Next();
  void Reset() { m_next = m_first; }

 private:
  std::chrono::milliseconds m_first;
  std::chrono::milliseconds m_last;
  std::chrono::milliseconds m_next;
};

struct EdgeBridgeSettings {
  // The server's Modbus device port.
  Endpoint server;
  // The Modbus TCP device beside the bridge; always plain TCP.
  Endpoint device{"127.0.0.1", 502, false, ""};
  // What the registration frame carries.
  DeviceId id;
  PasswordField password{};
  bool reconnect = true;
  // Report every relayed chunk with its size.
  bool report_bytes = false;
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds reconnect_first{500};
  std::chrono::milliseconds reconnect_last{10000};
  // A bridge that lasted this long starts the back-off from reconnect_first again.
  std::chrono::milliseconds stable_after{5000};
};

struct EdgeEvent {
  enum class Kind {
    Registered,     // the server connection is up and the registration frame written
    Bridging,       // the device connection is up too; bytes flow both ways
    ConnectFailed,  // a dial failed, or the registration could not be written
    Disconnected,   // an established bridge ended; both connections are closed
    Bytes,          // a chunk was relayed (only with report_bytes)
    Notice,         // something about the serial line users want to see: an answer given up
    Finished,       // the bridge stopped for good
  };
  Kind kind;
  std::string text;  // a line for people
};

using EdgeEventHandler = std::function<void(const EdgeEvent&)>;

// The thread and waiting side shared by the edge's engines (the TCP bridge, the serial gateway): an
// engine runs on the runner's io_context and reports through Events(); the runner keeps what the
// owner waits for. The owner must call Stop before it destroys its engine, and must declare the
// runner before the engine so the io_context outlives it.
//
// Threads: Start, Stop and the Wait functions are called by the owner's thread; events and the
// finished callback run on the I/O thread and must not call Stop. m_mutex guards the state the
// waits look at.
class EdgeRunner {
 public:
  explicit EdgeRunner(EdgeEventHandler on_event);
  ~EdgeRunner();

  EdgeRunner(const EdgeRunner&) = delete;
  EdgeRunner& operator=(const EdgeRunner&) = delete;

  boost::asio::io_context& Io() { return m_io; }
  // The handler to give the engine; it forwards to the owner's handler and tracks the state.
  EdgeEventHandler Events() {
    return [this](const EdgeEvent& event) { OnEvent(event); };
  }

  // `start_engine` runs on the caller's thread before the I/O thread starts.
  void Start(const std::function<void()>& start_engine, std::function<void()> on_finished);
  // `stop_engine` asks the engine to end; the runner then waits a grace period for it to finish.
  void Stop(const std::function<void()>& stop_engine);
  bool WaitUntilFinished(std::chrono::milliseconds timeout);
  bool WaitUntilBridging(std::chrono::milliseconds timeout);
  bool IsBridging() const;

 private:
  static constexpr std::chrono::seconds kStopGrace{2};

  void OnEvent(const EdgeEvent& event);

  const EdgeEventHandler m_on_event;
  boost::asio::io_context m_io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
  std::function<void()> m_on_finished;
  std::thread m_thread;

  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_bridging = false;  // guarded by m_mutex
  bool m_finished = false;  // guarded by m_mutex
};

// Puts a Modbus TCP device that only listens onto the server's Modbus device port. One attempt:
// dial the server, write the Calmnest device authentication frame as the registration, then dial
// the device, and from then on copy bytes unchanged both ways. The device is dialled only once the
// server has the registration, so no device connection is held while the server is unreachable;
// a device that cannot be reached closes the server connection again at once, so the server never
// keeps a registered device that cannot answer. When either side ends, the other is closed too and
// the bridge dials again after a back-off, unless reconnection is off.
//
// Each direction has one read and one write in flight at most: the next read starts when the
// previous chunk has been written, so a slow side holds the other back through TCP.
//
// Threads: the bridge runs on its runner's I/O thread (see EdgeRunner).
class EdgeBridge {
 public:
  // Throws std::runtime_error when the TLS CA file cannot be loaded.
  explicit EdgeBridge(EdgeBridgeSettings settings, EdgeEventHandler on_event = {});
  ~EdgeBridge();

  EdgeBridge(const EdgeBridge&) = delete;
  EdgeBridge& operator=(const EdgeBridge&) = delete;

  // `on_finished` runs once the bridge has stopped for good: without reconnection after the first
  // failure or end, otherwise only after Stop.
  void Start(std::function<void()> on_finished = {});
  void Stop();
  bool WaitUntilFinished(std::chrono::milliseconds timeout);
  // Waits until bytes flow between the server and the device.
  bool WaitUntilBridging(std::chrono::milliseconds timeout);
  bool IsBridging() const;

  const EdgeBridgeSettings& Settings() const { return m_settings; }

 private:
  class Link;

  const EdgeBridgeSettings m_settings;
  EdgeRunner m_runner;
  std::shared_ptr<Link> m_link;
};

}  // namespace calm_nest::tools
