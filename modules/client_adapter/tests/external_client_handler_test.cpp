#include "external_client_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>
#include <vector>

#include "fake_external_client.h"
#include "in_process_core.h"
#include "recording_handler.h"

namespace calm_nest::external_client_handler_factory {
namespace {

using calm_nest::test::FakeExternalClient;
using calm_nest::test::InProcessCore;
using calm_nest::test::RecordingHandler;
using calm_nest::test::WaitUntil;
using Bytes = std::vector<uint8_t>;

// Log entries are matched by their full text, which begins with the qualified method name, so
// renaming the class, its namespace or a logging method breaks these checks.
const std::string kPrefix = "calm_nest::external_client_handler_factory::ExternalClientHandler::";

// A chain end whose HandleForward can be held closed, to keep a read inside the chain.
class GatedHandler : public RecordingHandler {
 public:
  HandleResult HandleForward(Span<uint8_t> block, AsyncHandleResult status) override {
    {
      std::unique_lock lock(m_gate_mutex);
      ++m_entered;
      m_gate_changed.notify_all();
      m_gate_changed.wait(lock, [this] { return m_open; });
    }
    return RecordingHandler::HandleForward(block, status);
  }
  void Close() {
    std::lock_guard lock(m_gate_mutex);
    m_open = false;
  }
  void Open() {
    std::lock_guard lock(m_gate_mutex);
    m_open = true;
    m_gate_changed.notify_all();
  }
  bool WaitEntered(int count, std::chrono::milliseconds patience = kPatience) {
    std::unique_lock lock(m_gate_mutex);
    return m_gate_changed.wait_for(lock, patience, [&] { return m_entered >= count; });
  }

  static constexpr std::chrono::milliseconds kPatience{5000};

 private:
  std::mutex m_gate_mutex;
  std::condition_variable m_gate_changed;
  // Open at first, so tests that leave the gate alone get a plain recording handler.
  bool m_open = true;
  int m_entered = 0;
};

class Adapter : public ::testing::Test {
 protected:
  void SetUp() override {
    m_adapter = std::make_shared<ExternalClientHandler>();
    m_adapter->SetForwardHandler(m_inner);
    m_adapter->SetDisconnectCallback([this] { ++m_disconnects; });
  }
  std::vector<Bytes> Forwarded() const {
    std::vector<Bytes> blocks;
    for (const auto& block : m_inner->Forward()) blocks.push_back(block.bytes);
    return blocks;
  }
  bool WaitForTasksDone() {
    // Each queued task holds a strong reference, so a count of one means that the fixture's own is
    // the last. This works only while m_adapter is set: after a reset the count is zero and the
    // wait runs out.
    return WaitUntil([&] { return m_adapter.use_count() == 1; });
  }

