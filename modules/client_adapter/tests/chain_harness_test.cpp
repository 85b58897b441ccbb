/*
 * Runs a whole client tract in one process, with a fake connection at the outer end and an echoing
 * dispatcher at the inner end. Bytes pushed into the connection pass through the adapter and the
 * line handler to the dispatcher, whose answer returns the same way and ends up in the
 * connection's list of writes. Reading happens on the adapter's strand, so the tests wait for an
 * effect before they compare results.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "calm_nest/base_dispatcher.h"
#include "calmnest_frame.h"
#include "calmnest_protocol_client_handler.h"
#include "external_client_handler.h"
#include "fake_external_client.h"
#include "in_process_core.h"

namespace calm_nest {
namespace {

using calmnest_protocol::CalmnestProtocolClientHandler;
using external_client_handler_factory::ExternalClientHandler;
using test::FakeExternalClient;
using test::InProcessCore;
using test::WaitUntil;
using Bytes = std::vector<uint8_t>;

// A dispatcher that records client frames and answers each with a copy whose function code is
// raised by one (the checksum is left stale: the line handler must put it right).
class EchoDispatcher : public BaseDispatcher {
 public:
  std::vector<uint16_t> ReadRegisters(bool, uint16_t, uint16_t, Span<uint16_t>) override {
    return {};
  }
  std::vector<uint16_t> ReadRegisterValues(Span<uint16_t>) override { return {}; }
  bool SendRegisterItems(std::vector<RegisterItem>) override { return false; }
  bool FitsUpdatePeriod(Span<uint16_t>, uint64_t) override { return false; }
  std::string GetRequestRates() override { return {}; }
  HandleResult HandleServerData(Span<uint8_t>, AsyncHandleResult) override {
    return HandleResult::Success;
  }
  HandleResult HandleClientData(ClientDate client, Span<uint8_t> block,
                                AsyncHandleResult) override {
    Bytes answer(block.begin(), block.end());
    {
      // The lock covers the recording and is released before the answer goes out through the
      // tract. The copy is stored before its function code changes, so Frames() shows the bytes as
      // they arrived.
      std::lock_guard lock(m_mutex);
      m_frames.push_back(answer);
      m_client_ids.push_back(client.client_id);
    }
    answer[calmnest_protocol::kFunctionCodeOffset] += 1;
    return SendToClient(client.client_id, {answer.data(), answer.size(), true},
                        AsyncHandleResult::Ok);
  }
  std::vector<Bytes> Frames() {
    std::lock_guard lock(m_mutex);
    return m_frames;
  }
  std::vector<uint64_t> ClientIds() {
    std::lock_guard lock(m_mutex);
    return m_client_ids;
  }

 private:
  std::mutex m_mutex;
  std::vector<Bytes> m_frames;         // guarded by m_mutex
  std::vector<uint64_t> m_client_ids;  // guarded by m_mutex
};

// Everything but the request id, length, function code and checksum stays zero. The size must have
// room for the header and checksum, and sealing comes last because later writes would make the
// checksum stale.
Bytes Frame(size_t size, uint8_t code, uint32_t request_id) {
  Bytes frame(size, 0);
  calmnest_protocol::WriteU32(frame.data(), request_id);
  calmnest_protocol::WriteU16(frame.data() + calmnest_protocol::kByteDataLengthOffset,
                              static_cast<uint16_t>(size - calmnest_protocol::kLengthFieldBias));
  frame[calmnest_protocol::kFunctionCodeOffset] = code;
  calmnest_protocol::SealFrame(frame.data(), frame.size());
  return frame;
}

// A client tract built as the relay builds it: connection -> adapter -> line handler -> dispatcher.
class ClientTract : public ::testing::Test {
 protected:
  // The links, the dispatcher entry and the disconnect callback are in place before SetClient,
  // since from then on the connection can deliver notifications.
  void SetUp() override {
    m_adapter->SetForwardHandler(m_line);
    m_line->SetBackwardHandler(m_adapter);
    ClientHandlerInfo info;
    info.handler = m_line;
    info.side = AttachSide::Forward;
    m_client_id = m_dispatcher->AddClientHandler(std::move(info));
    m_adapter->SetDisconnectCallback([this] { m_disconnected = true; });
    m_adapter->SetClient(m_connection);
  }

  // Declared first, so it is built before and destroyed after the objects below, among them the
  // adapter, which creates a strand in its constructor.
  InProcessCore m_core;
  std::unique_ptr<EchoDispatcher> m_dispatcher = std::make_unique<EchoDispatcher>();
  std::shared_ptr<ExternalClientHandler> m_adapter = std::make_shared<ExternalClientHandler>();
  std::shared_ptr<CalmnestProtocolClientHandler> m_line =
      std::make_shared<CalmnestProtocolClientHandler>();
  std::shared_ptr<FakeExternalClient> m_connection = std::make_shared<FakeExternalClient>();
  uint64_t m_client_id = 0;
  std::atomic<bool> m_disconnected{false};
};

TEST_F(ClientTract, FramesSplitAnyhowReachTheDispatcherAndAnswersGoOutSealed) {
  const Bytes a = Frame(64, 137, 1), b = Frame(200, 135, 2), c = Frame(64, 137, 3);
  Bytes stream = a;
  stream.insert(stream.end(), b.begin(), b.end());
  stream.insert(stream.end(), c.begin(), c.end());
  // Pieces that cut through headers, payloads and checksums.
  const size_t cuts[] = {0, 3, 64, 65, 130, 263, 300, stream.size()};
  // The frames end at bytes 64, 264 and 328. The second piece completes the first frame, the third
  // brings one byte of the second, and the piece from 263 to 300 holds the last byte of the second
  // with 36 bytes of the third.
  for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
    m_connection->PushIncoming(Bytes(stream.begin() + static_cast<long>(cuts[i]),
                                     stream.begin() + static_cast<long>(cuts[i + 1])));
    // A read may still be queued on the strand after this, so neighbouring pieces can be read as
    // one; the expected frames are the same either way.
    m_connection->WaitIdle();
  }
  ASSERT_TRUE(WaitUntil([&] { return m_connection->Writes().size() == 3; }));
  // The dispatcher records a frame before it answers, so three writes mean that all three records
  // are there.
  EXPECT_EQ(m_dispatcher->Frames(), (std::vector<Bytes>{a, b, c}));
  EXPECT_EQ(m_dispatcher->ClientIds(), (std::vector<uint64_t>(3, m_client_id)));

  // Built and sealed afresh with the raised codes, 137 to 138 and 135 to 136, so equality also
  // proves that the stale checksums were replaced.
  const std::vector<Bytes> expected_codes{Frame(64, 138, 1), Frame(200, 136, 2), Frame(64, 138, 3)};
  EXPECT_EQ(m_connection->Writes(), expected_codes);
}

TEST_F(ClientTract, DispatcherSendsThroughTheTractUntilTheConnectionGoes) {
  Bytes frame = Frame(64, 33, 9);
  EXPECT_EQ(m_dispatcher->SendToClient(m_client_id, {frame.data(), frame.size(), false},
                                       AsyncHandleResult::Ok),
            HandleResult::Success);
  EXPECT_EQ(m_connection->Writes(), std::vector<Bytes>{frame});

  m_connection->PeerDisconnect();
  // The adapter drops its connection before it runs the callback, so once the flag is set
  // IsConnected must be false.
  ASSERT_TRUE(WaitUntil([&] { return m_disconnected.load(); }));
  EXPECT_FALSE(m_adapter->IsConnected());
  // The handlers are still alive here; the refusal comes from the adapter, which has no connection
  // left.
  EXPECT_EQ(m_dispatcher->SendToClient(m_client_id, {frame.data(), frame.size(), false},
                                       AsyncHandleResult::Ok),
            HandleResult::NoReceiver);
  // Now the line handler goes away without the dispatcher being told. The result is the same
  // NoReceiver, so the log entry below is what tells the two cases apart.
  m_adapter.reset();
  m_line.reset();
  EXPECT_EQ(m_dispatcher->SendToClient(m_client_id, {frame.data(), frame.size(), false},
                                       AsyncHandleResult::Ok),
            HandleResult::NoReceiver);
  EXPECT_TRUE(m_core.HasLog("calm_nest::BaseDispatcher::SendToClient Кто-то втихую удалил"));
}

}  // namespace
}  // namespace calm_nest
