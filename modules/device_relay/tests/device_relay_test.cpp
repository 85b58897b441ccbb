/*
 * Drives a DeviceRelay against recording fakes and checks which tracts it builds, when it lets
 * them go and what it logs. A test connects a device, attaches clients, fires an event through a
 * fake and then runs the queued tasks, so the state between the report and the task can be
 * checked. Fakes are looked up by creation index, device and client objects counted together, and
 * a lookup that yields null shows that nothing holds the object any more. A connection whose use
 * count is 1 is held by the test alone, which is how a complete release is checked.
 */
#include "device_relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "fake_external_client.h"
#include "in_process_core.h"
#include "queued_services.h"
#include "relay_fakes.h"

namespace calm_nest::device_relay {
namespace {

using test::FakeAdapter;
using test::FakeDispatcher;
using test::FakeExternalClient;
using test::FakeProtocolHandler;
using Tract = std::vector<std::shared_ptr<IBiderectionalHandler>>;

// Expected log lines are this prefix, the operation's name, a space and the message. Renaming the
// class or an operation in the relay therefore breaks these expectations.
const std::string kPrefix = "calm_nest::device_relay::DeviceRelay::";
// Lines logged inside a posted task carry this between the operation and the message, for example
// "OnClientTimeout::<lambda_1>::operator () Отключаем клиента id = 1". The trailing space is the
// separator, and the text depends on the task being the first lambda in its function.
const std::string kInTask = "::<lambda_1>::operator () ";

// Fills the id with steps of three, wrapping at 256: seed 1 gives 1, 4, 7 and so on. Neighbouring
// bytes differ, so a swapped or shifted byte would show in a comparison or in the logged form.
DeviceId Device(uint8_t seed) {
  DeviceId id;
  for (size_t i = 0; i < DeviceId::kSize; ++i) id.bytes[i] = static_cast<uint8_t>(seed + 3 * i);
  return id;
}

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// A connection that runs a hook when it is closed, before closing.
class HookedConnection : public FakeExternalClient {
 public:
  // A hook may capture test locals by reference. The relay is a fixture member and can still hold
  // the connection after the test body ends, so this relies on the relay not closing connections
  // when it is destroyed.
  explicit HookedConnection(std::function<void()> on_close) : m_on_close(std::move(on_close)) {}
  void Close() override {
    // The hook runs first, while the connection still counts as open. If it calls back into the
    // relay, a relay that closed connections under its non-recursive mutex would lock up here
    // instead of passing.
    m_on_close();
    FakeExternalClient::Close();
  }

 private:
  std::function<void()> m_on_close;
};

// A relay whose events wait in a queue until the test runs them on its own thread, so every step
// of an event (report, posted task) can be looked at on its own.
class DeviceRelayTest : public ::testing::Test {
 protected:
  // Prints the captured log only when a check has failed, since the expectations report just a
  // count and not the lines that were really written.
  void TearDown() override {
    if (!HasFailure()) return;
    for (const auto& line : m_services.Logs()) std::cout << line.level << " " << line.text << "\n";
  }

  // Connects m_device with a new fake and returns it. A second call in the same test is a
  // reconnection of the same device and moves the connector serial from 1 to 2. The word is passed
  // by reference, so it needs a variable.
  std::shared_ptr<FakeExternalClient> Connect(std::string_view protocol = kCalmnestProtocol) {
    auto connection = std::make_shared<FakeExternalClient>();
    uint16_t device_word = 0;
    // ASSERT_TRUE cannot be used here because it returns without a value, so a refused connection
    // is recorded and the test runs on.
    EXPECT_TRUE(m_relay->SetDeviceConnector(protocol, device_word, m_device, connection));
    return connection;
  }

  // Derives the client's key and request id from one byte: key 2 gives sixteen bytes of 2 and
  // request id 1002. The two closing zeros are the auth word and the echo word.
  ClientConnectInfo Client(uint8_t key, std::shared_ptr<IExternalClient> connection,
                           std::string protocol = std::string(kCalmnestProtocol)) {
    return {std::vector<uint8_t>(16, key),
            std::move(protocol),
            std::move(connection),
            1000u + key,
            0,
            0};
  }

  // The relay reports no result for a client, so callers learn the outcome from GetClientsCount,
  // the log and the returned connection's use count. The temporary connection info is gone on
  // return, so a refused client leaves the count at 1.
  std::shared_ptr<FakeExternalClient> AddClient(
      uint8_t key, std::string protocol = std::string(kCalmnestProtocol)) {
    auto connection = std::make_shared<FakeExternalClient>();
    m_relay->AddClient(Client(key, connection, std::move(protocol)));
    return connection;
  }

  // The text may be part of a line: some tests pass the prefix and the whole message, others a
  // fragment such as "Старый коннектор".
  size_t Logged(const std::string& line, int level) const {
    return m_services.CountLogs(line, level);
  }

