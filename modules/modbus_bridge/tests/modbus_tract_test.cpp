// The handler and the dispatcher wired as a relay wires them: adapter, protocol handler,
// dispatcher on every side, with the core's strands carrying the traffic; last, with real
// connection adapters over fake connections.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "calm_nest/base_bidirectional_handler.h"
#include "calm_nest/global_strand.h"
#include "calm_nest/globals.h"
#include "calm_nest/modbus_exception.h"
#include "external_client_handler.h"
#include "fake_external_client.h"
#include "in_process_core.h"
#include "modbus_tcp_dispatcher.h"
#include "modbus_tcp_handler.h"
#include "modbus_test_frames.h"
#include "recording_handler.h"

namespace calm_nest::modbus_tcp {
namespace {

using calm_nest::external_client_handler_factory::ExternalClientHandler;
using calm_nest::test::FakeExternalClient;
using calm_nest::test::InProcessCore;
using calm_nest::test::RecordingHandler;
using calm_nest::test::WaitUntil;
using test::Bytes;
using test::ExceptionResponse;
using test::ReadHolding;
using test::TransactionIdOf;

// One side of a relay: the connection adapter's place is taken by `end`.
template <typename End>
struct Tract {
  std::shared_ptr<End> end;
  std::shared_ptr<ModbusTcpHandler> handler = std::make_shared<ModbusTcpHandler>();

  explicit Tract(std::shared_ptr<End> outer) : end(std::move(outer)) {
    end->SetForwardHandler(handler);
    handler->SetBackwardHandler(end);
  }
};

std::vector<Bytes> Frames(const RecordingHandler& end, bool forward) {
  std::vector<Bytes> frames;
  for (const auto& block : forward ? end.Forward() : end.Backward()) frames.push_back(block.bytes);
  return frames;
}

HandleResult Push(RecordingHandler& end, Bytes bytes) {
  return end.SendForward({bytes.data(), bytes.size(), true}, AsyncHandleResult::Ok);
}

class ModbusTractTest : public ::testing::Test {
 protected:
  template <typename End>
  void AttachDevice(const Tract<End>& device) {
    ServerHandlerInfo info;
    info.handler = device.handler;
    info.side = AttachSide::Forward;
    m_dispatcher->SetServerHandler(std::move(info));
    m_dispatcher->OnServerConnected();
  }
  uint64_t AttachClient(const Tract<RecordingHandler>& client) {
    ClientHandlerInfo info;
    info.handler = client.handler;
    info.side = AttachSide::Forward;
    return m_dispatcher->AddClientHandler(std::move(info));
  }
  bool AnyLogAtOrAbove(int level) const {
    for (const auto& line : m_core.Logs()) {
      if (line.level >= level) return true;
    }
    return false;
  }

  // Declared first, destroyed last: the tracts and the dispatcher go before the core's pools.
  InProcessCore m_core;
  std::shared_ptr<ModbusTcpDispatcher> m_dispatcher = std::make_shared<ModbusTcpDispatcher>();
};

TEST_F(ModbusTractTest, ExceptionResponseFromAnIdleDeviceReachesTheClientAtOnce) {
  Tract<RecordingHandler> device(std::make_shared<RecordingHandler>());
  Tract<RecordingHandler> client(std::make_shared<RecordingHandler>());
  AttachDevice(device);
  ASSERT_NE(AttachClient(client), 0u);

  const Bytes request = ReadHolding(0x1234, 0x9999);
  for (uint8_t byte : request) Push(*client.end, Bytes{byte});
  const auto sent = Frames(*device.end, false);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(TransactionIdOf(sent[0]), 1);

  // Nothing follows the 9 bytes on the device connection, and nothing needs to.
  ASSERT_EQ(Push(*device.end, ExceptionResponse(1)), HandleResult::Success);
  EXPECT_EQ(Frames(*client.end, false), std::vector<Bytes>{ExceptionResponse(0x1234)});
  EXPECT_EQ(device.handler->BufferedSize(), 0u);
  EXPECT_EQ(client.handler->BufferedSize(), 0u);
  EXPECT_EQ(m_dispatcher->PendingCount(), 0u);
  EXPECT_FALSE(AnyLogAtOrAbove(kLogDebug));
}

TEST_F(ModbusTractTest, LosingTheDeviceAnswersItsPendingRequestsWithTargetFailed) {
  Tract<RecordingHandler> device(std::make_shared<RecordingHandler>());
  Tract<RecordingHandler> client(std::make_shared<RecordingHandler>());
  AttachDevice(device);
  AttachClient(client);
  Push(*client.end, test::Join({ReadHolding(1, 0), ReadHolding(2, 0)}));
  ASSERT_EQ(Frames(*device.end, false).size(), 2u);

  m_dispatcher->OnServerDisconnected();
  // Through the client's handler unchanged: 0x0B for read holding registers (0x83), unit 1.
  EXPECT_EQ(Frames(*client.end, false),
            (std::vector<Bytes>{{0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x01, 0x83, 0x0B},
                                {0x00, 0x02, 0x00, 0x00, 0x00, 0x03, 0x01, 0x83, 0x0B}}));
  EXPECT_EQ(m_dispatcher->PendingCount(), 0u);
}

// A device that answers every request on its own strand by echoing it, in two pieces so the
// device-side handler has to put each answer together again.
class EchoDevice : public BaseBidirectionalHandler {
 public:
  explicit EchoDevice(std::shared_ptr<GlobalStrand> strand) : m_strand(std::move(strand)) {}

