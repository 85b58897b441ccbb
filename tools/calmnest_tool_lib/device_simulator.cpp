#include "calmnest_tool_lib/device_simulator.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <utility>

#include "calmnest_tool_lib/device_credentials.h"

namespace calm_nest::tools {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The authentication frame's request id and echo word are not read by the server.
constexpr uint32_t kAuthRequestId = 0;
constexpr uint16_t kAuthEchoWord = 0;

// The server ended the connection (as opposed to a failure on this side).
bool ClosedByPeer(const error_code& error) {
  return error == asio::error::eof || error == asio::error::connection_reset ||
         error == asio::ssl::error::stream_truncated;
}

std::string DeviceName(size_t index, const DeviceId& id) {
  return "device " + std::to_string(index) + " " + FormatDeviceId(id) + " " + id.Label();
}

}  // namespace

// `settings` is kept by reference and must outlive the device. m_id has to be initialized before
// m_name, which is built from it; the order of declaration in the class decides this.
SimulatedDevice::SimulatedDevice(asio::io_context& io, const DeviceSimulatorSettings& settings,
                                 size_t index, std::shared_ptr<asio::ssl::context> tls,
                                 DeviceEventHandler on_event, std::function<void()> on_finished)
    : m_io(io),
      m_settings(settings),
      m_index(index),
      m_id(DeviceIdAt(settings.first_id, index)),
      m_name(DeviceName(index, m_id)),
      m_tls(std::move(tls)),
      m_on_event(std::move(on_event)),
      m_on_finished(std::move(on_finished)),
      m_registers(settings.init),
      m_retry_timer(io),
      m_backoff(settings.reconnect_first) {}

void SimulatedDevice::Start() {
  asio::post(m_io, [self = shared_from_this()] { self->Dial(); });
}

void SimulatedDevice::Stop() {
  asio::post(m_io, [self = shared_from_this()] {
    if (self->m_stopping) return;
    self->m_stopping = true;
    // Cancelling makes the waiting retry handler run with an error and call Finish too; m_finished
    // turns the second call into a no-op.
    self->m_retry_timer.cancel();
    if (self->m_connection) {
      self->m_connection->Close();  // OnConnected or OnClosed finishes
    } else {
      self->Finish();
    }
  });
}

void SimulatedDevice::Report(DeviceEvent::Kind kind, const std::string& text) {
  if (m_on_event) m_on_event(DeviceEvent{kind, m_index, m_id, m_name + ": " + text});
}

void SimulatedDevice::Dial() {
  if (m_stopping) return Finish();
  m_frame_seen = false;
  auto connection = std::make_shared<FrameConnection>(m_io, m_settings.endpoint, m_tls);
  m_connection = connection;
  connection->AsyncConnect(m_settings.connect_timeout,
                           [self = shared_from_this(), connection](const error_code& error) {
                             self->OnConnected(connection, error);
                           });
}

void SimulatedDevice::OnConnected(const std::shared_ptr<FrameConnection>& connection,
                                  const error_code& error) {
  if (error) {
    m_connection.reset();
    if (m_stopping) return Finish();
    return RetryOrFinish(
        DeviceEvent::Kind::ConnectFailed,
        "cannot connect to " + m_settings.endpoint.Describe() + ": " + error.message());
  }
  // The handlers live inside the connection, so they hold it and this device weakly.
  std::weak_ptr<SimulatedDevice> weak = weak_from_this();
  std::weak_ptr<FrameConnection> weak_connection = connection;
  connection->StartReading(
      [weak, weak_connection](Frame&& frame) {
        auto self = weak.lock();
        auto live = weak_connection.lock();
        if (self && live) self->OnFrame(live, std::move(frame));
      },
      [weak](const error_code& reason) {
        if (auto self = weak.lock()) self->OnClosed(reason);
      });
  // Reading is started first, so the handlers are in place before the server can answer the
  // authentication.
  connection->Send(BuildDeviceAuth({kAuthRequestId, kAuthEchoWord, m_id}, m_settings.password));
  m_connected_at = std::chrono::steady_clock::now();
  // Set before Report, because the event wakes WaitUntilConnected, which then counts these flags.
  m_connected = true;
  Report(DeviceEvent::Kind::Connected,
         "connected to " + m_settings.endpoint.Describe() + ", authentication sent");
}

void SimulatedDevice::OnFrame(const std::shared_ptr<FrameConnection>& connection, Frame&& frame) {
  m_frame_seen = true;
  if (m_settings.report_frames) Report(DeviceEvent::Kind::Frame, "<- " + DescribeFrame(frame));
  // An empty result means that the frame calls for no answer.
  auto answer = m_registers.Answer(frame, m_id);
  if (!answer) return;
  if (m_settings.answer_delay.count() <= 0) return connection->Send(std::move(*answer));
  // Each delayed answer has its own timer, so several can wait at once. The handler owns the
  // timer, which would otherwise be destroyed and cancelled on return, and the connection the
  // frame came in on, so the answer never goes to a later one.
  auto timer = std::make_shared<asio::steady_timer>(m_io, m_settings.answer_delay);
  timer->async_wait([timer, connection, answer = std::move(*answer)](const error_code&) mutable {
    connection->Send(std::move(answer));
  });
}

