#include "communication_gate.h"

#include "calm_nest/globals.h"
#include "calm_nest/log.h"
#include "calm_nest/object.h"

namespace calm_nest::connection_hub {

CommunicationServer::CommunicationServer(std::string object_id, uint32_t port, ListenerRole role)
    : m_object_id(std::move(object_id)), m_port(port), m_role(role) {}

CommunicationServer::~CommunicationServer() { Stop(); }

bool CommunicationServer::Start(ClientsReceiver on_clients) {
  if (IsStarted()) return true;
  auto object = GlobalCreator::CreateObject(m_object_id);
  if (!object) {
    CALM_LOG(kLogError, "Не удалось создать объект. UUID = " + m_object_id);
    return false;
  }
  auto server = std::dynamic_pointer_cast<IExternalServer>(object);
  if (!server) return false;
  server->SetRole(m_role);
  // Published before the server starts: its first notification may run on a network thread
  // before Start returns, and it must find both the server and the receiver, or the connections
  // it announces would wait for the next one.
  {
    std::lock_guard lock(m_mutex);
    m_on_clients = std::move(on_clients);
    m_server = server;
  }
  std::weak_ptr<CommunicationServer> weak = weak_from_this();
  if (!server->Start(m_port, [weak] {
        if (auto self = weak.lock()) self->OnClientsWaiting();
      })) {
    CALM_LOG(kLogError, "Не удалось запустить сервер на порту " + std::to_string(m_port));
    std::lock_guard lock(m_mutex);
    m_server.reset();
    m_on_clients = nullptr;
    return false;
  }
  {
    std::lock_guard lock(m_mutex);
    m_state = 1;
  }
  CALM_LOG(kLogTrace, "Сервер успешно запущен");
  return true;
}

bool CommunicationServer::IsStarted() {
  std::lock_guard lock(m_mutex);
  return m_state == 1;
}

void CommunicationServer::OnClientsWaiting() {
  std::shared_ptr<IExternalServer> server;
  ClientsReceiver receiver;
  {
    std::lock_guard lock(m_mutex);
    server = m_server;
    receiver = m_on_clients;
  }
  if (!server || !receiver) return;
  // Works on copies taken under the lock, so a Stop running meanwhile cannot pull the server or
  // receiver away.
  auto clients = server->TakeNewClients();
  if (!clients.empty()) receiver(std::move(clients));
}

void CommunicationServer::Stop() {
  std::shared_ptr<IExternalServer> server;
  {
    std::lock_guard lock(m_mutex);
    if (m_state != 1) return;
    m_state = 0;
    // m_server is set here, because m_state becomes 1 only after Start has published it.
    server.swap(m_server);
    m_on_clients = nullptr;
  }
  server->Stop();
}

CommunicationGate::~CommunicationGate() { Stop(); }

bool CommunicationGate::Start(ClientReceiver on_new_client, const std::vector<uint32_t>& ports,
                              bool ssl, bool held) {
  std::lock_guard lock(m_mutex);
  if (m_state == 1) return true;
  m_on_new_client = std::move(on_new_client);
  m_held = held;
  for (uint32_t port : ports) {
    auto server = std::make_shared<CommunicationServer>(
        std::string(ssl ? kSslServerId : kTcpServerId), port, m_role);
    if (server->Start([this](std::vector<std::shared_ptr<IExternalClient>>&& clients) {
          OnNewClients(std::move(clients));
        })) {
      m_servers[port] = std::move(server);
      CALM_LOG(kLogTrace, "Запущен сервер на порту " + std::to_string(port));
    } else {
      CALM_LOG(kLogError, "Не удалось запустить сервер на порту " + std::to_string(port));
    }
  }
  if (m_servers.empty()) {
    m_held = false;
    return false;
  }
  if (m_servers.size() < ports.size()) CALM_LOG(kLogError, "Запущены не все сервера.");
  m_state = 1;
  return true;
}

void CommunicationGate::OnNewClients(std::vector<std::shared_ptr<IExternalClient>>&& clients) {
  std::vector<std::shared_ptr<IExternalClient>> dropped;  // released after the lock
  {
    std::lock_guard lock(m_mutex);
    if (m_state != 1) {
      dropped = std::move(clients);
    } else if (m_held) {
      for (auto& client : clients) {
        // With 4090 connections waiting and 10 arriving, 6 are queued and 4 dropped.
        if (m_waiting.size() < kMaxWaitingConnections) {
          m_waiting.push_back(std::move(client));
        } else {
          dropped.push_back(std::move(client));
        }
      }
      CALM_LOG(kLogDebug, "Подключения ждут завершения запуска. Количество: " +
                              std::to_string(m_waiting.size()));
    } else {
      CALM_LOG(kLogTrace, "Новые подключения. Количество: " + std::to_string(clients.size()));
      // Delivered under the lock, so batches reach the receiver one after another and cannot
      // overtake the queue that Release is emptying.
      for (const auto& client : clients) m_on_new_client(client);
    }
  }
  if (!dropped.empty()) {
    CALM_LOG(kLogDebug, "Подключения закрыты: шлюз не принимает подключений. Количество: " +
                            std::to_string(dropped.size()));
  }
}

void CommunicationGate::Release() {
  std::lock_guard lock(m_mutex);
  // Does nothing for a gate that failed to open, was stopped or was already released.
  if (!m_held) return;
  m_held = false;
  if (m_waiting.empty()) return;
  CALM_LOG(kLogTrace, "Новые подключения. Количество: " + std::to_string(m_waiting.size()));
  for (const auto& client : m_waiting) m_on_new_client(client);
  m_waiting.clear();
}

void CommunicationGate::Stop() {
  std::vector<std::shared_ptr<IExternalClient>> waiting;  // released after the lock
  {
    std::lock_guard lock(m_mutex);
    if (m_state != 1) return;
    m_state = 0;
    m_held = false;
    waiting.swap(m_waiting);
  }
  if (!waiting.empty()) {
    CALM_LOG(kLogDebug, "Подключения закрыты: шлюз остановлен до завершения запуска. Количество: " +
                            std::to_string(waiting.size()));
  }
  // Stopped without m_mutex, since a network thread may be inside OnNewClients waiting for it;
  // that thread then sees m_state 0 and drops its batch.
  for (auto& [port, server] : m_servers) server->Stop();
  m_servers.clear();
}

bool CommunicationGate::IsStarted() {
  std::lock_guard lock(m_mutex);
  return m_state == 1;
}

}  // namespace calm_nest::connection_hub
