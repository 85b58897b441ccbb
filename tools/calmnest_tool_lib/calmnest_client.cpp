#include "calmnest_tool_lib/calmnest_client.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <utility>

#include "calmnest_tool_lib/simulated_registers.h"

namespace calm_nest::tools {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
// How much longer than a request's own time-out a blocking caller waits for its reply handler.
constexpr std::chrono::seconds kReplyGrace{2};
}  // namespace

const char* ToString(AuthStatus status) {
  switch (status) {
    case AuthStatus::Accepted:
      return "accepted";
    case AuthStatus::WrongPassword:
      return "wrong password";
    case AuthStatus::Refused:
      return "refused (device not connected or not a Calmnest device)";
    case AuthStatus::ConnectFailed:
      return "connection failed";
    case AuthStatus::TimedOut:
      return "timed out";
    case AuthStatus::Closed:
      return "connection closed by the server";
    case AuthStatus::UnexpectedAnswer:
      return "unexpected answer";
  }
  return "unknown";
}

const char* ToString(ReplyStatus status) {
  switch (status) {
    case ReplyStatus::Answered:
      return "answered";
    case ReplyStatus::DeviceAway:
      return "device away (102)";
    case ReplyStatus::TimedOut:
      return "timed out";
    case ReplyStatus::ConnectionLost:
      return "connection lost";
  }
  return "unknown";
}

std::string DescribeRefusal(const Reply& reply, size_t read_registers) {
  if (!reply.names_request) return "the device is away";
  if (read_registers > kDefaultMaxRegsForReq) {
    return "too many registers for one read (the server's limit is MAX_REGS_FOR_REQ, " +
           std::to_string(kDefaultMaxRegsForReq) + " by default)";
  }
  return "the server refused this request: its pacing is full or too many requests wait for the "
         "device (or the device left while the request waited)";
}

// The work guard keeps run() from returning while nothing is queued. The thread starts at once,
// and members initialise in declaration order, so m_thread must be declared after everything its
// handlers use.
CalmnestClient::CalmnestClient(ClientSettings settings)
    : m_settings(std::move(settings)),
      m_tls(MakeTlsContext(m_settings.endpoint)),
      m_work(asio::make_work_guard(m_io)),
      m_auth_timer(m_io),
      m_thread([this] { m_io.run(); }) {}

// The stop is posted, not called directly, so that the handler Close queued runs before it. Must
// not run on the I/O thread, which cannot join itself.
CalmnestClient::~CalmnestClient() {
  Close();
  m_work.reset();
  // Reply handlers still waiting are dropped with the I/O context, not called.
  asio::post(m_io, [this] { m_io.stop(); });
  m_thread.join();
}

// The request id 0 is a placeholder that StartRequest overwrites.
FrameAddress CalmnestClient::RequestAddress() const {
  return {0, m_settings.echo_word, m_settings.device};
}

// Blocks until FinishAuth fulfils the promise, so calling it from a reply handler would hang the
// I/O thread. The dial and the answer have separate limits: 5 s and 3 s can add up to about 8 s.
AuthResult CalmnestClient::Connect(std::chrono::milliseconds answer_timeout) {
  std::promise<AuthResult> promise;
  auto result = promise.get_future();
  asio::post(m_io, [this, answer_timeout, promise = std::move(promise)]() mutable {
    if (m_phase != Phase::Idle) {
      promise.set_value({AuthStatus::ConnectFailed, "Connect was called twice", {}});
      return;
    }
    m_phase = Phase::Connecting;
    m_auth_promise = std::move(promise);
    m_connection = std::make_shared<FrameConnection>(m_io, m_settings.endpoint, m_tls);
    m_connection->AsyncConnect(
        m_settings.connect_timeout,
        [this, answer_timeout](const error_code& error) { OnConnected(error, answer_timeout); });
  });
  return result.get();
}

void CalmnestClient::Close() {
  asio::post(m_io, [this] {
    if (m_connection) m_connection->Close();
  });
}