  // The order of these members matters. The services' factory reaches m_objects through this, so
  // m_objects is declared first and destroyed last, and m_relay is declared last so that its
  // destructor still finds the services and the object registry in place.
  test::RelayObjects m_objects;
  test::QueuedServices m_services{[this](const std::string& id) { return m_objects.Make(id); }};
  DeviceId m_device = Device(1);
  std::shared_ptr<DeviceRelay> m_relay = std::make_shared<DeviceRelay>();
};

// The identifiers the relay is expected to ask for under one protocol. Device and client handlers
// are separate fields because one protocol uses two different objects and the other uses the same
// one on both sides.
struct ProtocolCase {
  std::string_view protocol;
  std::string_view dispatcher;
  std::string_view device_handler;
  std::string_view client_handler;
};

// GoogleTest finds this by argument-dependent lookup and prints the protocol's name in place of
// the struct's raw bytes.
void PrintTo(const ProtocolCase& param, std::ostream* out) { *out << param.protocol; }

class DeviceRelayProtocolTest : public DeviceRelayTest,
                                public ::testing::WithParamInterface<ProtocolCase> {};

// Walks one device and one client through the whole wiring. The words 0x1234, 0x0102 and 0x0304
// all differ, so a value that ends up in the wrong field fails a comparison.
TEST_P(DeviceRelayProtocolTest, BuildsTheTractsAroundTheProtocolDispatcher) {
  const ProtocolCase& param = GetParam();
  auto device = std::make_shared<FakeExternalClient>();
  uint16_t device_word = 0x1234;
  ASSERT_TRUE(m_relay->SetDeviceConnector(param.protocol, device_word, m_device, device));

  const auto dispatcher = m_objects.Dispatcher(0);
  const auto adapter = m_objects.Adapter(0);
  const auto handler = m_objects.Handler(0);
  ASSERT_TRUE(dispatcher && adapter && handler);
  EXPECT_EQ(dispatcher->Id(), param.dispatcher);
  EXPECT_EQ(handler->Id(), param.device_handler);
  EXPECT_EQ(adapter->ForwardLink(), handler);
  EXPECT_EQ(handler->BackwardLink(), adapter);
  EXPECT_EQ(adapter->Client(), device);
  // The disconnect callback has to be set before the connection is handed over; in the other order
  // a connection that drops at once could end without the relay being told.
  EXPECT_EQ(adapter->Calls(), (std::vector<std::string>{"SetDisconnectCallback", "SetClient"}));

  const ServerHandlerInfo server = dispatcher->Server(0);
  EXPECT_EQ(server.server_id, m_device);
  // The dispatcher's record of the handler is weak and has to be locked. The relay's tract keeps
  // the handler alive, and dropping that tract is enough to release it.
  EXPECT_EQ(server.handler.lock(), handler);
  EXPECT_EQ(server.side, AttachSide::Forward);
  EXPECT_EQ(server.device_word, 0x1234);
  // The handler is registered before the dispatcher is told that the device is there, so it has
  // somewhere to send by then.
  EXPECT_EQ(dispatcher->Calls(),
            (std::vector<std::string>{"SetServerHandler", "OnServerConnected"}));

  const DeviceRelayState state = m_relay->GetDeviceState();
  EXPECT_EQ(state.device_id, m_device);
  EXPECT_EQ(state.protocol, param.protocol);
  // The serial starts at 0 and rises with a connection that is accepted, so the first connector
  // has number 1. Events carry this number to tell a current connector from a replaced one.
  EXPECT_EQ(state.connector_serial, 1u);
  EXPECT_EQ(state.dispatcher, dispatcher);
  EXPECT_EQ(state.device_connection, device);
  EXPECT_EQ(state.device_adapter, adapter);
  // A tract is ordered from the connection inwards: the adapter first, then the protocol handler.
  EXPECT_EQ(state.device_tract, (Tract{adapter, handler}));

  auto client = std::make_shared<FakeExternalClient>();
  const std::vector<uint8_t> key(16, 0xAB);
  m_relay->AddClient({key, std::string(param.protocol), client, 77, 0x0102, 0x0304});

  // Index 0 went to the device's adapter and handler, so the client's pair is at index 1.
  const auto client_adapter = m_objects.Adapter(1);
  const auto client_handler = m_objects.Handler(1);
  ASSERT_TRUE(client_adapter && client_handler);
  EXPECT_EQ(client_handler->Id(), param.client_handler);
  EXPECT_EQ(client_adapter->ForwardLink(), client_handler);
  EXPECT_EQ(client_handler->BackwardLink(), client_adapter);
  EXPECT_EQ(client_adapter->Client(), client);
  EXPECT_EQ(client_adapter->Calls(),
            (std::vector<std::string>{"SetDisconnectCallback", "SetClient"}));

  const auto attached = dispatcher->Clients();
  ASSERT_EQ(attached.size(), 1u);
  // The id under which the dispatcher stores the client is also the key in the relay's own map, as
  // the lookup below checks. Time-outs and removals refer to the client by this id.
  const auto& [client_id, info] = *attached.begin();
  EXPECT_EQ(info.client_key, key);
  EXPECT_EQ(info.request_id, 77u);
  EXPECT_EQ(info.auth_word, 0x0102);
  EXPECT_EQ(info.echo_word, 0x0304);
  EXPECT_EQ(info.handler.lock(), client_handler);
  EXPECT_EQ(info.side, AttachSide::Forward);

  const auto clients = m_relay->GetClients();
  ASSERT_EQ(clients.count(client_id), 1u);
  const RelayClient& relay_client = clients.at(client_id);
  EXPECT_EQ(relay_client.client_key, key);
  EXPECT_EQ(relay_client.connection, client);
  EXPECT_EQ(relay_client.request_id, 77u);
  EXPECT_EQ(relay_client.tract, (Tract{client_adapter, client_handler}));
  EXPECT_EQ(m_relay->GetClientsCount(), 1u);
}

// The generator turns the protocol string into the test's name, so a protocol added here needs a
// unique string of letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Protocols, DeviceRelayProtocolTest,
                         ::testing::Values(ProtocolCase{kModbusTcpProtocol, kModbusTcpDispatcherId,
                                                        kModbusTcpHandlerId, kModbusTcpHandlerId},
                                           ProtocolCase{kCalmnestProtocol, kCalmnestDispatcherId,
                                                        kCalmnestDeviceHandlerId,
                                                        kCalmnestClientHandlerId}),
                         [](const auto& info) { return std::string(info.param.protocol); });

// Covers three cases: the first password, the same password again and a different one. Only the
// last may detach clients.
TEST_F(DeviceRelayTest, OnlyAChangedPasswordDetachesTheClients) {
  const std::string changed = kPrefix +
                              "SetDevicePassword Изменился пароль у устройства. Все клиенты будут "
                              "отключены.";
  m_relay->SetDevicePassword(Bytes("first"));
  Connect();
  auto first = AddClient(1);
  auto second = AddClient(2);

  m_relay->SetDevicePassword(Bytes("first"));
  EXPECT_EQ(m_relay->GetClientsCount(), 2u);
  // This count spans both calls so far, so it also shows that setting the first password is not
  // treated as a change.
  EXPECT_EQ(Logged(changed, kLogTrace), 0u);

  m_relay->SetDevicePassword(Bytes("other"));
  EXPECT_EQ(m_relay->GetDevicePassword(), Bytes("other"));
  EXPECT_EQ(m_relay->GetClientsCount(), 0u);
  EXPECT_EQ(Logged(changed, kLogTrace), 1u);
  // The order in which clients are detached is not part of the contract, so the ids are sorted
  // before they are compared.
  auto removed = m_objects.Dispatcher(0)->Removed();
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<uint64_t>{1, 2}));
  // The client tracts and connections are let go; the device side stays.
  EXPECT_EQ(m_objects.Adapter(1), nullptr);
  EXPECT_EQ(m_objects.Adapter(2), nullptr);
  // The test's pointer is the last one left: the tract, the relay's client entry and the adapter
  // have all let go of the connection.
  EXPECT_EQ(first.use_count(), 1);
  EXPECT_EQ(second.use_count(), 1);
  EXPECT_NE(m_relay->GetDeviceState().device_connection, nullptr);
}