  HandleResult HandleForward(Span<uint8_t>, AsyncHandleResult) override {
    return HandleResult::NotSupported;
  }
  HandleResult HandleBackward(Span<uint8_t> block, AsyncHandleResult status) override {
    if (status != AsyncHandleResult::Ok) return HandleResult::Success;
    auto frame = std::make_shared<Bytes>(block.begin(), block.end());
    m_strand->m_move_post_function([this, frame] {
      constexpr size_t kFirstPiece = 5;
      Bytes head(frame->begin(), frame->begin() + kFirstPiece);
      Bytes tail(frame->begin() + kFirstPiece, frame->end());
      PassForward({head.data(), head.size(), true}, AsyncHandleResult::Ok);
      PassForward({tail.data(), tail.size(), true}, AsyncHandleResult::Ok);
    });
    return HandleResult::Success;
  }

 private:
  const std::shared_ptr<GlobalStrand> m_strand;
};

// Waits until everything posted to `strand` before the call has run.
bool Flush(GlobalStrand& strand) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  strand.m_move_post_function([done] { done->store(true); });
  return WaitUntil([&] { return done->load(); });
}

// Drains the strands, in the order given, when a test leaves (also through a failed ASSERT), so no
// task still runs into the tracts and the dispatcher as they are destroyed. Client strands come
// before the device's: their tasks post to it.
class DrainOnExit {
 public:
  explicit DrainOnExit(std::vector<std::shared_ptr<GlobalStrand>> strands)
      : m_strands(std::move(strands)) {}
  ~DrainOnExit() {
    for (const auto& strand : m_strands) Flush(*strand);
  }

 private:
  std::vector<std::shared_ptr<GlobalStrand>> m_strands;
};

TEST_F(ModbusTractTest, ClientsOnTheirOwnStrandsShareTheDeviceWithoutMixingAnswers) {
  constexpr int kClients = 4;
  constexpr int kRequestsEach = 200;
  constexpr uint16_t kAddressStride = 1000;

  auto device_strand = GlobalExecutor::CreateStrand(false);
  Tract<EchoDevice> device(std::make_shared<EchoDevice>(device_strand));
  AttachDevice(device);

  struct Client {
    std::shared_ptr<GlobalStrand> strand;
    Tract<RecordingHandler> tract{std::make_shared<RecordingHandler>()};
    uint64_t id = 0;
    std::vector<Bytes> sent;
  };
  std::vector<Client> clients(kClients);
  for (int c = 0; c < kClients; ++c) {
    clients[c].strand = GlobalExecutor::CreateStrand(c % 2 == 1);
    clients[c].id = AttachClient(clients[c].tract);
    // Every client numbers its requests 1, 2, ...: the ids collide across clients on purpose.
    for (int i = 0; i < kRequestsEach; ++i) {
      clients[c].sent.push_back(
          ReadHolding(static_cast<uint16_t>(i + 1), static_cast<uint16_t>(c * kAddressStride + i)));
    }
  }
  std::vector<std::shared_ptr<GlobalStrand>> strands;
  for (const auto& client : clients) strands.push_back(client.strand);
  strands.push_back(device_strand);
  DrainOnExit drain(strands);
  for (auto& client : clients) {
    auto end = client.tract.end;
    for (const Bytes& request : client.sent) {
      client.strand->m_move_post_function([end, request] { Push(*end, request); });
    }
  }
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& client : clients) {
      if (client.tract.end->Backward().size() < client.sent.size()) return false;
    }
    return true;
  }));
  for (const auto& strand : strands) ASSERT_TRUE(Flush(*strand));

  // The device echoes, so every client must get back exactly what it sent, under its own ids.
  for (auto& client : clients) {
    std::vector<Bytes> received = Frames(*client.tract.end, false);
    std::sort(received.begin(), received.end());
    std::sort(client.sent.begin(), client.sent.end());
    EXPECT_EQ(received, client.sent) << "client " << client.id;
  }
  EXPECT_EQ(m_dispatcher->PendingCount(), 0u);
  EXPECT_FALSE(AnyLogAtOrAbove(kLogDebug));
}

