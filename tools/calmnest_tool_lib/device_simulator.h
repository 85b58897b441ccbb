#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "calm_nest/device_id.h"
#include "calmnest_tool_lib/frame_connection.h"
#include "calmnest_tool_lib/simulated_registers.h"
#include "calmnest_tool_lib/wire_frames.h"

namespace calm_nest::tools {

struct DeviceSimulatorSettings {
  Endpoint endpoint;
  // Device k (0-based) uses DeviceIdAt(first_id, k).
  DeviceId first_id;
  PasswordField password{};
  size_t devices = 1;
  RegisterInit init;
  std::chrono::milliseconds answer_delay{0};
  bool reconnect = true;
  // Report every received frame as an event.
  bool report_frames = false;
  std::chrono::milliseconds connect_timeout{5000};
  // Waits between attempts double from the first to the last; a connection that carried a frame
  // or lasted kStableConnection starts the doubling again.
  std::chrono::milliseconds reconnect_first{500};
  std::chrono::milliseconds reconnect_last{10000};
};

struct DeviceEvent {
  enum class Kind {
    Connected,      // connected and the authentication frame is queued
    ConnectFailed,  // a dial failed
    Disconnected,   // an established connection ended
    Frame,          // a frame arrived (only with report_frames)
    Finished,       // the device stopped for good
  };
  Kind kind;
  size_t index = 0;
  DeviceId id;
  std::string text;  // a line for people, naming the device
};

using DeviceEventHandler = std::function<void(const DeviceEvent&)>;

// One simulated device: dials the server's device port, sends its authentication frame, answers
// what the server sends it from its registers (see SimulatedRegisters), and dials again with
// back-off when the connection fails or ends, unless reconnection is off.
//
// Ownership: created and held by DeviceSimulator; pending handlers hold it too.
// Threads: everything runs on the simulator's single I/O thread; Stop may be called from any
// thread (it posts). The registers have their own lock; IsConnected is atomic.
class SimulatedDevice : public std::enable_shared_from_this<SimulatedDevice> {
 public:
  static constexpr std::chrono::seconds kStableConnection{5};
  // The server answers an admitted device with a read at once and closes a refused one (a
  // password other than the pinned one, an id beyond its limits) at once: a connection the server
  // ends within this time without having sent a frame was refused.
  static constexpr std::chrono::seconds kRefusalWindow{2};
  static constexpr const char* kRefusedText = "wrong password or id refused by the server";

  SimulatedDevice(boost::asio::io_context& io, const DeviceSimulatorSettings& settings,
                  size_t index, std::shared_ptr<boost::asio::ssl::context> tls,
                  DeviceEventHandler on_event, std::function<void()> on_finished);

  void Start();
  void Stop();

  const DeviceId& Id() const { return m_id; }
  bool IsConnected() const { return m_connected.load(); }
  SimulatedRegisters& Registers() { return m_registers; }

 private:
  void Dial();
  void OnConnected(const std::shared_ptr<FrameConnection>& connection,
                   const boost::system::error_code& error);
  void OnFrame(const std::shared_ptr<FrameConnection>& connection, Frame&& frame);
  void OnClosed(const boost::system::error_code& error);
  // Dials again after the current back-off, or finishes when reconnection is off.
  void RetryOrFinish(DeviceEvent::Kind kind, const std::string& what);
  void Finish();
  void Report(DeviceEvent::Kind kind, const std::string& text);

  boost::asio::io_context& m_io;
  const DeviceSimulatorSettings& m_settings;
  const size_t m_index;
  const DeviceId m_id;
  const std::string m_name;  // "device <index> <id> <label>"
  const std::shared_ptr<boost::asio::ssl::context> m_tls;
  const DeviceEventHandler m_on_event;
  const std::function<void()> m_on_finished;

  SimulatedRegisters m_registers;
  std::shared_ptr<FrameConnection> m_connection;
  boost::asio::steady_timer m_retry_timer;
  std::chrono::milliseconds m_backoff;
  std::chrono::steady_clock::time_point m_connected_at;
  bool m_frame_seen = false;
  bool m_stopping = false;
  bool m_finished = false;
  std::atomic<bool> m_connected{false};
};

// Runs `devices` simulated devices, one connection each, on one I/O thread of its own.
//
// Threads: Start, Stop and WaitUntilFinished are called by the owner's thread; events and the
// finished callback run on the I/O thread and must not call Stop.
class DeviceSimulator {
 public:
  // Throws std::runtime_error when the TLS CA file cannot be loaded.
  DeviceSimulator(DeviceSimulatorSettings settings, DeviceEventHandler on_event = {});
  ~DeviceSimulator();

  DeviceSimulator(const DeviceSimulator&) = delete;
  DeviceSimulator& operator=(const DeviceSimulator&) = delete;

  // `on_finished` runs once every device has stopped for good (only happens without reconnection,
  // or after Stop).
  void Start(std::function<void()> on_finished = {});
  void Stop();
  bool WaitUntilFinished(std::chrono::milliseconds timeout);
  bool WaitUntilConnected(size_t count, std::chrono::milliseconds timeout);

  size_t DeviceCount() const { return m_devices.size(); }
  size_t ConnectedCount() const;
  const DeviceId& IdOf(size_t index) const { return m_devices.at(index)->Id(); }
  SimulatedRegisters& Registers(size_t index) { return m_devices.at(index)->Registers(); }

 private:
  static constexpr std::chrono::seconds kStopGrace{2};

  void OnDeviceFinished();
  void OnEvent(const DeviceEvent& event);

  const DeviceSimulatorSettings m_settings;
  const DeviceEventHandler m_on_event;
  boost::asio::io_context m_io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
  std::vector<std::shared_ptr<SimulatedDevice>> m_devices;
  std::function<void()> m_on_finished;
  std::thread m_thread;

  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  size_t m_finished_count = 0;  // guarded by m_mutex
  bool m_all_finished = false;  // guarded by m_mutex
};

}  // namespace calm_nest::tools