// The dispatcher is created with the first device connection, so before that there is nothing to
// attach a client to. The refusal comes before any adapter is created.
TEST_F(DeviceRelayTest, ClientBeforeAnyDeviceConnectionIsRefused) {
  auto client = std::make_shared<FakeExternalClient>();
  m_relay->AddClient(Client(1, client));

  EXPECT_EQ(
      Logged(kPrefix + "AddClient Нельзя добавлять клиентов в контроллер если не было соединения с "
                       "устройством.",
             kLogError),
      1u);
  EXPECT_EQ(m_relay->GetClientsCount(), 0u);
  EXPECT_EQ(m_objects.AdapterCount(), 0u);
  EXPECT_EQ(client.use_count(), 1);

  // Destroying a relay that has had no device must cope with an empty dispatcher, and must not
  // create one on the way out.
  m_relay.reset();
  EXPECT_EQ(m_objects.DispatcherCount(), 0u);
}

// A lost device takes its connection, adapter and tract with it, while the dispatcher stays. That
// is why a client can join in the gap and why clients survive the return.
TEST_F(DeviceRelayTest, ClientsJoinWhileTheDeviceIsAwayAndStayWhenItReturns) {
  Connect();
  const auto dispatcher = m_objects.Dispatcher(0);
  m_objects.Adapter(0)->FireDisconnect();
  // One entry per waiting task. Disconnections are posted with false; time-outs and protocol
  // errors, whose tasks close a connection, are posted with true.
  EXPECT_EQ(m_services.PendingPools(), std::vector<bool>{false});
  EXPECT_EQ(Logged(kPrefix + "OnDeviceDisconnected Отключилось устройство" +
                       m_device.BracedShortForm() + " id = 1",
                   kLogTrace),
            1u);
  EXPECT_FALSE(dispatcher->IsServerDisconnected());  // nothing happens on the reporting thread
  EXPECT_EQ(Logged(" device ", kLogInfo), 0u);
  m_services.RunPosted();
  // The operator's line, in the shape the log documents.
  EXPECT_EQ(Logged(" device " + m_device.Hex() + " lost", kLogInfo), 1u);

  DeviceRelayState state = m_relay->GetDeviceState();
  EXPECT_EQ(state.device_connection, nullptr);
  EXPECT_EQ(state.device_adapter, nullptr);
  EXPECT_TRUE(state.device_tract.empty());
  EXPECT_EQ(m_objects.Adapter(0), nullptr);
  EXPECT_TRUE(dispatcher->IsServerDisconnected());

  AddClient(1);
  EXPECT_EQ(m_relay->GetClientsCount(), 1u);
  EXPECT_EQ(dispatcher->Clients().size(), 1u);
  // A client joining does not make the dispatcher believe that the device is back.
  EXPECT_TRUE(dispatcher->IsServerDisconnected());

  auto back = Connect();
  state = m_relay->GetDeviceState();
  EXPECT_FALSE(dispatcher->IsServerDisconnected());
  EXPECT_EQ(state.device_connection, back);
  // The protocol is unchanged, so the same dispatcher goes on serving the client that joined while
  // the device was away.
  EXPECT_EQ(state.dispatcher, dispatcher);
  EXPECT_EQ(state.connector_serial, 2u);
  EXPECT_EQ(m_relay->GetClientsCount(), 1u);
  // The disconnection had already cleared the old connection, so there was no live connector to
  // complain about.
  EXPECT_EQ(Logged("Старый коннектор", kLogError), 0u);
}

