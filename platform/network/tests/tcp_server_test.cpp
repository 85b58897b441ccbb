#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstring>
#include <set>
#include <sstream>
#include <thread>

#include "memory_return.h"
#include "network_test_support.h"
#include "test_client.h"

namespace calm_nest::network::test {
namespace {

class TcpServerTest : public ::testing::Test {
 protected:
  // Starts a listener on a port of the system's choice and returns it with its acceptor.
  void StartServer(NetworkSettings settings = LoopbackSettings()) {
    m_server = std::make_shared<TcpServer>(settings);
    m_acceptor = std::make_unique<Acceptor>(m_server);
    // Port 0 lets the system choose a free port; GetLocalPort then tells which one it was.
    ASSERT_TRUE(m_server->Start(0, m_acceptor->Notifier()));
    m_port = m_server->GetLocalPort();
    ASSERT_NE(m_port, 0);
  }

  // A connected client and the server side of it.
  std::pair<std::unique_ptr<TestClient>, std::shared_ptr<IExternalClient>> Connect() {
    auto client = std::make_unique<TestClient>();
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_TRUE(client->Connect(m_port));
    // Next returns the oldest connection not yet taken, so the two ends belong together only if no
    // earlier connection is still waiting.
    auto accepted = m_acceptor->Next();
    EXPECT_NE(accepted, nullptr);
    return {std::move(client), std::move(accepted)};
  }

  void TearDown() override {
    // Stops the server while the acceptor still exists, since the server's notifier points into
    // it.
    if (m_server) m_server->Stop();
  }

  // Declared first and so destroyed last, after the acceptor and the server.
  InProcessCore m_core;
  std::shared_ptr<TcpServer> m_server;
  std::unique_ptr<Acceptor> m_acceptor;
  uint16_t m_port = 0;
};

TEST_F(TcpServerTest, StartStopAndIsStartedTellTheTruth) {
  StartServer();
  EXPECT_TRUE(m_server->IsStarted());
  EXPECT_TRUE(m_server->Start(0, {})) << "a started server stays started";
  m_server->Stop();
  EXPECT_FALSE(m_server->IsStarted());
  TestClient late;
  // m_port still holds the number from the earlier start, so this attempt goes to exactly the port
  // that was released.
  EXPECT_FALSE(late.Connect(m_port)) << "the listening socket is closed when Stop returns";
}

TEST_F(TcpServerTest, PortInUseFailsWithErrorNamingPortAndReason) {
  StartServer();
  TcpServer second(LoopbackSettings());
  EXPECT_FALSE(second.Start(m_port, {}));
  EXPECT_FALSE(second.IsStarted());
  // The reason is the system's own text for the error, joined directly to the port number.
  EXPECT_TRUE(m_core.HasLog("port " + std::to_string(m_port) + ": Address already in use"));
  const auto logs = m_core.Logs();
  const bool logged_as_error = std::any_of(logs.begin(), logs.end(), [&](const auto& line) {
    return line.level == kLogError && line.text.find(std::to_string(m_port)) != std::string::npos;
  });
  EXPECT_TRUE(logged_as_error);
}

// Run as root (as CI does), the check runs in a child that first gives up root for "nobody"; the
// child's exit status carries the outcome. The "threadsafe" style re-executes the test binary for
// the child, so no thread of this process is forked half-way.
TEST_F(TcpServerTest, PrivilegedPortFailsWithoutRoot) {
  // Linux by default reserves ports below 1024 for privileged processes.
  constexpr uint32_t kPrivilegedPort = 1;
  constexpr uid_t kNobody = 65534;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit status 2 means root could not be given up, 1 that the port was not refused or the log
  // line is missing, and 0 success. Groups are dropped before the user id, because after setuid
  // the process may no longer change them. _exit ends the child at once, without running
  // destructors or exit handlers.
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
          ::_exit(2);
        }
        TcpServer server(LoopbackSettings());
        const bool refused = !server.Start(kPrivilegedPort, {});
        ::_exit(refused && m_core.HasLog("port 1: Permission denied") ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Lowers this process's descriptor limit to the descriptors it has open, so that the next one it
// asks for fails with EMFILE, as on a server that ran out of them; the destructor restores it.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    if (::getrlimit(RLIMIT_NOFILE, &m_saved) != 0) return;
    const int lowest_free = ::dup(0);  // every number below it is in use
    if (lowest_free < 0) return;
    ::close(lowest_free);
    rlimit lowered = m_saved;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
    m_active = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~DescriptorsExhausted() { Restore(); }
  DescriptorsExhausted(const DescriptorsExhausted&) = delete;
  DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

  bool Active() const { return m_active; }
  void Restore() {
    if (m_active) ::setrlimit(RLIMIT_NOFILE, &m_saved);
    m_active = false;
  }

 private:
  rlimit m_saved{};
  bool m_active = false;
};

// Out of descriptors, every accept fails and is retried after a short pause, for as long as
// connections wait: the ERROR line about it is written once a second with the count of the
// repeats left out, not once per retry.
TEST_F(TcpServerTest, AcceptFailuresOutOfDescriptorsAreLoggedOnceASecond) {
  constexpr int kWaitingClients = 3;
  // Several seconds' worth of retries of the accept loop (one every 100 ms).
  constexpr auto kObserved = std::chrono::milliseconds(2500);
  constexpr const char* kFailure = "failed: Too many open files";
  StartServer();
  // Created while descriptors are still there, connected once they have run out.
  std::vector<int> clients;
  for (int i = 0; i < kWaitingClients; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM, 0));
  for (const int fd : clients) ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(m_port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  DescriptorsExhausted exhausted;
  ASSERT_TRUE(exhausted.Active());
  for (const int fd : clients) {
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0)
        << std::strerror(errno);
  }
  const auto start = std::chrono::steady_clock::now();
  const bool failed = WaitUntil([&] { return m_core.HasLog(kFailure); });
  std::this_thread::sleep_for(kObserved);
  const size_t lines = m_core.CountLogs(kFailure);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  exhausted.Restore();