void CalmnestClient::OnConnected(const error_code& error,
                                 std::chrono::milliseconds answer_timeout) {
  if (m_phase != Phase::Connecting) return;
  if (error) {
    return FinishAuth(
        error == asio::error::timed_out ? AuthStatus::TimedOut : AuthStatus::ConnectFailed,
        m_settings.endpoint.Describe() + ": " + error.message());
  }
  // Set before reading starts, because OnFrame drops frames in any phase but Authenticating and
  // Ready.
  m_phase = Phase::Authenticating;
  m_connection->StartReading([this](Frame&& frame) { OnFrame(std::move(frame)); },
                             [this](const error_code& reason) { OnClosed(reason); });
  ClientAuthRequest request;
  request.address = {kAuthRequestId, m_settings.echo_word, m_settings.device};
  request.auth_word = m_settings.auth_word;
  request.password = m_settings.password;
  request.client_key = m_settings.client_key;
  m_connection->Send(BuildClientAuth(request));
  m_auth_timer.expires_after(answer_timeout);
  m_auth_timer.async_wait([this](const error_code& timer_error) {
    // Cancelling cannot recall a wait that has already expired and is queued, so the phase is
    // checked too.
    if (timer_error || m_phase != Phase::Authenticating) return;
    FinishAuth(AuthStatus::TimedOut, "no authentication answer in time");
  });
}

// Must run once per attempt, since a promise set twice throws. The phase changes before the
// connection closes, so a resulting OnClosed cannot lead back here.
void CalmnestClient::FinishAuth(AuthStatus status, std::string detail,
                                std::optional<AuthAnswer> answer) {
  m_auth_timer.cancel();
  if (status == AuthStatus::Accepted) {
    m_phase = Phase::Ready;
  } else {
    m_phase = Phase::Closed;
    if (m_connection) m_connection->Close();
  }
  m_auth_promise.set_value({status, std::move(detail), std::move(answer)});
}

void CalmnestClient::OnFrame(Frame&& frame) {
  if (m_phase == Phase::Authenticating) {
    const auto answer = ParseAuthAnswer(frame);
    if (!answer) return FinishAuth(AuthStatus::UnexpectedAnswer, DescribeFrame(frame));
    switch (answer->header.function_code) {
      case kAuthAcceptedCode:
        return FinishAuth(AuthStatus::Accepted, {}, answer);
      case kAuthWrongPasswordCode:
        return FinishAuth(AuthStatus::WrongPassword, {}, answer);
      default:
        return FinishAuth(AuthStatus::Refused, {}, answer);
    }
  }
  if (m_phase != Phase::Ready) return;
  const auto header = ReadHeader(frame);
  if (!header) return;
  if (header->function_code == kDeviceAwayCode) {
    // A refusal of one request among several carries that request's id.
    if (header->address.request_id != kAuthRequestId &&
        m_pending.count(header->address.request_id) != 0) {
      return Complete(header->address.request_id, ReplyStatus::DeviceAway, std::move(frame), true);
    }
    const Pending* newest = nullptr;
    uint32_t newest_id = 0;
    for (const auto& [id, pending] : m_pending) {
      if (!newest || pending.sequence > newest->sequence) {
        newest = &pending;
        newest_id = id;
      }
    }
    if (!newest) {
      ++m_late_answers;
      return;
    }
    return Complete(newest_id, ReplyStatus::DeviceAway, std::move(frame));
  }
  if (m_pending.count(header->address.request_id) == 0) {
    ++m_late_answers;
    return;
  }
  Complete(header->address.request_id, ReplyStatus::Answered, std::move(frame));
}

void CalmnestClient::OnClosed(const error_code& error) {
  if (m_phase == Phase::Authenticating) {
    return FinishAuth(AuthStatus::Closed, error.message());
  }
  // Set before FailAll, so a request that a handler sends in response finds the client closed.
  m_phase = Phase::Closed;
  FailAll();
}

// Steps over kAuthRequestId, which OnFrame treats as naming no particular request.
uint32_t CalmnestClient::NextRequestId() {
  const uint32_t id = m_next_request_id++;
  if (m_next_request_id == kAuthRequestId) m_next_request_id = kFirstRequestId;
  return id;
}

void CalmnestClient::SendRequest(Frame frame, std::chrono::milliseconds timeout,
                                 ReplyHandler on_reply) {
  asio::post(m_io,
             [this, frame = std::move(frame), timeout, on_reply = std::move(on_reply)]() mutable {
               StartRequest(std::move(frame), timeout, std::move(on_reply));
             });
}