// Both connectors belong to the same device and protocol, so only the serial tells them apart.
// Events of connector 1 that arrive after connector 2 took over must change nothing.
TEST_F(DeviceRelayTest, SecondConnectorReplacesALiveOneAndIgnoresItsLateEvents) {
  auto old_connection = Connect();
  AddClient(1);
  // Holding the adapter here keeps it alive after the relay drops it, so that it can still report
  // its late disconnection.
  const auto old_adapter = m_objects.Adapter(0);
  const auto dispatcher = m_objects.Dispatcher(0);

  auto fresh = Connect();
  EXPECT_EQ(Logged(kPrefix + "SetDeviceConnector Старый коннектор к устройству ещё существует и "
                             "подключен. Всё равно будет заменён",
                   kLogError),
            1u);
  EXPECT_EQ(m_relay->GetClientsCount(), 1u);
  EXPECT_EQ(m_objects.DispatcherCount(), 1u);
  // Replacing a connector lets go of the old connection but does not close it, even though the log
  // says it is still connected.
  EXPECT_EQ(old_connection->CloseCount(), 0);

  // Everything the first connector can still report.
  old_adapter->FireDisconnect();
  // Index 0 is the first handler registered with the dispatcher, whose callbacks are bound to
  // serial 1, while the relay is already at serial 2.
  dispatcher->FireServerTimeout(0);
  dispatcher->FireServerProtocolError(0);
  // The reporting thread does not filter: all three events become tasks, and the stale serial is
  // noticed when they run.
  EXPECT_EQ(m_services.RunPosted(), 3u);
  // The device did not go: a stale connector's end is no loss.
  EXPECT_EQ(Logged(" lost", kLogInfo), 0u);

  const DeviceRelayState state = m_relay->GetDeviceState();
  EXPECT_EQ(state.connector_serial, 2u);
  EXPECT_EQ(state.device_connection, fresh);
  // Adapters were created in the order first device, client, second device, so the current one has
  // index 2.
  EXPECT_EQ(state.device_adapter, m_objects.Adapter(2));
  EXPECT_EQ(state.device_tract.size(), 2u);
  EXPECT_EQ(fresh->CloseCount(), 0);
  EXPECT_EQ(old_connection->CloseCount(), 0);
  EXPECT_EQ(dispatcher->CountCalls("OnServerDisconnected"), 0u);
  EXPECT_EQ(m_relay->GetClientsCount(), 1u);
}

// The relay still holds the old connection at this point, so the error depends on that connection
// being open and not merely present.
TEST_F(DeviceRelayTest, ReplacingAConnectorWhoseConnectionIsClosedIsNoError) {
  auto old_connection = Connect();
  old_connection->Close();  // its disconnection has not been reported yet
  Connect();
  EXPECT_EQ(Logged("Старый коннектор", kLogError), 0u);
}

