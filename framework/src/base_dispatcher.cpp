#include "calm_nest/base_dispatcher.h"

#include <exception>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "calm_nest/globals.h"
#include "calm_nest/log.h"

namespace calm_nest {

namespace {

constexpr uint32_t kMillisecondsPerSecond = 1000;
constexpr uint32_t kChecksPerTimeout = 2;
constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;

int64_t ToNanoseconds(BaseDispatcher::Clock::time_point point) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(point.time_since_epoch()).count();
}

// The receiver guards this thread is inside, innermost last, so that StopReceiving called from
// within a receiver does not wait for itself.
thread_local std::vector<const void*> t_receivers_entered;

}  // namespace

// Runs `call` on the owner unless receiving has stopped. The attached callbacks share ownership of
// the guard, so a handler that outlives the dispatcher still reads a valid `closed` flag and gets
// NoReceiver without touching the owner.
template <typename Call>
HandleResult BaseDispatcher::EnterReceiver(const std::shared_ptr<ReceiverGuard>& guard, Call call) {
  if (guard->closed.load()) return HandleResult::NoReceiver;
  guard->inside.fetch_add(1);
  // Checked again after counting in: StopReceiving sets `closed` before it waits, so a call that
  // sees it open here is one it waits for.
  if (guard->closed.load()) {
    guard->inside.fetch_sub(1);
    return HandleResult::NoReceiver;
  }
  // Undoes the entry on every way out, also when `call` throws; a count left raised would keep
  // StopReceiving waiting forever.
  struct Leave {
    ReceiverGuard& guard;
    ~Leave() {
      t_receivers_entered.pop_back();
      guard.inside.fetch_sub(1);
    }
  };
  t_receivers_entered.push_back(guard.get());
  Leave leave{*guard};
  return call(*guard->owner);
}

BaseDispatcher::BaseDispatcher()
    : m_now([] { return Clock::now(); }),
      m_timer_guard(std::make_shared<TimerGuard>()),
      m_receiver_guard(std::make_shared<ReceiverGuard>()) {
  m_timer_guard->owner = this;
  m_receiver_guard->owner = this;
}

void BaseDispatcher::StopReceiving() {
  m_receiver_guard->closed.store(true);
  int64_t own_calls = 0;
  // Nested entries of this thread are all counted. With this thread inside twice and another
  // thread once, `inside` is 3 and own_calls is 2, so the loop waits only for the other thread.
  for (const void* entered : t_receivers_entered) own_calls += entered == m_receiver_guard.get();
  while (m_receiver_guard->inside.load() > own_calls) std::this_thread::yield();
}

BaseDispatcher::~BaseDispatcher() {
  // Must come before m_mutex is taken: a receiver still inside may need that mutex to finish, and
  // waiting for it with the mutex held would never end.
  StopReceiving();
  {
    // Waits for a check already running; later ticks see a null owner and return. A tick locks
    // this mutex first and m_mutex second, so the two must not be taken in the opposite order.
    std::lock_guard guard_lock(m_timer_guard->mutex);
    m_timer_guard->owner = nullptr;
  }
  std::lock_guard lock(m_mutex);
  KillTimerLocked();
  m_server_protocol_error_callback = nullptr;
  m_server_timeout_callback = nullptr;
  m_client_timeout_callback = nullptr;
  m_clients.clear();
  m_server_handler.reset();
}

// Takes no lock, and OnServerData reads m_now without one, so set the clock before traffic or the
// timer starts.
void BaseDispatcher::SetClock(std::function<Clock::time_point()> now) { m_now = std::move(now); }

void BaseDispatcher::OnServerDisconnected() {
  std::lock_guard lock(m_mutex);
  m_server_disconnected = true;
  // Keeps CheckTimeouts from also reporting a timeout for a server already known to be gone.
  m_server_timed_out = true;
}

void BaseDispatcher::OnServerConnected() {
  std::lock_guard lock(m_mutex);
  m_server_disconnected = false;
  m_server_timed_out = false;
}

bool BaseDispatcher::IsServerDisconnected() {
  std::lock_guard lock(m_mutex);
  return m_server_disconnected;
}