  ASSERT_TRUE(failed);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  EXPECT_GE(lines, 2u);
  EXPECT_LE(lines, static_cast<size_t>(1 + seconds));
  EXPECT_TRUE(m_core.HasLog(std::string(kFailure) + " ["));
  EXPECT_TRUE(m_core.HasLog(" similar lines suppressed]"));
  // With descriptors back, the waiting connections are accepted.
  for (int i = 0; i < kWaitingClients; ++i) EXPECT_NE(m_acceptor->Next(), nullptr);
  for (const int fd : clients) ::close(fd);
}

TEST_F(TcpServerTest, InvalidBindAddressFails) {
  NetworkSettings settings = LoopbackSettings();
  settings.bind_address = "not-an-address";
  TcpServer server(settings);
  // Port 0 is always available on a valid address, so the bad address is the only cause left for
  // the failure.
  EXPECT_FALSE(server.Start(0, {}));
  EXPECT_TRUE(m_core.HasLog("invalid bind address"));
}

TEST_F(TcpServerTest, HandsOverEveryAcceptedConnectionWithItsAddresses) {
  StartServer();
  constexpr int kClients = 5;
  std::vector<std::unique_ptr<TestClient>> clients;
  std::set<std::string> expected_peers;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<TestClient>());
    ASSERT_TRUE(clients.back()->Connect(m_port));
    // The client's own local address is what the server should report as the peer address of the
    // same connection.
    expected_peers.insert(clients.back()->LocalInfo());
  }
  std::set<std::string> peers;
  for (int i = 0; i < kClients; ++i) {
    auto client = m_acceptor->Next();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->GetIp(), "127.0.0.1");
    EXPECT_TRUE(client->IsConnected());
    EXPECT_FALSE(client->IsSecure());
    std::ostringstream parameters;
    client->PrintParameters(parameters);
    EXPECT_NE(parameters.str().find("remote " + client->GetPeerInfo()), std::string::npos);
    EXPECT_NE(parameters.str().find("local 127.0.0.1:" + std::to_string(m_port)),
              std::string::npos);
    peers.insert(client->GetPeerInfo());
  }
  // Compared as sets, so the order of acceptance does not matter. A connection handed over twice
  // would leave another one missing.
  EXPECT_EQ(peers, expected_peers);
  // One notification may stand for several connections, so five clients do not guarantee five
  // calls.
  EXPECT_GE(m_acceptor->Notifications(), 1);
  EXPECT_TRUE(m_server->TakeNewClients().empty());
}