// Clients are tied to the dispatcher of one protocol, so they cannot be carried over. They are
// removed from the old dispatcher before it goes, and new ones have to join again.
TEST_F(DeviceRelayTest, ProtocolChangeDetachesTheClientsAndReplacesTheDispatcher) {
  Connect(kCalmnestProtocol);
  auto first = AddClient(1);
  auto second = AddClient(2);
  auto old_dispatcher = m_objects.Dispatcher(0);

  Connect(kModbusTcpProtocol);
  EXPECT_EQ(
      Logged(kPrefix + "SetDeviceConnector Изменился протокол взаимодействия в устройством. Все "
                       "тракты будут сломаны, клиенты отключены, состояние сброшено.",
             kLogTrace),
      1u);
  EXPECT_EQ(m_relay->GetClientsCount(), 0u);
  EXPECT_EQ(first.use_count(), 1);
  EXPECT_EQ(second.use_count(), 1);
  auto removed = old_dispatcher->Removed();
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<uint64_t>{1, 2}));

  const auto dispatcher = m_objects.Dispatcher(1);
  ASSERT_TRUE(dispatcher);
  EXPECT_EQ(dispatcher->Id(), kModbusTcpDispatcherId);
  // There is no AddClientHandler call here: the new dispatcher starts without any of the former
  // clients.
  EXPECT_EQ(dispatcher->Calls(),
            (std::vector<std::string>{"SetServerHandler", "OnServerConnected"}));
  const DeviceRelayState state = m_relay->GetDeviceState();
  EXPECT_EQ(state.dispatcher, dispatcher);
  EXPECT_EQ(state.protocol, kModbusTcpProtocol);
  // Drops the test's own reference first; otherwise the null check below could not show whether
  // the relay had let go.
  old_dispatcher.reset();
  EXPECT_EQ(m_objects.Dispatcher(0), nullptr);

  AddClient(3, std::string(kModbusTcpProtocol));
  EXPECT_EQ(dispatcher->Clients().size(), 1u);
}

// The receiver a dispatcher installs on a handler calls it through a plain pointer: every handler
// must be gone before the dispatcher that feeds it.
TEST_F(DeviceRelayTest, DispatcherIsReleasedAfterTheHandlersItFeeds) {
  // No dispatcher is kept in a local variable in this test. A strong reference would keep it alive
  // past the handlers and hide a wrong order of release.
  Connect(kCalmnestProtocol);
  AddClient(1);
  AddClient(2);
  Connect(kModbusTcpProtocol);  // detaches the clients and replaces the dispatcher
  EXPECT_EQ(m_objects.Dispatcher(0), nullptr);
  EXPECT_EQ(m_objects.OutlivingHandlers(), 0);

  AddClient(3, std::string(kModbusTcpProtocol));
  // The destructor has to keep the same order as a protocol change: tracts first, then the
  // dispatcher.
  m_relay.reset();
  EXPECT_EQ(m_objects.Dispatcher(1), nullptr);
  EXPECT_EQ(m_objects.OutlivingHandlers(), 0);
}

// A change of protocol must be complete or have no effect. The new device handler cannot be
// created, so the old connection, tract, protocol and dispatcher must all still be there after the
// refusal.
TEST_F(DeviceRelayTest, ProtocolChangeThatCannotBeBuiltKeepsTheTractOnItsDispatcher) {
  auto device = Connect(kCalmnestProtocol);
  m_objects.Override(std::string(kModbusTcpHandlerId), [] { return nullptr; });
  auto connection = std::make_shared<FakeExternalClient>();
  uint16_t device_word = 0;
  EXPECT_FALSE(m_relay->SetDeviceConnector(kModbusTcpProtocol, device_word, m_device, connection));

  EXPECT_EQ(m_objects.OutlivingHandlers(), 0);
  const DeviceRelayState state = m_relay->GetDeviceState();
  EXPECT_EQ(state.device_connection, device);
  EXPECT_EQ(state.device_tract.size(), 2u);
  EXPECT_EQ(state.protocol, kCalmnestProtocol);
  ASSERT_NE(state.dispatcher, nullptr);
  EXPECT_EQ(state.dispatcher, m_objects.Dispatcher(0));
}

// The protocol is checked before anything is built, so a refusal leaves no dispatcher or adapter
// behind and a later connection with a known protocol works as usual.
TEST_F(DeviceRelayTest, UnknownProtocolIsRefused) {
  auto connection = std::make_shared<FakeExternalClient>();
  uint16_t device_word = 0;
  EXPECT_FALSE(m_relay->SetDeviceConnector("x", device_word, m_device, connection));
  EXPECT_EQ(Logged(kPrefix + "CreateDispatcher Неизвестный протокол: x", kLogError), 1u);
  EXPECT_EQ(m_objects.DispatcherCount(), 0u);
  EXPECT_EQ(m_objects.AdapterCount(), 0u);
  EXPECT_EQ(m_relay->GetDeviceState().dispatcher, nullptr);
  EXPECT_EQ(connection.use_count(), 1);

  // A client naming a protocol the relay does not know is not attached either.
  Connect();
  auto client = AddClient(1, "Calmnest_Protocol");
  EXPECT_EQ(Logged(kPrefix + "CreateProtocolClientHandler Неизвестный протокол: Calmnest_Protocol",
                   kLogError),
            1u);
  EXPECT_EQ(m_relay->GetClientsCount(), 0u);
  EXPECT_EQ(client.use_count(), 1);
}

