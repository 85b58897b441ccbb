#include "communication_gate.h"

#include "calm_nest/globals.h"
#include "calm_nest/log.h"
#include "calm_nest/object.h"

namespace calm_nest::connection_hub {

CommunicationServer::CommunicationServer(std::string object_id, uint32_t port)
    : m_object_id(std::move(object_id)), m_port(port) {}

CommunicationServer::~CommunicationServer() { Stop(); }

bool CommunicationServer::Start(ClientsReceiver on_clients) {
  if (m_state == 1) return true;
  {
    std::lock_guard lock(m_mutex);
    m_on_clients = std::move(on_clients);
  }
  auto object = GlobalCreator::CreateObject(m_object_id);
  if (!object) {
    CALM_LOG(kLogError, "Не удалось создать объект. UUID = " + m_object_id);
    return false;
  }
  auto server = std::dynamic_pointer_cast<IExternalServer>(object);
  if (!server) return false;
  std::weak_ptr<CommunicationServer> weak = weak_from_this();
  if (!server->Start(m_port, [weak] {
        if (auto self = weak.lock()) self->OnClientsWaiting();
      })) {
    CALM_LOG(kLogError, "Не удалось запустить сервер на порту " + std::to_string(m_port));
    return false;
  }
  m_server = std::move(server);
  m_state = 1;
  CALM_LOG(kLogTrace, "Сервер успешно запущен");
  return true;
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
  auto clients = server->TakeNewClients();
  if (!clients.empty()) receiver(std::move(clients));
}

void CommunicationServer::Stop() {
  if (m_state != 1) return;
  std::shared_ptr<IExternalServer> server;
  {
    std::lock_guard lock(m_mutex);
    server.swap(m_server);
    m_on_clients = nullptr;
  }
  server->Stop();
  m_state = 0;
}

CommunicationGate::~CommunicationGate() { Stop(); }

bool CommunicationGate::Start(ClientReceiver on_new_client, const std::vector<uint32_t>& ports,
                              bool ssl) {
  std::lock_guard lock(m_mutex);
  if (m_state == 1) return true;
  m_on_new_client = std::move(on_new_client);
  for (uint32_t port : ports) {
    auto server = std::make_shared<CommunicationServer>(ssl ? kSslServerId : kTcpServerId, port);
    if (server->Start([this](std::vector<std::shared_ptr<IExternalClient>>&& clients) {
          OnNewClients(std::move(clients));
        })) {
      m_servers[port] = std::move(server);
      CALM_LOG(kLogTrace, "Запущен сервер на порту " + std::to_string(port));
    } else {
      CALM_LOG(kLogError, "Не удалось запустить сервер на порту " + std::to_string(port));
    }
  }
  if (m_servers.empty()) return false;
  if (m_servers.size() < ports.size()) CALM_LOG(kLogError, "Запущены не все сервера.");
  m_state = 1;
  return true;
}

void CommunicationGate::OnNewClients(std::vector<std::shared_ptr<IExternalClient>>&& clients) {
  std::lock_guard lock(m_mutex);
  if (m_state != 1) return;
  CALM_LOG(kLogTrace, "Новые подключения. Количество: " + std::to_string(clients.size()));
  for (const auto& client : clients) m_on_new_client(client);
}

void CommunicationGate::Stop() {
  {
    std::lock_guard lock(m_mutex);
    if (m_state != 1) return;
    m_state = 0;
  }
  for (auto& [port, server] : m_servers) server->Stop();
  m_servers.clear();
}

bool CommunicationGate::IsStarted() {
  std::lock_guard lock(m_mutex);
  return m_state == 1;
}

}  // namespace calm_nest::connection_hub
