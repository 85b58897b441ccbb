#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calm_nest/i_device_relay.h"
#include "calm_nest/object.h"
#include "calm_nest/object_ids.h"

namespace calm_nest::device_relay {

inline constexpr std::string_view kDeviceRelayId = object_ids::kDeviceRelay;
inline constexpr std::string_view kExternalClientHandlerId = object_ids::kExternalClientHandler;
inline constexpr std::string_view kModbusTcpDispatcherId = object_ids::kModbusTcpDispatcher;
inline constexpr std::string_view kModbusTcpHandlerId = object_ids::kModbusTcpHandler;
inline constexpr std::string_view kCalmnestDispatcherId = object_ids::kCalmnestDispatcher;
inline constexpr std::string_view kCalmnestDeviceHandlerId = object_ids::kCalmnestDeviceHandler;
inline constexpr std::string_view kCalmnestClientHandlerId = object_ids::kCalmnestClientHandler;

// Everything that belongs to one device: the protocol dispatcher, the device tract and one tract
// per attached client, all built from objects of other plug-ins created by identifier. The relay
// holds the only long-lived strong references to them; they reach the relay back only through
// weak references, so dropping the relay tears every tract down.
//
// Threads: the interface operations come from the hub (gate threads, worker strands, the pool and
// the dashboard's timer). Connection and time-out events come from adapter strands and the
// dispatcher's check; they only log and post a pool task holding a weak reference, so the relay's
// lock is never taken on the reporting thread and a task never keeps the relay alive.
//
// Locks: m_mutex guards every member. Lock order: hub, then relay, then dispatcher. Calls made into
// the dispatcher and adapters under m_mutex never call back synchronously; connections are closed
// only after m_mutex is released, because closing fires the adapter's disconnect callback.
class DeviceRelay : public BaseObject,
                    public IDeviceRelay,
                    public std::enable_shared_from_this<DeviceRelay> {
 public:
  DeviceRelay() = default;
  ~DeviceRelay() override;

  DeviceRelay(const DeviceRelay&) = delete;
  DeviceRelay& operator=(const DeviceRelay&) = delete;

  void SetDevicePassword(std::vector<uint8_t> password) override;
  std::vector<uint8_t> GetDevicePassword() override;
  bool SetDeviceConnector(std::string_view protocol, uint16_t& device_word, DeviceId device_id,
                          std::shared_ptr<IExternalClient> connection) override;
  void AddClient(ClientConnectInfo info) override;
  Clients GetClients() override;
  DeviceRelayState GetDeviceState() override;
  uint32_t GetClientsCount() override;

 private:
  using Weak = std::weak_ptr<DeviceRelay>;
  using Tract = std::vector<std::shared_ptr<IBiderectionalHandler>>;

  struct ClientHandler {
    std::shared_ptr<IExternalClientHandler> adapter;
    std::shared_ptr<IBiderectionalHandler> handler;
  };

  static std::optional<ClientHandler> CreateClientHandler();
  static std::shared_ptr<IBiderectionalHandler> CreateProtocolClientHandler(
      std::string_view protocol);
  static std::shared_ptr<IBiderectionalHandler> CreateProtocolDeviceHandler(
      std::string_view protocol);
  static std::shared_ptr<IDispatcher> CreateDispatcher(std::string_view protocol);
  static Tract WireTract(const ClientHandler& adapter,
                         const std::shared_ptr<IBiderectionalHandler>& protocol_handler);
  // Detaches every client from the dispatcher and hands back the removed entries, for the caller to
  // drop once it has released m_mutex. Caller holds m_mutex.
  Clients DisconnectAllClients();

  // Event entry points. They run on the reporting thread, so they touch nothing of the relay: the
  // device's braced short form is bound with the callback.
  static void OnDeviceDisconnected(Weak relay, const std::string& device, uint64_t serial);
  static void OnDeviceTimeout(Weak relay, const std::string& device, uint64_t serial);
  static void OnDeviceProtoError(Weak relay, const std::string& device, uint64_t serial);
  static void OnClientDisconnected(Weak relay, uint64_t client_id);
  static void OnClientTimeout(Weak relay, uint64_t client_id);
  // The device connection of connector `serial` while it is still the current one; the caller
  // closes it after the lock is released.
  std::shared_ptr<IExternalClient> DeviceToClose(uint64_t serial);

  DeviceId m_device_id;
  std::string m_protocol;
  uint64_t m_connector_serial = 0;
  std::shared_ptr<IDispatcher> m_dispatcher;
  std::shared_ptr<IExternalClient> m_device_connection;
  std::shared_ptr<IExternalClientHandler> m_device_adapter;
  Tract m_device_tract;
  Clients m_clients;
  std::mutex m_mutex;
  std::vector<uint8_t> m_password;
  bool m_password_set = false;
};

}  // namespace calm_nest::device_relay