TEST_F(TcpServerTest, WriteFormsDeliverBytesInOrderAndReportTheirSize) {
  StartServer();
  auto [client, connection] = Connect();
  std::vector<uint8_t> first = Bytes("span;");
  const std::vector<uint8_t> second = Bytes("vector;");
  const std::vector<uint8_t> third = Bytes("pointer;");
  // Each form returns the number of bytes accepted: 5, 7 and 8, which add up to the 20 bytes read
  // below.
  EXPECT_EQ(connection->Write(Span<uint8_t>{first.data(), first.size(), false}), 5);
  EXPECT_EQ(connection->Write(second), 7);
  EXPECT_EQ(connection->Write(third.data(), third.size()), 8);
  EXPECT_EQ(client->ReadText(20), "span;vector;pointer;");
  EXPECT_LE(connection->Write(nullptr, 0), 0) << "nothing accepted";
}

// Bytes that arrive while nobody holds the callbacks wait for the next owner, who hears of them
// without new traffic: before the first owner, and between an owner that resets its callbacks
// and the one that takes over.
TEST_F(TcpServerTest, BytesArrivingDuringHandOverAreNotStranded) {
  StartServer();
  auto [client, connection] = Connect();
  ASSERT_TRUE(client->Send("before-owner;"));
  // Waiting for all 13 bytes before anyone attaches makes sure they arrived without an owner;
  // otherwise the test could pass on ordinary traffic.
  ASSERT_TRUE(WaitUntil([&] { return connection->BytesAvailable() == 13; }));
  {
    Owner worker(connection);
    worker.Attach();
    ASSERT_TRUE(worker.WaitBytes(13));
    EXPECT_EQ(worker.Received(), Bytes("before-owner;"));
    // Resets the callbacks but keeps the connection open, since the test still holds a reference
    // to it.
    worker.Release();
  }
  ASSERT_TRUE(client->Send("between-owners;"));
  ASSERT_TRUE(WaitUntil([&] { return connection->BytesAvailable() == 15; }));
  Owner adapter(connection);
  adapter.Attach();
  ASSERT_TRUE(adapter.WaitBytes(15));
  EXPECT_EQ(adapter.Received(), Bytes("between-owners;"));
  ASSERT_TRUE(client->Send("after;"));
  // The count is cumulative for this owner: 15 bytes from before it attached and 6 new ones.
  ASSERT_TRUE(adapter.WaitBytes(21));
  EXPECT_EQ(adapter.Received(), Bytes("between-owners;after;"));
}

