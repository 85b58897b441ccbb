// The simulated device and the client over real sockets, plain and TLS, against a small fake
// server that admits and relays like the real one.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "calmnest_tool_lib/calmnest_client.h"
#include "calmnest_tool_lib/device_credentials.h"
#include "calmnest_tool_lib/device_simulator.h"
#include "calmnest_tool_lib/load_run.h"
#include "child_process.h"
#include "fake_calmnest_server.h"
#include "in_process_core.h"
#include "scripted_listener.h"
#include "temp_dir.h"
#include "test_certificate.h"
#include "tool_test_support.h"

namespace calm_nest::tools {
namespace {

using namespace std::chrono_literals;
using calm_nest::test::WaitUntil;
using test::FakeCalmnestServer;
using test::Transport;

// The fixture dereferences what MakePasswordField returns without a test, so this text must be one
// that it accepts.
constexpr char kPassword[] = "c2VjcmV0";
// An upper limit for things that should happen; a passing test normally goes on as soon as they
// do.
constexpr auto kWait = 10s;
constexpr auto kAnswerTimeout = 3000ms;

DeviceId FirstId() { return *ParseDeviceId("{10203040-5060-7080-90A0-B0C0D0E0F0FE}"); }

// The simulated device starts with each register holding its own address, so this gives the
// expected values of untouched registers: Addresses(60000, 3) is 60000, 60001, 60002.
std::vector<uint16_t> Addresses(uint16_t start, size_t count) {
  std::vector<uint16_t> values(count);
  std::iota(values.begin(), values.end(), start);
  return values;
}

// Gives each test its own server on ports picked by the system, plus settings that point devices
// and clients at it. Tests derived directly from it run over plain TCP, the constructor's default.
class Loopback : public ::testing::Test {
 protected:
  explicit Loopback(Transport transport = Transport::Plain)
      : m_transport(transport), m_server(transport != Transport::Plain) {
    // The certificate goes to a file because the endpoint settings name their CA by path.
    m_dir.Write("server.pem", m_server.CertificatePem());
  }

  Endpoint EndpointFor(uint16_t port) const {
    return test::EndpointFor(m_transport, port, (m_dir.Path() / "server.pem").string());
  }

  DeviceSimulatorSettings DeviceSettings(size_t devices = 1) const {
    DeviceSimulatorSettings settings;
    settings.endpoint = EndpointFor(m_server.DevicePort());
    settings.first_id = FirstId();
    settings.password = *MakePasswordField(kPassword);
    settings.devices = devices;
    // Short redial delays, so a test that drops a device sees it return within a fraction of a
    // second.
    settings.reconnect_first = 20ms;
    settings.reconnect_last = 100ms;
    return settings;
  }

  ClientSettings ClientFor(const DeviceId& device, const std::string& password = kPassword) const {
    ClientSettings settings;
    settings.endpoint = EndpointFor(m_server.ClientPort());
    settings.device = device;
    settings.password = *MakePasswordField(password);
    settings.client_key = RandomClientKey();
    return settings;
  }

  // Starts the simulator and waits until the server has admitted all its devices.
  void StartDevices(DeviceSimulator& simulator) {
    // Both sides are waited for. The server sends no answer to a device's authentication, so the
    // simulator may count a device as connected before the server has recorded it; a client
    // arriving in that gap would be answered 102.
    simulator.Start();
    ASSERT_TRUE(simulator.WaitUntilConnected(simulator.DeviceCount(), kWait));
    ASSERT_TRUE(
        WaitUntil([&] { return m_server.ConnectedDevices() == simulator.DeviceCount(); }, kWait));
  }

