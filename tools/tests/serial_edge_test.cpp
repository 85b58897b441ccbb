// The serial edge in-process between a scripted server device port and a pseudo-terminal whose
// other end the test plays as the RTU slaves: what goes onto the line, in which order, and what
// the server hears back when the bus cannot deliver.
#include "calmnest_tool_lib/serial_edge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "calmnest_tool_lib/device_credentials.h"
#include "calmnest_tool_lib/wire_frames.h"
#include "scripted_listener.h"

namespace calm_nest::tools {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::ScriptedListener;
using test::ScriptedPeer;

constexpr auto kWait = 10s;
constexpr char kId[] = "00112233445566778899AABBCCDDEEFF";
constexpr char kPassword[] = "bW9kYnVz";

// Read holding register 100 of slave 1 under transaction `tid`, as the server sends it, and as it
// goes onto the line (CRC from a reference implementation).
Bytes ReadRequest(uint8_t tid) {
  return {0x00, tid, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x64, 0x00, 0x01};
}
const Bytes kReadOnLine{0x01, 0x03, 0x00, 0x64, 0x00, 0x01, 0xC5, 0xD5};
// Slave 1's answer: register 100 holds 100.
const Bytes kReadAnswerOnLine{0x01, 0x03, 0x02, 0x00, 0x64, 0xB9, 0xAF};
Bytes ReadAnswer(uint8_t tid) {
  return {0x00, tid, 0x00, 0x00, 0x00, 0x05, 0x01, 0x03, 0x02, 0x00, 0x64};
}
Bytes Exception(uint8_t tid, uint8_t code) {
  return {0x00, tid, 0x00, 0x00, 0x00, 0x03, 0x01, 0x83, code};
}

// The other end of a pseudo-terminal: the slaves on the bus.
class PtySlave {
 public:
  PtySlave() {
    std::vector<char> name(256);
    if (openpty(&m_master, &m_slave, name.data(), nullptr, nullptr) != 0) {
      ADD_FAILURE() << "openpty failed";
      return;
    }
    termios raw{};
    tcgetattr(m_slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(m_slave, TCSANOW, &raw);
    m_path = name.data();
  }
  ~PtySlave() {
    if (m_master >= 0) close(m_master);
    if (m_slave >= 0) close(m_slave);
  }

  const std::string& Path() const { return m_path; }

  // Exactly `size` bytes from the edge, or what came before `timeout`.
  Bytes Read(size_t size, std::chrono::milliseconds timeout = kWait) {
    Bytes bytes;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (bytes.size() < size) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd ready{m_master, POLLIN, 0};
      if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
      uint8_t chunk[512];
      const ssize_t got = read(m_master, chunk, std::min(sizeof(chunk), size - bytes.size()));
      if (got <= 0) break;
      bytes.insert(bytes.end(), chunk, chunk + got);
    }
    return bytes;
  }
  void Write(const Bytes& bytes) {
    ASSERT_EQ(write(m_master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

 private:
  int m_master = -1;
  int m_slave = -1;
  std::string m_path;
};

class Events {
 public:
  EdgeEventHandler Handler() {
    return [this](const EdgeEvent& event) {
      std::lock_guard lock(m_mutex);
      m_text += event.text + "\n";
    };
  }
  std::string All() {
    std::lock_guard lock(m_mutex);
    return m_text;
  }

 private:
  std::mutex m_mutex;
  std::string m_text;
};

class SerialEdgeTest : public ::testing::Test {
 protected:
  SerialEdgeSettings Settings() const {
    SerialEdgeSettings settings;
    settings.server = {"127.0.0.1", m_server.Port(), false, ""};
    settings.id = *ParseDeviceId(kId);
    settings.password = *MakePasswordField(kPassword);
    // Pseudo-terminals refuse parity.
    settings.line = {m_bus.Path(), 9600, Parity::None, 8, 1};
    // Long enough that no test sees a time-out it did not ask for.
    settings.response_timeout = 5s;
    settings.reconnect_first = 20ms;
    settings.reconnect_last = 160ms;
    return settings;
  }

  // Starts the edge and takes its registration.
  void Start(const SerialEdgeSettings& settings) {
    m_edge = std::make_unique<SerialEdge>(settings, m_events.Handler());
    m_edge->Start();
    m_peer = m_server.Accept(kWait);
    ASSERT_TRUE(m_peer) << m_events.All();
    EXPECT_EQ(m_peer->Read(kDeviceAuthFrameSize, kWait),
              BuildDeviceAuth({0, 0, *ParseDeviceId(kId)}, *MakePasswordField(kPassword)));
  }

  void Send(const Bytes& bytes) { ASSERT_TRUE(m_peer->Write(bytes, kWait)); }
  std::optional<Bytes> Receive(size_t size) { return m_peer->Read(size, kWait); }

  void TearDown() override {
    if (m_edge) m_edge->Stop();
  }

  ScriptedListener m_server;
  PtySlave m_bus;
  Events m_events;
  std::unique_ptr<SerialEdge> m_edge;
  std::unique_ptr<ScriptedPeer> m_peer;
};

TEST_F(SerialEdgeTest, FullQueueGetsServerBusyAndTheRestGoOutOneAtATimeInArrivalOrder) {
  auto settings = Settings();
  settings.queue_limit = 2;
  Start(settings);
  // One on the line, two waiting, the fourth refused at once.
  Bytes four;
  for (uint8_t tid = 1; tid <= 4; ++tid) {
    const Bytes request = ReadRequest(tid);
    four.insert(four.end(), request.begin(), request.end());
  }
  Send(four);
  EXPECT_EQ(Receive(9), Exception(4, 0x06)) << m_events.All();
  for (uint8_t tid = 1; tid <= 3; ++tid) {
    EXPECT_EQ(m_bus.Read(kReadOnLine.size()), kReadOnLine) << m_events.All();
    // The next request waits for this one's answer.
    EXPECT_TRUE(m_bus.Read(1, 50ms).empty());
    m_bus.Write(kReadAnswerOnLine);
    EXPECT_EQ(Receive(11), ReadAnswer(tid)) << m_events.All();
  }
}

TEST_F(SerialEdgeTest, BroadcastIsNotAwaitedAndGetsNoAnswer) {
  Start(Settings());
  Send({0x00, 0x09, 0x00, 0x00, 0x00, 0x06, 0x00, 0x06, 0x00, 0xC9, 0x12, 0x34});
  Send(ReadRequest(10));
  EXPECT_EQ(m_bus.Read(8), (Bytes{0x00, 0x06, 0x00, 0xC9, 0x12, 0x34, 0x55, 0x52}));
  // Well inside the 5 s response time-out: the edge did not wait for an answer to the broadcast.
  EXPECT_EQ(m_bus.Read(kReadOnLine.size(), 2s), kReadOnLine) << m_events.All();
  m_bus.Write(kReadAnswerOnLine);
  EXPECT_EQ(Receive(11), ReadAnswer(10)) << m_events.All();
}

TEST_F(SerialEdgeTest, FaultyAnswersGiveTargetFailedAndTheBusGoesOn) {
  Start(Settings());
  const struct {
    const char* name;
    Bytes answer;
  } cases[] = {
      {"bad CRC", {0x01, 0x03, 0x02, 0x00, 0x64, 0xB9, 0xAE}},
      {"another slave", {0x02, 0x03, 0x02, 0x00, 0x64, 0xFD, 0xAF}},
      {"another function", {0x01, 0x04, 0x02, 0x00, 0x64, 0xB8, 0xDB}},
  };
  uint8_t tid = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Send(ReadRequest(tid));
    EXPECT_EQ(m_bus.Read(kReadOnLine.size()), kReadOnLine);
    m_bus.Write(c.answer);
    EXPECT_EQ(Receive(9), Exception(tid, 0x0B)) << m_events.All();
    ++tid;
  }
  Send(ReadRequest(tid));
  EXPECT_EQ(m_bus.Read(kReadOnLine.size()), kReadOnLine);
  m_bus.Write(kReadAnswerOnLine);
  EXPECT_EQ(Receive(11), ReadAnswer(tid)) << m_events.All();
}

TEST_F(SerialEdgeTest, SilentSlaveGivesTargetFailedAfterTheResponseTimeout) {
  auto settings = Settings();
  settings.response_timeout = 200ms;
  Start(settings);
  const auto sent = std::chrono::steady_clock::now();
  Send(ReadRequest(30));
  EXPECT_EQ(m_bus.Read(kReadOnLine.size()), kReadOnLine);
  EXPECT_EQ(Receive(9), Exception(30, 0x0B)) << m_events.All();
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 200ms);
  EXPECT_NE(m_events.All().find("slave 1 did not answer transaction 30 within 200 ms"),
            std::string::npos)
      << m_events.All();
}

TEST_F(SerialEdgeTest, AServerThatSendsNoModbusTcpIsHungUpOnAndDialledAgain) {
  Start(Settings());
  Send({0x00, 0x01, 0x00, 0x07, 0x00, 0x06, 0x01, 0x03, 0x00, 0x64, 0x00, 0x01});
  EXPECT_TRUE(m_peer->WaitClosed(kWait)) << m_events.All();
  auto again = m_server.Accept(kWait);
  EXPECT_TRUE(again) << m_events.All();
  EXPECT_NE(m_events.All().find("not Modbus TCP"), std::string::npos) << m_events.All();
}

}  // namespace
}  // namespace calm_nest::tools