void CalmnestClient::StartRequest(Frame frame, std::chrono::milliseconds timeout,
                                  ReplyHandler on_reply) {
  // The handler still runs, with a default Reply. The size check also protects StampRequestId,
  // which writes into the header.
  if (m_phase != Phase::Ready || frame.size() < calmnest_protocol::kMinFrameSize) {
    return on_reply(Reply{});
  }
  uint32_t id = NextRequestId();
  while (m_pending.count(id) != 0) id = NextRequestId();
  StampRequestId(frame, id);

  Pending pending;
  pending.on_reply = std::move(on_reply);
  pending.timer = std::make_shared<asio::steady_timer>(m_io, timeout);
  pending.sent = Clock::now();
  pending.sequence = m_next_sequence++;
  // The sequence guards against id reuse: an expired wait for an earlier request must not time out
  // a later one with the same id.
  pending.timer->async_wait([this, id, sequence = pending.sequence](const error_code& error) {
    if (error) return;
    const auto found = m_pending.find(id);
    if (found != m_pending.end() && found->second.sequence == sequence) {
      Complete(id, ReplyStatus::TimedOut);
    }
  });
  m_pending.emplace(id, std::move(pending));
  m_connection->Send(std::move(frame));
}

void CalmnestClient::Complete(uint32_t request_id, ReplyStatus status, Frame frame,
                              bool names_request) {
  auto found = m_pending.find(request_id);
  if (found == m_pending.end()) return;
  Pending pending = std::move(found->second);
  m_pending.erase(found);
  pending.timer->cancel();
  Reply reply;
  reply.status = status;
  reply.request_id = request_id;
  reply.frame = std::move(frame);
  reply.latency = Clock::now() - pending.sent;
  reply.names_request = names_request;
  pending.on_reply(std::move(reply));
}

void CalmnestClient::FailAll() {
  // Ids are copied first because Complete erases from the map, which would invalidate a running
  // iteration.
  std::vector<uint32_t> ids;
  ids.reserve(m_pending.size());
  for (const auto& entry : m_pending) ids.push_back(entry.first);
  for (uint32_t id : ids) Complete(id, ReplyStatus::ConnectionLost);
}

Reply CalmnestClient::Request(Frame frame, std::chrono::milliseconds timeout) {
  // Shared with the handler, which may still fire after this call has given up waiting.
  auto promise = std::make_shared<std::promise<Reply>>();
  auto result = promise->get_future();
  SendRequest(std::move(frame), timeout,
              [promise](Reply&& reply) { promise->set_value(std::move(reply)); });
  if (result.wait_for(timeout + kReplyGrace) != std::future_status::ready) {
    Reply reply;
    reply.status = ReplyStatus::TimedOut;
    return reply;
  }
  return result.get();
}

ReadReply CalmnestClient::Read(const std::vector<ReadRange>& ranges,
                               std::chrono::milliseconds timeout) {
  ReadReply read;
  read.reply = Request(BuildReadRequest(RequestAddress(), kClientReadCode, ranges), timeout);
  // The status is tested first because other outcomes need not carry a frame to index. An answer
  // with another function code leaves blocks empty.
  if (read.reply.status == ReplyStatus::Answered &&
      read.reply.frame[calmnest_protocol::kFunctionCodeOffset] == kRegisterDataCode) {
    read.blocks = ParseRegisterData(read.reply.frame);
  }
  return read;
}

// Sends chunks one after another, each with the full time-out, and continues after a failed one,
// so a write can be partly applied. If the limit were 100, 250 items would give three replies, for
// 100, 100 and 50. No items give no replies.
std::vector<ReadReply> CalmnestClient::Write(const std::vector<WriteItem>& items,
                                             std::chrono::milliseconds timeout) {
  std::vector<ReadReply> replies;
  for (size_t first = 0; first < items.size(); first += kMaxItemsPerWrite) {
    const auto last = items.begin() + static_cast<std::ptrdiff_t>(
                                          std::min(items.size(), first + kMaxItemsPerWrite));
    const std::vector<WriteItem> chunk(items.begin() + static_cast<std::ptrdiff_t>(first), last);
    ReadReply write;
    write.reply = Request(BuildWriteRequest(RequestAddress(), kClientWriteCode, chunk), timeout);
    if (write.reply.status == ReplyStatus::Answered &&
        write.reply.frame[calmnest_protocol::kFunctionCodeOffset] == kRegisterDataCode) {
      write.blocks = ParseRegisterData(write.reply.frame);
    }
    replies.push_back(std::move(write));
  }
  return replies;
}

}  // namespace calm_nest::tools
