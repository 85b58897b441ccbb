// The edge bridge in-process between a scripted server device port and a scripted Modbus TCP
// device: what reaches each side, in which order, and what happens when a side goes away.

#include "calmnest_tool_lib/edge_bridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "calmnest_tool_lib/device_credentials.h"
#include "calmnest_tool_lib/wire_frames.h"
#include "child_process.h"
#include "scripted_listener.h"
#include "temp_dir.h"
#include "test_certificate.h"
#include "tool_test_support.h"

namespace calm_nest::tools {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::ScriptedListener;
using test::ScriptedPeer;
using test::Transport;

// An upper limit that keeps a broken run from hanging; a wait that succeeds returns earlier.
constexpr auto kWait = 10s;
constexpr char kId[] = "00112233445566778899AABBCCDDEEFF";
constexpr char kPassword[] = "bW9kYnVz";
// Short enough to keep the redial tests quick. The waits appear in the event texts, so the backoff
// test's expected 20 ms and 40 ms depend on this value.
constexpr std::chrono::milliseconds kFirstRetry{20};
constexpr std::chrono::milliseconds kLastRetry{160};
// Spans several of the bridge's read chunks and several TLS records, yet fits into the loopback
// socket buffers, since the scripted peers are driven one after the other.
constexpr size_t kBulkSize = 32 * 1024;

// Read holding registers 0..9 of unit 255, transaction 1, and an answer to it.
const Bytes kModbusRequest{0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0xFF, 0x03, 0x00, 0x00, 0x00, 0x0A};
// The length field 0x17 counts 23 bytes: unit, function, byte count and 20 data bytes. The data
// are ten registers holding 0 to 9.
const Bytes kModbusAnswer{0x00, 0x01, 0x00, 0x00, 0x00, 0x17, 0xFF, 0x03, 0x14, 0x00,
                          0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00,
                          0x05, 0x00, 0x06, 0x00, 0x07, 0x00, 0x08, 0x00, 0x09};

// Repeatable bytes from a linear congruential generator, so that lost, doubled or reordered chunks
// break the comparison. Each byte comes from bits 16 to 23 of the state, as the lowest bits of
// such a generator repeat after very few steps.
Bytes Pattern(size_t size, uint8_t seed) {
  Bytes bytes(size);
  uint32_t state = seed;
  for (auto& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<uint8_t>(state >> 16);
  }
  return bytes;
}

Frame ExpectedRegistration() {
  // The bridge is expected to register with request id 0 and echo word 0.
  return BuildDeviceAuth({0, 0, *ParseDeviceId(kId)}, *MakePasswordField(kPassword));
}

// Every event the bridge reports, for waiting on and looking through.
class EventLog {
 public:
  // The handler keeps a pointer to this log, so the log has to outlive every bridge it is given
  // to. The tests declare it before the bridge for that reason.
  EdgeEventHandler Handler() {
    return [this](const EdgeEvent& event) {
      std::lock_guard lock(m_mutex);
      m_events.push_back(event);
      m_changed.notify_all();
    };
  }

