#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "calm_nest/device_id.h"
#include "calmnest_tool_lib/edge_bridge.h"
#include "calmnest_tool_lib/rtu_framing.h"
#include "calmnest_tool_lib/stream_connection.h"
#include "calmnest_tool_lib/wire_frames.h"

namespace calm_nest::tools {

struct SerialEdgeSettings {
  // The server's Modbus device port.
  Endpoint server;
  DeviceId id;
  PasswordField password{};
  SerialLineSettings line;
  // A slave that has not answered by then (counted from the end of the request on the wire) is
  // reported to the client as exception 0x0B.
  std::chrono::milliseconds response_timeout{1000};
  // Requests that may wait for the bus besides the one on it; one more is answered with 0x06.
  size_t queue_limit = 32;
  bool reconnect = true;
  // Report every frame on the line.
  bool report_frames = false;
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds reconnect_first{500};
  std::chrono::milliseconds reconnect_last{10000};
  // A session that lasted this long starts the back-off from reconnect_first again.
  std::chrono::milliseconds stable_after{5000};
};

// Puts Modbus RTU slaves on a serial line (an RS-485 adapter) onto the server's Modbus device port,
// as a Modbus TCP gateway that dials out. It opens the serial port first, then dials the server
// and writes the Calmnest device authentication frame as the registration; from then on every
// Modbus TCP request of the server goes onto the line as an RTU frame (unit id as slave address)
// and the slave's answer goes back under the request's transaction id.
//
// The line has one master: requests wait in a bounded queue and go out one at a time in arrival
// order, each after the line has been silent for the frame gap. What the bus cannot deliver is
// answered the way a gateway does: 0x0B for no answer in time or a faulty one, 0x06 for a full
// queue. Broadcasts (unit 0) get no answer and are not waited for. When the serial port fails
// (an adapter unplugged), the server connection is closed so that clients learn at once, and the
// port is opened again with back-off before the edge registers again. When the server connection
// ends, the port stays open and the server is dialled again with back-off.
//
// Threads: the edge runs on its runner's I/O thread (see EdgeRunner).
class SerialEdge {
 public:
  // Throws std::runtime_error when the TLS CA file cannot be loaded.
  explicit SerialEdge(SerialEdgeSettings settings, EdgeEventHandler on_event = {});
  ~SerialEdge();

  SerialEdge(const SerialEdge&) = delete;
  SerialEdge& operator=(const SerialEdge&) = delete;

  // `on_finished` runs once the edge has stopped for good: without reconnection after the first
  // failure or end, otherwise only after Stop.
  void Start(std::function<void()> on_finished = {});
  void Stop();
  bool WaitUntilFinished(std::chrono::milliseconds timeout);
  // Waits until the port is open and the edge is registered with the server.
  bool WaitUntilBridging(std::chrono::milliseconds timeout);
  bool IsBridging() const;

  const SerialEdgeSettings& Settings() const { return m_settings; }

 private:
  class Engine;

  const SerialEdgeSettings m_settings;
  EdgeRunner m_runner;
  std::shared_ptr<Engine> m_engine;
};

}  // namespace calm_nest::tools