TEST_F(ModbusTractTest, ClientLeavingWhileItsAnswersAreOnTheWayGetsNoneAfterwards) {
  constexpr int kRequests = 300;
  auto device_strand = GlobalExecutor::CreateStrand(false);
  Tract<EchoDevice> device(std::make_shared<EchoDevice>(device_strand));
  AttachDevice(device);
  auto leaving_strand = GlobalExecutor::CreateStrand(true);
  Tract<RecordingHandler> leaving(std::make_shared<RecordingHandler>());
  Tract<RecordingHandler> staying(std::make_shared<RecordingHandler>());
  const uint64_t leaving_id = AttachClient(leaving);
  AttachClient(staying);

  DrainOnExit drain({leaving_strand, device_strand});
  std::vector<Bytes> sent;
  for (int i = 0; i < kRequests; ++i) {
    sent.push_back(ReadHolding(static_cast<uint16_t>(i + 1), static_cast<uint16_t>(i)));
    leaving_strand->m_move_post_function(
        [end = leaving.end, request = sent.back()] { Push(*end, request); });
  }
  ASSERT_TRUE(WaitUntil([&] { return !leaving.end->Backward().empty(); }));
  m_dispatcher->RemoveClientHandler(leaving_id);
  const size_t answered_before_removal = leaving.end->Backward().size();
  ASSERT_TRUE(Flush(*leaving_strand));
  ASSERT_TRUE(Flush(*device_strand));

  // The staying client still gets its answer.
  Push(*staying.end, ReadHolding(7, 7));
  ASSERT_TRUE(WaitUntil([&] { return staying.end->Backward().size() == 1; }));
  EXPECT_EQ(Frames(*staying.end, false), std::vector<Bytes>{ReadHolding(7, 7)});
  ASSERT_TRUE(Flush(*device_strand));

  // An answer may have been under way while the client was removed, but none is delivered after.
  const auto received = Frames(*leaving.end, false);
  EXPECT_LE(received.size(), answered_before_removal + 1);
  for (const Bytes& frame : received) {
    EXPECT_NE(std::find(sent.begin(), sent.end(), frame), sent.end());
  }
  EXPECT_EQ(m_dispatcher->PendingCount(), 0u);
}

// Tracts with real connection adapters over fake connections, the way the relay builds them: a bad
// header ends the connection it came on, and only that one. What the relay does when a connection
// ends (RemoveClientHandler, OnServerDisconnected) the test does by hand once the adapter has
// reported it.
class ModbusConnectionTest : public ModbusTractTest {
 protected:
  struct Side {
    std::shared_ptr<FakeExternalClient> connection = std::make_shared<FakeExternalClient>();
    std::shared_ptr<ExternalClientHandler> adapter = std::make_shared<ExternalClientHandler>();
    std::shared_ptr<ModbusTcpHandler> handler = std::make_shared<ModbusTcpHandler>();
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    uint64_t client_id = 0;

    Side() {
      adapter->SetForwardHandler(handler);
      handler->SetBackwardHandler(adapter);
      adapter->SetDisconnectCallback([ended = ended] { ended->store(true); });
    }
    // Bytes from the peer, once the adapter has read them and handed them on.
    void Send(const Bytes& bytes) {
      connection->PushIncoming(bytes);
      connection->WaitIdle();
    }
    std::vector<Bytes> Written() const { return connection->Writes(); }
  };