  // Runs a simulator with reconnection off until it has given up; the kinds of the events it
  // reported, in order.
  static std::vector<DeviceEvent::Kind> EventsWithoutReconnection(
      DeviceSimulatorSettings settings) {
    // With reconnection on, the simulator would keep dialling and not finish. The settings came by
    // value, so the caller's copy is unchanged.
    settings.reconnect = false;
    std::vector<DeviceEvent::Kind> kinds;
    std::mutex mutex;
    // The callback may run on another thread, hence the mutex. Both it and the vector are declared
    // before the simulator, so they outlive it.
    DeviceSimulator simulator(settings, [&](const DeviceEvent& event) {
      std::lock_guard lock(mutex);
      kinds.push_back(event.kind);
    });
    simulator.Start();
    EXPECT_TRUE(simulator.WaitUntilFinished(kWait)) << "the simulator did not give up";
    std::lock_guard lock(mutex);
    return kinds;
  }

  std::unique_ptr<CalmnestClient> AdmittedClient(const DeviceId& device) {
    auto client = std::make_unique<CalmnestClient>(ClientFor(device));
    const AuthResult auth = client->Connect(kAnswerTimeout);
    // EXPECT and not ASSERT, because ASSERT returns without a value and so needs a void function.
    // After a failure the test carries on with a client that is not admitted.
    EXPECT_EQ(auth.status, AuthStatus::Accepted) << auth.detail;
    return client;
  }

  const Transport m_transport;
  calm_nest::test::TempDir m_dir;
  FakeCalmnestServer m_server;
};

class LoopbackTransports : public Loopback, public ::testing::WithParamInterface<Transport> {
 protected:
  // GoogleTest sets the parameter before it constructs the fixture, so GetParam() is valid here.
  LoopbackTransports() : Loopback(GetParam()) {}
};

// Runs once for each transport and follows one set of registers through a read, a write and a
// second read.
TEST_P(LoopbackTransports, ReadsAndWritesReachTheSimulatedDevice) {
  DeviceSimulator simulator(DeviceSettings());
  StartDevices(simulator);
  EXPECT_EQ(m_server.PasswordOf(FirstId()), MakePasswordField(kPassword));

  auto client = AdmittedClient(FirstId());
  // Two separate ranges go in one request, and the reply holds one block for each, in the order
  // asked.
  const ReadReply read = client->Read({{0, 10}, {60000, 3}}, kAnswerTimeout);
  ASSERT_EQ(read.reply.status, ReplyStatus::Answered);
  EXPECT_EQ(read.blocks,
            (std::vector<RegisterBlock>{{0, Addresses(0, 10)}, {60000, Addresses(60000, 3)}}));

  const auto writes =
      client->Write({{5, 777, 0}, {6, 778, 0}, {7, 779, 0}, {8, 780, 0}}, kAnswerTimeout);
  // Four writes become two requests: registers 5, 6 and 7 in the first and 8 in the second, each
  // with its own reply.
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].blocks, (std::vector<RegisterBlock>{{5, {777}}, {6, {778}}, {7, {779}}}));
  EXPECT_EQ(writes[1].blocks, (std::vector<RegisterBlock>{{8, {780}}}));
  // Looks into the simulator itself, so the check does not rest on the reply alone.
  EXPECT_EQ(simulator.Registers(0).Get(8), 780);

