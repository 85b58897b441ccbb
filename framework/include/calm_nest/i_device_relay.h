#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "calm_nest/bidirectional_handler.h"
#include "calm_nest/device_id.h"
#include "calm_nest/dispatcher.h"
#include "calm_nest/i_external_client_handler.h"
#include "calm_nest/network/external_client.h"

namespace calm_nest {

// Protocol names of admission records and tracts.
inline constexpr std::string_view kModbusTcpProtocol = "modbus_tcp";
inline constexpr std::string_view kCalmnestProtocol = "calmnest_protocol";

// One attached client of a relay.
struct RelayClient {
  std::vector<uint8_t> client_key;
  std::shared_ptr<IExternalClient> connection;
  std::vector<std::shared_ptr<IBiderectionalHandler>> tract;  // adapter, then protocol handler
  uint32_t request_id = 0;
};

// What the hub hands a relay for an admitted client.
struct ClientConnectInfo {
  std::vector<uint8_t> client_key;
  std::string protocol;
  std::shared_ptr<IExternalClient> connection;
  uint32_t request_id = 0;
  uint16_t auth_word = 0;
  uint16_t echo_word = 0;
};

// A snapshot of a relay's device side.
struct DeviceRelayState {
  DeviceId device_id;
  std::string protocol;
  uint64_t connector_serial = 0;
  std::shared_ptr<IDispatcher> dispatcher;
  std::shared_ptr<IExternalClient> device_connection;
  std::shared_ptr<IExternalClientHandler> device_adapter;
  std::vector<std::shared_ptr<IBiderectionalHandler>> device_tract;
};

// Everything that belongs to one device: its dispatcher, its device tract and one tract per
// attached client. Every operation takes the relay's lock and may be called from any thread.
class IDeviceRelay {
 public:
  using Clients = std::unordered_map<uint64_t, RelayClient>;

  virtual ~IDeviceRelay() = default;
  virtual void SetDevicePassword(std::vector<uint8_t> password) = 0;  // 1
  virtual std::vector<uint8_t> GetDevicePassword() = 0;               // 2
  // 3. True when the device tract was built.
  virtual bool SetDeviceConnector(std::string_view protocol, uint16_t& device_word,
                                  DeviceId device_id,
                                  std::shared_ptr<IExternalClient> connection) = 0;
  virtual void AddClient(ClientConnectInfo info) = 0;  // 4
  virtual Clients GetClients() = 0;                    // 5
  virtual DeviceRelayState GetDeviceState() = 0;       // 6
  virtual uint32_t GetClientsCount() = 0;              // 7
};

}  // namespace calm_nest
