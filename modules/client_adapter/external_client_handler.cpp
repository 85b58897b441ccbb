#include "external_client_handler.h"

#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "calm_nest/globals.h"
#include "calm_nest/log.h"
#include "calm_nest/release_off_strand.h"

namespace calm_nest::external_client_handler_factory {

ExternalClientHandler::ExternalClientHandler() {
  try {
    m_strand = GlobalExecutor::CreateStrand(false);
  } catch (const std::exception& error) {
    CALM_LOG(kLogError, std::string("Не удалось создать strand: ") + error.what());
  }
}

ExternalClientHandler::~ExternalClientHandler() {
  // Taken out under the lock, reset and dropped after it: a read running in a connection's
  // callback may be waiting for m_mutex, and ResetCallbacks waits for that callback.
  std::shared_ptr<IExternalClient> client;
  std::shared_ptr<IExternalClient> previous;
  {
    std::lock_guard lock(m_mutex);
    client = std::move(m_client);
    previous = std::move(m_previous_client);
  }
  if (client) client->ResetCallbacks();
  if (previous) previous->ResetCallbacks();
  client.reset();
  previous.reset();
  while (m_pending_tasks.load() != 0) std::this_thread::yield();
  m_disconnect_callback = nullptr;
  m_strand.reset();
}

void ExternalClientHandler::SetDisconnectCallback(std::function<void()> callback) {
  std::lock_guard lock(m_mutex);
  m_disconnect_callback = std::move(callback);
}

void ExternalClientHandler::ResetDisconnectCallback() {
  std::lock_guard lock(m_mutex);
  m_disconnect_callback = nullptr;
}

void ExternalClientHandler::SetClient(std::shared_ptr<IExternalClient> client) {
  std::shared_ptr<IExternalClient> dropped;  // let go after the lock, see the destructor
  uint64_t serial = 0;
  {
    std::lock_guard lock(m_mutex);
    if (client == m_client) {
      CALM_LOG(kLogError,
               std::string("Задан тот же самый клиент.") + (client ? "" : " Клиент пуст"));
      return;
    }
    if (m_client) {
      dropped = std::exchange(m_previous_client, std::move(m_client));
      m_previous_serial = m_client_serial;
      m_previous_client->Close();
    }
    m_client = client;
    serial = ++m_client_serial;
  }
  if (!client) {
    CALM_LOG(kLogError, "Задан пустой клиент");
    return;
  }
  // Installed outside m_mutex: a connection that calls back under a lock of its own (a cluster
  // session) takes that lock in SetCallbacks, and the read it calls back takes m_mutex.
  const std::weak_ptr<ExternalClientHandler> weak = weak_from_this();
  client->SetCallbacks(
      [weak, serial] {
        if (auto self = weak.lock()) OnClientReadyRead(std::move(self), serial);
      },
      [weak, serial] {
        if (auto self = weak.lock()) OnClientDisconnected(std::move(self), serial);
      },
      {}, {}, {});
}

bool ExternalClientHandler::IsConnected() {
  std::lock_guard lock(m_mutex);
  return m_client && m_client->IsConnected();
}

HandleResult ExternalClientHandler::HandleForward(Span<uint8_t>, AsyncHandleResult) {
  return HandleResult::NotSupported;
}

HandleResult ExternalClientHandler::HandleBackward(Span<uint8_t> block, AsyncHandleResult status) {
  if (status != AsyncHandleResult::Ok) return HandleResult::Success;
  try {
    std::lock_guard lock(m_mutex);
    if (!m_client) return HandleResult::NoReceiver;
    // Zero and negative results both count as a failed write.
    if (m_client->Write(block.data, block.size) > 0) return HandleResult::Success;
    CALM_LOG(kLogTrace, "Не удалось записать данные в сокет. Возможно отключился клиент.");
    return HandleResult::WriteError;
  } catch (const std::exception& error) {
    CALM_LOG(kLogError, std::string("Исключение при записи: ") + error.what());
    return HandleResult::WriteError;
  }
}

void ExternalClientHandler::Post(Self self, std::function<void(ExternalClientHandler&)> body) {
  // Taken out before the call because self is moved in the same argument list, whose evaluation
  // order is not fixed.
  const std::shared_ptr<GlobalStrand> strand = self->m_strand;
  std::atomic<int64_t>& pending = self->m_pending_tasks;
  PostHoldingSelf(std::move(self), strand, pending, std::move(body));
}

void ExternalClientHandler::OnClientReadyRead(Self self, uint64_t serial) {
  try {
    self->ReadTask(serial);
  } catch (const std::exception& error) {
    CALM_LOG(kLogError, std::string("Исключение при чтении: ") + error.what());
  }
  // The owner may have let the adapter go meanwhile: its destructor then runs on the pool, not
  // inside the connection's callback.
  ReleaseOffStrand(std::move(self));
}

void ExternalClientHandler::OnClientDisconnected(Self self, uint64_t serial) {
  Post(std::move(self),
       [serial](ExternalClientHandler& adapter) { adapter.DisconnectedTask(serial); });
}

void ExternalClientHandler::ReadTask(uint64_t serial) {
  // Held across the hand-over: the reads of a replaced connection and of its successor arrive on
  // different network strands and must not reach the line handler at once.
  std::lock_guard forward_lock(m_forward_mutex);
  {
    std::lock_guard lock(m_mutex);
    if (serial != m_client_serial || !m_client) return;
    m_client->ReadAllInto(m_read_bytes);
    // Read and dropped: what follows a lost stream is not handed on.
    if (serial == m_lost_serial) return;
  }
  if (m_read_bytes.empty()) return;
  if (PassForward({m_read_bytes.data(), m_read_bytes.size(), true}, AsyncHandleResult::Ok) !=
      HandleResult::StreamLost) {
    return;
  }
  // The protocol handler has logged why. Closing is reported back through on_disconnected, which
  // tells the owner as for any other end of the connection.
  std::lock_guard lock(m_mutex);
  if (serial != m_client_serial || !m_client) return;
  m_lost_serial = serial;
  m_client->Close();
}

void ExternalClientHandler::DisconnectedTask(uint64_t serial) {
  std::shared_ptr<IExternalClient> dropped;  // let go after the lock, see the destructor
  std::lock_guard lock(m_mutex);
  if (serial == m_client_serial) {
    dropped = std::move(m_client);
    if (m_disconnect_callback) m_disconnect_callback();
  } else if (serial == m_previous_serial) {
    dropped = std::move(m_previous_client);
  }
}

}  // namespace calm_nest::external_client_handler_factory