  void SetUp() override {
    ServerHandlerInfo info;
    info.handler = m_device.handler;
    info.side = AttachSide::Forward;
    m_dispatcher->SetServerHandler(std::move(info));
    m_device.adapter->SetClient(m_device.connection);
    m_dispatcher->OnServerConnected();
  }
  Side& AddClient() {
    m_clients.push_back(std::make_unique<Side>());
    Side& client = *m_clients.back();
    ClientHandlerInfo info;
    info.handler = client.handler;
    info.side = AttachSide::Forward;
    client.client_id = m_dispatcher->AddClientHandler(std::move(info));
    client.adapter->SetClient(client.connection);
    return client;
  }
  // Waits until `side`'s adapter has closed its connection and reported the end.
  static bool Ended(const Side& side) {
    return WaitUntil([&] { return side.connection->CloseCount() == 1 && side.ended->load(); });
  }

  Side m_device;
  std::vector<std::unique_ptr<Side>> m_clients;
};

TEST_F(ModbusConnectionTest, ClientSendingABadHeaderIsClosedAndNothingOfItReachesTheDevice) {
  Side& bad = AddClient();
  Side& good = AddClient();
  bad.Send(test::ForgingWrite());
  ASSERT_TRUE(Ended(bad));
  // Bytes already on their way after the bad header are read and dropped.
  bad.Send(ReadHolding(2, 0));
  m_dispatcher->RemoveClientHandler(bad.client_id);
  EXPECT_TRUE(m_device.Written().empty());
  EXPECT_TRUE(bad.Written().empty());
  EXPECT_EQ(m_dispatcher->PendingCount(), 0u);

  // The device connection and the other client are untouched.
  good.Send(ReadHolding(0x0042, 5));
  ASSERT_TRUE(WaitUntil([&] { return m_device.Written().size() == 1; }));
  EXPECT_EQ(m_device.Written()[0], ReadHolding(1, 5));
  m_device.Send(test::HoldingResponse(1, {5}));
  ASSERT_TRUE(WaitUntil([&] { return good.Written().size() == 1; }));
  EXPECT_EQ(good.Written()[0], test::HoldingResponse(0x0042, {5}));
  EXPECT_EQ(m_device.connection->CloseCount(), 0);
  EXPECT_EQ(good.connection->CloseCount(), 0);
}

TEST_F(ModbusConnectionTest, ValidReadsBehindABadReadAreNotRelayed) {
  Side& client = AddClient();
  // More than the 262-byte frame the bad read would start, each read in its own input.
  constexpr uint16_t kReadsBehind = 32;
  client.Send(test::ForgingRead());
  for (uint16_t id = 1; id <= kReadsBehind; ++id) client.Send(ReadHolding(id, 0));
  ASSERT_TRUE(Ended(client));
  EXPECT_TRUE(m_device.Written().empty());
  EXPECT_TRUE(client.Written().empty());
}

TEST_F(ModbusConnectionTest, DeviceSendingABadHeaderIsLostAndItsWaitingClientsHearTargetFailed) {
  Side& client = AddClient();
  client.Send(ReadHolding(0x0077, 3));
  ASSERT_TRUE(WaitUntil([&] { return m_device.Written().size() == 1; }));
  // An answer under protocol id 1 whose data look like a header.
  m_device.Send(
      test::Frame(1, 1, {test::kReadHoldingRegisters, 4, 0x00, 0x00, 0x00, 0x06}, 0x0001));
  ASSERT_TRUE(Ended(m_device));
  m_dispatcher->OnServerDisconnected();
  ASSERT_TRUE(WaitUntil([&] { return client.Written().size() == 1; }));
  EXPECT_EQ(client.Written()[0], BuildModbusException({0x0077, 1, test::kReadHoldingRegisters},
                                                      kModbusGatewayTargetFailed));
  EXPECT_EQ(client.connection->CloseCount(), 0);
  EXPECT_EQ(m_dispatcher->PendingCount(), 0u);
}

}  // namespace
}  // namespace calm_nest::modbus_tcp
