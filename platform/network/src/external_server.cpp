/*
 * Runs at most one Listener at a time, and a set m_listener is what counts as started. Start puts
 * together the settings, the TLS context where needed and the budget, and hands them to a new
 * Listener; Stop takes it out under m_mutex and closes it with the mutex free. Standard exceptions
 * from either are logged and not passed on.
 */
#include "external_server.h"

#include <exception>

#include "calm_nest/log.h"
#include "listener.h"
#include "tls_context_factory.h"

namespace calm_nest::network {

ExternalServer::ExternalServer(bool tls, std::optional<NetworkSettings> settings)
    : m_tls(tls), m_fixed_settings(std::move(settings)) {}

ExternalServer::~ExternalServer() { Stop(); }

bool ExternalServer::Start(uint32_t port, std::function<void()> on_new_clients) {
  try {
    std::lock_guard lock(m_mutex);
    if (m_listener) return true;
    m_runtime_use = std::make_unique<IoRuntimeUse>();
    const NetworkSettings settings = m_fixed_settings.value_or(IoRuntime::Instance().Settings());
    std::shared_ptr<boost::asio::ssl::context> tls_context;
    if (m_tls) {
      tls_context = TlsContextFactory::Create(settings);
      if (!tls_context) {
        CALM_LOG(kLogError,
                 "cannot listen on port " + std::to_string(port) + ": no usable TLS certificate");
        m_runtime_use.reset();
        return false;
      }
    }
    auto listener = std::make_shared<Listener>(settings, std::move(tls_context),
                                               BudgetFor(m_fixed_settings, settings, m_role));
    if (!listener->Start(port, std::move(on_new_clients))) {
      m_runtime_use.reset();
      return false;
    }
    // Stored only after it has started, so after a refused port the next Start tries afresh.
    m_listener = std::move(listener);
    return true;
  } catch (const std::exception& error) {
    CALM_LOG(kLogError, "cannot listen on port " + std::to_string(port) + ": " + error.what());
  }
  return false;
}

void ExternalServer::Stop() {
  try {
    std::shared_ptr<Listener> listener;
    std::unique_ptr<IoRuntimeUse> runtime_use;
    {
      std::lock_guard lock(m_mutex);
      if (!m_listener) return;
      // Of several threads in Stop, one gets the listener; the others find none and return without
      // waiting for the close to finish.
      listener = std::move(m_listener);
      m_listener.reset();
      runtime_use.swap(m_runtime_use);
    }
    listener->Stop();
    // Locals are destroyed in reverse order, which would end runtime_use first, so the listener is
    // let go explicitly here.
    listener.reset();
  } catch (const std::exception& error) {
    CALM_LOG(kLogError, std::string("stop failed: ") + error.what());
  }
}

bool ExternalServer::IsStarted() {
  std::lock_guard lock(m_mutex);
  return m_listener != nullptr;
}

std::vector<std::shared_ptr<IExternalClient>> ExternalServer::TakeNewClients() {
  std::shared_ptr<Listener> listener;
  {
    std::lock_guard lock(m_mutex);
    // The copy keeps the listener alive if Stop runs during the call below, which is made without
    // m_mutex.
    listener = m_listener;
  }
  if (!listener) return {};
  try {
    return listener->TakeNewClients();
  } catch (const std::exception& error) {
    CALM_LOG(kLogError, std::string("cannot hand over connections: ") + error.what());
  }
  return {};
}

void ExternalServer::SetRole(ListenerRole role) {
  std::lock_guard lock(m_mutex);
  // Start reads the role when it picks the budget, so a change on a running server counts from its
  // next Start.
  m_role = role;
}

ListenerCounters ExternalServer::GetCounters() {
  std::lock_guard lock(m_mutex);
  return m_listener ? m_listener->Budget().Counters() : ListenerCounters{};
}

uint16_t ExternalServer::GetLocalPort() {
  std::lock_guard lock(m_mutex);
  return m_listener ? m_listener->LocalPort() : 0;
}

}  // namespace calm_nest::network