  // Declared first so that it outlives the adapter and the fakes below.
  InProcessCore m_core;
  std::shared_ptr<GatedHandler> m_inner = std::make_shared<GatedHandler>();
  std::shared_ptr<FakeExternalClient> m_client = std::make_shared<FakeExternalClient>();
  std::shared_ptr<ExternalClientHandler> m_adapter;
  std::atomic<int> m_disconnects{0};
};

TEST_F(Adapter, ForwardDirectionIsNotSupported) {
  Bytes bytes{1, 2, 3};
  for (const auto status : {AsyncHandleResult::Ok, AsyncHandleResult::ServerLost}) {
    for (const bool writable : {true, false}) {
      EXPECT_EQ(m_adapter->HandleForward({bytes.data(), bytes.size(), writable}, status),
                HandleResult::NotSupported);
    }
  }
  EXPECT_EQ(m_adapter->HandleForward({}, AsyncHandleResult::Ok), HandleResult::NotSupported);
}

// One row of the write table: the set-up, the result HandleBackward must give, and whether bytes
// reach the connection and a trace entry appears.
struct WriteCase {
  const char* name;
  bool attach;
  AsyncHandleResult status;
  std::optional<int64_t> write_result;  // nullopt: the fake accepts
  HandleResult expected;
  bool written;
  bool logs_trace;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failures in place
// of the raw bytes of the struct.
void PrintTo(const WriteCase& c, std::ostream* out) { *out << c.name; }

class AdapterWrite : public Adapter, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(AdapterWrite, WritesBlocksComingBackward) {
  const auto& c = GetParam();
  if (c.attach) m_adapter->SetClient(m_client);
  m_client->SetWriteResult(c.write_result);
  Bytes bytes{9, 8, 7, 6};
  EXPECT_EQ(m_adapter->HandleBackward({bytes.data(), bytes.size(), false}, c.status), c.expected);
  EXPECT_EQ(m_client->Written(), c.written ? bytes : Bytes{});
  EXPECT_EQ(m_core.CountLogs(kPrefix + "HandleBackward Не удалось записать данные в сокет. "
                                       "Возможно отключился клиент."),
            c.logs_trace ? 1u : 0u);
  if (c.logs_trace) {
    // Holds because the failed write is the last thing logged in this test.
    EXPECT_EQ(m_core.Logs().back().level, kLogTrace);
  }
}

// ServerLost reports Success although nothing is written, since the adapter passes over blocks
// whose status is not Ok. The two refusals pin both sides of the limit: -1 and 0 are errors. The
// case names become part of the test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, AdapterWrite,
    ::testing::Values(WriteCase{"Accepted", true, AsyncHandleResult::Ok, std::nullopt,
                                HandleResult::Success, true, false},
                      WriteCase{"ServerLost", true, AsyncHandleResult::ServerLost, std::nullopt,
                                HandleResult::Success, false, false},
                      WriteCase{"NoClient", false, AsyncHandleResult::Ok, std::nullopt,
                                HandleResult::NoReceiver, false, false},
                      WriteCase{"RefusedNegative", true, AsyncHandleResult::Ok, -1,
                                HandleResult::WriteError, false, true},
                      WriteCase{"RefusedZero", true, AsyncHandleResult::Ok, 0,
                                HandleResult::WriteError, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Adapter, ReceivedBytesGoForwardAsOneWritableBlock) {
  m_adapter->SetClient(m_client);
  EXPECT_TRUE(m_adapter->IsConnected());
  m_client->PushIncoming({1, 2, 3, 4, 5});
  ASSERT_TRUE(WaitUntil([&] { return Forwarded().size() == 1; }));
  const auto block = m_inner->Forward()[0];
  EXPECT_EQ(block.bytes, (Bytes{1, 2, 3, 4, 5}));
  EXPECT_TRUE(block.writable);
  EXPECT_EQ(block.status, AsyncHandleResult::Ok);

  // A notification with nothing to read: the task gets an empty result and must not forward an
  // empty block. Waiting for the tasks to end makes the unchanged count below final.
  m_client->NotifyReadyRead();
  m_client->WaitIdle();
  ASSERT_TRUE(WaitForTasksDone());
  EXPECT_EQ(Forwarded().size(), 1u);
}

TEST_F(Adapter, RefusalByTheChainNeitherClosesNorKeepsBytes) {
  m_inner->SetResults({HandleResult::ProtocolError});
  m_adapter->SetClient(m_client);
  m_client->PushIncoming({1});
  ASSERT_TRUE(WaitUntil([&] { return Forwarded().size() == 1; }));
  m_client->PushIncoming({2});
  ASSERT_TRUE(WaitUntil([&] { return Forwarded().size() == 2; }));
  // Just {2} and not {1, 2}: the refused byte was dropped, not kept for another try.
  EXPECT_EQ(Forwarded()[1], Bytes{2});
  EXPECT_EQ(m_client->CloseCount(), 0);
}

TEST_F(Adapter, DisconnectionRunsTheOwnersCallbackOnce) {
  m_adapter->SetClient(m_client);
  m_client->PeerDisconnect();
  ASSERT_TRUE(WaitUntil([&] { return m_disconnects.load() == 1; }));
  ASSERT_TRUE(WaitForTasksDone());
  EXPECT_FALSE(m_adapter->IsConnected());
  Bytes bytes(3, 0);
  // NoReceiver and not WriteError, because the adapter has let go of the connection and no write
  // is tried.
  EXPECT_EQ(m_adapter->HandleBackward({bytes.data(), bytes.size(), true}, AsyncHandleResult::Ok),
            HandleResult::NoReceiver);
}

TEST_F(Adapter, ReplacingTheConnectionClosesTheOldOneQuietly) {
  auto second = std::make_shared<FakeExternalClient>();
  m_adapter->SetClient(m_client);
  m_adapter->SetClient(second);
  EXPECT_EQ(m_client->CloseCount(), 1);
  m_client->WaitIdle();  // the old connection's disconnection has been delivered
  // The old connection has serial 1 and the new one 2, so the task for the old disconnection must
  // end without running the owner's callback. Once the tasks are gone, a count of zero is final.
  ASSERT_TRUE(WaitForTasksDone());
  EXPECT_EQ(m_disconnects.load(), 0);

  // Late bytes of the old connection are ignored; the new one is read and written.
  m_client->PushIncoming({0xEE});
  // Pushed after the stale byte, so if that byte were read it could show up as the first forwarded
  // block.
  second->PushIncoming({0x01});
  ASSERT_TRUE(WaitUntil([&] { return Forwarded().size() == 1; }));
  EXPECT_EQ(Forwarded()[0], Bytes{0x01});
  Bytes out{5};
  m_adapter->HandleBackward({out.data(), out.size(), true}, AsyncHandleResult::Ok);
  EXPECT_EQ(second->Written(), out);
  EXPECT_TRUE(m_client->Written().empty());

  // The current connection's end is still reported, so the silence above belongs to the replaced
  // one alone.
  second->PeerDisconnect();
  ASSERT_TRUE(WaitUntil([&] { return m_disconnects.load() == 1; }));
}

TEST_F(Adapter, SameOrEmptyConnection) {
  // A new adapter has no connection, so an empty one counts as the same and takes the early
  // return, with the extra words in the log.
  m_adapter->SetClient(nullptr);
  EXPECT_EQ(m_core.CountLogs(kPrefix + "SetClient Задан тот же самый клиент. Клиент пуст"), 1u);

  m_adapter->SetClient(m_client);
  m_adapter->SetClient(m_client);
  // Two, because the shorter text also matches the earlier entry that ends with the extra words:
  // one from the empty call and one from the repeated client.
  EXPECT_EQ(m_core.CountLogs(kPrefix + "SetClient Задан тот же самый клиент."), 2u);
  EXPECT_EQ(m_client->CloseCount(), 0);
  EXPECT_EQ(m_client->SetCallbacksCount(), 1);
  EXPECT_TRUE(m_adapter->IsConnected());

  // Replacing a live connection with an empty one closes it and still moves the serial on, so its
  // disconnection is taken as old news and the owner is not told.
  m_adapter->SetClient(nullptr);
  EXPECT_EQ(m_core.CountLogs(kPrefix + "SetClient Задан пустой клиент"), 1u);
  EXPECT_EQ(m_client->CloseCount(), 1);
  EXPECT_FALSE(m_adapter->IsConnected());
  m_client->WaitIdle();
  ASSERT_TRUE(WaitForTasksDone());
  EXPECT_EQ(m_disconnects.load(), 0);
}

// The read is not handed to another thread: the chain runs inside the connection's callback, on the
// thread that delivered the bytes.
TEST_F(Adapter, ReadRunsToTheEndOnTheConnectionsDeliveryThread) {
  std::promise<std::thread::id> chain_thread;
  m_adapter->SetForwardCallback([&chain_thread](Span<uint8_t>, AsyncHandleResult) {
    chain_thread.set_value(std::this_thread::get_id());
    return HandleResult::Success;
  });
  m_adapter->SetClient(m_client);
  m_client->PushIncoming({1});
  auto delivered = chain_thread.get_future();
  ASSERT_EQ(delivered.wait_for(GatedHandler::kPatience), std::future_status::ready);
  EXPECT_EQ(delivered.get(), m_client->DeliveryThread());
}

// The reads of a replaced connection and of its successor come on different threads; the second
// waits until the first has left the chain, and the chain sees them in order.
TEST_F(Adapter, ReadsOfAReplacedConnectionAndItsSuccessorNeverOverlap) {
  constexpr std::chrono::milliseconds kOverlapWindow{200};
  auto second = std::make_shared<FakeExternalClient>();
  m_adapter->SetClient(m_client);
  m_inner->Close();
  m_client->PushIncoming({1});
  ASSERT_TRUE(m_inner->WaitEntered(1));
  m_adapter->SetClient(second);
  second->PushIncoming({2});
  EXPECT_FALSE(m_inner->WaitEntered(2, kOverlapWindow));
  m_inner->Open();
  ASSERT_TRUE(m_inner->WaitEntered(2));
  second->WaitIdle();
  EXPECT_EQ(Forwarded(), (std::vector<Bytes>{{1}, {2}}));
}

class AdapterLifetime : public Adapter {};

TEST_F(AdapterLifetime, DestroyedWhileAReadIsInsideTheChainOutlivesIt) {
  m_adapter->SetClient(m_client);
  m_inner->Close();
  m_client->PushIncoming({1});
  ASSERT_TRUE(m_inner->WaitEntered(1));

  std::weak_ptr<ExternalClientHandler> weak = m_adapter;
  m_adapter.reset();
  EXPECT_FALSE(weak.expired());
  m_inner->Open();
  ASSERT_TRUE(WaitUntil([&] { return weak.expired(); }));
  EXPECT_EQ(Forwarded(), (std::vector<Bytes>{{1}}));
  // The running read held the last reference and let it go on the pool, so the destructor may
  // still be detaching when the pointer already reads as expired.
  EXPECT_TRUE(WaitUntil([&] { return !m_client->HasCallbacks(); }));
}

TEST_F(AdapterLifetime, ReleasedInsideItsOwnDisconnectCallback) {
  std::weak_ptr<ExternalClientHandler> weak = m_adapter;
  // The holder is shared because std::function needs a copyable callable. It forms a cycle, from
  // adapter to callback to holder to adapter, which the reset inside the callback breaks.
  auto holder = std::make_shared<std::shared_ptr<ExternalClientHandler>>(std::move(m_adapter));
  std::atomic<bool> called{false};
  (*holder)->SetDisconnectCallback([holder, &called] {
    // Runs with the adapter's mutex held. The task's own strong reference keeps the adapter, and
    // so the locked mutex, alive until the callback has returned.
    holder->reset();
    called = true;
  });
  (*holder)->SetClient(m_client);
  m_client->PeerDisconnect();
  ASSERT_TRUE(WaitUntil([&] { return called.load(); }));
  EXPECT_TRUE(WaitUntil([&] { return weak.expired(); }));
}

TEST_F(AdapterLifetime, ReleasedByTheChainWhileReading) {
  std::weak_ptr<ExternalClientHandler> weak = m_adapter;
  // The same cycle as in the test above, this time through the forward callback, and broken while
  // ReadTask is still on the stack.
  auto holder = std::make_shared<std::shared_ptr<ExternalClientHandler>>(std::move(m_adapter));
  std::atomic<bool> called{false};
  (*holder)->SetForwardCallback([holder, &called](Span<uint8_t>, AsyncHandleResult) {
    holder->reset();
    called = true;
    return HandleResult::Success;
  });
  (*holder)->SetClient(m_client);
  m_client->PushIncoming({1});
  ASSERT_TRUE(WaitUntil([&] { return called.load(); }));
  EXPECT_TRUE(WaitUntil([&] { return weak.expired(); }));
  // The last owner lets go on the adapter's own thread: the pointer reads as expired as soon as
  // the count drops, while the destructor that detaches from the connection may still be running.
  EXPECT_TRUE(WaitUntil([&] { return !m_client->HasCallbacks(); }));
}

TEST_F(AdapterLifetime, DestroyedIdleDetachesFromItsConnection) {
  auto second = std::make_shared<FakeExternalClient>();
  m_adapter->SetClient(m_client);
  // Leaves the adapter with a current and a replaced connection, so its destructor may have both
  // to detach.
  m_adapter->SetClient(second);
  std::weak_ptr<ExternalClientHandler> weak = m_adapter;
  m_adapter.reset();
  ASSERT_TRUE(WaitUntil([&] { return weak.expired(); }));
  // The old connection's disconnection may hold the last reference on the adapter's thread.
  EXPECT_TRUE(WaitUntil([&] { return !second->HasCallbacks(); }));
  // The destructor removes its callbacks and drops its reference, but does not call Close on the
  // current connection.
  EXPECT_EQ(second->CloseCount(), 0);
}

}  // namespace
}  // namespace calm_nest::external_client_handler_factory
