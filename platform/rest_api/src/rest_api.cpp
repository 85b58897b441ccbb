/*
 * Brings the MQTT side and the HTTP server with its REST service up and down as one unit. Start
 * builds everything in local variables and moves it into the members under m_mutex at the end;
 * Stop moves it out under the same mutex and then stops each part without the lock. The getters
 * and OnDeviceConnected find either a null pointer or a part Start has finished setting up. The
 * registry and the hub must be set before Start, which copies both.
 */
#include "rest_api.h"

#include <csignal>
#include <exception>
#include <string>
#include <string_view>

#include "calm_nest/globals.h"
#include "calm_nest/log.h"
#include "calm_nest/object_ids.h"
#include "mqtt_settings.h"

namespace calm_nest::rest_api {

namespace {

constexpr std::string_view kHttpServerId = object_ids::kHttpServer;

// The SIGHUP handling that was in force before Start, put back by Stop. It belongs to the whole
// process, as signal handling does, not to one object.
struct sigaction g_previous_sighup {};

// Runs in signal context, so whatever is called from here has to be async-signal-safe.
void OnSighup(int) { KeyStore::ReloadAllFromSignal(); }

}  // namespace

// Covers an owner that drops the object without stopping it; after an earlier Stop this does
// nothing.
RestApi::~RestApi() { Stop(); }

// Returns false only when a std::exception ends the start. An MQTT side that does not start, or a
// port that cannot be listened on, is logged and the rest goes on, so true does not mean that the
// REST API is reachable. A call while already started changes nothing.
bool RestApi::Start() {
  {
    std::lock_guard lock(m_mutex);
    if (m_started) return true;
  }
  try {
    const LoadedRestSettings loaded = ReadRestSettings(kSettingsFile);
    if (const std::string problem = DescribeDefaults(loaded); !problem.empty()) {
      CALM_LOG(kLogError, problem);
    }
    const RestSettings& settings = loaded.settings;

    std::function<DeviceRegistry()> registry;
    std::weak_ptr<IConnectionHub> hub;
    {
      // Copied so that the calls into the hub and the registry below run without the mutex.
      std::lock_guard lock(m_mutex);
      registry = m_registry;
      hub = m_hub;
    }
    if (!registry) registry = [] { return DeviceRegistry{}; };
    auto mqtt = std::make_shared<MqttBridge>(kSettingsFile, registry);
    // The hub has joined its cluster before it starts this object.
    if (const auto locked = hub.lock()) {
      const ClusterView cluster = locked->GetClusterView(false);
      if (cluster.enabled) {
        // The hub owns this object, so a strong pointer in this callback would close a circle and
        // keep both alive. Once the hub is gone, no other owner is reported.
        mqtt->SetCluster(cluster.node, [hub](const DeviceId& device) -> std::optional<std::string> {
          if (const auto owner_hub = hub.lock()) return owner_hub->GetOtherOwner(device);
          return std::nullopt;
        });
      }
    }
    mqtt->SetOrigin(CALMNEST_VERSION, StatusPageUrl(settings, HostName()));
    if (!mqtt->Start()) CALM_LOG(kLogError, "MQTT side not started");

    std::shared_ptr<RestService> service;
    std::shared_ptr<IHttpServer> http;
    bool sighup = false;
    if (settings.port == 0) {
      CALM_LOG(kLogInfo, "REST API off ([RestApi] PORT = 0)");
    } else {
      service = std::make_shared<RestService>(
          settings, hub, mqtt, [](int level, const std::string& text) { CALM_LOG(level, text); });
      // The cast gives null both when nothing was created and when the object is no IHttpServer,
      // so one check covers both.
      http = std::dynamic_pointer_cast<IHttpServer>(
          GlobalCreator::CreateObject(std::string(kHttpServerId)));
      if (!http) {
        CALM_LOG(kLogError, "cannot create " + std::string(kHttpServerId) + "; REST API off");
        service.reset();
      } else {
        // The server's handlers hold the service weakly, and the service's counter callback holds
        // the server weakly, so neither keeps the other alive. A late call finds nothing to lock
        // and does nothing.
        std::weak_ptr<RestService> weak = service;
        http->SetOptions(
            {settings.bind_address, settings.tls, settings.max_body_bytes, 0, ListenerRole::kRest});
        // Before Start: no request reads the counters earlier.
        service->SetListenerCounters(
            [weak_http = std::weak_ptr<IHttpServer>(http)]() -> std::vector<ListenerCounters> {
              if (const auto server = weak_http.lock()) return server->GetListenerCounters();
              return {};
            });
        http->SetFallbackHandler(
            [weak](std::unique_ptr<IHttpRequest> request, HttpResponder respond) {
              if (auto self = weak.lock()) self->Handle(std::move(request), std::move(respond));
            });
        http->SetErrorFormatter([weak](uint32_t status, HttpHeaders& headers, std::string& body) {
          if (auto self = weak.lock()) self->FormatError(status, headers, body);
        });
        // The handlers are in place by now, since requests may come in as soon as the port is
        // open. On failure only the REST half is taken down; the MQTT side stays.
        if (!http->Start(settings.port)) {
          CALM_LOG(kLogError, "REST API cannot listen on " + settings.bind_address + " port " +
                                  std::to_string(settings.port) + "; REST API off");
          http.reset();
          service->Stop();
          service.reset();
        } else {
          CALM_LOG(kLogInfo, std::string("REST API on ") + (settings.tls ? "https" : "http") +
                                 "://" + settings.bind_address + ":" +
                                 std::to_string(settings.port) + "/api/v1 (keys in \"" +
                                 settings.api_keys_file + "\")");
          const StatusPage& page = service->Page();
          if (page.Missing().empty()) {
            CALM_LOG(kLogInfo, std::string("Status page on ") + (settings.tls ? "https" : "http") +
                                   "://" + settings.bind_address + ":" +
                                   std::to_string(settings.port) + "/ (files from \"" + page.Dir() +
                                   "\")");
          } else {
            std::string missing;
            for (const std::string& file : page.Missing()) {
              missing += (missing.empty() ? "" : ", ") + file;
            }
            CALM_LOG(kLogWarning, "Status page not served: [RestApi] WEB_DIR \"" + page.Dir() +
                                      "\" lacks " + missing + "; the API works without it");
          }
          if (!settings.tls && !IsLoopbackAddress(settings.bind_address)) {
            CALM_LOG(kLogWarning, "REST API binds " + settings.bind_address +
                                      " without TLS: API keys cross the network in the clear; "
                                      "set [RestApi] TLS = 1");
          }
          struct sigaction action {};
          action.sa_handler = OnSighup;
          sigemptyset(&action.sa_mask);
          // SA_RESTART lets system calls that the signal interrupts resume where they can, instead
          // of failing with EINTR.
          action.sa_flags = SA_RESTART;
          // Stop restores the old handling only if this succeeded; otherwise g_previous_sighup
          // holds nothing to put back.
          sighup = sigaction(SIGHUP, &action, &g_previous_sighup) == 0;
        }
      }
    }
    std::lock_guard lock(m_mutex);
    m_mqtt = std::move(mqtt);
    m_service = std::move(service);
    m_http = std::move(http);
    m_sighup_installed = sighup;
    m_started = true;
    return true;
  } catch (const std::exception& error) {
    CALM_LOG(kLogError, std::string("REST API not started: ") + error.what());
  }
  return false;
}

void RestApi::Stop() {
  std::shared_ptr<MqttBridge> mqtt;
  std::shared_ptr<RestService> service;
  std::shared_ptr<IHttpServer> http;
  bool sighup = false;
  {
    // Clearing m_started and taking the pointers in one step makes a second Stop return at once.
    // The stops below run unlocked, because a thread they wait for may itself need m_mutex in a
    // getter or in OnDeviceConnected.
    std::lock_guard lock(m_mutex);
    if (!m_started) return;
    m_started = false;
    mqtt = std::move(m_mqtt);
    service = std::move(m_service);
    http = std::move(m_http);
    sighup = std::exchange(m_sighup_installed, false);
  }
  try {
    if (sighup) sigaction(SIGHUP, &g_previous_sighup, nullptr);
    // Users stop before what they use: the server calls the service, and the service was given the
    // MQTT side.
    if (http) http->Stop();
    if (service) service->Stop();
    if (mqtt) mqtt->Stop();
  } catch (const std::exception& error) {
    CALM_LOG(kLogError, std::string("REST API stop failed: ") + error.what());
  }
}

std::shared_ptr<IDeviceListener> RestApi::GetDeviceListener() {
  // The returned pointer shares ownership of the whole object, so a held listener keeps it alive.
  // The object must itself be owned by a shared_ptr, or shared_from_this throws.
  return std::shared_ptr<IDeviceListener>(shared_from_this(), this);
}

void RestApi::SetDeviceRegistry(std::function<DeviceRegistry()> registry) {
  // Start works on a copy, so a registry set later takes effect only at the next start.
  std::lock_guard lock(m_mutex);
  m_registry = std::move(registry);
}

void RestApi::SetConnectionHub(std::weak_ptr<IConnectionHub> hub) {
  std::lock_guard lock(m_mutex);
  m_hub = std::move(hub);
}

MqttStatus RestApi::GetMqttStatus() {
  std::lock_guard lock(m_mutex);
  return m_mqtt ? m_mqtt->GetStatus() : MqttStatus{};
}

uint64_t RestApi::GetHttpRequestRate() {
  std::lock_guard lock(m_mutex);
  // In tenths of a request per second: 125 means 12.5.
  return m_service ? m_service->RequestRateTenths() : 0;
}

uint16_t RestApi::GetMqttRegisterCount(DeviceId device) {
  std::lock_guard lock(m_mutex);
  return m_mqtt ? m_mqtt->GetRegisterCount(device) : 0;
}

void RestApi::OnDeviceConnected(DeviceRecord record) {
  std::shared_ptr<MqttBridge> mqtt;
  {
    std::lock_guard lock(m_mutex);
    // The copied pointer keeps the bridge alive through the call even if Stop runs meanwhile.
    // Before Start has finished there is no bridge and the record is dropped.
    mqtt = m_mqtt;
  }
  if (mqtt) mqtt->OnDeviceConnected(record);
}

}  // namespace calm_nest::rest_api