  // The text of the `nth` (0-based) event of `kind`, once it has come within `timeout`.
  std::optional<std::string> WaitFor(EdgeEvent::Kind kind, size_t nth = 0) {
    std::unique_lock lock(m_mutex);
    std::optional<std::string> found;
    // Each wake-up scans the list from its start, so an event reported before the call counts too.
    // The text is copied while the lock is held, since a later push_back may move the events.
    m_changed.wait_for(lock, kWait, [&] {
      size_t seen = 0;
      for (const auto& event : m_events) {
        // The counter advances only on events of the right kind: nth = 1 skips the first match and
        // takes the second.
        if (event.kind == kind && seen++ == nth) {
          found = event.text;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Used for failure messages, and for showing that some text was never reported.
  std::string All() {
    std::lock_guard lock(m_mutex);
    std::string all;
    for (const auto& event : m_events) all += event.text + "\n";
    return all;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<EdgeEvent> m_events;
};

class EdgeBridgeTest : public ::testing::Test {
 protected:
  // The certificate is made even for plain transport, so server.pem exists in every test. The
  // server listener gets it only for the other transports.
  explicit EdgeBridgeTest(Transport transport = Transport::Plain)
      : m_transport(transport),
        m_certificate(test::MakeSelfSignedCertificate()),
        m_server(transport == Transport::Plain ? nullptr : &m_certificate) {
    m_dir.Write("server.pem", m_certificate.certificate_pem);
  }

  // Returns a fresh copy that a test can alter before starting a bridge. The device side is plain
  // TCP whatever the transport under test.
  EdgeBridgeSettings Settings() const {
    EdgeBridgeSettings settings;
    settings.server =
        test::EndpointFor(m_transport, m_server.Port(), (m_dir.Path() / "server.pem").string());
    settings.device = {"127.0.0.1", m_device.Port(), false, ""};
    settings.id = *ParseDeviceId(kId);
    settings.password = *MakePasswordField(kPassword);
    settings.reconnect_first = kFirstRetry;
    settings.reconnect_last = kLastRetry;
    return settings;
  }

  std::unique_ptr<EdgeBridge> Start(const EdgeBridgeSettings& settings) {
    auto bridge = std::make_unique<EdgeBridge>(settings, m_events.Handler());
    bridge->Start();
    return bridge;
  }

  // The bridge's next server connection, once its first bytes were the registration frame.
  std::unique_ptr<ScriptedPeer> AcceptRegistration() {
    // Accept is what drives the listener's side of the connection, so the bridge cannot complete a
    // TLS handshake until a test gets here.
    auto peer = m_server.Accept(kWait);
    if (!peer) {
      ADD_FAILURE() << "the bridge did not dial the server\n" << m_events.All();
      return nullptr;
    }
    // Reads exactly the 68 bytes of the registration; whatever the bridge sends after them is left
    // for the test's next Read. A mismatch is recorded, but the peer is still returned.
    const auto registration = peer->Read(kDeviceAuthFrameSize, kWait);
    EXPECT_EQ(registration, ExpectedRegistration());
    return peer;
  }

  struct Pair {
    std::unique_ptr<ScriptedPeer> server;
    std::unique_ptr<ScriptedPeer> device;
  };

  // Both connections of the bridge's next attempt, with the registration read.
  Pair AcceptBridge() {
    Pair pair;
    // The server comes first, then the device. If either is absent the pair is returned
    // incomplete, so callers assert both pointers before using them.
    pair.server = AcceptRegistration();
    pair.device = m_device.Accept(kWait);
    if (!pair.server || !pair.device) ADD_FAILURE() << m_events.All();
    return pair;
  }

  // A Modbus request and its answer go through the bridge unchanged.
  void ExpectRoundTrip(Pair& pair) {
    // A failed ASSERT leaves only this helper, not the calling test, which goes on with its next
    // statement.
    ASSERT_TRUE(pair.server->Write(kModbusRequest, kWait));
    EXPECT_EQ(pair.device->Read(kModbusRequest.size(), kWait), kModbusRequest);
    ASSERT_TRUE(pair.device->Write(kModbusAnswer, kWait));
    EXPECT_EQ(pair.server->Read(kModbusAnswer.size(), kWait), kModbusAnswer);
  }

  // The order of these members matters: m_server receives a pointer to m_certificate, so the
  // certificate has to be constructed before it and destroyed after it.
  const Transport m_transport;
  calm_nest::test::TempDir m_dir;
  test::TestCertificate m_certificate;
  ScriptedListener m_server;
  ScriptedListener m_device;
  EventLog m_events;
};

class EdgeBridgeTransports : public EdgeBridgeTest,
                             public ::testing::WithParamInterface<Transport> {
 protected:
  // Hands the test parameter to the fixture, which picks the listener's certificate and the server
  // endpoint from it.
  EdgeBridgeTransports() : EdgeBridgeTest(GetParam()) {}
};

TEST_P(EdgeBridgeTransports, RegistrationComesFirstThenBytesPassUnchangedBothWays) {
  auto settings = Settings();
  // Byte counts are asked for explicitly here; the last expectation of this test depends on them.
  settings.report_bytes = true;
  auto bridge = Start(settings);

  // Accepts both sides by hand, because AcceptBridge would read the registration before the device
  // had a chance to write.
  auto server = m_server.Accept(kWait);
  ASSERT_TRUE(server) << m_events.All();
  auto device = m_device.Accept(kWait);
  ASSERT_TRUE(device) << m_events.All();
  // The device speaks before the server has read anything: its bytes queue behind the
  // registration.
  ASSERT_TRUE(device->Write(kModbusAnswer, kWait));
  // Two reads of exact length prove the order: had device bytes overtaken the registration, the
  // first comparison would fail.
  EXPECT_EQ(server->Read(kDeviceAuthFrameSize, kWait), ExpectedRegistration());
  EXPECT_EQ(server->Read(kModbusAnswer.size(), kWait), kModbusAnswer);
  ASSERT_TRUE(bridge->WaitUntilBridging(kWait));

  ASSERT_TRUE(server->Write(kModbusRequest, kWait));
  EXPECT_EQ(device->Read(kModbusRequest.size(), kWait), kModbusRequest);

  // Different seeds give the two directions different content, so bytes sent back to their own
  // side would be noticed.
  const Bytes down = Pattern(kBulkSize, 1);
  const Bytes up = Pattern(kBulkSize, 2);
  ASSERT_TRUE(server->Write(down, kWait));
  // Both writes come before either read, so the bridge has data under way in both directions at
  // once.
  ASSERT_TRUE(device->Write(up, kWait));
  EXPECT_EQ(device->Read(down.size(), kWait), down);
  EXPECT_EQ(server->Read(up.size(), kWait), up);

  const auto registered = m_events.WaitFor(EdgeEvent::Kind::Registered);
  ASSERT_TRUE(registered);
  // The id was given as bare digits; the event shows it in braces and with hyphens.
  EXPECT_NE(registered->find("{00112233-4455-6677-8899-AABBCCDDEEFF}"), std::string::npos);
  EXPECT_TRUE(m_events.WaitFor(EdgeEvent::Kind::Bytes)) << "no byte counts with report_bytes";
}

INSTANTIATE_TEST_SUITE_P(Transports, EdgeBridgeTransports, test::AllTransports(),
                         test::TransportName);

TEST_F(EdgeBridgeTest, ServerWithAnotherCertificateIsNotRegisteredAt) {
  const auto other = test::MakeSelfSignedCertificate();
  ScriptedListener impostor(&other);
  auto settings = Settings();
  // The bridge still trusts the fixture's server.pem, while this listener presents a certificate
  // of its own, so verification has to fail.
  settings.server = {"127.0.0.1", impostor.Port(), true, (m_dir.Path() / "server.pem").string()};
  // Without this the bridge would dial again after the failure and WaitUntilFinished would run
  // into its limit.
  settings.reconnect = false;
  auto bridge = Start(settings);

  // The handshake fails on the bridge's side, so nothing is ever written to the impostor.
  EXPECT_FALSE(impostor.Accept(kWait));
  ASSERT_TRUE(bridge->WaitUntilFinished(kWait));
  const auto failed = m_events.WaitFor(EdgeEvent::Kind::ConnectFailed);
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->find("cannot connect to the server"), std::string::npos) << *failed;
  // The absence is checked only after the bridge has finished, when a late registration can no
  // longer slip past.
  EXPECT_EQ(m_events.All().find("registered as"), std::string::npos) << m_events.All();
}

enum class Dropper { Server, Device };

class EdgeBridgeDrops : public EdgeBridgeTest, public ::testing::WithParamInterface<Dropper> {};

TEST_P(EdgeBridgeDrops, ASideThatGoesAwayClosesTheOtherAndBothAreDialledAgain) {
  // The reconnect setting is left as it comes, so this test also relies on redialling being the
  // default.
  auto bridge = Start(Settings());
  {
    Pair first = AcceptBridge();
    ASSERT_TRUE(first.server && first.device);
    // Traffic has to flow before the drop, so that an established bridge is ended and not a
    // half-made one.
    ExpectRoundTrip(first);
    ASSERT_TRUE(bridge->WaitUntilBridging(kWait));

    const bool server_drops = GetParam() == Dropper::Server;
    (server_drops ? first.server : first.device)->Close();
    // Only one side was closed by the test, so the other can end only through the bridge.
    EXPECT_TRUE((server_drops ? first.device : first.server)->WaitClosed(kWait))
        << "the other side stayed open\n"
        << m_events.All();
  }
  const auto ended = m_events.WaitFor(EdgeEvent::Kind::Disconnected);
  ASSERT_TRUE(ended);
  const std::string side = GetParam() == Dropper::Server ? "server" : "device";
  // A result of 0 means the text begins with the name of the side that was closed, so blaming the
  // wrong side fails here.
  EXPECT_EQ(ended->rfind(side + " connection ended", 0), 0u) << *ended;

  Pair second = AcceptBridge();
  ASSERT_TRUE(second.server && second.device);
  // Fresh connections alone would not show that forwarding works again; this round trip does.
  ExpectRoundTrip(second);
}

INSTANTIATE_TEST_SUITE_P(Sides, EdgeBridgeDrops,
                         ::testing::Values(Dropper::Server, Dropper::Device), [](const auto& info) {
                           return info.param == Dropper::Server ? "Server" : "Device";
                         });

TEST_F(EdgeBridgeTest, UnreachableDeviceClosesTheServerConnectionAndTheBridgeDialsAgain) {
  auto settings = Settings();
  settings.device.port = calm_nest::test::FreeLoopbackPort();
  auto bridge = Start(settings);

  // The second pass is the proof of redialling: it needs a new connection that begins with a
  // registration of its own.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto server = AcceptRegistration();
    ASSERT_TRUE(server);
    // The server connection is already up and registered when the device dial fails, and it must
    // not be left open.
    EXPECT_TRUE(server->WaitClosed(kWait)) << m_events.All();
  }
  const auto failed = m_events.WaitFor(EdgeEvent::Kind::ConnectFailed);
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->find("cannot connect to the device"), std::string::npos) << *failed;
  EXPECT_FALSE(bridge->IsBridging());
}

TEST_F(EdgeBridgeTest, WithoutReconnectionTheFirstEndFinishesTheBridge) {
  struct Case {
    const char* name;
    bool server_listens;
    bool device_listens;
    EdgeEvent::Kind reported;
  };
  // The cases end the bridge at successive stages: at the server dial, at the device dial, and
  // after bridging.
  const Case cases[] = {
      {"server unreachable", false, false, EdgeEvent::Kind::ConnectFailed},
      {"device unreachable", true, false, EdgeEvent::Kind::ConnectFailed},
      {"device closes", true, true, EdgeEvent::Kind::Disconnected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A log for each case keeps an event of an earlier case from satisfying the wait for
    // c.reported.
    EventLog events;
    auto settings = Settings();
    settings.reconnect = false;
    if (!c.server_listens) settings.server.port = calm_nest::test::FreeLoopbackPort();
    if (!c.device_listens) settings.device.port = calm_nest::test::FreeLoopbackPort();
    // Declared before the bridge, and so destroyed after it, because the finish callback uses all
    // three.
    std::mutex mutex;
    std::condition_variable finished_changed;
    bool finished = false;
    EdgeBridge bridge(settings, events.Handler());
    bridge.Start([&] {
      std::lock_guard lock(mutex);
      finished = true;
      finished_changed.notify_all();
    });

    std::unique_ptr<ScriptedPeer> server;
    if (c.server_listens) server = AcceptRegistration();
    if (c.device_listens) {
      auto device = m_device.Accept(kWait);
      ASSERT_TRUE(device);
      // Closing the device earlier could end the attempt before bridging, and the case expects
      // Disconnected.
      ASSERT_TRUE(bridge.WaitUntilBridging(kWait));
      device->Close();
    }
    EXPECT_TRUE(bridge.WaitUntilFinished(kWait)) << events.All();
    EXPECT_TRUE(events.WaitFor(c.reported)) << events.All();
    // Taken only after WaitUntilFinished, since the callback needs the same mutex. The flag gets a
    // wait of its own, so the test does not depend on whether the callback or WaitUntilFinished
    // comes first.
    std::unique_lock lock(mutex);
    EXPECT_TRUE(finished_changed.wait_for(lock, kWait, [&] { return finished; }));
    if (server) {
      EXPECT_TRUE(server->WaitClosed(kWait));
    }
  }
}

TEST_F(EdgeBridgeTest, ABridgeThatLastedStartsTheBackoffAgain) {
  struct Case {
    const char* name;
    std::chrono::milliseconds stable_after;
    std::string second_wait;
  };
  // With a threshold of 0 ms any bridge counts as lasting, so the second wait is 20 ms again. With
  // one hour none does, and the wait doubles to 40 ms.
  const Case cases[] = {
      {"lasted", 0ms, "dialling again in 20 ms"},
      {"short-lived", 1h, "dialling again in 40 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventLog events;
    auto settings = Settings();
    settings.stable_after = c.stable_after;
    EdgeBridge bridge(settings, events.Handler());
    bridge.Start();
    for (int round = 0; round < 2; ++round) {
      Pair pair = AcceptBridge();
      ASSERT_TRUE(pair.server && pair.device);
      // Uses the round as the event index: in round 1 the Bridging event of round 0 must not
      // count.
      ASSERT_TRUE(events.WaitFor(EdgeEvent::Kind::Bridging, round)) << events.All();
      pair.device->Close();
      ASSERT_TRUE(pair.server->WaitClosed(kWait));
    }
    const auto first = events.WaitFor(EdgeEvent::Kind::Disconnected, 0);
    const auto second = events.WaitFor(EdgeEvent::Kind::Disconnected, 1);
    ASSERT_TRUE(first && second) << events.All();
    EXPECT_NE(first->find("dialling again in 20 ms"), std::string::npos) << *first;
    EXPECT_NE(second->find(c.second_wait), std::string::npos) << *second;
    // The cases share the fixture's listeners. A bridge still running would dial again, and the
    // next case could accept its connection.
    bridge.Stop();
  }
}

TEST_F(EdgeBridgeTest, StopFinishesTheBridgeInEveryPhase) {
  struct Case {
    const char* name;
    bool server_accepts;
  };
  // With TLS and nobody driving the listener, the dial hangs in the handshake.
  const Case cases[] = {
      {"while dialling the server", false},
      {"while bridging", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto certificate = test::MakeSelfSignedCertificate();
    ScriptedListener silent_server(&certificate);
    auto settings = Settings();
    // The empty last field names no CA file; the dial is meant to hang in the handshake, not to
    // fail on the certificate.
    if (!c.server_accepts) settings.server = {"127.0.0.1", silent_server.Port(), true, ""};
    EventLog events;
    EdgeBridge bridge(settings, events.Handler());
    bridge.Start();
    Pair pair;
    if (c.server_accepts) {
      pair = AcceptBridge();
      ASSERT_TRUE(bridge.WaitUntilBridging(kWait));
    }
    bridge.Stop();
    // A timeout of zero demands that the bridge has already finished by the time Stop returns.
    EXPECT_TRUE(bridge.WaitUntilFinished(0ms)) << events.All();
    EXPECT_FALSE(bridge.IsBridging());
    // In the dialling case the pair stays empty, so there are no peers to check.
    if (pair.server) {
      EXPECT_TRUE(pair.server->WaitClosed(kWait));
    }
    if (pair.device) {
      EXPECT_TRUE(pair.device->WaitClosed(kWait));
    }
  }
}

TEST(ReconnectBackoff, DoublesUpToTheLastWaitAndStartsAgainAfterReset) {
  ReconnectBackoff backoff(500ms, 10000ms);
  // After 8000 ms doubling would give 16000, so the wait is cut to 10000. The repeated last entry
  // shows that it stays there.
  const std::vector<std::chrono::milliseconds> expected{500ms,  1000ms,  2000ms, 4000ms,
                                                        8000ms, 10000ms, 10000ms};
  std::vector<std::chrono::milliseconds> waits;
  for (size_t i = 0; i < expected.size(); ++i) waits.push_back(backoff.Next());
  EXPECT_EQ(waits, expected);
  backoff.Reset();
  EXPECT_EQ(backoff.Next(), 500ms);
  // The second wait shows that Reset restarts the doubling as a whole and does not just return the
  // first wait once.
  EXPECT_EQ(backoff.Next(), 1000ms);
}

}  // namespace
}  // namespace calm_nest::tools
