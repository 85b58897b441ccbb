/*
 * Runs the authentication phase of a connection and then gives the connection away. A notification
 * from the connection posts a task to the strand; the read task feeds the bytes to the line
 * handler, which passes frames to a decoder, and the decoder posts a device or client task. A
 * device is handed over directly, while a client request is first put to the hub and answered now,
 * after a delay, or when the hub completes it. Two flags under the mutex steer this: one says the
 * connection is still ours to use, the other stops reading while an answer is outstanding.
 */
#include "calmnest_auth_worker.h"

#include <chrono>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>

#include "calm_nest/globals.h"
#include "calm_nest/log.h"
#include "calm_nest/one_shot_timer.h"
#include "calm_nest/release_off_strand.h"
#include "calmnest_frame.h"

namespace calm_nest::calmnest_protocol {

namespace {

constexpr char kProtocolName[] = "calmnest_protocol";
constexpr char kModbusProtocolName[] = "modbus_tcp";

// Device authentication frame (function code 31), exactly 68 bytes:
//
//  0        4      6      8                 24   25   26              62      66    68
//  +--------+------+------+-----------------+----+----+---------------+-------+-----+
//  |req id  |len=62|echo  | device_id       |rsvd| 31 | password (36) |ignored| CRC |
//  +--------+------+------+-----------------+----+----+---------------+-------+-----+
constexpr size_t kDeviceAuthFrameSize = 68;
constexpr size_t kDevicePasswordOffset = 26;
constexpr size_t kPasswordSize = 36;

// Client authentication request (function code 131), exactly 82 bytes:
//
//  0        4      6      8                 24   25   26     28              64            80    82
//  +--------+------+------+-----------------+----+----+------+---------------+-------------+-----+
//  |req id  |len=76|echo  | wanted device_id|rsvd|131 |auth  | password (36) | client_key  | CRC |
//  |        |      |      |                 |    |    |word  |               | (16)        |     |
//  +--------+------+------+-----------------+----+----+------+---------------+-------------+-----+
constexpr size_t kClientAuthFrameSize = 82;
constexpr size_t kAuthWordOffset = 26;
constexpr size_t kClientPasswordOffset = 28;
constexpr size_t kClientKeyOffset = 64;
constexpr size_t kClientKeySize = 16;

// Authentication answer (100, 101 or 102), 64 bytes from zeros; the line handler adds the CRC:
//
//  0        4      6      8                 24   25   26     28                            62    64
//  +--------+------+------+-----------------+----+----+------+----------------------------+-----+
//  |req id  |len=58|echo  | device_id       | 0  |code|auth  | unix time u32 x 9, the last| CRC |
//  |        |      |      |                 |    |    |word  | cut short by the CRC       |     |
//  +--------+------+------+-----------------+----+----+------+----------------------------+-----+
constexpr size_t kAnswerFrameSize = 64;
// The length field leaves out the request id and itself, 4 + 2 bytes, hence 64 - 6 = 58.
constexpr uint16_t kAnswerByteDataLength = kAnswerFrameSize - kLengthFieldBias;
constexpr size_t kAnswerTimeOffset = 28;
// Nine copies of 4 bytes from offset 28 end exactly at 64; the ninth starts at 60, so the CRC at
// 62 replaces its last two bytes.
constexpr size_t kAnswerTimeCopies = 9;
constexpr size_t kTimeFieldSize = 4;

// The function code sits at offset 25, so a frame needs 26 bytes before its code may be read.
constexpr size_t kMinDecodableFrame = kFunctionCodeOffset + 1;

// Copies the bytes, because the task that uses them runs after the frame's buffer may be gone. It
// checks no bounds: the caller must have verified the frame size.
std::vector<uint8_t> Slice(const uint8_t* frame, size_t offset, size_t size) {
  return std::vector<uint8_t>(frame + offset, frame + offset + size);
}

uint8_t AnswerCode(IAuthWorker::AuthRequestResult result) {
  switch (result) {
    case IAuthWorker::AuthRequestResult::Accepted:
      return kAuthAcceptedCode;
    case IAuthWorker::AuthRequestResult::WrongPassword:
      return kAuthWrongPasswordCode;
    // Any result without a code of its own is answered as a refusal.
    default:
      return kAuthRefusedCode;
  }
}

// The time is taken when the frame is built, so an answer that is held back carries the time of
// the decision and not of the sending.
std::vector<uint8_t> BuildAnswer(const CalmnestAuthWorker::ClientAsksToConnectInfo& info,
                                 uint8_t code) {
  std::vector<uint8_t> frame(kAnswerFrameSize, 0);
  uint8_t* at = frame.data();
  WriteU32(at + kRequestIdOffset, info.request_id);
  WriteU16(at + kByteDataLengthOffset, kAnswerByteDataLength);
  WriteU16(at + kEchoWordOffset, info.echo_word);
  std::copy(info.device_id.bytes.begin(), info.device_id.bytes.end(), at + kDeviceIdOffset);
  at[kFunctionCodeOffset] = code;
  WriteU16(at + kAuthWordOffset, info.auth_word);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds =
      static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  for (size_t copy = 0; copy < kAnswerTimeCopies; ++copy) {
    const size_t offset = kAnswerTimeOffset + copy * kTimeFieldSize;
    uint8_t bytes[kTimeFieldSize];
    WriteU32(bytes, seconds);
    for (size_t i = 0; i < kTimeFieldSize && offset + i < kAnswerFrameSize; ++i) {
      at[offset + i] = bytes[i];
    }
  }
  return frame;
}

// Gives the hub the request's data without the connection, which is passed on only once the client
// is admitted.
IAuthWorker::AuthRequestInfo RequestOf(const CalmnestAuthWorker::ClientAsksToConnectInfo& info) {
  IAuthWorker::AuthRequestInfo request;
  request.device_id = info.device_id;
  request.client_key = info.client_key;
  request.password = info.password;
  request.request_id = info.request_id;
  request.auth_word = info.auth_word;
  request.echo_word = info.echo_word;
  return request;
}

}  // namespace

CalmnestAuthWorker::CalmnestAuthWorker() : CalmnestAuthWorker(kProtocolName, true) {}

CalmnestAuthWorker::CalmnestAuthWorker(std::string device_protocol, bool admits_clients)
    : m_device_protocol(std::move(device_protocol)), m_admits_clients(admits_clients) {
  try {
    m_strand = GlobalExecutor::CreateStrand(false);
  } catch (const std::exception& error) {
    CALM_LOG(kLogError, std::string("Не удалось создать strand: ") + error.what());
  }
}

// The connection is detached first, so that it stops notifying this worker. The lock is then
// released before the wait, since a task still being counted may need it to finish. Callbacks and
// strand go last because tasks use them.
CalmnestAuthWorker::~CalmnestAuthWorker() {
  {
    std::lock_guard lock(m_mutex);
    if (m_client) {
      m_client->ResetCallbacks();
      m_client.reset();
    }
    m_client_usable = false;
  }
  while (m_pending_tasks.load() != 0) std::this_thread::yield();
  m_on_disconnected = nullptr;
  m_on_client = nullptr;
  m_on_device = nullptr;
  m_on_auth_request = nullptr;
  m_on_answer_delay = nullptr;
  m_strand.reset();
}

void CalmnestAuthWorker::SetHubCallbacks(DisconnectedCallback on_disconnected,
                                         ClientCallback on_client, DeviceCallback on_device,
                                         AuthRequestCallback on_auth_request) {
  std::lock_guard lock(m_mutex);
  m_on_disconnected = std::move(on_disconnected);
  m_on_client = std::move(on_client);
  m_on_device = std::move(on_device);
  m_on_auth_request = std::move(on_auth_request);
}

// Also clears the answer delay, which SetHubCallbacks does not set. Tasks copy a callback under
// the lock and call it afterwards, so a call whose copy was already taken can still arrive after
// this returns; on_disconnected is the exception, as it runs under the lock.
void CalmnestAuthWorker::ResetHubCallbacks() {
  std::lock_guard lock(m_mutex);
  m_on_disconnected = nullptr;
  m_on_client = nullptr;
  m_on_device = nullptr;
  m_on_auth_request = nullptr;
  m_on_answer_delay = nullptr;
}

void CalmnestAuthWorker::SetAnswerDelay(AnswerDelayCallback on_answer_delay) {
  std::lock_guard lock(m_mutex);
  m_on_answer_delay = std::move(on_answer_delay);
}

void CalmnestAuthWorker::SetExternalClient(std::shared_ptr<IExternalClient> client) {
  std::lock_guard lock(m_mutex);
  if (m_client) {
    CALM_LOG(kLogError, "Клиент уже задан, горячая замена не предусмотрена.");
    return;
  }
  m_client = std::move(client);
  if (!m_client) {
    CALM_LOG(kLogError, "Задан пустой клиент");
    return;
  }
  m_client_usable = true;
  // Capturing the bare pointer is enough here, because the line handler is a member and does not
  // outlive the worker.
  m_line_handler.SetForwardCallback([this](Span<uint8_t> frame, AsyncHandleResult status) {
    return OnNewDataBlock(frame, status);
  });
  m_line_handler.SetBackwardCallback([this](Span<uint8_t> frame, AsyncHandleResult status) {
    return OnWriteToClient(frame, status);
  });
  // The worker owns the connection, so a strong reference in the connection's callbacks would form
  // a cycle. The worker must already be held by a shared_ptr at this point; otherwise the weak
  // pointer is empty and notifications are dropped.
  const std::weak_ptr<CalmnestAuthWorker> weak = weak_from_this();
  m_client->SetCallbacks(
      [weak] {
        if (auto self = weak.lock()) OnClientReadyRead(std::move(self));
      },
      [weak] {
        if (auto self = weak.lock()) OnClientDisconnected(std::move(self));
      },
      {}, {}, {});
}

bool CalmnestAuthWorker::Post(Self self, std::function<void(CalmnestAuthWorker&)> body) {
  // The strand and the counter are fetched before self is moved from, as self is null afterwards.
  const std::shared_ptr<GlobalStrand> strand = self->m_strand;
  std::atomic<int64_t>& pending = self->m_pending_tasks;
  return PostHoldingSelf(std::move(self), strand, pending, std::move(body));
}

void CalmnestAuthWorker::OnClientReadyRead(Self self) {
  Post(std::move(self), [](CalmnestAuthWorker& worker) { worker.ReadTask(); });
}

void CalmnestAuthWorker::OnClientDisconnected(Self self) {
  Post(std::move(self), [](CalmnestAuthWorker& worker) { worker.DisconnectedTask(); });
}

void CalmnestAuthWorker::ReadTask() {
  std::vector<uint8_t> bytes;
  {
    std::lock_guard lock(m_mutex);
    // While an answer is held the bytes are left in the connection; DeferredTask or SendHeldAnswer
    // calls ReadTask again to pick them up.
    if (m_client && m_client_usable && !m_answer_held) bytes = m_client->ReadAll();
  }
  if (bytes.empty()) return;
  // Called without m_mutex, because OnNewDataBlock locks it and the mutex is not recursive.
  const HandleResult result =
      m_line_handler.HandleForward({bytes.data(), bytes.size(), false}, AsyncHandleResult::Ok);
  if (result == HandleResult::Success) return;
  std::shared_ptr<IExternalClient> to_close;
  {
    std::lock_guard lock(m_mutex);
    if (m_client && m_client_usable) {
      // Cleared before closing, so that authentication tasks already queued for this connection
      // return without acting.
      m_client_usable = false;
      to_close = m_client;
    }
  }
  if (!to_close) return;
  CALM_LOG(kLogDebug,
           "Подключение " + to_close->GetIp() + " закрыто: ошибка протокола до аутентификации");
  to_close->Close();
}

// An authentication task queued behind this one finds m_client empty and does nothing.
void CalmnestAuthWorker::DisconnectedTask() {
  std::lock_guard lock(m_mutex);
  m_client.reset();
  m_client_usable = false;
  if (m_on_disconnected) m_on_disconnected();
}

// Only decodes and posts. Handing the connection over from here would unwire the line handler and
// clear its buffer while it is still cutting frames, so that is left to a later task on the
// strand.
HandleResult CalmnestAuthWorker::OnNewDataBlock(Span<uint8_t> frame, AsyncHandleResult) {
  if (frame.size < kMinDecodableFrame) return HandleResult::ProtocolError;
  const uint8_t* at = frame.data;
  const uint8_t code = at[kFunctionCodeOffset];
  std::shared_ptr<IExternalClient> client;
  {
    std::lock_guard lock(m_mutex);
    // Remembered with the request, so that the task can tell whether the worker still holds the
    // connection the frame came from.
    client = m_client;
  }
  // Code and size must both match: a frame with code 31 but 67 bytes ends as a protocol error.
  if (code == kDeviceAuthCode && frame.size == kDeviceAuthFrameSize) {
    DeviceInfo info;
    info.device_id = DeviceId::FromBytes(at + kDeviceIdOffset);
    info.password = Slice(at, kDevicePasswordOffset, kPasswordSize);
    info.protocol = m_device_protocol;
    info.client = std::move(client);
    info.device_word = 0;
    if (info.device_id.IsZero()) {
      CALM_LOG(kLogError,
               "Запрещено использование нулевого device_id. Авторизаия устройства невозможна");
      return HandleResult::ProtocolError;
    }
    Post(shared_from_this(),
         [info = std::move(info)](CalmnestAuthWorker& worker) { worker.DeviceTask(info); });
    return HandleResult::Success;
  }
  if (m_admits_clients && code == kClientAuthCode && frame.size == kClientAuthFrameSize) {
    ClientAsksToConnectInfo info;
    info.device_id = DeviceId::FromBytes(at + kDeviceIdOffset);
    info.client_key = Slice(at, kClientKeyOffset, kClientKeySize);
    info.password = Slice(at, kClientPasswordOffset, kPasswordSize);
    info.protocol = kProtocolName;
    info.client = std::move(client);
    info.request_id = ReadU32(at + kRequestIdOffset);
    info.auth_word = ReadU16(at + kAuthWordOffset);
    info.echo_word = ReadU16(at + kEchoWordOffset);
    Post(shared_from_this(),
         [info = std::move(info)](CalmnestAuthWorker& worker) { worker.ClientTask(info); });
    return HandleResult::Success;
  }
  return HandleResult::ProtocolError;
}

// Takes no lock: AnswerClient and SendHeldAnswer call HandleBackward with m_mutex held, and
// locking again would deadlock. A missing connection counts as success, since nobody is left to
// receive the frame.
HandleResult CalmnestAuthWorker::OnWriteToClient(Span<uint8_t> frame, AsyncHandleResult) {
  if (!m_client) return HandleResult::Success;
  if (m_client->Write(frame) > 0) return HandleResult::Success;
  CALM_LOG(kLogError, "Не удалось отправить данные");
  return HandleResult::NoReceiver;
}

// Needs a non-null m_client, which the callers check first. They also keep the connection alive
// through the copy in their request info, since the worker's own reference is dropped here.
void CalmnestAuthWorker::ReleaseConnectionLocked() {
  m_client->ResetCallbacks();
  m_line_handler.SetForwardCallback(nullptr);
  m_line_handler.SetBackwardCallback(nullptr);
  m_line_handler.ClearBuffer();
  m_client.reset();
  m_client_usable = false;
}

void CalmnestAuthWorker::DeviceTask(const DeviceInfo& info) {
  DeviceCallback on_device;
  {
    std::lock_guard lock(m_mutex);
    // If two device frames arrive in one read, the first task releases the connection and the
    // second stops here, so the device is reported once.
    if (!m_client || !m_client_usable || m_client != info.client) return;
    ReleaseConnectionLocked();
    on_device = m_on_device;
  }
  if (on_device) on_device(info);
}

void CalmnestAuthWorker::ClientTask(const ClientAsksToConnectInfo& info) {
  AuthRequestCallback on_auth_request;
  std::shared_ptr<IExternalClient> to_close;
  {
    std::lock_guard lock(m_mutex);
    if (!m_client || !m_client_usable || m_client != info.client) return;
    if (m_answer_held) {
      // Sent with the request whose answer is held back: a client waits for its answer before it
      // tries again, a guesser does not.
      m_client_usable = false;
      to_close = m_client;
    }
    on_auth_request = m_on_auth_request;
  }
  if (to_close) {
    CALM_LOG(kLogDebug, "Подключение " + to_close->GetIp() +
                            " закрыто: новый запрос аутентификации до ответа на предыдущий");
    to_close->Close();
    return;
  }
  // Without a hub callback the request is refused, so the client still gets an answer.
  AuthRequestResult result = AuthRequestResult::Refused;
  if (on_auth_request) {
    result = on_auth_request(RequestOf(info));
  }
  if (result == AuthRequestResult::Deferred) {
    std::lock_guard lock(m_mutex);
    // Storing the request after the callback has returned is in time even if the hub completes it
    // at once from another thread: DeferredTask is posted to the same strand and cannot run before
    // this task ends.
    m_deferred = info;
    m_answer_held = true;
    return;
  }
  AnswerClient(info, result);
}

void CalmnestAuthWorker::CompleteAuthRequest(AuthRequestResult result) {
  // A completion must be final; passing Deferred on would leave the request without a real
  // decision, so it becomes a refusal.
  if (result == AuthRequestResult::Deferred) result = AuthRequestResult::Refused;
  Post(shared_from_this(), [result](CalmnestAuthWorker& worker) { worker.DeferredTask(result); });
}

void CalmnestAuthWorker::DeferredTask(AuthRequestResult result) {
  std::optional<ClientAsksToConnectInfo> info;
  {
    std::lock_guard lock(m_mutex);
    // The swap below empties m_deferred, so a second completion of the same request ends here and
    // sends nothing.
    if (!m_deferred) return;
    info.swap(m_deferred);
    // Cleared before answering, because AnswerClient may set it again when a wrong password is to
    // be delayed.
    m_answer_held = false;
    if (!m_client || !m_client_usable || m_client != info->client) return;
  }
  AnswerClient(*info, result);
  if (result == AuthRequestResult::Accepted) return;
  // What the client sent meanwhile was left unread (unless its answer is held back once more).
  bool held = false;
  {
    std::lock_guard lock(m_mutex);
    held = m_answer_held;
  }
  // Skipped when AnswerClient has started a delay; SendHeldAnswer then resumes the reading.
  if (!held) ReadTask();
}

void CalmnestAuthWorker::AnswerClient(const ClientAsksToConnectInfo& info,
                                      AuthRequestResult result) {
  AnswerDelayCallback on_answer_delay;
  {
    std::lock_guard lock(m_mutex);
    on_answer_delay = m_on_answer_delay;
  }
  if (result == AuthRequestResult::WrongPassword && on_answer_delay) {
    const std::chrono::milliseconds delay = on_answer_delay(RequestOf(info));
    // A zero or negative delay means the answer goes out immediately, which also keeps the
    // unsigned conversion in HoldAnswer valid.
    if (delay.count() > 0) {
      HoldAnswer(BuildAnswer(info, AnswerCode(result)), delay);
      return;
    }
  }
  std::vector<uint8_t> answer = BuildAnswer(info, AnswerCode(result));

  ClientCallback on_client;
  {
    std::lock_guard lock(m_mutex);
    // The acceptance is written before on_client runs, so it precedes anything the new owner
    // sends.
    m_line_handler.HandleBackward({answer.data(), answer.size(), false}, AsyncHandleResult::Ok);
    // After a refusal or a wrong password the connection stays with the worker, and the client may
    // try again on it.
    if (result != AuthRequestResult::Accepted) return;
    if (!m_client || !m_client_usable || m_client != info.client) return;
    ReleaseConnectionLocked();
    on_client = m_on_client;
  }
  if (!on_client) return;
  ClientInfo admitted;
  admitted.device_id = info.device_id;
  admitted.client_key = info.client_key;
  admitted.password = info.password;
  admitted.protocol = info.protocol;
  admitted.client = info.client;
  admitted.request_id = info.request_id;
  admitted.auth_word = info.auth_word;
  admitted.echo_word = info.echo_word;
  on_client(admitted);
}

void CalmnestAuthWorker::HoldAnswer(std::vector<uint8_t> answer, std::chrono::milliseconds delay) {
  {
    std::lock_guard lock(m_mutex);
    // Set before the timer is started, because the fallback below sends at once and clears the
    // flag again.
    m_answer_held = true;
  }
  const std::weak_ptr<CalmnestAuthWorker> weak = weak_from_this();
  try {
    // Weak: a worker its owner has let go (its connection went away) answers nobody.
    RunAfter(static_cast<uint64_t>(delay.count()), [weak, answer] {
      if (auto self = weak.lock()) {
        Post(std::move(self),
             [answer](CalmnestAuthWorker& worker) { worker.SendHeldAnswer(answer); });
      }
    });
  } catch (const std::exception& error) {
    CALM_LOG(kLogError, std::string("Не удалось отложить ответ: ") + error.what());
    // Without a timer nothing else would clear m_answer_held, and the connection would never be
    // read again; the answer is therefore sent without the delay.
    SendHeldAnswer(answer);
  }
}

void CalmnestAuthWorker::SendHeldAnswer(const std::vector<uint8_t>& answer) {
  {
    std::lock_guard lock(m_mutex);
    m_answer_held = false;
    if (!m_client || !m_client_usable) return;
    // The line handler adds the CRC in the frame it is given, so it gets a modifiable copy.
    std::vector<uint8_t> frame = answer;
    m_line_handler.HandleBackward({frame.data(), frame.size(), false}, AsyncHandleResult::Ok);
  }
  // What the client sent meanwhile was left unread.
  ReadTask();
}

// With clients not admitted, OnNewDataBlock rejects even a well-formed client request, leaving
// device registration as the one accepted frame.
ModbusRegistrationWorker::ModbusRegistrationWorker()
    : CalmnestAuthWorker(kModbusProtocolName, false) {}

}  // namespace calm_nest::calmnest_protocol
