#include "calmnest_tool_lib/serial_edge.h"

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <deque>
#include <optional>
#include <utility>

#include "calmnest_tool_lib/device_credentials.h"

namespace calm_nest::tools {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// The server reads neither the request id nor the echo word of a device's authentication frame.
constexpr uint32_t kRegistrationRequestId = 0;
constexpr uint16_t kRegistrationEchoWord = 0;
constexpr size_t kServerReadChunk = 4096;
constexpr size_t kLineReadChunk = 512;
// Answers waiting to be written to the server beyond which nothing more is read from it, so a
// server that does not read cannot make the edge buffer without bound.
constexpr size_t kMaxUnsentAnswers = 256;
constexpr std::chrono::seconds kBusyReportPeriod{1};

std::string Hex(const uint8_t* data, size_t size) {
  std::string text;
  text.reserve(size * 3);
  std::array<char, 4> byte{};
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(byte.data(), byte.size(), i == 0 ? "%02X" : " %02X", data[i]);
    text += byte.data();
  }
  return text;
}

std::string Milliseconds(Clock::duration elapsed) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()) +
         " ms";
}

std::string EndReason(const error_code& error) {
  return error == asio::error::eof ? "closed by the peer" : error.message();
}

// One open serial port; handlers of an old port hold it and see that it is no longer the one.
struct Line {
  explicit Line(asio::io_context& io) : port(io) {}
  asio::serial_port port;
  std::array<uint8_t, kLineReadChunk> chunk{};
};

// One connection to the server, from its dial to its end.
struct Session {
  std::shared_ptr<StreamConnection> server;
  Frame registration;
  std::array<uint8_t, kServerReadChunk> chunk{};
  std::vector<uint8_t> inbox;               // bytes read that do not make a whole frame yet
  std::deque<std::vector<uint8_t>> outbox;  // answers not yet written; the front is being written
  bool writing = false;
  bool read_paused = false;
  bool ended = false;  // the connection is closed; every handler of the session does nothing
  Clock::time_point registered_at;
};

struct QueuedRequest {
  std::shared_ptr<Session> session;
  RtuRequest request;
};

// Sets the line up; an error names the setting the port refused (a pseudo-terminal, for one,
// refuses parity).
std::string Configure(asio::serial_port& port, const SerialLineSettings& line) {
  using SP = asio::serial_port_base;
  error_code error;
  port.set_option(SP::baud_rate(line.baud), error);
  if (error) return "baud rate " + std::to_string(line.baud) + ": " + error.message();
  port.set_option(SP::character_size(line.data_bits), error);
  if (error) return std::to_string(line.data_bits) + " data bits: " + error.message();
  const auto parity = line.parity == Parity::None   ? SP::parity::none
                      : line.parity == Parity::Even ? SP::parity::even
                                                    : SP::parity::odd;
  port.set_option(SP::parity(parity), error);
  if (error) return "parity: " + error.message();
  port.set_option(SP::stop_bits(line.stop_bits == 2 ? SP::stop_bits::two : SP::stop_bits::one),
                  error);
  if (error) return std::to_string(line.stop_bits) + " stop bits: " + error.message();
  port.set_option(SP::flow_control(SP::flow_control::none), error);
  if (error) return "flow control off: " + error.message();
  return "";
}

}  // namespace

// The port, the server connection and the bus between them.
//
// Ownership: held by SerialEdge; pending handlers hold it too.
// Threads: everything runs on the edge's I/O thread; Start and Stop post to it.
class SerialEdge::Engine : public std::enable_shared_from_this<Engine> {
 public:
  Engine(asio::io_context& io, const SerialEdgeSettings& settings,
         std::shared_ptr<asio::ssl::context> tls, EdgeEventHandler on_event)
      : m_io(io),
        m_settings(settings),
        m_tls(std::move(tls)),
        m_on_event(std::move(on_event)),
        m_timing(RtuTiming::For(settings.line)),
        m_cutter(m_timing.frame_gap),
        m_retry_timer(io),
        m_gap_timer(io),
        m_silence_timer(io),
        m_response_timer(io),
        m_backoff(settings.reconnect_first, settings.reconnect_last) {}

  void Start() {
    asio::post(m_io, [self = shared_from_this()] { self->OpenPort(); });
  }

  void Stop() {
    asio::post(m_io, [self = shared_from_this()] {
      if (self->m_stopping) return;
      self->m_stopping = true;
      self->m_retry_timer.cancel();
      self->ClearBus();
      if (self->m_session) self->CloseSession(self->m_session);
      self->ClosePort();
      self->Finish();
    });
  }

