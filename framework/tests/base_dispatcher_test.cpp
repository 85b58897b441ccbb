/*
 * Exercises BaseDispatcher through small subclasses: registration of client and server handlers,
 * routing of blocks both ways, silence time-outs and shutdown. The fixture builds handler infos
 * whose callbacks record into its own fields. Time comes from a clock moved by hand and ticks from
 * the manual services, so time-out tests advance the clock first and then run the check, without
 * real waiting. The last test uses real threads instead, holding one call inside a receiver while
 * another thread stops the dispatcher.
 */
#include "calm_nest/base_dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "manual_services.h"
#include "recording_handler.h"

namespace calm_nest {
namespace {

using namespace std::chrono_literals;
using test::RecordingHandler;

// A protocol dispatcher that records what reaches it, on a clock the test moves.
class TestDispatcher : public BaseDispatcher {
 public:
  struct ClientBlock {
    ClientDate client;
    std::vector<uint8_t> bytes;
  };

  TestDispatcher() {
    // The lambda reads m_now through this, so Advance changes the time the base sees without
    // installing a new clock.
    SetClock([this] { return m_now; });
  }

  std::vector<uint16_t> ReadRegisters(bool, uint16_t, uint16_t, Span<uint16_t>) override {
    return {};
  }
  std::vector<uint16_t> ReadRegisterValues(Span<uint16_t>) override { return {}; }
  bool SendRegisterItems(std::vector<RegisterItem>) override { return false; }
  bool FitsUpdatePeriod(Span<uint16_t>, uint64_t) override { return false; }
  std::string GetRequestRates() override { return {}; }
  HandleResult HandleServerData(Span<uint8_t> block, AsyncHandleResult) override {
    // Bytes are copied because the span only borrows the sender's memory, and the test inspects
    // them after the call.
    m_server_blocks.emplace_back(block.begin(), block.end());
    return HandleResult::Success;
  }
  HandleResult HandleClientData(ClientDate client, Span<uint8_t> block,
                                AsyncHandleResult) override {
    m_client_blocks.push_back({std::move(client), {block.begin(), block.end()}});
    // Differs from the Success of HandleServerData, so a routing test can tell from the result
    // which receiver answered.
    return HandleResult::ProtocolError;
  }

  void Advance(std::chrono::nanoseconds by) { m_now += by; }
  using BaseDispatcher::CheckTimeouts;
  using BaseDispatcher::GetDeviceWord;

  // Starts far from zero, so a time stamp left at its default would look 1000 hours old instead of
  // current.
  Clock::time_point m_now = Clock::time_point() + 1000h;
  std::vector<std::vector<uint8_t>> m_server_blocks;
  std::vector<ClientBlock> m_client_blocks;
};

class DispatcherBase : public ::testing::Test {
 protected:
  ClientHandlerInfo ClientInfo(const std::shared_ptr<IBiderectionalHandler>& handler,
                               AttachSide side = AttachSide::Forward) {
    ClientHandlerInfo info;
    // The key, request id and two words all hold different values, so a mix-up between them shows
    // when the routing test reads them back.
    info.client_key = {0xAB, 0xCD};
    info.request_id = 77;
    info.auth_word = 0x1234;
    info.echo_word = 0x5678;
    // The tests rely on the info not keeping the handler alive: once the test's own shared_ptr is
    // gone, the handler counts as expired.
    info.handler = handler;
    info.side = side;
    info.on_timeout = [this](uint64_t id) { m_client_timeouts.push_back(id); };
    return info;
  }
  ServerHandlerInfo ServerInfo(const std::shared_ptr<IBiderectionalHandler>& handler,
                               AttachSide side = AttachSide::Forward) {
    ServerHandlerInfo info;
    info.server_id.bytes[3] = 42;
    info.handler = handler;
    info.side = side;
    info.on_timeout = [this] { ++m_server_timeouts; };
    info.on_protocol_error = [this] { ++m_protocol_errors; };
    info.device_word = 0xBEEF;
    return info;
  }
  // Borrows m_bytes and is marked read-only, so it stays valid only while the fixture's vector is
  // left unchanged.
  Span<uint8_t> Block() { return {m_bytes.data(), m_bytes.size(), false}; }

