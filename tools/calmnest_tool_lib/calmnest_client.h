#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "calm_nest/device_id.h"
#include "calmnest_tool_lib/frame_connection.h"
#include "calmnest_tool_lib/wire_frames.h"
#include "dispatcher/calmnest_settings.h"

namespace calm_nest::tools {

struct ClientSettings {
  Endpoint endpoint;
  DeviceId device;
  PasswordField password{};
  ClientKey client_key{};
  uint16_t auth_word = 0;
  // Carried by every request; the server and the device copy it into their answers.
  uint16_t echo_word = 0;
  std::chrono::milliseconds connect_timeout{5000};
};

enum class AuthStatus {
  Accepted,          // answer 100
  WrongPassword,     // answer 101
  Refused,           // answer 102
  ConnectFailed,     // no connection (or no TLS session) could be made
  TimedOut,          // dialling or the answer took too long
  Closed,            // the server ended the connection before answering
  UnexpectedAnswer,  // the first frame back was not an authentication answer
};

struct AuthResult {
  AuthStatus status = AuthStatus::ConnectFailed;
  std::string detail;
  std::optional<AuthAnswer> answer;
};

enum class ReplyStatus {
  Answered,        // a frame came back under the request's id
  DeviceAway,      // the server answered 102: device away, or the request was refused (below)
  TimedOut,        // nothing came back in time
  ConnectionLost,  // the connection ended first, or was not open
};

struct Reply {
  ReplyStatus status = ReplyStatus::ConnectionLost;
  uint32_t request_id = 0;
  Frame frame;  // the answer, for Answered and DeviceAway
  std::chrono::nanoseconds latency{0};
  // With DeviceAway: the 102 carried this request's own id, so the server refused this one request
  // (its pacing, its bound on waiting requests, or the device lost while the request waited).
  // Otherwise it came under the authentication request's id: the device was away.
  bool names_request = false;
};

// The server's bound on the registers of one read (CalmnestProtocol.MAX_REGS_FOR_REQ) as it is by
// default; a client cannot see the value in force.
inline constexpr uint32_t kDefaultMaxRegsForReq =
    calmnest_protocol::CalmnestSettings{}.max_regs_for_req;

// Why the server answered a request 102, as far as its answer tells: `read_registers` is the
// number of registers the request read (0 for a write). A request refused under its own id that
// read more than kDefaultMaxRegsForReq was too large; one refused under its own id otherwise met
// the pacing or the bound on waiting requests; one answered under the authentication id found the
// device away.
std::string DescribeRefusal(const Reply& reply, size_t read_registers);

using ReplyHandler = std::function<void(Reply&&)>;

struct ReadReply {
  Reply reply;
  std::vector<RegisterBlock> blocks;  // decoded from an answered register data frame
};

const char* ToString(AuthStatus status);
const char* ToString(ReplyStatus status);

// A client of the Calmnest server: dials the client port, authenticates for one device, then sends
// requests under request ids of its own and matches the answers to them.
//
// A 102 answer that refuses one request among several (pacing queue full, a read larger than the
// pacing bucket, too many requests waiting, the device gone while requests waited for pacing)
// carries that request's id and completes it. One sent because the device is away carries the
// authentication request's id instead, so it is matched to the newest request still waiting: the
// server refuses such a request at once, so the newest one is the one refused.
//
// Threads: one I/O thread of its own runs the connection, the pending table and every reply
// handler; the pending table and the phase are touched only there. The public methods may be
// called from any thread except that one (the blocking ones would wait for themselves), and not
// concurrently with the destructor.
class CalmnestClient {
 public:
  static constexpr uint32_t kAuthRequestId = 0;
  static constexpr uint32_t kFirstRequestId = 1;

  // Throws std::runtime_error when the TLS CA file cannot be loaded.
  explicit CalmnestClient(ClientSettings settings);
  ~CalmnestClient();

  CalmnestClient(const CalmnestClient&) = delete;
  CalmnestClient& operator=(const CalmnestClient&) = delete;

  // Dials within the connect timeout, sends the authentication request and waits up to
  // `answer_timeout` for the answer. Requests can be sent after Accepted only. Called once.
  AuthResult Connect(std::chrono::milliseconds answer_timeout);
  void Close();

  // The envelope of a request to this client's device (request id stamped when it is sent).
  FrameAddress RequestAddress() const;

  // Stamps a request id into `frame`, sends it and calls `on_reply` on the I/O thread once.
  void SendRequest(Frame frame, std::chrono::milliseconds timeout, ReplyHandler on_reply);
  Reply Request(Frame frame, std::chrono::milliseconds timeout);

  ReadReply Read(const std::vector<ReadRange>& ranges, std::chrono::milliseconds timeout);
  // One request per kMaxItemsPerWrite items, sent one after another.
  std::vector<ReadReply> Write(const std::vector<WriteItem>& items,
                               std::chrono::milliseconds timeout);

  // Answers that matched no waiting request (they came after their time-out).
  uint64_t LateAnswers() const { return m_late_answers.load(); }

 private:
  enum class Phase { Idle, Connecting, Authenticating, Ready, Closed };
  using Clock = std::chrono::steady_clock;

  struct Pending {
    ReplyHandler on_reply;
    std::shared_ptr<boost::asio::steady_timer> timer;
    Clock::time_point sent;
    uint64_t sequence = 0;
  };

  void OnConnected(const boost::system::error_code& error,
                   std::chrono::milliseconds answer_timeout);
  void OnFrame(Frame&& frame);
  void OnClosed(const boost::system::error_code& error);
  void FinishAuth(AuthStatus status, std::string detail, std::optional<AuthAnswer> answer = {});
  void StartRequest(Frame frame, std::chrono::milliseconds timeout, ReplyHandler on_reply);
  void Complete(uint32_t request_id, ReplyStatus status, Frame frame = {},
                bool names_request = false);
  void FailAll();
  uint32_t NextRequestId();

  const ClientSettings m_settings;
  const std::shared_ptr<boost::asio::ssl::context> m_tls;
  boost::asio::io_context m_io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
  boost::asio::steady_timer m_auth_timer;
  std::shared_ptr<FrameConnection> m_connection;

  // Touched on the I/O thread only.
  Phase m_phase = Phase::Idle;
  std::promise<AuthResult> m_auth_promise;
  std::unordered_map<uint32_t, Pending> m_pending;
  uint32_t m_next_request_id = kFirstRequestId;
  uint64_t m_next_sequence = 0;

  std::atomic<uint64_t> m_late_answers{0};
  std::thread m_thread;
};

}  // namespace calm_nest::tools