 private:
  enum class BusState {
    Idle,      // nothing on the line
    Gap,       // the next request is taken and waits for the line's silence
    Sending,   // a request is being written
    Awaiting,  // the request is out; its answer is awaited
  };
  using SessionPtr = std::shared_ptr<Session>;
  using LinePtr = std::shared_ptr<Line>;

  // --- the serial port ---

  void OpenPort() {
    if (m_stopping) return;
    auto line = std::make_shared<Line>(m_io);
    error_code error;
    line->port.open(m_settings.line.path, error);
    std::string failure = error ? error.message() : Configure(line->port, m_settings.line);
    if (!failure.empty()) {
      error_code ignored;
      line->port.close(ignored);
      return RetryOrFinish(EdgeEvent::Kind::ConnectFailed,
                           "cannot open the serial port " + m_settings.line.path + " at " +
                               m_settings.line.Describe() + ": " + failure,
                           &Engine::OpenPort);
    }
    m_line = line;
    m_line_quiet_at = Clock::now() + m_timing.frame_gap;
    Report(EdgeEvent::Kind::Notice, "serial port " + m_settings.line.path + " open at " +
                                        m_settings.line.Describe() + ", frame gap " +
                                        std::to_string(m_timing.frame_gap.count()) + " us");
    ReadLine(line);
    Dial();
  }

  void ReadLine(const LinePtr& line) {
    line->port.async_read_some(
        asio::buffer(line->chunk),
        [self = shared_from_this(), line](const error_code& error, size_t size) {
          self->OnLineBytes(line, error, size);
        });
  }

  void OnLineBytes(const LinePtr& line, const error_code& error, size_t size) {
    if (line != m_line) return;
    if (error) return PortLost("reading failed: " + EndReason(error));
    const auto now = Clock::now();
    m_line_quiet_at = now + m_timing.frame_gap;
    if (m_bus_state == BusState::Sending || m_bus_state == BusState::Awaiting) {
      m_cutter.Add(line->chunk.data(), size, now);
      if (m_bus_state == BusState::Awaiting) OnAnswerBytes();
    } else if (m_settings.report_frames) {
      Report(EdgeEvent::Kind::Bytes,
             "stray bytes on the line dropped: " + Hex(line->chunk.data(), size));
    }
    ReadLine(line);
  }

  void ClosePort() {
    if (!m_line) return;
    error_code ignored;
    m_line->port.close(ignored);
    m_line.reset();
  }

  // The port failed: clients learn it at once because the server connection is closed; the port
  // is opened again after the back-off, and the edge registers again once it is back.
  void PortLost(const std::string& why) {
    ClosePort();
    ClearBus();
    std::string what = "serial port " + m_settings.line.path + " lost (" + why + ")";
    if (m_session) {
      const auto lasted = Clock::now() - m_session->registered_at;
      const bool registered = m_session->registered_at != Clock::time_point{};
      if (registered && lasted >= m_settings.stable_after) m_backoff.Reset();
      CloseSession(m_session);
      what += "; server connection closed";
    }
    RetryOrFinish(EdgeEvent::Kind::Disconnected, what, &Engine::OpenPort);
  }

  // --- the server connection ---

  void Dial() {
    if (m_stopping || !m_line) return;
    auto session = std::make_shared<Session>();
    m_session = session;
    session->server = std::make_shared<StreamConnection>(m_io, m_settings.server, m_tls);
    session->server->AsyncConnect(m_settings.connect_timeout,
                                  [self = shared_from_this(), session](const error_code& error) {
                                    self->OnServerConnected(session, error);
                                  });
  }

  void OnServerConnected(const SessionPtr& session, const error_code& error) {
    if (session->ended) return;
    if (error) {
      return FailSession(session, "cannot connect to the server at " +
                                      m_settings.server.Describe() + ": " + error.message());
    }
    session->registration = BuildDeviceAuth(
        {kRegistrationRequestId, kRegistrationEchoWord, m_settings.id}, m_settings.password);
    session->server->AsyncWrite(asio::buffer(session->registration),
                                [self = shared_from_this(), session](const error_code& error) {
                                  self->OnRegistered(session, error);
                                });
  }