// Each writer sends numbered records of varying length; the peer must see every record whole
// and each writer's records in order.
TEST_F(TcpServerTest, ConcurrentWritersKeepEachWriteWholeAndInOrder) {
  StartServer();
  auto [client, connection] = Connect();
  constexpr int kWriters = 4;
  constexpr uint32_t kRecordsPerWriter = 400;
  constexpr size_t kHeader = 1 + 4 + 2;  // writer, sequence, payload length
  // The content follows from writer and sequence alone, so the reader can rebuild a record and
  // compare it. For writer 1 and sequence 20 the payload length is 1 + (740 + 11) % 700 = 52,
  // which makes 59 bytes with the header. Payloads range from 1 to 700 bytes.
  auto record = [](uint8_t writer, uint32_t sequence) {
    const uint16_t length = static_cast<uint16_t>(1 + (sequence * 37 + writer * 11) % 700);
    // Filling the whole record with the writer's number also sets the first header byte; only
    // sequence and length are then written over it.
    std::vector<uint8_t> bytes(kHeader + length, writer);
    std::memcpy(bytes.data() + 1, &sequence, 4);
    std::memcpy(bytes.data() + 5, &length, 2);
    return bytes;
  };
  // The total is worked out beforehand because the stream has no end mark: the reader needs to
  // know how many bytes to wait for.
  size_t total = 0;
  for (uint8_t w = 0; w < kWriters; ++w) {
    for (uint32_t s = 0; s < kRecordsPerWriter; ++s) total += record(w, s).size();
  }
  std::vector<std::thread> writers;
  std::atomic<int> refused{0};
  for (uint8_t w = 0; w < kWriters; ++w) {
    // w is captured by value, since the loop changes it while the threads are running.
    writers.emplace_back([&, w] {
      for (uint32_t s = 0; s < kRecordsPerWriter; ++s) {
        const auto bytes = record(w, s);
        if (connection->Write(bytes) != static_cast<int64_t>(bytes.size())) ++refused;
      }
    });
  }
  // Reads while the writers are still working, so that their queued bytes drain.
  const auto stream = client->ReadExactly(total);
  // Joined before any fatal assertion, because returning with a joinable std::thread terminates
  // the program.
  for (auto& writer : writers) writer.join();
  ASSERT_EQ(refused, 0);
  ASSERT_TRUE(stream.has_value());
  // The next sequence expected from each writer. Records of different writers may interleave in
  // any way, but each writer's own must count up from 0.
  std::vector<uint32_t> next(kWriters, 0);
  size_t offset = 0;
  while (offset < stream->size()) {
    ASSERT_LE(offset + kHeader, stream->size());
    const uint8_t writer = (*stream)[offset];
    ASSERT_LT(writer, kWriters);
    uint32_t sequence = 0;
    uint16_t length = 0;
    std::memcpy(&sequence, stream->data() + offset + 1, 4);
    std::memcpy(&length, stream->data() + offset + 5, 2);
    ASSERT_EQ(sequence, next[writer]) << "writer " << int(writer) << " out of order";
    // The rebuilt record must equal the bytes at this place, so a foreign byte inside the payload
    // is noticed even if the header is intact.
    ASSERT_EQ(
        record(writer, sequence),
        std::vector<uint8_t>(stream->begin() + offset, stream->begin() + offset + kHeader + length))
        << "record torn";
    ++next[writer];
    offset += kHeader + length;
  }
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(next[w], kRecordsPerWriter);
}

enum class Ending { kPeerClose, kPeerReset, kLocalClose, kServerStop, kLastReferenceReleased };

struct EndingCase {
  const char* name;
  Ending ending;
};

// The server fixture supplies the connection and WithParamInterface adds GetParam, so the plain
// tests above stay free of parameters.
class DisconnectTest : public TcpServerTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(DisconnectTest, OnDisconnectedFiresExactlyOnce) {
  StartServer();
  auto [client, connection] = Connect();
  auto owner = std::make_unique<Owner>(connection);
  owner->Attach();
  // Observes the connection without keeping it alive, which the case of the last released
  // reference depends on.
  std::weak_ptr<IExternalClient> weak = connection;
  switch (GetParam().ending) {
    case Ending::kPeerClose:
      client->Close();
      break;
    case Ending::kPeerReset:
      client->Reset();
      break;
    case Ending::kLocalClose:
      // Closing twice is allowed and must still lead to a single disconnection callback.
      connection->Close();
      connection->Close();
      EXPECT_FALSE(connection->IsConnected());
      break;
    case Ending::kServerStop:
      m_server->Stop();
      break;
    case Ending::kLastReferenceReleased:
      break;
  }
  if (GetParam().ending == Ending::kLastReferenceReleased) {
    // The owner holds a reference of its own, so both have to go. The expired weak pointer then
    // shows that the server keeps no strong reference to a connection it has handed over.
    owner.reset();
    connection.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(client->WaitClosed()) << "releasing the last reference closes the connection";
    return;
  }
  ASSERT_TRUE(owner->WaitDisconnects(1));
  EXPECT_FALSE(connection->IsConnected());
  // Writing to a closed connection accepts nothing and is reported by a result of zero or less.
  EXPECT_LE(connection->Write(Bytes("late")), 0);
  connection->Close();
  // A client that has already given up its socket has nothing left to wait on.
  if (client->Fd() >= 0) {
    EXPECT_TRUE(client->WaitClosed());
  }
  // A later owner of a closed connection hears of it too, once.
  auto next = owner->Release();
  Owner successor(next);
  successor.Attach();
  // Leaves time for a wrong second callback, to either owner, before the counts are checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(owner->Disconnects(), 1);
  EXPECT_EQ(successor.Disconnects(), 0) << "the disconnection was delivered already";
}

