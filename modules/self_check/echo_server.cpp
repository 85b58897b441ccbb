#include "echo_server.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "calm_nest/globals.h"
#include "calm_nest/release_off_strand.h"

namespace calm_nest::self_check {

namespace {

constexpr bool kFirstPool = false;

}  // namespace

// The echo server reports nothing (its callers see Start's result); the failures swallowed below
// cannot leave a half-updated client table behind.

EchoServer::EchoServer() {
  try {
    m_strand = GlobalExecutor::CreateStrand(kFirstPool);
  } catch (const std::exception&) {
    m_strand.reset();
  }
}

EchoServer::~EchoServer() { Stop(); }

bool EchoServer::Start(uint32_t port) {
  if (!m_strand || !m_strand->m_move_post_function) return false;
  try {
    std::shared_ptr<IExternalServer> server;
    {
      std::lock_guard lock(m_mutex);
      server = m_server;
    }
    if (!server) {
      auto created = std::dynamic_pointer_cast<IExternalServer>(
          GlobalCreator::CreateObject(std::string(kTcpServerId)));
      std::lock_guard lock(m_mutex);
      if (!m_server) m_server = std::move(created);
      server = m_server;
    }
    if (!server) return false;
    server->SetRole(ListenerRole::kSelfCheck);
    return server->Start(port, [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        self->OnClientsWaiting();
        ReleaseOffStrand(std::move(self));
      }
    });
  } catch (const std::exception&) {
    return false;
  }
}

void EchoServer::Stop() {
  std::shared_ptr<IExternalServer> server;
  {
    std::lock_guard lock(m_mutex);
    // Swapping makes a second Stop find nothing and return, and lets a later Start create a new
    // listener.
    server.swap(m_server);
  }
  if (!server) return;
  // Returns only once a notification running on another thread has finished, so no client can be
  // added behind the table taken below.
  try {
    server->Stop();
  } catch (const std::exception&) {
  }
  std::unordered_map<uint64_t, std::shared_ptr<IExternalClient>> clients;
  {
    std::lock_guard lock(m_mutex);
    clients.swap(m_clients);
  }
  for (auto& [id, client] : clients) {
    // Caught per client, so one failure does not leave the others' callbacks attached.
    try {
      client->ResetCallbacks();
    } catch (const std::exception&) {
    }
  }
}

bool EchoServer::IsStarted() {
  std::shared_ptr<IExternalServer> server;
  {
    std::lock_guard lock(m_mutex);
    server = m_server;
  }
  try {
    return server && server->IsStarted();
  } catch (const std::exception&) {
    return false;
  }
}

std::map<uint64_t, std::shared_ptr<IExternalClient>> EchoServer::Clients() {
  std::lock_guard lock(m_mutex);
  return {m_clients.begin(), m_clients.end()};
}

void EchoServer::OnClientsWaiting() {
  try {
    std::shared_ptr<IExternalServer> server;
    {
      std::lock_guard lock(m_mutex);
      server = m_server;
    }
    if (!server) return;
    std::vector<std::shared_ptr<IExternalClient>> clients = server->TakeNewClients();
    if (clients.empty()) return;
    const Weak weak = weak_from_this();
    std::lock_guard lock(m_mutex);
    for (auto& client : clients) {
      if (!client) continue;
      // Null entries are skipped first and use up no id. Stop does not reset the counter, so ids
      // are not reused after a restart.
      const uint64_t id = ++m_last_client_id;
      // The mutex stays held until the client is in the table. A read task posted as soon as the
      // callbacks are set waits for it in EchoBack and then finds its id.
      client->SetCallbacks(
          [weak, strand = m_strand, id] { OnClientReadyRead(weak, strand, id); },
          [weak, strand = m_strand, id] { OnClientDisconnected(weak, strand, id); }, {}, {}, {});
      m_clients.emplace(id, std::move(client));
    }
  } catch (const std::exception&) {
  }
}

void EchoServer::OnClientReadyRead(const Weak& weak, const std::shared_ptr<GlobalStrand>& strand,
                                   uint64_t id) {
  PostToStrand(weak, strand, id, &EchoServer::EchoBack);
}

void EchoServer::OnClientDisconnected(const Weak& weak, const std::shared_ptr<GlobalStrand>& strand,
                                      uint64_t id) {
  PostToStrand(weak, strand, id, &EchoServer::RemoveClient);
}

void EchoServer::PostToStrand(const Weak& weak, const std::shared_ptr<GlobalStrand>& strand,
                              uint64_t id, void (EchoServer::*body)(uint64_t)) {
  if (!strand || !strand->m_move_post_function) return;
  try {
    strand->m_move_post_function([weak, id, body] {
      auto self = weak.lock();
      if (!self) return;
      // Exceptions end here so that the release below is still reached.
      try {
        ((*self).*body)(id);
      } catch (const std::exception&) {
      }
      ReleaseOffStrand(std::move(self));
    });
  } catch (const std::exception&) {
  }
}

void EchoServer::EchoBack(uint64_t id) {
  std::shared_ptr<IExternalClient> client;
  {
    std::lock_guard lock(m_mutex);
    const auto it = m_clients.find(id);
    // Gone already: removed by its disconnection or by Stop.
    if (it == m_clients.end()) return;
    // The copied pointer keeps the connection alive after the unlock, even if Stop empties the
    // table meanwhile.
    client = it->second;
  }
  std::vector<uint8_t> bytes = client->ReadAll();
  // An earlier task may have read this one's bytes already: two notifications followed by one read
  // of {1, 2, 3} yield the single answer {3, 2, 1}.
  if (bytes.empty()) return;
  std::reverse(bytes.begin(), bytes.end());
  client->Write(bytes);
}

void EchoServer::RemoveClient(uint64_t id) {
  std::shared_ptr<IExternalClient> client;
  {
    std::lock_guard lock(m_mutex);
    const auto it = m_clients.find(id);
    if (it == m_clients.end()) return;
    // Taken out of the table before the callbacks are reset, so tasks still queued for this id
    // find nothing and the reset runs without the mutex.
    client = std::move(it->second);
    m_clients.erase(it);
  }
  client->ResetCallbacks();
}

}  // namespace calm_nest::self_check