void SimulatedDevice::OnClosed(const error_code& error) {
  m_connected = false;
  m_connection.reset();
  if (m_stopping) return Finish();
  const auto lasted = std::chrono::steady_clock::now() - m_connected_at;
  const bool stable = m_frame_seen || lasted >= kStableConnection;
  if (stable) m_backoff = m_settings.reconnect_first;
  const bool refused = !m_frame_seen && lasted < kRefusalWindow && ClosedByPeer(error);
  RetryOrFinish(DeviceEvent::Kind::Disconnected,
                refused
                    ? std::string("connection closed right after authentication: ") + kRefusedText
                    : "connection ended: " + error.message());
}

void SimulatedDevice::RetryOrFinish(DeviceEvent::Kind kind, const std::string& what) {
  if (!m_settings.reconnect) {
    Report(kind, what);
    return Finish();
  }
  // Reports the wait about to be used, before it is doubled for the next attempt. With the default
  // settings the waits run 500, 1000, 2000, 4000, 8000 and then 10000 ms.
  Report(kind, what + "; dialling again in " + std::to_string(m_backoff.count()) + " ms");
  m_retry_timer.expires_after(m_backoff);
  m_backoff = std::min(m_backoff * 2, m_settings.reconnect_last);
  m_retry_timer.async_wait([self = shared_from_this()](const error_code& error) {
    // Both tests are needed: a timer that had already expired when Stop cancelled it comes back
    // without an error, and only m_stopping then prevents another dial.
    if (error || self->m_stopping) return self->Finish();
    self->Dial();
  });
}

// Reached from several paths, sometimes twice in one stop. The guard keeps the simulator's count
// at one per device.
void SimulatedDevice::Finish() {
  if (m_finished) return;
  m_finished = true;
  m_connected = false;
  Report(DeviceEvent::Kind::Finished, "stopped");
  if (m_on_finished) m_on_finished();
}

DeviceSimulator::DeviceSimulator(DeviceSimulatorSettings settings, DeviceEventHandler on_event)
    : m_settings(std::move(settings)),
      m_on_event(std::move(on_event)),
      m_work(asio::make_work_guard(m_io)) {
  // Reads m_settings because `settings` has been moved from. One TLS context is made here and
  // shared by all devices.
  const auto tls = MakeTlsContext(m_settings.endpoint);
  for (size_t i = 0; i < m_settings.devices; ++i) {
    m_devices.push_back(std::make_shared<SimulatedDevice>(
        m_io, m_settings, i, tls, [this](const DeviceEvent& event) { OnEvent(event); },
        [this] { OnDeviceFinished(); }));
  }
}

DeviceSimulator::~DeviceSimulator() { Stop(); }

void DeviceSimulator::Start(std::function<void()> on_finished) {
  if (m_thread.joinable()) return;
  m_on_finished = std::move(on_finished);
  // The posted dials wait in m_io until the thread runs it, so m_on_finished is in place before a
  // handler can read it.
  for (auto& device : m_devices) device->Start();
  m_thread = std::thread([this] { m_io.run(); });
}

// Asks each device to stop and gives them up to kStopGrace to finish, then ends the loop whatever
// the outcome. m_io.stop() is needed even when all have finished, since m_work keeps run() from
// returning. Calling this on the I/O thread would make the thread join itself.
void DeviceSimulator::Stop() {
  if (!m_thread.joinable()) return;
  for (auto& device : m_devices) device->Stop();
  WaitUntilFinished(kStopGrace);
  // Delayed answers may still be waiting; they are dropped with the I/O context.
  m_io.stop();
  m_thread.join();
}

bool DeviceSimulator::WaitUntilFinished(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, timeout, [this] { return m_all_finished; });
}

bool DeviceSimulator::WaitUntilConnected(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, timeout, [&] { return ConnectedCount() >= count; });
}

size_t DeviceSimulator::ConnectedCount() const {
  return static_cast<size_t>(
      std::count_if(m_devices.begin(), m_devices.end(),
                    [](const auto& device) { return device->IsConnected(); }));
}

void DeviceSimulator::OnEvent(const DeviceEvent& event) {
  // The owner's handler runs before the lock is taken, so a slow one does not hold m_mutex.
  if (m_on_event) m_on_event(event);
  // Taking the lock orders the change before a waiter's next look at the connected flags.
  std::lock_guard lock(m_mutex);
  m_changed.notify_all();
}

void DeviceSimulator::OnDeviceFinished() {
  bool all = false;
  {
    std::lock_guard lock(m_mutex);
    // Finish calls this once per device, so the count equals the number of devices exactly when
    // the last one ends.
    all = ++m_finished_count == m_devices.size();
    m_all_finished = all;
  }
  m_changed.notify_all();
  // Called with m_mutex released and after the waiters are notified, so the callback does not hold
  // them up.
  if (all && m_on_finished) m_on_finished();
}

}  // namespace calm_nest::tools