  void OnRegistered(const SessionPtr& session, const error_code& error) {
    if (session->ended) return;
    if (error) {
      return FailSession(session, "cannot register at the server at " +
                                      m_settings.server.Describe() + ": " + error.message());
    }
    session->registered_at = Clock::now();
    Report(EdgeEvent::Kind::Registered, "connected to " + m_settings.server.Describe() +
                                            ", registered as " + FormatDeviceId(m_settings.id) +
                                            " " + m_settings.id.Label());
    Report(EdgeEvent::Kind::Bridging, "relaying " + m_settings.server.Describe() +
                                          " <-> Modbus RTU on " + m_settings.line.path + " at " +
                                          m_settings.line.Describe());
    ReadServer(session);
  }

  void ReadServer(const SessionPtr& session) {
    session->server->AsyncReadSome(
        asio::buffer(session->chunk),
        [self = shared_from_this(), session](const error_code& error, size_t size) {
          self->OnServerBytes(session, error, size);
        });
  }

  void OnServerBytes(const SessionPtr& session, const error_code& error, size_t size) {
    if (session->ended) return;
    if (error) return EndSession(session, "server connection ended (" + EndReason(error) + ")");
    auto& inbox = session->inbox;
    inbox.insert(inbox.end(), session->chunk.begin(), session->chunk.begin() + size);
    size_t used = 0;
    while (true) {
      const auto cut = CutMbapFrame(inbox.data() + used, inbox.size() - used);
      if (cut.status == MbapCut::Status::NeedMore) break;
      if (cut.status == MbapCut::Status::Broken) {
        return EndSession(session, "the server sent bytes that are not Modbus TCP: " +
                                       Hex(inbox.data() + used,
                                           std::min<size_t>(inbox.size() - used, kMbapHeaderSize)));
      }
      Submit(session, MbapToRtu(inbox.data() + used, cut.size));
      used += cut.size;
      if (session->ended) return;
    }
    inbox.erase(inbox.begin(), inbox.begin() + static_cast<std::ptrdiff_t>(used));
    if (session->outbox.size() >= kMaxUnsentAnswers) {
      session->read_paused = true;
    } else {
      ReadServer(session);
    }
  }

  void Answer(const SessionPtr& session, std::vector<uint8_t> answer) {
    if (session->ended) return;
    session->outbox.push_back(std::move(answer));
    if (!session->writing) WriteNext(session);
  }

  void WriteNext(const SessionPtr& session) {
    session->writing = true;
    const auto& front = session->outbox.front();
    session->server->AsyncWrite(asio::buffer(front),
                                [self = shared_from_this(), session](const error_code& error) {
                                  self->OnAnswerWritten(session, error);
                                });
  }

  void OnAnswerWritten(const SessionPtr& session, const error_code& error) {
    if (session->ended) return;
    if (error) return EndSession(session, "writing to the server failed: " + EndReason(error));
    session->outbox.pop_front();
    session->writing = false;
    if (!session->outbox.empty()) WriteNext(session);
    if (session->read_paused && session->outbox.size() < kMaxUnsentAnswers) {
      session->read_paused = false;
      ReadServer(session);
    }
  }

  void CloseSession(const SessionPtr& session) {
    session->ended = true;
    session->server->Close();
    m_queue.erase(
        std::remove_if(m_queue.begin(), m_queue.end(),
                       [&](const QueuedRequest& queued) { return queued.session == session; }),
        m_queue.end());
    if (m_session == session) m_session.reset();
  }

  // A dial or the registration failed.
  void FailSession(const SessionPtr& session, const std::string& what) {
    CloseSession(session);
    RetryOrFinish(EdgeEvent::Kind::ConnectFailed, what, &Engine::Dial);
  }

  // A registered session ended; the port stays open.
  void EndSession(const SessionPtr& session, const std::string& what) {
    const auto lasted = Clock::now() - session->registered_at;
    if (lasted >= m_settings.stable_after) m_backoff.Reset();
    CloseSession(session);
    RetryOrFinish(EdgeEvent::Kind::Disconnected, what + " after " + Milliseconds(lasted),
                  &Engine::Dial);
  }

  // --- the bus ---

  void Submit(const SessionPtr& session, RtuRequest request) {
    if (m_queue.size() >= m_settings.queue_limit) {
      ++m_busy_refusals;
      const auto now = Clock::now();
      if (now - m_busy_reported_at >= kBusyReportPeriod) {
        Report(EdgeEvent::Kind::Notice, "queue full (" + std::to_string(m_queue.size()) +
                                            " waiting): " + std::to_string(m_busy_refusals) +
                                            " request(s) answered with exception 0x06");
        m_busy_reported_at = now;
        m_busy_refusals = 0;
      }
      return Answer(session, BuildModbusException(request.head, kModbusServerDeviceBusy));
    }
    m_queue.push_back({session, std::move(request)});
    Pump();
  }