// Objects that are not what the relay asks for.
class PlainObject : public BaseObject {};
// Converts to IExternalClientHandler but has no IBiderectionalHandler, so it passes the relay's
// first conversion and fails the second, which has its own log line.
class AdapterWithoutChain : public BaseObject, public IExternalClientHandler {
 public:
  void SetDisconnectCallback(std::function<void()>) override {}
  void ResetDisconnectCallback() override {}
  void SetClient(std::shared_ptr<IExternalClient>) override {}
  bool IsConnected() override { return false; }
};

// One object that cannot be used: the id to override, the maker that answers for it and the error
// the relay has to log.
struct CreationFailure {
  const char* name;
  std::string_view id;
  std::function<std::shared_ptr<IObject>()> maker;
  std::string line;  // after the prefix
  bool for_client;   // the object fails a client's tract, not the device's
};

// Acts as a factory that has no object to offer for the id.
std::shared_ptr<IObject> Nothing() { return nullptr; }
template <typename T>
std::shared_ptr<IObject> Make() {
  return std::make_shared<T>();
}
// The reverse of AdapterWithoutChain: it can be linked into a tract but is not an
// IExternalClientHandler, so the first conversion fails.
std::shared_ptr<IObject> ChainHandlerOnly() {
  return std::make_shared<FakeProtocolHandler>("not an adapter");
}

void PrintTo(const CreationFailure& failure, std::ostream* out) { *out << failure.name; }

class DeviceRelayCreationTest : public DeviceRelayTest,
                                public ::testing::WithParamInterface<CreationFailure> {};

// Whichever element fails, the relay logs one error, attaches nothing and releases the connection
// it was given.
TEST_P(DeviceRelayCreationTest, FailureIsLoggedAndNothingIsAttached) {
  const CreationFailure& param = GetParam();
  // The device must connect before the override. NoClientAdapter replaces the same adapter id that
  // the device's tract needs, so in the other order the device itself would be refused.
  if (param.for_client) Connect();
  m_objects.Override(std::string(param.id), param.maker);
  auto connection = std::make_shared<FakeExternalClient>();

  if (param.for_client) {
    m_relay->AddClient(Client(1, connection));
    EXPECT_EQ(m_relay->GetClientsCount(), 0u);
  } else {
    uint16_t device_word = 0;
    EXPECT_FALSE(m_relay->SetDeviceConnector(kCalmnestProtocol, device_word, m_device, connection));
    EXPECT_EQ(m_relay->GetDeviceState().device_connection, nullptr);
  }
  EXPECT_EQ(Logged(kPrefix + param.line, kLogError), 1u);
  EXPECT_EQ(connection.use_count(), 1);
}

// NoAdapter and NoClientAdapter expect the same line, because device and client adapters come from
// one function; for_client selects the path that calls it.
INSTANTIATE_TEST_SUITE_P(
    Elements, DeviceRelayCreationTest,
    ::testing::Values(
        CreationFailure{"NoAdapter", kExternalClientHandlerId, Nothing,
                        "CreateClientHandler Не удалось создать объект обработчика для клиента",
                        false},
        CreationFailure{"AdapterIsNotAnAdapter", kExternalClientHandlerId, ChainHandlerOnly,
                        "CreateClientHandler Не удалось преобразовать объект к интерфейсу "
                        "обработчика для клиента",
                        false},
        CreationFailure{"AdapterWithoutChain", kExternalClientHandlerId, Make<AdapterWithoutChain>,
                        "CreateClientHandler Обработчик для клиента не предоставляет интерфейс "
                        "IBiderectionalHandler",
                        false},
        CreationFailure{"NoDeviceHandler", kCalmnestDeviceHandlerId, Nothing,
                        "CreateProtocolDeviceHandler Не удалось создать объект обработчика "
                        "протокола",
                        false},
        CreationFailure{"DeviceHandlerWithoutChain", kCalmnestDeviceHandlerId, Make<PlainObject>,
                        "CreateProtocolDeviceHandler Обработчик протокола не предоставляет "
                        "интерфейс IBiderectionalHandler",
                        false},
        CreationFailure{"NoDispatcher", kCalmnestDispatcherId, Nothing,
                        "CreateDispatcher Не удалось создать объект диспетчера запросов для "
                        "протокола",
                        false},
        CreationFailure{"DispatcherWithoutInterface", kCalmnestDispatcherId, Make<PlainObject>,
                        "CreateDispatcher Диспетчер запросов не предоставляет интерфейс "
                        "IDispatcher",
                        false},
        CreationFailure{"NoClientAdapter", kExternalClientHandlerId, Nothing,
                        "CreateClientHandler Не удалось создать объект обработчика для клиента",
                        true},
        CreationFailure{"NoClientHandler", kCalmnestClientHandlerId, Nothing,
                        "CreateProtocolClientHandler Не удалось создать объект обработчика "
                        "протокола",
                        true},
        CreationFailure{"ClientHandlerWithoutChain", kCalmnestClientHandlerId, Make<PlainObject>,
                        "CreateProtocolClientHandler Обработчик протокола не предоставляет "
                        "интерфейс IBiderectionalHandler",
                        true}),
    [](const auto& info) { return std::string(info.param.name); });

