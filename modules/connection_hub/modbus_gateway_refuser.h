#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "calm_nest/network/external_client.h"

namespace calm_nest::connection_hub {

// Stands in, for one client of a mapped Modbus port, for a device that has not registered since
// the start: every request is answered at once with exception 0x0A (gateway path unavailable), as
// the device's dispatcher answers while a registered device is away. Before it reads what arrived
// it asks `adopt` whether the device is there now; once it is, `adopt` has attached the connection
// to the device's relay (or, in a cluster, to the remote tract towards the node that owns it) and
// the unread bytes go there. A bad header (protocol id not 0, a length below 2 or of 300 and more)
// closes the connection after the answers to the frames before it.
//
// Ownership: the connection's callbacks hold the refuser and it holds the connection, until the
// connection ends (the gate's Stop closes it) or is adopted (the relay's adapter or the remote
// tract installs its own callbacks). Threads: callbacks come from the network plug-in's threads;
// m_mutex guards the buffer and the connection; `adopt` and Write run without it.
class ModbusGatewayRefuser : public std::enable_shared_from_this<ModbusGatewayRefuser> {
 public:
  using Adopt = std::function<bool(const std::shared_ptr<IExternalClient>&)>;

  static void Serve(std::shared_ptr<IExternalClient> connection, Adopt adopt);

  ModbusGatewayRefuser(std::shared_ptr<IExternalClient> connection, Adopt adopt)
      : m_connection(std::move(connection)), m_adopt(std::move(adopt)) {}

 private:
  void OnReadyRead();
  void OnDisconnected();

  std::mutex m_mutex;
  std::shared_ptr<IExternalClient> m_connection;  // guarded by m_mutex
  std::vector<uint8_t> m_buffer;                  // guarded by m_mutex
  bool m_lost = false;  // a bad header was read; nothing more is answered; guarded by m_mutex
  const Adopt m_adopt;
};

}  // namespace calm_nest::connection_hub