void BaseDispatcher::SetServerHandler(ServerHandlerInfo info) {
  std::lock_guard lock(m_mutex);
  m_server_protocol_error_callback = std::move(info.on_protocol_error);
  m_server_timeout_callback = std::move(info.on_timeout);
  m_server_side = info.side;
  m_server_handler = info.handler;
  m_server_id = info.server_id;
  m_device_word = info.device_word;
  auto handler = info.handler.lock();
  if (!handler) {
    CALM_LOG(kLogError, "Попытка добавить пустой обработчик сервера");
    return;
  }
  HandlerCallback callback = [guard = m_receiver_guard](Span<uint8_t> block,
                                                        AsyncHandleResult status) {
    return EnterReceiver(guard,
                         [&](BaseDispatcher& owner) { return owner.OnServerData(block, status); });
  };
  if (info.side == AttachSide::Forward) {
    handler->SetForwardCallback(std::move(callback));
  } else {
    handler->SetBackwardCallback(std::move(callback));
  }
  // Silence is counted from the moment of attachment, so a server that has sent nothing yet still
  // gets the full timeout.
  m_server_last_activity_ns.store(ToNanoseconds(m_now()));
  m_server_timed_out = false;
}

uint64_t BaseDispatcher::AddClientHandler(ClientHandlerInfo info) {
  std::lock_guard lock(m_mutex);
  // One callback serves all clients and each call replaces it; the client id passed to it tells
  // them apart.
  m_client_timeout_callback = std::move(info.on_timeout);
  auto handler = info.handler.lock();
  if (!handler) {
    CALM_LOG(kLogError, "Попытка добавить пустой обработчик клиента");
    return 0;
  }
  // Ids are not reused after removal, so a late block from a removed client cannot be taken for
  // another client's. 0 is the answer for an expired handler.
  const uint64_t client_id = ++m_last_client_id;
  HandlerCallback callback = [guard = m_receiver_guard, client_id](Span<uint8_t> block,
                                                                   AsyncHandleResult status) {
    return EnterReceiver(
        guard, [&](BaseDispatcher& owner) { return owner.OnClientData(client_id, block, status); });
  };
  // The handler may deliver from another thread at once. OnClientData then waits for m_mutex,
  // which is held until the entry is stored below.
  if (info.side == AttachSide::Forward) {
    handler->SetForwardCallback(std::move(callback));
  } else {
    handler->SetBackwardCallback(std::move(callback));
  }
  ClientEntry entry;
  entry.side = info.side;
  entry.handler = info.handler;
  entry.last_activity = m_now();
  entry.client_key = std::move(info.client_key);
  entry.request_id = info.request_id;
  entry.auth_word = info.auth_word;
  entry.echo_word = info.echo_word;
  m_clients.emplace(client_id, std::move(entry));
  return client_id;
}

void BaseDispatcher::RemoveServerHandler() {
  std::lock_guard lock(m_mutex);
  m_server_handler.reset();
}

void BaseDispatcher::RemoveClientHandler(uint64_t client_id) {
  std::lock_guard lock(m_mutex);
  m_clients.erase(client_id);
}

bool BaseDispatcher::HasClient(uint64_t client_id) {
  std::lock_guard lock(m_mutex);
  return m_clients.count(client_id) != 0;
}

// Attached on a handler's forward side, the dispatcher stands after it, so blocks sent to that
// handler travel backward through it, and the other way round.
HandleResult BaseDispatcher::HandOn(IBiderectionalHandler& handler, AttachSide side,
                                    Span<uint8_t> block, AsyncHandleResult status) {
  if (side == AttachSide::Forward) return handler.HandleBackward(block, status);
  return handler.HandleForward(block, status);
}

HandleResult BaseDispatcher::SendToClient(uint64_t client_id, Span<uint8_t> block,
                                          AsyncHandleResult status) {
  // The strong reference is taken under the lock and used after it, so the handler stays alive
  // during the call and other threads can use the dispatcher meanwhile.
  std::shared_ptr<IBiderectionalHandler> handler;
  AttachSide side = AttachSide::Forward;
  {
    std::lock_guard lock(m_mutex);
    const auto it = m_clients.find(client_id);
    if (it == m_clients.end()) return HandleResult::NoReceiver;
    handler = it->second.handler.lock();
    side = it->second.side;
  }
  if (!handler) {
    CALM_LOG(kLogError, "Кто-то втихую удалил объект обработчика, не сообщив об этом");
    return HandleResult::NoReceiver;
  }
  return HandOn(*handler, side, block, status);
}

HandleResult BaseDispatcher::SendToServer(Span<uint8_t> block, AsyncHandleResult status) {
  std::shared_ptr<IBiderectionalHandler> handler;
  AttachSide side = AttachSide::Forward;
  {
    std::lock_guard lock(m_mutex);
    handler = m_server_handler.lock();
    side = m_server_side;
  }
  if (!handler) return HandleResult::NoReceiver;
  return HandOn(*handler, side, block, status);
}