INSTANTIATE_TEST_SUITE_P(Endings, DisconnectTest,
                         ::testing::Values(EndingCase{"PeerClose", Ending::kPeerClose},
                                           EndingCase{"PeerReset", Ending::kPeerReset},
                                           EndingCase{"LocalClose", Ending::kLocalClose},
                                           EndingCase{"ServerStop", Ending::kServerStop},
                                           EndingCase{"LastReferenceReleased",
                                                      Ending::kLastReferenceReleased}),
                         [](const auto& info) { return std::string(info.param.name); });

// The counterpart to the successor in the test above: here nobody was attached when the peer
// closed, so the event is kept and goes to the first owner that attaches.
TEST_F(TcpServerTest, DisconnectionWithoutOwnerReachesTheNextOwner) {
  StartServer();
  auto [client, connection] = Connect();
  client->Close();
  ASSERT_TRUE(WaitUntil([&] { return !connection->IsConnected(); }));
  Owner late(connection);
  late.Attach();
  EXPECT_TRUE(late.WaitDisconnects(1));
}

TEST_F(TcpServerTest, CloseSendsQueuedBytesFirst) {
  StartServer();
  auto [client, connection] = Connect();
  const auto payload = Pattern(256 * 1024);
  // The whole 256 KiB are accepted in one call and Close follows immediately, so bytes may well
  // still be queued when it is called.
  ASSERT_EQ(connection->Write(payload), static_cast<int64_t>(payload.size()));
  connection->Close();
  EXPECT_EQ(client->ReadExactly(payload.size()), payload);
  EXPECT_TRUE(client->WaitClosed());
}

// Callbacks arrive on the plug-in's threads only, never inside a call on the connection, so a
// caller may hold a lock the callback takes.
TEST_F(TcpServerTest, CallbacksNeverRunInsideACallOnTheConnection) {
  StartServer();
  auto [client, connection] = Connect();
  ASSERT_TRUE(client->Send("x"));
  // With a byte already waiting, SetCallbacks has something to report at once, which is the most
  // tempting moment for a direct call.
  ASSERT_TRUE(WaitUntil([&] { return connection->BytesAvailable() == 1; }));
  std::mutex caller_lock;
  std::atomic<int> ready_reads{0};
  std::atomic<int> disconnects{0};
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> on_caller_thread{false};
  auto callback = [&](std::atomic<int>& counter) {
    // Noted before taking the lock: a callback run inside one of the calls below would block on a
    // mutex its own thread already holds.
    if (std::this_thread::get_id() == caller) on_caller_thread = true;
    std::lock_guard lock(caller_lock);
    ++counter;
  };
  {
    // Held across all four calls, so callbacks on other threads have to wait until the block ends.
    std::lock_guard lock(caller_lock);
    connection->SetCallbacks([&] { callback(ready_reads); }, [&] { callback(disconnects); }, {}, {},
                             {});
    connection->Write(Bytes("y"));
    connection->ReadAll();
    connection->Close();
  }
  ASSERT_TRUE(WaitUntil([&] { return disconnects == 1; }));
  EXPECT_FALSE(on_caller_thread);
  // The callbacks refer to local variables that are destroyed before the connection, so they are
  // removed first.
  connection->ResetCallbacks();
}