  // Must stay declared before m_dispatcher: members are destroyed in reverse order, so the
  // services still exist when the dispatcher stops its timer.
  test::ManualServices m_services;
  std::unique_ptr<TestDispatcher> m_dispatcher = std::make_unique<TestDispatcher>();
  std::vector<uint8_t> m_bytes{5, 6, 7};
  std::vector<uint64_t> m_client_timeouts;
  int m_server_timeouts = 0;
  int m_protocol_errors = 0;
};

TEST_F(DispatcherBase, ClientIdsStartAtOneAndAreNeverReused) {
  auto a = std::make_shared<RecordingHandler>();
  auto b = std::make_shared<RecordingHandler>();
  EXPECT_EQ(m_dispatcher->AddClientHandler(ClientInfo(a)), 1u);
  EXPECT_EQ(m_dispatcher->AddClientHandler(ClientInfo(b)), 2u);
  // Neither removing id 2 nor removing the unknown id 99 may touch the counter: the next client
  // gets 3, and 2 stays unreachable.
  m_dispatcher->RemoveClientHandler(2);
  m_dispatcher->RemoveClientHandler(99);
  EXPECT_EQ(m_dispatcher->AddClientHandler(ClientInfo(b)), 3u);
  EXPECT_EQ(m_dispatcher->SendToClient(2, Block(), AsyncHandleResult::Ok),
            HandleResult::NoReceiver);
}

TEST_F(DispatcherBase, ExpiredClientHandlerIsRefusedButItsTimeoutCallbackWins) {
  auto live = std::make_shared<RecordingHandler>();
  ASSERT_EQ(m_dispatcher->AddClientHandler(ClientInfo(live)), 1u);

  std::vector<uint64_t> replaced;
  // The temporary is the handler's only owner and dies with this statement, so the handler has
  // already expired when it is offered for registration.
  ClientHandlerInfo dead = ClientInfo(std::make_shared<RecordingHandler>());
  dead.on_timeout = [&replaced](uint64_t id) { replaced.push_back(id); };
  EXPECT_EQ(m_dispatcher->AddClientHandler(std::move(dead)), 0u);
  EXPECT_EQ(m_services.CountLogs(
                "calm_nest::BaseDispatcher::AddClientHandler Попытка добавить пустой обработчик "
                "клиента"),
            1u);

  m_dispatcher->SetTimeout(10);
  m_dispatcher->Advance(10s);
  m_dispatcher->CheckTimeouts();
  // Client 1 was registered with the fixture's callback, yet the report arrives at the one from
  // the refused info. The time-out callback is thus shared by the dispatcher's clients, and the
  // latest info sets it.
  EXPECT_EQ(replaced, (std::vector<uint64_t>{1}));
  EXPECT_TRUE(m_client_timeouts.empty());
  // The refused attempt returned 0 without using up an id, so this client gets 2 and not 3.
  EXPECT_EQ(m_dispatcher->AddClientHandler(ClientInfo(live)), 2u);
}

TEST_F(DispatcherBase, EmptyServerHandlerIsLoggedAndNothingRoutesToIt) {
  m_dispatcher->SetServerHandler(ServerInfo(nullptr));
  EXPECT_EQ(m_services.CountLogs(
                "calm_nest::BaseDispatcher::SetServerHandler Попытка добавить пустой обработчик "
                "сервера"),
            1u);
  EXPECT_EQ(m_dispatcher->SendToServer(Block(), AsyncHandleResult::Ok), HandleResult::NoReceiver);
  m_dispatcher->ReportServerProtoError();
  EXPECT_EQ(m_protocol_errors, 1);  // callbacks are taken even from an empty handler's info
  EXPECT_EQ(m_dispatcher->GetServerId().bytes[3], 42);
  EXPECT_EQ(m_dispatcher->GetDeviceWord(), 0xBEEF);
  // Only the registration was logged; the undeliverable block and the protocol error report added
  // no entry.
  EXPECT_EQ(m_services.Logs().size(), 1u);
}

class DispatcherRouting : public DispatcherBase,
                          public ::testing::WithParamInterface<AttachSide> {};

// With AttachSide::Forward, blocks from the dispatcher are recorded under Backward() and the
// handler's SendForward leads into the dispatcher. AttachSide::Backward mirrors both directions.
TEST_P(DispatcherRouting, BlocksReachTheHandlerThroughTheSideItWasAttachedWith) {
  const AttachSide side = GetParam();
  auto client = std::make_shared<RecordingHandler>();
  auto server = std::make_shared<RecordingHandler>();
  const uint64_t id = m_dispatcher->AddClientHandler(ClientInfo(client, side));
  m_dispatcher->SetServerHandler(ServerInfo(server, side));

  // A status other than Ok is sent here, so the check below proves that it is passed on and not
  // filled in on the way.
  EXPECT_EQ(m_dispatcher->SendToClient(id, Block(), AsyncHandleResult::ServerLost),
            HandleResult::Success);
  EXPECT_EQ(m_dispatcher->SendToServer(Block(), AsyncHandleResult::Ok), HandleResult::Success);
  const bool forward = side == AttachSide::Forward;
  const auto client_got = forward ? client->Backward() : client->Forward();
  ASSERT_EQ(client_got.size(), 1u);
  EXPECT_EQ(client_got[0].bytes, m_bytes);
  EXPECT_EQ(client_got[0].status, AsyncHandleResult::ServerLost);
  EXPECT_EQ((forward ? server->Backward() : server->Forward()).size(), 1u);
  EXPECT_TRUE((forward ? client->Forward() : client->Backward()).empty());

  // The installed callbacks lead into the protocol dispatcher.
  const auto from_client = forward ? client->SendForward(Block(), AsyncHandleResult::Ok)
                                   : client->SendBackward(Block(), AsyncHandleResult::Ok);
  // This value is what TestDispatcher::HandleClientData returns, so the receiver's result travels
  // back to the sending handler.
  EXPECT_EQ(from_client, HandleResult::ProtocolError);
  ASSERT_EQ(m_dispatcher->m_client_blocks.size(), 1u);
  const auto& date = m_dispatcher->m_client_blocks[0].client;
  // The id is the one assigned at registration; the remaining fields must match what ClientInfo
  // supplied.
  EXPECT_EQ(date.client_id, id);
  EXPECT_EQ(date.client_key, (std::vector<uint8_t>{0xAB, 0xCD}));
  EXPECT_EQ(date.request_id, 77u);
  EXPECT_EQ(date.auth_word, 0x1234);
  EXPECT_EQ(date.echo_word, 0x5678);
  EXPECT_EQ(forward ? server->SendForward(Block(), AsyncHandleResult::Ok)
                    : server->SendBackward(Block(), AsyncHandleResult::Ok),
            HandleResult::Success);
  EXPECT_EQ(m_dispatcher->m_server_blocks.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(BothSides, DispatcherRouting,
                         ::testing::Values(AttachSide::Forward, AttachSide::Backward));

TEST_F(DispatcherBase, MissingReceiversGiveNoReceiver) {
  EXPECT_EQ(m_dispatcher->SendToClient(5, Block(), AsyncHandleResult::Ok),
            HandleResult::NoReceiver);
  EXPECT_EQ(m_dispatcher->SendToServer(Block(), AsyncHandleResult::Ok), HandleResult::NoReceiver);
  // An id that was never assigned and a server that was never set are ordinary cases and leave the
  // log empty.
  EXPECT_TRUE(m_services.Logs().empty());

  auto client = std::make_shared<RecordingHandler>();
  auto server = std::make_shared<RecordingHandler>();
  const uint64_t id = m_dispatcher->AddClientHandler(ClientInfo(client));
  m_dispatcher->SetServerHandler(ServerInfo(server));
  // Both owners let go without calling the Remove methods, which leaves registered entries whose
  // handlers no longer exist.
  client.reset();
  server.reset();
  EXPECT_EQ(m_dispatcher->SendToClient(id, Block(), AsyncHandleResult::Ok),
            HandleResult::NoReceiver);
  EXPECT_EQ(m_services.CountLogs("calm_nest::BaseDispatcher::SendToClient Кто-то втихую удалил "
                                 "объект обработчика, не сообщив об этом"),
            1u);
  EXPECT_EQ(m_dispatcher->SendToServer(Block(), AsyncHandleResult::Ok), HandleResult::NoReceiver);
  // Still one entry: a vanished client handler is logged, a vanished server handler is not.
  EXPECT_EQ(m_services.Logs().size(), 1u);

  // This handler is alive during the call and dies at the end of the statement. A live one then
  // replaces it, so the final NoReceiver comes from the removal and not from expiry.
  m_dispatcher->SetServerHandler(ServerInfo(std::make_shared<RecordingHandler>()));
  auto live = std::make_shared<RecordingHandler>();
  m_dispatcher->SetServerHandler(ServerInfo(live));
  m_dispatcher->RemoveServerHandler();
  EXPECT_EQ(m_dispatcher->SendToServer(Block(), AsyncHandleResult::Ok), HandleResult::NoReceiver);
}

TEST_F(DispatcherBase, ServerPresenceFlags) {
  EXPECT_FALSE(m_dispatcher->IsServerDisconnected());
  m_dispatcher->OnServerDisconnected();
  EXPECT_TRUE(m_dispatcher->IsServerDisconnected());
  // The second read shows that asking does not reset the flag; only OnServerConnected clears it
  // here.
  EXPECT_TRUE(m_dispatcher->IsServerDisconnected());
  m_dispatcher->OnServerConnected();
  EXPECT_FALSE(m_dispatcher->IsServerDisconnected());
}

TEST_F(DispatcherBase, TimeoutTimerRunsEveryHalfTimeoutAndRestartsOnlyOnChange) {
  m_dispatcher->SetTimeout(10);
  auto timers = m_services.RunningTimers();
  ASSERT_EQ(timers.size(), 1u);
  EXPECT_EQ(timers.begin()->second, 5000u);
  m_dispatcher->SetTimeout(10);
  EXPECT_EQ(m_services.StartedTimers(), 1);
  m_dispatcher->SetTimeout(3);
  timers = m_services.RunningTimers();
  ASSERT_EQ(timers.size(), 1u);
  // Half of 3 s is 1500 ms, so the conversion to milliseconds must come before the halving; whole
  // seconds would give 1000.
  EXPECT_EQ(timers.begin()->second, 1500u);
  m_dispatcher->SetTimeout(0);
  EXPECT_TRUE(m_services.RunningTimers().empty());
  m_dispatcher->SetTimeout(0);
  // The two starts belong to the time-outs 10 and 3. Repeating 10 and setting 0 twice started
  // nothing.
  EXPECT_EQ(m_services.StartedTimers(), 2);
}

// With a time-out of 10 s the client is reported at exactly 10 whole seconds of silence, the server
// only at 11; each is reported once.
TEST_F(DispatcherBase, TenSecondTimeoutExample) {
  auto client = std::make_shared<RecordingHandler>();
  auto server = std::make_shared<RecordingHandler>();
  const uint64_t id = m_dispatcher->AddClientHandler(ClientInfo(client));
  m_dispatcher->SetServerHandler(ServerInfo(server));
  m_dispatcher->SetTimeout(10);

  struct Step {
    // Relative to the previous step, whereas the two report counts are running totals since the
    // start of the test.
    std::chrono::nanoseconds advance;
    size_t client_reports;
    int server_reports;
  };
  const Step steps[] = {
      {5s, 0, 0},    {4999ms, 0, 0},  // 9.999 s
      {1ms, 1, 0},                    // 10 s: client yes, server not strictly greater
      {999ms, 1, 0},                  // 10.999 s truncates to 10
      {1ms, 1, 1},                    // 11 s
      {60s, 1, 1},                    // never again
  };
  for (const auto& step : steps) {
    m_dispatcher->Advance(step.advance);
    m_services.FireAll();
    EXPECT_EQ(m_client_timeouts.size(), step.client_reports);
    EXPECT_EQ(m_server_timeouts, step.server_reports);
  }
  EXPECT_EQ(m_client_timeouts, (std::vector<uint64_t>{id}));

  // Activity resets the clocks; the server flag is cleared by OnServerConnected.
  m_dispatcher->OnServerConnected();
  EXPECT_EQ(server->SendForward(Block(), AsyncHandleResult::Ok), HandleResult::Success);
  // The block just sent counts as server activity, so silence is measured from there: 10 s is not
  // yet enough, and the further second brings the second report.
  m_dispatcher->Advance(10s);
  m_services.FireAll();
  EXPECT_EQ(m_server_timeouts, 1);
  m_dispatcher->Advance(1s);
  m_services.FireAll();
  EXPECT_EQ(m_server_timeouts, 2);
}

TEST_F(DispatcherBase, ClientActivityPostponesItsTimeout) {
  auto client = std::make_shared<RecordingHandler>();
  m_dispatcher->AddClientHandler(ClientInfo(client));
  m_dispatcher->SetTimeout(10);
  m_dispatcher->Advance(9s);
  client->SendForward(Block(), AsyncHandleResult::Ok);
  // 18 s have passed in all, but only 9 s since the client's block, so no report is due until one
  // more second makes it 10.
  m_dispatcher->Advance(9s);
  m_services.FireAll();
  EXPECT_TRUE(m_client_timeouts.empty());
  m_dispatcher->Advance(1s);
  m_services.FireAll();
  EXPECT_EQ(m_client_timeouts.size(), 1u);
}

TEST_F(DispatcherBase, ExpiredServerHandlerIsNotReportedAndDisconnectSuppressesReport) {
  auto server = std::make_shared<RecordingHandler>();
  m_dispatcher->SetServerHandler(ServerInfo(server));
  m_dispatcher->SetTimeout(10);
  m_dispatcher->OnServerDisconnected();
  // Well past the 10 s limit, so only the disconnected state can hold the report back.
  m_dispatcher->Advance(30s);
  m_services.FireAll();
  EXPECT_EQ(m_server_timeouts, 0);
  m_dispatcher->OnServerConnected();
  // With the disconnected flag cleared, the next tick meets a registered server whose handler is
  // gone, which must not be reported either.
  server.reset();
  m_services.FireAll();
  EXPECT_EQ(m_server_timeouts, 0);
}

TEST_F(DispatcherBase, DestructionStopsTheCheckAndALateTickDoesNothing) {
  auto client = std::make_shared<RecordingHandler>();
  m_dispatcher->AddClientHandler(ClientInfo(client));
  m_dispatcher->SetTimeout(10);
  const auto timers = m_services.RunningTimers();
  ASSERT_EQ(timers.size(), 1u);
  // Copied out while the timer still runs, to stand for a tick that was already under way when the
  // timer was stopped.
  const Task late_tick = m_services.TaskOf(timers.begin()->first);
  // Past the limit, so a tick that still reached a working dispatcher would report the client and
  // fail the last check.
  m_dispatcher->Advance(20s);
  m_dispatcher.reset();
  EXPECT_TRUE(m_services.RunningTimers().empty());
  late_tick();
  EXPECT_TRUE(m_client_timeouts.empty());
}

}  // namespace
}  // namespace calm_nest

namespace calm_nest {
namespace {

// A dispatcher whose client receiver blocks until the test lets it go, to hold a call inside.
class BlockingDispatcher : public TestDispatcher {
 public:
  HandleResult HandleClientData(ClientDate, Span<uint8_t>, AsyncHandleResult) override {
    std::unique_lock lock(m_mutex);
    m_inside = true;
    m_changed.notify_all();
    // Waiting gives up the mutex, which lets WaitInside and Release take it. The predicate covers
    // spurious wake-ups and a release that came first.
    m_changed.wait(lock, [&] { return m_release; });
    return HandleResult::Success;
  }
  void WaitInside() {
    std::unique_lock lock(m_mutex);
    // The flag is never reset, so this returns at once if the receiver was entered before the wait
    // began.
    m_changed.wait(lock, [&] { return m_inside; });
  }
  void Release() {
    std::lock_guard lock(m_mutex);
    m_release = true;
    m_changed.notify_all();
  }
  using BaseDispatcher::StopReceiving;

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_inside = false;   // guarded by m_mutex
  bool m_release = false;  // guarded by m_mutex
};

// A dispatcher dropped while an adapter task is inside its receiver waits for that call; a block
// handed to the receiver afterwards finds nobody instead of a destroyed dispatcher.
TEST(DispatcherReceivers, DestructionWaitsForACallInsideAndLaterCallsFindNobody) {
  test::ManualServices services;
  auto client = std::make_shared<RecordingHandler>();
  auto dispatcher = std::make_shared<BlockingDispatcher>();
  ClientHandlerInfo info;
  info.handler = client;
  ASSERT_EQ(dispatcher->AddClientHandler(std::move(info)), 1u);

  std::vector<uint8_t> bytes{1, 2, 3};
  std::thread adapter([&] {
    client->SendForward({bytes.data(), bytes.size(), true}, AsyncHandleResult::Ok);
  });
  // Makes sure that the call is inside before anyone stops the dispatcher; otherwise the stop
  // could win and there would be nothing to wait for.
  dispatcher->WaitInside();
  std::atomic<bool> destroyed{false};
  // StopReceiving blocks until the call leaves, so it runs on its own thread and keeps this one
  // free to call Release.
  std::thread relay([&] {
    dispatcher->StopReceiving();
    destroyed = true;
  });
  // StopReceiving cannot return while the call is inside; release it and both finish.
  EXPECT_FALSE(destroyed.load());
  dispatcher->Release();
  relay.join();
  adapter.join();
  EXPECT_TRUE(destroyed.load());
  // Drops the only owner, since the threads captured the pointer by reference. The client outlives
  // the dispatcher with its callback still installed, and its next send must get NoReceiver
  // without touching the destroyed object.
  dispatcher.reset();
  EXPECT_EQ(client->SendForward({bytes.data(), bytes.size(), true}, AsyncHandleResult::Ok),
            HandleResult::NoReceiver);
}

}  // namespace
}  // namespace calm_nest
