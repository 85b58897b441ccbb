#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "calm_nest/i_connection_hub.h"
#include "calm_nest/network/i_http_server.h"
#include "calm_nest/network/i_rest_api.h"
#include "calm_nest/object.h"
#include "mqtt_bridge.h"
#include "rest_service.h"
#include "rest_settings.h"

namespace calm_nest::rest_api {

// object_ids::kRestApi: the REST API object the hub creates (IRestApi).
// Start reads [RestApi], starts the HTTP(S) server of the network plug-in with the REST routes
// and the MQTT side; the hub's device records go to the MQTT side.
//
// Owned by the hub, which calls SetDeviceRegistry and SetConnectionHub, then Start, on the main
// thread; the getters run on the dashboard's timer, OnDeviceConnected on whatever thread admits a
// device, with the hub's lock held, so it only forwards to the MQTT side and never calls the hub.
// m_mutex guards the members set by Start and Stop; no call into another object is made under it
// except the getters of the MQTT side and the service, which never block.
class RestApi final : public BaseObject,
                      public IRestApi,
                      public IDeviceListener,
                      public std::enable_shared_from_this<RestApi> {
 public:
  RestApi() = default;
  ~RestApi() override;
  RestApi(const RestApi&) = delete;
  RestApi& operator=(const RestApi&) = delete;

  bool Start() override;
  void Stop() override;
  std::shared_ptr<IDeviceListener> GetDeviceListener() override;
  void SetDeviceRegistry(std::function<DeviceRegistry()> registry) override;
  MqttStatus GetMqttStatus() override;
  uint64_t GetHttpRequestRate() override;
  uint16_t GetMqttRegisterCount(DeviceId device) override;
  void SetConnectionHub(std::weak_ptr<IConnectionHub> hub) override;

  void OnDeviceConnected(DeviceRecord record) override;

 private:
  std::mutex m_mutex;
  std::function<DeviceRegistry()> m_registry;  // guarded by m_mutex
  std::weak_ptr<IConnectionHub> m_hub;         // guarded by m_mutex
  bool m_started = false;                      // guarded by m_mutex
  std::shared_ptr<MqttBridge> m_mqtt;          // guarded by m_mutex
  std::shared_ptr<RestService> m_service;      // guarded by m_mutex
  std::shared_ptr<IHttpServer> m_http;         // guarded by m_mutex
  bool m_sighup_installed = false;             // guarded by m_mutex
};

}  // namespace calm_nest::rest_api