  const ReadReply after = client->Read({{4, 6}}, kAnswerTimeout);
  ASSERT_EQ(after.reply.status, ReplyStatus::Answered);
  // Registers 4 and 9, on either side of the written ones, still hold their own addresses.
  EXPECT_EQ(after.blocks, (std::vector<RegisterBlock>{{4, {4, 777, 778, 779, 780, 9}}}));
  EXPECT_EQ(client->LateAnswers(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Transports, LoopbackTransports, test::AllTransports(),
                         test::TransportName);

// Adds a second, well-formed certificate that did not sign the server's, so a failed connection
// comes from verification and not from an unreadable file.
class VerifiedLoopback : public Loopback {
 protected:
  VerifiedLoopback() : Loopback(Transport::TlsVerified) {
    m_dir.Write("other.pem", test::MakeSelfSignedCertificate().certificate_pem);
  }
  std::string OtherCa() const { return (m_dir.Path() / "other.pem").string(); }
};

TEST_F(VerifiedLoopback, ACertificateFromAnotherIssuerIsRefused) {
  DeviceSimulatorSettings device = DeviceSettings();
  device.endpoint.ca_file = OtherCa();
  const auto kinds = EventsWithoutReconnection(device);
  // Stops the test on an empty list, where front() would be undefined.
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.front(), DeviceEvent::Kind::ConnectFailed);
  // No device authentication got through to the server, so the refusal came before the password
  // was taken in.
  EXPECT_EQ(m_server.DeviceAdmissions(), 0u);

  ClientSettings client = ClientFor(FirstId());
  client.endpoint.ca_file = OtherCa();
  CalmnestClient refused(client);
  EXPECT_EQ(refused.Connect(kAnswerTimeout).status, AuthStatus::ConnectFailed);
}

// Connect() and Start() are not called here: the exceptions must come from the constructors.
TEST_F(VerifiedLoopback, AnUnreadableCaFileIsReportedBeforeDialling) {
  ClientSettings client = ClientFor(FirstId());
  client.endpoint.ca_file = (m_dir.Path() / "missing.pem").string();
  // The braces matter: with parentheses the statement would declare a variable called client
  // instead of building one from it.
  EXPECT_THROW(CalmnestClient{client}, std::runtime_error);
  DeviceSimulatorSettings device = DeviceSettings();
  device.endpoint.ca_file = client.endpoint.ca_file;
  EXPECT_THROW(DeviceSimulator{device}, std::runtime_error);
}

// One admitted device serves all four cases, and each case dials with a client of its own.
TEST_F(Loopback, AuthenticationOutcomes) {
  DeviceSimulator simulator(DeviceSettings());
  StartDevices(simulator);
  struct Case {
    const char* name;
    ClientSettings settings;
    AuthStatus expected;
  };
  // Same settings as the accepted case except for the port, so only the missing listener can make
  // the difference.
  ClientSettings nobody_listens = ClientFor(FirstId());
  nobody_listens.endpoint.port = calm_nest::test::FreeLoopbackPort();
  const Case cases[] = {
      {"right password", ClientFor(FirstId()), AuthStatus::Accepted},
      {"wrong password", ClientFor(FirstId(), "d3Jvbmc="), AuthStatus::WrongPassword},
      {"unknown device", ClientFor(DeviceIdAt(FirstId(), 7)), AuthStatus::Refused},
      {"nobody listens", nobody_listens, AuthStatus::ConnectFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CalmnestClient client(c.settings);
    const AuthResult result = client.Connect(kAnswerTimeout);
    EXPECT_EQ(result.status, c.expected) << result.detail;
    // Requests are possible only after admission.
    const Reply reply = client.Request(
        BuildReadRequest(client.RequestAddress(), kClientReadCode, {{0, 1}}), kAnswerTimeout);
    // A client without admission must get ConnectionLost, even after 101 or 102, where the server
    // leaves its side of the connection open.
    EXPECT_EQ(reply.status, c.expected == AuthStatus::Accepted ? ReplyStatus::Answered
                                                               : ReplyStatus::ConnectionLost);
  }
}

TEST_F(Loopback, ServerThatNeverAnswersTheAuthenticationTimesOut) {
  // A listener that accepts and stays silent.
  boost::asio::io_context io;
  // The io_context is never run and no accept is called. The system completes the TCP connection
  // from the listen backlog, so the client connects and then waits its 200 ms for an answer.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::address_v4::loopback(), 0});
  ClientSettings settings = ClientFor(FirstId());
  settings.endpoint.port = silent.local_endpoint().port();
  CalmnestClient client(settings);
  EXPECT_EQ(client.Connect(200ms).status, AuthStatus::TimedOut);
}

// Shows that a time-out costs only the one request: the second read uses the same client without
// another Connect().
TEST_F(Loopback, UnansweredRequestTimesOutAndTheClientCarriesOn) {
  DeviceSimulator simulator(DeviceSettings());
  StartDevices(simulator);
  auto client = AdmittedClient(FirstId());
  m_server.SetSwallowRequests(true);
  // A short time-out, because this request is sure to use all of it.
  EXPECT_EQ(client->Read({{0, 1}}, 200ms).reply.status, ReplyStatus::TimedOut);
  m_server.SetSwallowRequests(false);
  const ReadReply read = client->Read({{3, 1}}, kAnswerTimeout);
  ASSERT_EQ(read.reply.status, ReplyStatus::Answered);
  EXPECT_EQ(read.blocks, (std::vector<RegisterBlock>{{3, {3}}}));
}

TEST_F(Loopback, RequestWhileTheDeviceIsAwayIsAnswered102) {
  DeviceSimulatorSettings settings = DeviceSettings();
  // Otherwise the device would dial again after about 20 ms and might be back before the read.
  settings.reconnect = false;
  DeviceSimulator simulator(settings);
  StartDevices(simulator);
  auto client = AdmittedClient(FirstId());
  m_server.DropDevices();
  // DropDevices() only posts the closing, so the test waits until the simulator has noticed it.
  // The server handles the later read on the same thread that closed the device, so by then its
  // record is gone.
  ASSERT_TRUE(simulator.WaitUntilFinished(kWait));
  const ReadReply read = client->Read({{0, 1}}, kAnswerTimeout);
  EXPECT_EQ(read.reply.status, ReplyStatus::DeviceAway);
  // The server builds this answer from the stored admission frame, so its id matches no waiting
  // request.
  EXPECT_FALSE(read.reply.names_request) << "the device-away answer carries the admission's id";
  EXPECT_EQ(DescribeRefusal(read.reply, 1), "the device is away");
}

TEST_F(Loopback, ARequestRefusedUnderItsOwnIdIsTold) {
  DeviceSimulator simulator(DeviceSettings());
  StartDevices(simulator);
  m_server.SetMaxRegistersPerRead(kDefaultMaxRegsForReq);
  auto client = AdmittedClient(FirstId());
  // One register over the limit, the smallest read that the server refuses.
  const uint16_t beyond = kDefaultMaxRegsForReq + 1;
  const ReadReply read = client->Read({{0, beyond}}, kAnswerTimeout);
  // Both kinds of 102 give the status DeviceAway; names_request is what tells a refused request
  // from an absent device.
  EXPECT_EQ(read.reply.status, ReplyStatus::DeviceAway);
  EXPECT_TRUE(read.reply.names_request);
  // The refusal concerned that one read: the device is still there and the client still admitted.
  EXPECT_EQ(client->Read({{0, 2}}, kAnswerTimeout).reply.status, ReplyStatus::Answered);
}

// The inputs of DescribeRefusal and the exact text expected; a read_registers of 0 stands for a
// write.
struct RefusalCase {
  const char* name;
  bool names_request;
  size_t read_registers;
  std::string text;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const RefusalCase& param, std::ostream* out) { *out << param.name; }

class RefusalText : public ::testing::TestWithParam<RefusalCase> {};

// Needs no server, as the reply is filled in by hand. Without names_request the text is "the
// device is away" whatever the count; with it, 701 registers blame the limit, while 700 or a write
// gives the general refusal.
TEST_P(RefusalText, SaysOnlyWhatTheAnswerTells) {
  Reply reply;
  reply.status = ReplyStatus::DeviceAway;
  reply.names_request = GetParam().names_request;
  EXPECT_EQ(DescribeRefusal(reply, GetParam().read_registers), GetParam().text);
}

// Compared word for word, so a change to the wording in DescribeRefusal has to be made here too.
const std::string kTooManyRegisters =
    "too many registers for one read (the server's limit is MAX_REGS_FOR_REQ, 700 by default)";
const std::string kRefusedRequest =
    "the server refused this request: its pacing is full or too many requests wait for the device "
    "(or the device left while the request waited)";

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusalText,
    ::testing::Values(RefusalCase{"AwayReadBeyondTheLimit", false, 701, "the device is away"},
                      RefusalCase{"AwayWrite", false, 0, "the device is away"},
                      RefusalCase{"OwnIdBeyondTheLimit", true, 701, kTooManyRegisters},
                      RefusalCase{"OwnIdAtTheLimit", true, 700, kRefusedRequest},
                      RefusalCase{"OwnIdWrite", true, 0, kRefusedRequest}),
    [](const auto& info) { return std::string(info.param.name); });

// The server closes a device it refuses (another password than the pinned one, an id beyond its
// limits) at once, and polls one it admits at once: a connection that ends before any frame came
// is named a refusal, one that carried a frame is a plain end.
TEST(DeviceRefusal, AConnectionClosedRightAfterTheAuthenticationIsNamedARefusal) {
  // Both rounds end with the listener closing the connection; they differ only in whether a poll
  // was exchanged before.
  for (const bool served : {false, true}) {
    SCOPED_TRACE(served ? "served" : "refused");
    test::ScriptedListener listener;
    DeviceSimulatorSettings settings;
    settings.endpoint.port = listener.Port();
    settings.first_id = FirstId();
    settings.password = *MakePasswordField(kPassword);
    // One connection for each round, so exactly one Disconnected event is expected and the
    // simulator finishes by itself.
    settings.reconnect = false;
    std::mutex mutex;
    std::vector<std::string> ended;
    DeviceSimulator simulator(settings, [&](const DeviceEvent& event) {
      std::lock_guard lock(mutex);
      if (event.kind == DeviceEvent::Kind::Disconnected) ended.push_back(event.text);
    });
    simulator.Start();
    const auto peer = listener.Accept(kWait);
    ASSERT_TRUE(peer);
    // Taking in the whole authentication frame first makes sure that the close comes after it and
    // not during it.
    ASSERT_TRUE(peer->Read(kDeviceAuthFrameSize, kWait));
    if (served) {
      const Frame poll = BuildReadRequest({1, 0, FirstId()}, kDeviceReadCode, {{0, 1}});
      ASSERT_TRUE(peer->Write(poll, kWait));
      // The answer proves that the device has received the poll; closing without this wait could
      // end the connection before the device saw a frame.
      ASSERT_TRUE(peer->Read(calmnest_protocol::kMinFrameSize, kWait)) << "no answer to the poll";
    }
    peer->Close();
    ASSERT_TRUE(simulator.WaitUntilFinished(kWait));
    std::lock_guard lock(mutex);
    ASSERT_EQ(ended.size(), 1u);
    // The refusal text must be present when served is false and absent when it is true, so one
    // comparison covers both rounds.
    EXPECT_EQ(ended.front().find(SimulatedDevice::kRefusedText) != std::string::npos, !served)
        << ended.front();
  }
}

TEST_F(Loopback, DroppedDeviceDialsAgainAndIsServedAgain) {
  DeviceSimulator simulator(DeviceSettings());
  StartDevices(simulator);
  m_server.DropDevices();
  ASSERT_TRUE(WaitUntil(
      [&] { return m_server.DeviceAdmissions() == 2 && m_server.ConnectedDevices() == 1; }, kWait));
  auto client = AdmittedClient(FirstId());
  EXPECT_EQ(client->Read({{0, 2}}, kAnswerTimeout).reply.status, ReplyStatus::Answered);
}

TEST_F(Loopback, DeviceThatCannotConnectGivesUpWithoutReconnection) {
  DeviceSimulatorSettings settings = DeviceSettings();
  settings.endpoint.port = calm_nest::test::FreeLoopbackPort();
  // The whole list is compared: one failed attempt, then the end, with no second attempt between
  // them.
  EXPECT_EQ(EventsWithoutReconnection(settings),
            (std::vector<DeviceEvent::Kind>{DeviceEvent::Kind::ConnectFailed,
                                            DeviceEvent::Kind::Finished}));
}

// Device k has the id that lies k after the first, and its registers are reached in the simulator
// by the same index.
TEST_F(Loopback, SeveralDevicesUseConsecutiveIdsAndKeepTheirOwnRegisters) {
  DeviceSimulator simulator(DeviceSettings(3));
  StartDevices(simulator);
  for (uint64_t k = 0; k < 3; ++k) {
    EXPECT_EQ(simulator.IdOf(k), DeviceIdAt(FirstId(), k));
    EXPECT_TRUE(m_server.PasswordOf(DeviceIdAt(FirstId(), k)).has_value()) << k;
  }
  // The client is bound to the third device, so the write below must change index 2 and leave 0
  // and 1 at their starting value of 100.
  auto client = AdmittedClient(DeviceIdAt(FirstId(), 2));
  // at(0) throws if no reply came back, where an index would be undefined.
  ASSERT_EQ(client->Write({{100, 4242, 0}}, kAnswerTimeout).at(0).reply.status,
            ReplyStatus::Answered);
  EXPECT_EQ(simulator.Registers(2).Get(100), 4242);
  EXPECT_EQ(simulator.Registers(0).Get(100), 100);
  EXPECT_EQ(simulator.Registers(1).Get(100), 100);
}

TEST_F(Loopback, StopClosesEveryDeviceConnection) {
  DeviceSimulator simulator(DeviceSettings(2));
  StartDevices(simulator);
  simulator.Stop();
  // Holds as soon as Stop() returns, while the server learns of the closed sockets a little later
  // and so has to be waited for.
  EXPECT_EQ(simulator.ConnectedCount(), 0u);
  EXPECT_TRUE(WaitUntil([&] { return m_server.ConnectedDevices() == 0; }, kWait));
}

TEST_F(Loopback, LoadRunKeepsToTheInflightBoundAndCountsEveryReply) {
  DeviceSimulatorSettings settings = DeviceSettings();
  // Holds each answer back long enough for requests to pile up, so the bound of 4 is really put to
  // use.
  settings.answer_delay = 50ms;
  DeviceSimulator simulator(settings);
  StartDevices(simulator);
  auto client = AdmittedClient(FirstId());
  const FrameAddress address = client->RequestAddress();
  const std::vector<Frame> requests{
      BuildReadRequest(address, kClientReadCode, {{0, 5}}),
      BuildWriteRequest(address, kClientWriteCode, {{9, 1, 0}}),
  };
  LoadSettings load;
  // Two requests repeated 10 times make the 20 that the report must count.
  load.repeat = 10;
  load.inflight = 4;
  const LoadReport report = RunLoad(*client, requests, load);
  EXPECT_EQ(report.sent, 20u);
  EXPECT_EQ(report.answered, 20u);
  EXPECT_EQ(report.latencies.size(), 20u);
  EXPECT_GE(report.Percentile(0.1), 50ms);  // every answer waited for the device's delay
  EXPECT_LE(m_server.MostWaiting(), 4u);
  // More than one request waited at a time, which rules out a run that meets the bound by sending
  // one after another.
  EXPECT_GT(m_server.MostWaiting(), 1u);

  // From here on nothing is answered, so each request can end only by its time-out.
  m_server.SetSwallowRequests(true);
  load.repeat = 3;
  load.timeout = 100ms;
  const LoadReport silent = RunLoad(*client, requests, load);
  // 3 repeats of 2 requests. Six are sent although at most 4 may be open, so a request that times
  // out must free its place for the next.
  EXPECT_EQ(silent.sent, 6u);
  EXPECT_EQ(silent.timed_out, 6u);
  EXPECT_EQ(silent.answered, 0u);
}

}  // namespace
}  // namespace calm_nest::tools