// After ResetCallbacks returns, no callback of the connection runs or starts, even when one was
// running on another thread at the time of the call.
TEST_F(TcpServerTest, NoCallbackRunsAfterResetCallbacksReturns) {
  StartServer();
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    auto [client, connection] = Connect();
    std::atomic<bool> reset_done{false};
    std::atomic<bool> late_callback{false};
    std::atomic<int> entered{0};
    auto body = [&] {
      if (reset_done) late_callback = true;
      ++entered;
      connection->ReadAll();
      // Stretches the callback so that ResetCallbacks is likely to be called while one is running.
      // The flag is tested on entry and again after the sleep, which catches both a late start and
      // a late finish.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (reset_done) late_callback = true;
    };
    connection->SetCallbacks(body, body, {}, {}, {});
    std::atomic<bool> stop_sending{false};
    std::thread sender([&, &c = client] {
      while (!stop_sending && c->Send("ping")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    const bool started = WaitUntil([&] { return entered > 0; });
    // Called from a thread other than the callback's, it has to wait for a running callback to
    // finish before it returns.
    connection->ResetCallbacks();
    reset_done = true;
    // The sender is still active here, so new bytes keep arriving that would trigger a callback if
    // one were left.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop_sending = true;
    sender.join();
    client->Close();
    // Checked only after the sender has been joined, since a fatal assertion leaves the function.
    ASSERT_TRUE(started);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(late_callback) << "round " << round;
  }
}

TEST_F(TcpServerTest, CallbackMayResetItsOwnCallbacks) {
  StartServer();
  auto [client, connection] = Connect();
  std::atomic<int> calls{0};
  connection->SetCallbacks(
      [&] {
        ++calls;
        // Here ResetCallbacks runs inside the callback it removes, so it must not wait for that
        // callback to end, or it would wait for itself.
        connection->ResetCallbacks();
      },
      {}, {}, {}, {});
  ASSERT_TRUE(client->Send("a"));
  ASSERT_TRUE(WaitUntil([&] { return calls == 1; }));
  ASSERT_TRUE(client->Send("b"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(calls, 1);
  // Neither byte was read by the callback: "a" and "b" are both still there after the callbacks
  // are gone.
  EXPECT_EQ(connection->ReadAll().size(), 2u);
}

// Reading pauses at the unread cap and resumes after ReadAll; every byte arrives once, in order.
TEST_F(TcpServerTest, UnreadCapPausesAndResumesWithoutLosingBytes) {
  NetworkSettings settings = LoopbackSettings();
  settings.max_unread_bytes = 64 * 1024;
  StartServer(settings);
  auto [client, connection] = Connect();
  const auto payload = Pattern(1024 * 1024, 7);
  // Sent from a separate thread, because the 1 MiB payload is sixteen times the 64 KiB cap and
  // sending can block while the server has paused reading.
  std::thread sender([&, &c = client] { EXPECT_TRUE(c->Send(payload)); });
  // The cap is exact: reading stops at 65536 bytes, neither short of it nor beyond.
  ASSERT_TRUE(WaitUntil([&] { return connection->BytesAvailable() == settings.max_unread_bytes; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(connection->BytesAvailable(), settings.max_unread_bytes) << "reading is paused";
  std::vector<uint8_t> received;
  ASSERT_TRUE(WaitUntil(
      [&] {
        // Taking the bytes makes room, which lets the server read on. No callbacks are installed,
        // so this loop polls until everything has arrived.
        const auto bytes = connection->ReadAll();
        EXPECT_LE(bytes.size(), settings.max_unread_bytes);
        received.insert(received.end(), bytes.begin(), bytes.end());
        return received.size() >= payload.size();
      },
      kWait));
  sender.join();
  EXPECT_EQ(received, payload);
}

// A peer that never reads is cut off once its unsent bytes pass the cap; a second connection of
// the same listener moves its data meanwhile.
TEST_F(TcpServerTest, PeerThatNeverReadsIsCutOffOthersUnaffected) {
  NetworkSettings settings = LoopbackSettings();
  settings.max_unsent_bytes = 256 * 1024;
  StartServer(settings);
  auto [stalled_client, stalled] = Connect();
  // A small receive buffer makes the system hold less for this client, so the server's own queue
  // fills sooner.
  stalled_client->SetReceiveBuffer(4096);
  Owner stalled_owner(stalled, false);
  stalled_owner.Attach();
  auto [busy_client, busy] = Connect();

  // Every write to the stalled peer is 16 KiB, so sixteen of them make up the 256 KiB cap; what
  // the sockets buffer comes on top.
  const auto chunk = Pattern(16 * 1024, 3);
  constexpr size_t kMaxAttempts = 64 * 1024;  // 1 GiB: far beyond any socket buffering
  size_t attempts = 0;
  int64_t written = 0;
  while (attempts < kMaxAttempts && (written = stalled->Write(chunk)) > 0) ++attempts;
  ASSERT_LT(attempts, kMaxAttempts) << "writes to a peer that never reads must be refused";
  EXPECT_EQ(written, -1);
  EXPECT_TRUE(stalled_owner.WaitDisconnects(1));
  EXPECT_TRUE(m_core.WaitForLog("does not read"));
  const auto logs = m_core.Logs();
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const auto& line) {
    return line.level == kLogWarning && line.text.find("does not read") != std::string::npos;
  }));

  // Eight times the cap, so the writer below can only succeed if the queue drains while it runs.
  const auto payload = Pattern(2 * 1024 * 1024, 5);
  std::atomic<bool> busy_refused{false};
  std::thread writer([&, &b = busy] {
    for (size_t offset = 0; offset < payload.size(); offset += chunk.size()) {
      const size_t size = std::min(chunk.size(), payload.size() - offset);
      // A well-behaved sender keeps its queue under the cap.
      while (b->BytesToWrite() + size > settings.max_unsent_bytes / 2 && b->IsConnected()) {
        // Waits while the queue and the next chunk exceed 128 KiB; a full 16 KiB chunk is thus
        // written once at most 112 KiB are queued. A lost connection also ends the wait, and the
        // refused write is then recorded.
        std::this_thread::yield();
      }
      if (b->Write(payload.data() + offset, size) <= 0) busy_refused = true;
    }
  });
  // Reads on this thread while the writer runs; otherwise the queue would not empty and the writer
  // would keep waiting.
  const auto received = busy_client->ReadExactly(payload.size());
  writer.join();
  EXPECT_FALSE(busy_refused);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(*received, payload);
}

// The send queue a peer filled without reading is handed back to the system, not only to the
// allocator, once the peer is cut off (what that saves is measured by bench/memory).
TEST_F(TcpServerTest, APeerCutOffForNotReadingHasItsQueueReturnedToTheSystem) {
  NetworkSettings settings = LoopbackSettings();
  settings.max_unsent_bytes = 4 * kReturnAfterFreedBytes;
  StartServer(settings);
  const uint64_t returns_before = MemoryReturn::Instance().Returns();
  auto [stalled_client, stalled] = Connect();
  stalled_client->SetReceiveBuffer(4096);
  Owner stalled_owner(stalled, false);
  stalled_owner.Attach();

  const auto chunk = Pattern(16 * 1024, 7);
  while (stalled->Write(chunk) > 0) {
  }
  ASSERT_TRUE(stalled_owner.WaitDisconnects(1));
  EXPECT_TRUE(
      WaitUntil([&] { return MemoryReturn::Instance().Returns() > returns_before; }, kWait));
}

TEST_F(TcpServerTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  NetworkSettings settings = LoopbackSettings();
  settings.max_connections = 2;
  StartServer(settings);
  auto [first_client, first] = Connect();
  auto [second_client, second] = Connect();
  TestClient refused;
  // Connecting still succeeds, because the connection is accepted first and closed by the server
  // afterwards.
  ASSERT_TRUE(refused.Connect(m_port));
  EXPECT_TRUE(refused.WaitClosed());
  EXPECT_TRUE(m_core.WaitForLog("connection limit of 2 reached"));
  EXPECT_TRUE(first->IsConnected());
  EXPECT_TRUE(second->IsConnected());

  Owner first_owner(first);
  first_owner.Attach();
  first_client->Close();
  // The slot is free once the connection has closed, so the third client waits for that. The test
  // still holds first, which shows that open connections count and not living objects.
  ASSERT_TRUE(first_owner.WaitDisconnects(1));
  auto [third_client, third] = Connect();
  ASSERT_NE(third, nullptr) << "a closed connection frees its slot";
  ASSERT_TRUE(third_client->Send("ok"));
  Owner third_owner(third);
  third_owner.Attach();
  EXPECT_TRUE(third_owner.WaitBytes(2));
}

}  // namespace
}  // namespace calm_nest::network::test