void BaseDispatcher::KillTimerLocked() {
  if (m_timer_id == 0) return;
  // The id is cleared before the call, so even a failed kill leaves the dispatcher without a timer
  // to kill again.
  const uint64_t timer_id = std::exchange(m_timer_id, 0);
  try {
    GlobalTimer::KillTimer(timer_id);
  } catch (const std::exception& error) {
    CALM_LOG(kLogError, std::string("Не удалось остановить таймер: ") + error.what());
  }
}

void BaseDispatcher::SetTimeout(uint32_t seconds) {
  std::lock_guard lock(m_mutex);
  if (seconds == m_timeout_seconds) return;
  m_timeout_seconds = seconds;
  KillTimerLocked();
  if (seconds == 0) return;
  // Two checks per timeout: 30 seconds give a period of 15000 ms.
  const uint32_t period_ms = seconds * kMillisecondsPerSecond / kChecksPerTimeout;
  // A tick may still run after its timer is killed. It then finds the guard gone or its owner
  // null, or simply makes one more check.
  std::weak_ptr<TimerGuard> weak_guard = m_timer_guard;
  try {
    m_timer_id = GlobalTimer::StartTimer(period_ms, [weak_guard] {
      const auto guard = weak_guard.lock();
      if (!guard) return;
      std::lock_guard guard_lock(guard->mutex);
      if (guard->owner == nullptr) return;
      try {
        guard->owner->CheckTimeouts();
      } catch (const std::exception& error) {
        CALM_LOG(kLogError, std::string("Исключение при проверке таймаутов: ") + error.what());
      }
    });
  } catch (const std::exception& error) {
    m_timer_id = 0;
    CALM_LOG(kLogError, std::string("Не удалось запустить таймер: ") + error.what());
  }
}

void BaseDispatcher::CheckTimeouts() {
  std::lock_guard lock(m_mutex);
  const int64_t now_ns = ToNanoseconds(m_now());
  // Whole seconds, rounded down. With a timeout of 30, a silence of 30.9 s counts as 30: enough
  // for a client (>=), but a server (>) is reported only from 31 s.
  const auto elapsed_seconds = [now_ns](int64_t since_ns) {
    return (now_ns - since_ns) / kNanosecondsPerSecond;
  };
  const int64_t timeout = m_timeout_seconds;
  if (m_client_timeout_callback) {
    for (auto& [client_id, entry] : m_clients) {
      if (entry.timed_out) continue;
      if (elapsed_seconds(ToNanoseconds(entry.last_activity)) >= timeout) {
        entry.timed_out = true;
        // Runs under m_mutex and inside the loop over m_clients, so the callback must not remove a
        // client directly; that would invalidate the iteration.
        m_client_timeout_callback(client_id);
      }
    }
  }
  if (m_server_timeout_callback && !m_server_timed_out && !m_server_handler.expired()) {
    if (elapsed_seconds(m_server_last_activity_ns.load()) > timeout) {
      m_server_timed_out = true;
      m_server_timeout_callback();
    }
  }
}

void BaseDispatcher::ReportServerProtoError() {
  std::lock_guard lock(m_mutex);
  if (m_server_protocol_error_callback) m_server_protocol_error_callback();
}

DeviceId BaseDispatcher::GetServerId() {
  std::lock_guard lock(m_mutex);
  return m_server_id;
}

uint16_t BaseDispatcher::GetDeviceWord() {
  std::lock_guard lock(m_mutex);
  return m_device_word;
}

HandleResult BaseDispatcher::OnServerData(Span<uint8_t> block, AsyncHandleResult status) {
  // An atomic store, so server traffic does not wait for m_mutex here.
  m_server_last_activity_ns.store(ToNanoseconds(m_now()));
  return HandleServerData(block, status);
}

HandleResult BaseDispatcher::OnClientData(uint64_t client_id, Span<uint8_t> block,
                                          AsyncHandleResult status) {
  ClientDate client;
  client.client_id = client_id;
  {
    std::lock_guard lock(m_mutex);
    const auto it = m_clients.find(client_id);
    // A removed client's handler keeps its callback, so a late block may find no entry.
    // HandleClientData then gets the id with the other fields at their defaults.
    if (it != m_clients.end()) {
      it->second.last_activity = m_now();
      client.client_key = it->second.client_key;
      client.request_id = it->second.request_id;
      client.auth_word = it->second.auth_word;
      client.echo_word = it->second.echo_word;
    }
  }
  // Called on a copy of the client's fields with the mutex released, so the entry may be removed
  // meanwhile.
  return HandleClientData(std::move(client), block, status);
}

}  // namespace calm_nest