  // Takes the next request for the line once the line is free.
  void Pump() {
    if (m_bus_state != BusState::Idle || !m_line) return;
    while (!m_queue.empty() && m_queue.front().session->ended) m_queue.pop_front();
    if (m_queue.empty()) return;
    m_on_bus = std::move(m_queue.front());
    m_queue.pop_front();
    m_bus_state = BusState::Gap;
    SendWhenQuiet();
  }

  // Sends the request taken for the line once the line has been silent for the frame gap; a
  // byte on the line meanwhile moves that moment on.
  void SendWhenQuiet() {
    if (m_on_bus->session->ended) {
      m_on_bus.reset();
      m_bus_state = BusState::Idle;
      return Pump();
    }
    if (Clock::now() < m_line_quiet_at) {
      m_gap_timer.expires_at(m_line_quiet_at);
      m_gap_timer.async_wait([self = shared_from_this(), seq = m_bus_seq](const error_code& error) {
        if (error || seq != self->m_bus_seq || self->m_bus_state != BusState::Gap) return;
        self->SendWhenQuiet();
      });
      return;
    }
    m_bus_state = BusState::Sending;
    m_cutter.Reset();
    m_send_started = Clock::now();
    const auto seq = ++m_bus_seq;
    const auto& frame = m_on_bus->request.frame;
    if (m_settings.report_frames) {
      Report(EdgeEvent::Kind::Bytes, "-> " + Hex(frame.data(), frame.size()));
    }
    asio::async_write(m_line->port, asio::buffer(frame),
                      [self = shared_from_this(), line = m_line, seq](
                          const error_code& error, size_t) { self->OnSent(line, seq, error); });
  }

  void OnSent(const LinePtr& line, uint64_t seq, const error_code& error) {
    if (line != m_line || seq != m_bus_seq || m_bus_state != BusState::Sending) return;
    if (error) return PortLost("writing failed: " + EndReason(error));
    // The port takes the bytes at once; they leave at the line's speed.
    const auto on_wire_until = std::max(
        m_send_started + m_timing.Transmission(m_on_bus->request.frame.size()), Clock::now());
    m_line_quiet_at = std::max(m_line_quiet_at, on_wire_until + m_timing.frame_gap);
    if (m_on_bus->request.Broadcast()) {
      m_on_bus.reset();
      m_bus_state = BusState::Idle;
      return Pump();
    }
    m_bus_state = BusState::Awaiting;
    m_response_timer.expires_at(on_wire_until + m_settings.response_timeout);
    m_response_timer.async_wait([self = shared_from_this(), seq](const error_code& timer_error) {
      if (timer_error || seq != self->m_bus_seq || self->m_bus_state != BusState::Awaiting) return;
      self->OnResponseTimeout();
    });
    // A quick slave may have answered before the write was reported done.
    if (!m_cutter.Bytes().empty()) OnAnswerBytes();
  }

  void OnAnswerBytes() {
    if (m_cutter.CompleteByLength()) return FinishAnswer();
    const auto silence_end = m_cutter.SilenceEnd();
    if (!silence_end) return;
    m_silence_timer.expires_at(*silence_end);
    m_silence_timer.async_wait(
        [self = shared_from_this(), seq = m_bus_seq](const error_code& error) {
          if (error || seq != self->m_bus_seq || self->m_bus_state != BusState::Awaiting) return;
          if (self->m_cutter.Ended(Clock::now())) self->FinishAnswer();
        });
  }

  void FinishAnswer() {
    const auto& head = m_on_bus->request.head;
    const auto& bytes = m_cutter.Bytes();
    if (m_settings.report_frames) {
      Report(EdgeEvent::Kind::Bytes, "<- " + Hex(bytes.data(), bytes.size()));
    }
    const auto fault = CheckRtuAnswer(head, bytes.data(), bytes.size());
    if (fault != RtuAnswerFault::None) {
      Report(EdgeEvent::Kind::Notice, "answer of slave " + std::to_string(head.unit_id) + " to " +
                                          "transaction " + std::to_string(head.transaction_id) +
                                          " dropped (" + Describe(fault) + ", " +
                                          std::to_string(bytes.size()) + " bytes): exception 0x0B");
    }
    Complete(RtuAnswerToMbap(head, bytes.data(), bytes.size()));
  }