// Here the client's objects are created and linked before the dispatcher turns it down, so the
// finished tract has to be dropped again.
TEST_F(DeviceRelayTest, ClientTheDispatcherRefusesIsNotAttached) {
  Connect();
  m_objects.Dispatcher(0)->RefuseClients();
  auto client = AddClient(1);

  EXPECT_EQ(Logged(kPrefix + "AddClient Не удалось построить тракт до устройства", kLogError), 1u);
  EXPECT_EQ(m_relay->GetClientsCount(), 0u);
  EXPECT_EQ(m_objects.Adapter(1), nullptr);
  EXPECT_EQ(client.use_count(), 1);
}

// A time-out only closes the connection. The client's entry is removed later, by the task of the
// disconnection, so removal has a single path whatever ended the connection.
TEST_F(DeviceRelayTest, ClientTimeOutClosesThatClientOnlyAndItLeavesWithItsDisconnection) {
  Connect();
  // Closing runs after the relay has let go of its lock: the hook reads the relay meanwhile.
  uint32_t clients_seen_while_closing = 0;
  auto timed_out = std::make_shared<HookedConnection>(
      [&] { clients_seen_while_closing = m_relay->GetClientsCount(); });
  m_relay->AddClient(Client(1, timed_out));
  auto other = AddClient(2);
  const auto dispatcher = m_objects.Dispatcher(0);
  // The callback is copied out because the adapter goes away with the client, while the test fires
  // it twice: once to remove the client and once when the entry is gone.
  const auto disconnect = m_objects.Adapter(1)->DisconnectCallback();

  dispatcher->FireClientTimeout(1);
  EXPECT_EQ(Logged(kPrefix + "OnClientTimeout Таймаут клиента. id = 1", kLogTrace), 1u);
  EXPECT_EQ(m_services.PendingPools(), std::vector<bool>{true});
  m_services.RunPosted();
  EXPECT_EQ(Logged(kPrefix + "OnClientTimeout" + kInTask + "Отключаем клиента id = 1", kLogTrace),
            1u);
  EXPECT_EQ(timed_out->CloseCount(), 1);
  EXPECT_EQ(clients_seen_while_closing, 2u);
  EXPECT_EQ(other->CloseCount(), 0);
  EXPECT_EQ(m_relay->GetDeviceState().device_connection->IsConnected(), true);
  EXPECT_EQ(m_relay->GetClientsCount(), 2u);  // until the disconnection arrives

  disconnect();
  EXPECT_EQ(m_services.PendingPools(), std::vector<bool>{false});
  m_services.RunPosted();
  EXPECT_EQ(
      Logged(kPrefix + "OnClientDisconnected" + kInTask + "Удаляем клиента id = 1", kLogTrace), 1u);
  EXPECT_EQ(m_relay->GetClientsCount(), 1u);
  EXPECT_EQ(m_relay->GetClients().count(2), 1u);
  EXPECT_EQ(dispatcher->Removed(), std::vector<uint64_t>{1});
  // Nothing of the relay holds the connection any more; the fake's own delivery thread, which
  // reported its close, lets go of it moments after.
  EXPECT_TRUE(test::WaitUntil([&] { return timed_out.use_count() == 1; })) << timed_out.use_count();

  // A repeated disconnection is harmless: the id is no longer in the map, the task logs that and
  // the other client stays.
  disconnect();
  m_services.RunPosted();
  EXPECT_EQ(Logged(kPrefix + "OnClientDisconnected" + kInTask + "Не найден такт для клиента id = 1",
                   kLogTrace),
            1u);
  EXPECT_EQ(m_relay->GetClientsCount(), 1u);
}

// A fault the dispatcher reports about the device. Both kinds are expected to behave alike and
// differ only in the operation and message they log.
struct DeviceFault {
  const char* name;
  std::function<void(const FakeDispatcher&)> fire;
  std::string event;  // operation and message
};

void PrintTo(const DeviceFault& fault, std::ostream* out) { *out << fault.name; }

class DeviceRelayFaultTest : public DeviceRelayTest,
                             public ::testing::WithParamInterface<DeviceFault> {};

