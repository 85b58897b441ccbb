#include "device_relay.h"

#include <exception>
#include <utility>

#include "calm_nest/globals.h"
#include "calm_nest/log.h"
#include "calm_nest/operation_log.h"

namespace calm_nest::device_relay {

namespace {

// Every caller checks the result for null and logs a reason that fits its own role.
std::shared_ptr<IObject> Create(std::string_view id) {
  return GlobalCreator::CreateObject(std::string(id));
}

// Runs `body` on the pool with the relay, if it still exists. The task holds the relay weakly, so
// a relay dropped meanwhile is left alone; a failed post is logged, never thrown at the reporter.
template <typename Body>
void PostToRelay(bool second_pool, std::weak_ptr<DeviceRelay> relay, Body body) {
  // Only the posting is covered; `body` runs later on a pool thread, outside this try. Posting
  // also lets a reporter return without waiting for m_mutex, which matters if a callback fires
  // while a relay method holds it. The bodies that close connections go to the second pool, the
  // clean-up after a disconnect to the first.
  try {
    GlobalExecutor::MovePostToThreadPool(
        second_pool, [relay = std::move(relay), body = std::move(body)]() mutable {
          // `self` keeps the relay alive until the body has finished, even if its last other owner
          // lets go meanwhile.
          if (auto self = relay.lock()) body(*self);
        });
  } catch (const std::exception& error) {
    CALM_LOG(kLogError, std::string("Не удалось поставить задачу в пул: ") + error.what());
  }
}

}  // namespace

DeviceRelay::~DeviceRelay() {
  // Everything goes after the lock, because adapter destructors may wait for their own tasks, and
  // the dispatcher last: the receivers it installed on the handlers call it through a plain
  // pointer.
  std::shared_ptr<IDispatcher> dispatcher;
  Clients clients;
  Tract device_tract;
  std::shared_ptr<IExternalClientHandler> device_adapter;
  std::shared_ptr<IExternalClient> device_connection;
  std::lock_guard lock(m_mutex);
  // The dispatcher is told that the device is gone before the client handlers are taken from it.
  // Callback tasks still queued can no longer lock their weak pointer and do nothing.
  if (m_dispatcher) m_dispatcher->OnServerDisconnected();
  clients = DisconnectAllClients();
  device_tract = std::move(m_device_tract);
  device_adapter = std::move(m_device_adapter);
  device_connection = std::move(m_device_connection);
  dispatcher = std::move(m_dispatcher);
}

// Clients are dropped only when an already set password really changes: a first call stores its
// value, repeating that value changes nothing, and a different one disconnects all clients. The
// flag is needed because an empty password is a possible value and cannot mark "not set yet".
void DeviceRelay::SetDevicePassword(std::vector<uint8_t> password) {
  Clients detached;  // destroyed after the lock is released
  std::lock_guard lock(m_mutex);
  if (!m_password_set || password == m_password) {
    m_password = std::move(password);
    m_password_set = true;
    return;
  }
  CALM_LOG(kLogTrace, "Изменился пароль у устройства. Все клиенты будут отключены.");
  m_password = std::move(password);
  detached = DisconnectAllClients();
}

std::vector<uint8_t> DeviceRelay::GetDevicePassword() {
  std::lock_guard lock(m_mutex);
  return m_password;
}

// One object has to provide both interfaces: the adapter side takes the connection and the
// disconnect callback, the handler side is wired into the tract. Both pointers share ownership of
// it. If either is missing the result is empty, so callers never get half a pair.
std::optional<DeviceRelay::ClientHandler> DeviceRelay::CreateClientHandler() {
  auto object = Create(kExternalClientHandlerId);
  if (!object) {
    CALM_LOG(kLogError, "Не удалось создать объект обработчика для клиента");
    return std::nullopt;
  }
  auto adapter = std::dynamic_pointer_cast<IExternalClientHandler>(object);
  if (!adapter) {
    CALM_LOG(kLogError, "Не удалось преобразовать объект к интерфейсу обработчика для клиента");
    return std::nullopt;
  }
  auto handler = std::dynamic_pointer_cast<IBiderectionalHandler>(object);
  if (!handler) {
    CALM_LOG(kLogError, "Обработчик для клиента не предоставляет интерфейс IBiderectionalHandler");
    return std::nullopt;
  }
  return ClientHandler{std::move(adapter), std::move(handler)};
}

namespace {

// The protocol handler of `protocol` from the pair of identifiers (Modbus TCP, Calmnest) of one
// side, or nothing and the reason, which the calling operation logs under its own name.
std::shared_ptr<IBiderectionalHandler> CreateProtocolHandler(std::string_view protocol,
                                                             std::string_view modbus_id,
                                                             std::string_view calmnest_id,
                                                             std::string& failure) {
  std::string_view id;
  // An unknown protocol is reported before anything is created. `failure` is written only when the
  // result is null.
  if (protocol == kModbusTcpProtocol) {
    id = modbus_id;
  } else if (protocol == kCalmnestProtocol) {
    id = calmnest_id;
  } else {
    failure = "Неизвестный протокол: " + std::string(protocol);
    return nullptr;
  }
  auto object = Create(id);
  if (!object) {
    failure = "Не удалось создать объект обработчика протокола";
    return nullptr;
  }
  auto handler = std::dynamic_pointer_cast<IBiderectionalHandler>(object);
  if (!handler) failure = "Обработчик протокола не предоставляет интерфейс IBiderectionalHandler";
  return handler;
}

}  // namespace

std::shared_ptr<IBiderectionalHandler> DeviceRelay::CreateProtocolClientHandler(
    std::string_view protocol) {
  std::string failure;
  // Modbus TCP uses the same handler id for clients and devices; only the Calmnest handlers differ
  // by side.
  auto handler =
      CreateProtocolHandler(protocol, kModbusTcpHandlerId, kCalmnestClientHandlerId, failure);
  if (!handler) CALM_LOG(kLogError, failure);
  return handler;
}

std::shared_ptr<IBiderectionalHandler> DeviceRelay::CreateProtocolDeviceHandler(
    std::string_view protocol) {
  std::string failure;
  auto handler =
      CreateProtocolHandler(protocol, kModbusTcpHandlerId, kCalmnestDeviceHandlerId, failure);
  if (!handler) CALM_LOG(kLogError, failure);
  return handler;
}

// Gives null for an unknown protocol, a failed creation or an object without the interface, each
// with its own log line. A caller has to test only for null.
std::shared_ptr<IDispatcher> DeviceRelay::CreateDispatcher(std::string_view protocol) {
  std::string_view id;
  if (protocol == kModbusTcpProtocol) {
    id = kModbusTcpDispatcherId;
  } else if (protocol == kCalmnestProtocol) {
    id = kCalmnestDispatcherId;
  } else {
    CALM_LOG(kLogError, "Неизвестный протокол: " + std::string(protocol));
    return nullptr;
  }
  auto object = Create(id);
  if (!object) {
    CALM_LOG(kLogError, "Не удалось создать объект диспетчера запросов для протокола");
    return nullptr;
  }
  auto dispatcher = std::dynamic_pointer_cast<IDispatcher>(object);
  if (!dispatcher) {
    CALM_LOG(kLogError, "Диспетчер запросов не предоставляет интерфейс IDispatcher");
  }
  return dispatcher;
}

DeviceRelay::Tract DeviceRelay::WireTract(
    const ClientHandler& adapter, const std::shared_ptr<IBiderectionalHandler>& protocol_handler) {
  // Going forward, data passes from the adapter to the protocol handler; going backward, it
  // returns to the adapter. The protocol handler's forward side stays free for the dispatcher,
  // which is why both sides register with AttachSide::Forward. The returned tract holds the two
  // handlers in that order.
  adapter.handler->SetForwardHandler(protocol_handler);
  protocol_handler->SetBackwardHandler(adapter.handler);
  return {adapter.handler, protocol_handler};
}

bool DeviceRelay::SetDeviceConnector(std::string_view protocol, uint16_t& device_word,
                                     DeviceId device_id,
                                     std::shared_ptr<IExternalClient> connection) {
  // Replaced parts are declared first so that they are let go after the lock, a replaced
  // dispatcher after the handlers it feeds.
  std::shared_ptr<IDispatcher> old_dispatcher;
  Clients detached;
  Tract old_tract;
  std::shared_ptr<IExternalClientHandler> old_adapter;
  std::shared_ptr<IExternalClient> old_connection;
  std::lock_guard lock(m_mutex);
  m_device_id = device_id;
  // The first connector creates the dispatcher. Later ones reuse it, with its clients attached, as
  // long as the protocol stays the same.
  if (!m_dispatcher) {
    m_dispatcher = CreateDispatcher(protocol);
    if (!m_dispatcher) return false;
  } else if (protocol != m_protocol) {
    CALM_LOG(kLogTrace,
             "Изменился протокол взаимодействия в устройством. Все тракты будут сломаны, клиенты "
             "отключены, состояние сброшено.");
    // Clients are detached from the old dispatcher while it is still the current one, because
    // DisconnectAllClients works on m_dispatcher.
    detached = DisconnectAllClients();
    auto dispatcher = CreateDispatcher(protocol);
    if (!dispatcher) return false;
    old_dispatcher = std::exchange(m_dispatcher, std::move(dispatcher));
  }
  if (m_device_adapter && m_device_adapter->IsConnected()) {
    CALM_LOG(kLogError,
             "Старый коннектор к устройству ещё существует и подключен. Всё равно будет заменён");
  }
  // Each connector gets its own number, captured by its callbacks. If connector 1 is replaced by
  // connector 2, a late disconnect report from the first carries 1, does not match 2 and leaves
  // the new connection alone.
  const uint64_t serial = ++m_connector_serial;
  auto adapter = CreateClientHandler();
  // Without an adapter no protocol handler is made, so the one null check below covers both
  // failures.
  auto protocol_handler = adapter ? CreateProtocolDeviceHandler(protocol) : nullptr;
  if (!protocol_handler) {
    // The old device tract stays, and so does the dispatcher its handler feeds.
    if (old_dispatcher) m_dispatcher = std::move(old_dispatcher);
    return false;
  }

  old_adapter = std::exchange(m_device_adapter, adapter->adapter);
  old_tract = std::exchange(m_device_tract, WireTract(*adapter, protocol_handler));
  // Set only once the new tract exists, so a failed call leaves the previous protocol name in
  // place.
  m_protocol = std::string(protocol);
  // The connection is copied here and moved into the adapter further down; the relay keeps its own
  // reference so that a timeout can close it.
  old_connection = std::exchange(m_device_connection, connection);

  // The relay owns the handlers and the dispatcher that store these callbacks. A strong pointer in
  // them would form a cycle and keep the relay alive forever.
  const Weak weak = weak_from_this();
  const std::string device = device_id.BracedShortForm();
  ServerHandlerInfo server;
  server.server_id = device_id;
  server.handler = protocol_handler;
  server.side = AttachSide::Forward;
  server.on_timeout = [weak, device, serial] { OnDeviceTimeout(weak, device, serial); };
  server.on_protocol_error = [weak, device, serial] { OnDeviceProtoError(weak, device, serial); };
  server.device_word = device_word;
  // The handler is registered before the adapter receives its connection, so the dispatcher is in
  // place when the first data arrives.
  m_dispatcher->SetServerHandler(std::move(server));

  // Installed before SetClient, so that a connection that drops at once is still reported.
  m_device_adapter->SetDisconnectCallback(
      [weak, device, serial] { OnDeviceDisconnected(weak, device, serial); });
  m_device_adapter->SetClient(std::move(connection));
  // Comes last, when the whole path from the connection to the dispatcher is complete.
  m_dispatcher->OnServerConnected();
  return true;
}

void DeviceRelay::AddClient(ClientConnectInfo info) {
  // A tract the dispatcher refused is dropped after the lock.
  std::optional<ClientHandler> adapter;
  Tract tract;
  std::lock_guard lock(m_mutex);
  // The dispatcher exists from the first SetDeviceConnector that could create it and outlives a
  // device disconnect, so clients can also be added while the device is away.
  if (!m_dispatcher) {
    CALM_LOG(kLogError,
             "Нельзя добавлять клиентов в контроллер если не было соединения с устройством.");
    return;
  }
  adapter = CreateClientHandler();
  if (!adapter) return;
  // Chosen by the client's own protocol, not by that of the device.
  auto protocol_handler = CreateProtocolClientHandler(info.protocol);
  if (!protocol_handler) return;
  tract = WireTract(*adapter, protocol_handler);

  const Weak weak = weak_from_this();
  ClientHandlerInfo client;
  client.client_key = info.client_key;
  client.request_id = info.request_id;
  client.auth_word = info.auth_word;
  client.echo_word = info.echo_word;
  client.handler = protocol_handler;
  client.side = AttachSide::Forward;
  // The id is passed in by the dispatcher because it is not known yet. A timeout reported early is
  // harmless: its task needs m_mutex and so waits until this method has stored the client.
  client.on_timeout = [weak](uint64_t client_id) { OnClientTimeout(weak, client_id); };
  const uint64_t client_id = m_dispatcher->AddClientHandler(std::move(client));
  // Zero is the dispatcher's refusal and is never used as a key in m_clients.
  if (client_id == 0) {
    CALM_LOG(kLogError, "Не удалось построить тракт до устройства");
    return;
  }
  // The entry is stored before the adapter gets the connection, so a disconnect that follows
  // immediately finds something to remove. The connection is copied here, as the last line of this
  // method moves it into the adapter.
  m_clients[client_id] =
      RelayClient{std::move(info.client_key), info.connection, tract, info.request_id};
  adapter->adapter->SetDisconnectCallback(
      [weak, client_id] { OnClientDisconnected(weak, client_id); });
  adapter->adapter->SetClient(std::move(info.connection));
}

IDeviceRelay::Clients DeviceRelay::GetClients() {
  std::lock_guard lock(m_mutex);
  // The caller gets a copy of the map and can walk it without the lock. The shared pointers in it
  // keep their objects alive even if the clients leave meanwhile.
  return m_clients;
}

DeviceRelayState DeviceRelay::GetDeviceState() {
  std::lock_guard lock(m_mutex);
  // All fields are read under one lock, so they describe the same moment: the serial belongs to
  // the connection and tract returned with it.
  return DeviceRelayState{m_device_id,         m_protocol,       m_connector_serial, m_dispatcher,
                          m_device_connection, m_device_adapter, m_device_tract};
}

uint32_t DeviceRelay::GetClientsCount() {
  std::lock_guard lock(m_mutex);
  return static_cast<uint32_t>(m_clients.size());
}

// The caller must hold m_mutex and should destroy the returned clients after releasing it. The
// connections are not closed here; they are only let go by the relay.
IDeviceRelay::Clients DeviceRelay::DisconnectAllClients() {
  if (m_dispatcher) {
    for (const auto& [client_id, client] : m_clients) m_dispatcher->RemoveClientHandler(client_id);
  }
  return std::exchange(m_clients, {});
}

void DeviceRelay::OnDeviceDisconnected(Weak relay, const std::string& device, uint64_t serial) {
  CALM_LOG(kLogTrace, "Отключилось устройство" + device + " id = " + std::to_string(serial));
  PostToRelay(false, std::move(relay), [serial](DeviceRelay& self) {
    std::unique_lock lock(self.m_mutex);
    if (serial != self.m_connector_serial) return;
    CALM_LOG(kLogInfo, operation_log::DeviceLost(self.m_device_id));
    auto connection = std::move(self.m_device_connection);
    auto adapter = std::move(self.m_device_adapter);
    auto tract = std::move(self.m_device_tract);
    self.m_device_tract.clear();
    if (self.m_dispatcher) self.m_dispatcher->OnServerDisconnected();
    lock.unlock();
  });
}

void DeviceRelay::OnDeviceTimeout(Weak relay, const std::string& device, uint64_t serial) {
  CALM_LOG(kLogTrace, "Таймаут устройства" + device + " id = " + std::to_string(serial));
  PostToRelay(true, std::move(relay), [device, serial](DeviceRelay& self) {
    // Only the connection is closed; the device state stays until OnDeviceDisconnected clears it.
    // Close runs without m_mutex, so what it sets off can take the lock.
    if (auto connection = self.DeviceToClose(serial)) {
      CALM_LOG(kLogTrace, "Отключаем устройство" + device + " id = " + std::to_string(serial));
      connection->Close();
    }
  });
}

void DeviceRelay::OnDeviceProtoError(Weak relay, const std::string& device, uint64_t serial) {
  CALM_LOG(kLogTrace, "Ошибки в протоколе устройства" + device + " id = " + std::to_string(serial));
  // Same course as after a timeout: protocol errors end the connection if the reporting connector
  // is still the current one.
  PostToRelay(true, std::move(relay), [device, serial](DeviceRelay& self) {
    if (auto connection = self.DeviceToClose(serial)) {
      CALM_LOG(kLogTrace, "Отключаем устройство" + device + " id = " + std::to_string(serial));
      connection->Close();
    }
  });
}

// Gives null for an outdated serial and also when the device has already disconnected, since its
// connection was moved out then. The returned pointer keeps the connection alive after the lock is
// gone.
std::shared_ptr<IExternalClient> DeviceRelay::DeviceToClose(uint64_t serial) {
  std::lock_guard lock(m_mutex);
  if (serial != m_connector_serial) return nullptr;
  return m_device_connection;
}

void DeviceRelay::OnClientDisconnected(Weak relay, uint64_t client_id) {
  CALM_LOG(kLogTrace, "Отключился клиент. id = " + std::to_string(client_id));
  PostToRelay(false, std::move(relay), [client_id](DeviceRelay& self) {
    std::unique_lock lock(self.m_mutex);
    // Takes over the removed client so that its connection and tract are destroyed after the
    // explicit unlock at the end, not by the erase under the lock.
    RelayClient gone;
    auto found = self.m_clients.find(client_id);
    if (found != self.m_clients.end()) {
      CALM_LOG(kLogTrace, "Удаляем клиента id = " + std::to_string(client_id));
      gone = std::move(found->second);
      self.m_clients.erase(found);
    } else {
      CALM_LOG(kLogTrace, "Не найден такт для клиента id = " + std::to_string(client_id));
    }
    // Called even when the map has no such client. After SetDevicePassword or a change of protocol
    // the entry is already gone, and a late report then ends up here.
    if (self.m_dispatcher) self.m_dispatcher->RemoveClientHandler(client_id);
    lock.unlock();
  });
}

void DeviceRelay::OnClientTimeout(Weak relay, uint64_t client_id) {
  CALM_LOG(kLogTrace, "Таймаут клиента. id = " + std::to_string(client_id));
  PostToRelay(true, std::move(relay), [client_id](DeviceRelay& self) {
    std::unique_lock lock(self.m_mutex);
    auto found = self.m_clients.find(client_id);
    // The client may have left between the timeout and this task; then there is nothing to close.
    if (found == self.m_clients.end() || !found->second.connection) return;
    CALM_LOG(kLogTrace, "Отключаем клиента id = " + std::to_string(client_id));
    // A copy, not a move: the entry stays complete until OnClientDisconnected removes it, and the
    // connection survives the unlock even if that happens right away.
    auto connection = found->second.connection;
    lock.unlock();
    connection->Close();
  });
}

}  // namespace calm_nest::device_relay