  void OnResponseTimeout() {
    const auto& head = m_on_bus->request.head;
    Report(EdgeEvent::Kind::Notice,
           "slave " + std::to_string(head.unit_id) + " did not answer transaction " +
               std::to_string(head.transaction_id) + " within " +
               std::to_string(m_settings.response_timeout.count()) + " ms (" +
               std::to_string(m_cutter.Bytes().size()) + " bytes came): exception 0x0B");
    Complete(BuildModbusException(head, kModbusGatewayTargetFailed));
  }

  // The request on the bus is done; its answer goes to its session, and the next one may go out.
  void Complete(std::vector<uint8_t> answer) {
    m_silence_timer.cancel();
    m_response_timer.cancel();
    auto done = std::move(*m_on_bus);
    m_on_bus.reset();
    m_bus_state = BusState::Idle;
    ++m_bus_seq;
    Answer(done.session, std::move(answer));
    Pump();
  }

  // Forgets every request: the one on the line and those waiting.
  void ClearBus() {
    ++m_bus_seq;
    m_gap_timer.cancel();
    m_silence_timer.cancel();
    m_response_timer.cancel();
    m_on_bus.reset();
    m_queue.clear();
    m_bus_state = BusState::Idle;
  }

  // --- retries ---

  void RetryOrFinish(EdgeEvent::Kind kind, const std::string& what, void (Engine::*next)()) {
    if (m_stopping) return;
    if (!m_settings.reconnect) {
      Report(kind, what);
      ClearBus();
      if (m_session) CloseSession(m_session);
      ClosePort();
      return Finish();
    }
    const auto wait = m_backoff.Next();
    Report(kind, what + "; trying again in " + std::to_string(wait.count()) + " ms");
    m_retry_timer.expires_after(wait);
    m_retry_timer.async_wait([self = shared_from_this(), next](const error_code& error) {
      if (!error && !self->m_stopping) ((*self).*next)();
    });
  }

  void Finish() {
    if (m_finished) return;
    m_finished = true;
    Report(EdgeEvent::Kind::Finished, "stopped");
  }

  void Report(EdgeEvent::Kind kind, std::string text) {
    if (m_on_event) m_on_event(EdgeEvent{kind, std::move(text)});
  }

  asio::io_context& m_io;
  const SerialEdgeSettings& m_settings;
  const std::shared_ptr<asio::ssl::context> m_tls;
  const EdgeEventHandler m_on_event;
  const RtuTiming m_timing;

  LinePtr m_line;        // the open port, if any
  SessionPtr m_session;  // the latest server connection, while it lasts
  std::deque<QueuedRequest> m_queue;
  std::optional<QueuedRequest> m_on_bus;  // the request taken for the line (Gap and after)
  BusState m_bus_state = BusState::Idle;
  // Counts every change of the request on the bus, so a timer or write of an older one does
  // nothing.
  uint64_t m_bus_seq = 0;
  Clock::time_point m_send_started;
  // The earliest time the next request may go out: a frame gap after the last byte either way.
  Clock::time_point m_line_quiet_at;
  RtuAnswerCutter m_cutter;

  asio::steady_timer m_retry_timer;
  asio::steady_timer m_gap_timer;
  asio::steady_timer m_silence_timer;
  asio::steady_timer m_response_timer;
  ReconnectBackoff m_backoff;
  // Refusals for a full queue are reported at most once a period, with their count.
  uint64_t m_busy_refusals = 0;
  Clock::time_point m_busy_reported_at;
  bool m_stopping = false;
  bool m_finished = false;
};

SerialEdge::SerialEdge(SerialEdgeSettings settings, EdgeEventHandler on_event)
    : m_settings(std::move(settings)),
      m_runner(std::move(on_event)),
      m_engine(std::make_shared<Engine>(m_runner.Io(), m_settings,
                                        MakeTlsContext(m_settings.server), m_runner.Events())) {}

SerialEdge::~SerialEdge() { Stop(); }

void SerialEdge::Start(std::function<void()> on_finished) {
  m_runner.Start([this] { m_engine->Start(); }, std::move(on_finished));
}

void SerialEdge::Stop() {
  m_runner.Stop([this] { m_engine->Stop(); });
}

bool SerialEdge::WaitUntilFinished(std::chrono::milliseconds timeout) {
  return m_runner.WaitUntilFinished(timeout);
}

bool SerialEdge::WaitUntilBridging(std::chrono::milliseconds timeout) {
  return m_runner.WaitUntilBridging(timeout);
}

bool SerialEdge::IsBridging() const { return m_runner.IsBridging(); }

}  // namespace calm_nest::tools