// A fault leads to a close and nothing more. The tract, the clients and the dispatcher's view of
// the device stay until the disconnection itself is reported.
TEST_P(DeviceRelayFaultTest, ClosesTheDeviceConnectionAndKeepsTheTractUntilItIsGone) {
  const DeviceFault& param = GetParam();
  DeviceRelayState seen_while_closing;
  // Reading the relay's state from the hook works only if the lock is free while closing, and the
  // copy shows that the device is still registered at that moment.
  auto device =
      std::make_shared<HookedConnection>([&] { seen_while_closing = m_relay->GetDeviceState(); });
  uint16_t device_word = 0;
  ASSERT_TRUE(m_relay->SetDeviceConnector(kCalmnestProtocol, device_word, m_device, device));
  AddClient(1);
  const auto dispatcher = m_objects.Dispatcher(0);
  // The number after "id" is the connector's serial, here 1 for the first connection, and not an
  // id of the device.
  const std::string suffix = m_device.BracedShortForm() + " id = 1";

  param.fire(*dispatcher);
  EXPECT_EQ(Logged(kPrefix + param.event + suffix, kLogTrace), 1u);
  EXPECT_EQ(m_services.PendingPools(), std::vector<bool>{true});
  EXPECT_EQ(device->CloseCount(), 0);
  m_services.RunPosted();

  EXPECT_EQ(Logged("Отключаем устройство" + suffix, kLogTrace), 1u);
  EXPECT_EQ(device->CloseCount(), 1);
  EXPECT_EQ(seen_while_closing.device_connection, device);
  EXPECT_EQ(m_relay->GetDeviceState().device_connection, device);
  EXPECT_EQ(m_relay->GetClientsCount(), 1u);
  EXPECT_EQ(dispatcher->CountCalls("OnServerDisconnected"), 0u);
}

// Like every posted task's line, the closing line names the event's task.
TEST_P(DeviceRelayFaultTest, ClosingLineNamesTheEventsTask) {
  const DeviceFault& param = GetParam();
  Connect();
  param.fire(*m_objects.Dispatcher(0));
  m_services.RunPosted();
  // Takes the text up to the first space, so "OnDeviceTimeout Таймаут устройства" yields
  // "OnDeviceTimeout". An event string without that space would break the expected line.
  const std::string operation = param.event.substr(0, param.event.find(' '));
  EXPECT_EQ(Logged(kPrefix + operation + kInTask + "Отключаем устройство" +
                       m_device.BracedShortForm() + " id = 1",
                   kLogTrace),
            1u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DeviceRelayFaultTest,
    ::testing::Values(DeviceFault{"Timeout",
                                  [](const FakeDispatcher& d) { d.FireServerTimeout(0); },
                                  "OnDeviceTimeout Таймаут устройства"},
                      DeviceFault{"ProtocolError",
                                  [](const FakeDispatcher& d) { d.FireServerProtocolError(0); },
                                  "OnDeviceProtoError Ошибки в протоколе устройства"}),
    [](const auto& info) { return std::string(info.param.name); });

// Collects every callback the fakes hold before the relay goes, then fires them afterwards. They
// carry weak references, so they can still post tasks, but those tasks find no relay.
TEST_F(DeviceRelayTest, DestructionDetachesEverythingAndLaterEventsFindNothing) {
  auto device = Connect();
  auto client = AddClient(1);
  const auto dispatcher = m_objects.Dispatcher(0);
  const auto device_disconnect = m_objects.Adapter(0)->DisconnectCallback();
  const auto client_disconnect = m_objects.Adapter(1)->DisconnectCallback();
  const ServerHandlerInfo server = dispatcher->Server(0);
  const auto client_timeout = dispatcher->Clients().at(1).on_timeout;
  device_disconnect();  // already on its way when the relay goes

  m_relay.reset();
  // The device side is detached before the clients. The local dispatcher pointer keeps the fake
  // alive so that its record can be read after the relay is gone.
  EXPECT_EQ(dispatcher->Calls(),
            (std::vector<std::string>{"SetServerHandler", "OnServerConnected", "AddClientHandler",
                                      "OnServerDisconnected", "RemoveClientHandler"}));
  EXPECT_EQ(dispatcher->Removed(), std::vector<uint64_t>{1});
  for (size_t i = 0; i < m_objects.AdapterCount(); ++i) EXPECT_EQ(m_objects.Adapter(i), nullptr);
  for (size_t i = 0; i < m_objects.HandlerCount(); ++i) EXPECT_EQ(m_objects.Handler(i), nullptr);
  EXPECT_EQ(device.use_count(), 1);
  EXPECT_EQ(client.use_count(), 1);

  device_disconnect();
  client_disconnect();
  server.on_timeout();
  server.on_protocol_error();
  client_timeout(1);
  // Six tasks: the disconnection queued before the reset and the five callbacks fired after it.
  // They all run, yet close nothing and add no call to the dispatcher.
  EXPECT_EQ(m_services.RunPosted(), 6u);
  EXPECT_EQ(device->CloseCount(), 0);
  EXPECT_EQ(client->CloseCount(), 0);
  EXPECT_EQ(dispatcher->Calls().size(), 5u);
}

}  // namespace
}  // namespace calm_nest::device_relay
