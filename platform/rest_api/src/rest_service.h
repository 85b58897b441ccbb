#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "call_workers.h"
#include "calm_nest/i_connection_hub.h"
#include "calm_nest/network/i_http_server.h"
#include "http_stats.h"
#include "key_store.h"
#include "mqtt_bridge.h"
#include "rest_documents.h"
#include "rest_settings.h"
#include "status_page.h"

namespace calm_nest::rest_api {

// The REST routes: checks keys, parses requests, reads the hub and answers with JSON, problem
// documents or the metrics text. Register reads and writes, and journal reads from the database,
// go to the call workers, since they block their caller; everything else is answered on the
// calling (network) thread from copies the hub hands out.
//
// Owned by the REST API object and, while requests are in progress, by them. Handle and the
// getters run on any thread; the hub is held weakly and its getters take their own lock, so this
// class calls the hub with no lock of its own held. It keeps no mutable state beyond the key
// store's and the counters', which guard themselves.
class RestService : public std::enable_shared_from_this<RestService> {
 public:
  using Clock = std::chrono::steady_clock;

  RestService(const RestSettings& settings, std::weak_ptr<IConnectionHub> hub,
              std::shared_ptr<MqttBridge> mqtt, KeyStore::LogFn log);
  ~RestService();

  void Handle(std::unique_ptr<IHttpRequest> request, HttpResponder respond);
  // The server's own answers (malformed request, body or headers too large), as problem documents.
  void FormatError(uint32_t status, HttpHeaders& headers, std::string& body);

  // The network plug-in's connection counters for /metrics; set once, before the first request.
  void SetListenerCounters(std::function<std::vector<ListenerCounters>()> counters) {
    m_listener_counters = std::move(counters);
  }

  void ReloadKeys() { m_keys.Reload(); }
  const StatusPage& Page() const { return m_page; }
  uint64_t RequestRateTenths() { return m_stats.RateTenths(Clock::now()); }
  // Ends the register calls; the ones still queued are dropped (their requests get 500).
  void Stop() { m_workers.Stop(); }

 private:
  struct Route;

  void Answer(const HttpResponder& respond, uint32_t status, HttpHeaders headers,
              std::string_view body);
  void Problem(const HttpResponder& respond, uint32_t status, std::string_view detail,
               HttpHeaders headers = {});
  void Json(const HttpResponder& respond, uint32_t status, const nlohmann::json& document);

  void HandleApi(IHttpRequest& request, const std::vector<std::string_view>& segments,
                 const VerifiedKey& key, const HttpResponder& respond);
  void ServePageFile(const StatusPage::File& file, std::string_view method,
                     const HttpResponder& respond);
  void ListDevices(IHttpRequest& request, const HttpResponder& respond);
  // Lets the device's next registration pin its password again (the operator re-keys a device).
  void ClearPin(const DeviceId& id, const HttpResponder& respond);
  void ShowDevice(const DeviceId& id, const HttpResponder& respond);
  void ReadRegisters(const DeviceId& id, IHttpRequest& request, const HttpResponder& respond);
  // Every write handed to the device leaves an INFO line naming the key, the device and the
  // registers.
  void WriteRegisters(const DeviceId& id, IHttpRequest& request, const std::string& key_name,
                      const HttpResponder& respond);
  // The journal from the history database, paged by line id; the in-memory journal when the
  // database is not kept or cannot be read and no cursor was asked for.
  void ShowJournal(IHttpRequest& request, const HttpResponder& respond);
  void ShowMetrics(const HttpResponder& respond);
  // 503 while a service the server was set up to use is down (MQTT broker, history database, the
  // cluster's bus), 200 otherwise; the same document either way.
  void ShowHealth(const HttpResponder& respond);
  // Every device a node of the cluster owns, with its owner, from the cluster's local copy.
  void ShowCluster(IHttpRequest& request, const HttpResponder& respond);
  // What the status page shows besides devices and journal: MQTT, HTTP rate, the key's scope.
  void ShowStatus(KeyScope scope, const HttpResponder& respond);

  // The device's dispatcher when register calls can go to it now; otherwise answers the problem
  // (404 unknown, 409 Modbus, 503 offline) and gives nothing.
  std::shared_ptr<IDispatcher> RegisterTarget(const DeviceId& id, const HttpResponder& respond);
  // Queues a call (`what` names it in the problem details) with the call time-out; 503 when the
  // queue is full.
  void PostCall(const HttpResponder& respond, std::function<void(const HttpResponder&)> call,
                std::string_view what = "register call");

  LiveDevice Live(const DeviceId& id, const std::shared_ptr<IDeviceRelay>& relay);

  const RestSettings m_settings;
  const std::weak_ptr<IConnectionHub> m_hub;
  const std::shared_ptr<MqttBridge> m_mqtt;
  KeyStore m_keys;
  HttpStats m_stats;
  CallWorkers m_workers;
  const StatusPage m_page;
  std::function<std::vector<ListenerCounters>()> m_listener_counters;  // set before requests
};

}  // namespace calm_nest::rest_api
