#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "calm_nest/auth_worker.h"
#include "calm_nest/global_strand.h"
#include "calm_nest/object.h"
#include "calmnest_protocol_handler.h"

namespace calm_nest::calmnest_protocol {

// Authenticates one new connection with Calmnest frames. A device authentication frame is reported
// with on_device; a client authentication request is put to on_auth_request and answered with an
// answer frame, and an admitted client is reported with on_client. After the hand-over the worker
// never touches the connection again.
//
// Ownership: held by std::shared_ptr only (the owner's reference plus one per queued task). Every
// posted task holds a strong reference, so the worker is never destroyed inside its own callbacks;
// a task that ends up holding the last reference releases it on the thread pool, not the strand.
// The connection's callbacks hold weak references and move the strong one into the posted task.
//
// Threads: SetHubCallbacks, ResetHubCallbacks, SetExternalClient on any thread. The connection's
// notifications (any thread) only count and post. Decoding, the device task and the client task run
// on m_strand, one at a time. on_auth_request, on_device and on_client run on the strand without
// m_mutex; on_disconnected runs on the strand with m_mutex held, so it must not call back into the
// worker. OnWriteToClient is reached only from the client task, which holds m_mutex.
//
// Locks: m_mutex guards m_client, m_client_usable, the line handler's wiring and buffer, and the
// hub callbacks. It is not held while the line handler cuts frames.
class CalmnestAuthWorker : public BaseObject,
                           public IAuthWorker,
                           public std::enable_shared_from_this<CalmnestAuthWorker> {
 public:
  // The decoded client authentication frame.
  struct ClientAsksToConnectInfo {
    DeviceId device_id;
    std::vector<uint8_t> client_key;
    std::vector<uint8_t> password;
    std::string protocol;
    std::shared_ptr<IExternalClient> client;
    uint32_t request_id = 0;
    uint16_t auth_word = 0;
    uint16_t echo_word = 0;
  };

  CalmnestAuthWorker();
  ~CalmnestAuthWorker() override;

  CalmnestAuthWorker(const CalmnestAuthWorker&) = delete;
  CalmnestAuthWorker& operator=(const CalmnestAuthWorker&) = delete;

  void SetHubCallbacks(DisconnectedCallback on_disconnected, ClientCallback on_client,
                       DeviceCallback on_device, AuthRequestCallback on_auth_request) override;
  void ResetHubCallbacks() override;
  void SetExternalClient(std::shared_ptr<IExternalClient> client) override;
  void SetAnswerDelay(AnswerDelayCallback on_answer_delay) override;
  void CompleteAuthRequest(AuthRequestResult result) override;

 protected:
  // A worker whose admitted devices are reported with `device_protocol`; without `admits_clients`
  // a client authentication request is a protocol error like any other frame.
  CalmnestAuthWorker(std::string device_protocol, bool admits_clients);

 private:
  using Self = std::shared_ptr<CalmnestAuthWorker>;

  // Counts the task and posts it with `self`; false (count restored) when posting failed.
  static bool Post(Self self, std::function<void(CalmnestAuthWorker&)> body);
  static void OnClientReadyRead(Self self);
  static void OnClientDisconnected(Self self);
  void ReadTask();
  void DisconnectedTask();
  HandleResult OnNewDataBlock(Span<uint8_t> frame, AsyncHandleResult status);
  HandleResult OnWriteToClient(Span<uint8_t> frame, AsyncHandleResult status);
  void DeviceTask(const DeviceInfo& info);
  void ClientTask(const ClientAsksToConnectInfo& info);
  // Sends the answer `result` to `info` (held back first when the owner asks so for a wrong
  // password) and hands an admitted client over.
  void AnswerClient(const ClientAsksToConnectInfo& info, AuthRequestResult result);
  void DeferredTask(AuthRequestResult result);
  // Detaches the connection's callbacks and the line handler; caller holds m_mutex.
  void ReleaseConnectionLocked();
  // Sends `answer` after `delay` from a timer task posted back to the strand.
  void HoldAnswer(std::vector<uint8_t> answer, std::chrono::milliseconds delay);
  void SendHeldAnswer(const std::vector<uint8_t>& answer);

  std::shared_ptr<IExternalClient> m_client;  // guarded by m_mutex
  // The connection may still be read and handed over: held, not closed by us, not handed over.
  bool m_client_usable = false;  // guarded by m_mutex
  CalmnestProtocolHandler m_line_handler;
  std::atomic<int64_t> m_pending_tasks{0};
  std::mutex m_mutex;
  std::shared_ptr<GlobalStrand> m_strand;
  const std::string m_device_protocol;
  const bool m_admits_clients;
  DisconnectedCallback m_on_disconnected;  // guarded by m_mutex
  ClientCallback m_on_client;              // guarded by m_mutex
  DeviceCallback m_on_device;              // guarded by m_mutex
  AuthRequestCallback m_on_auth_request;   // guarded by m_mutex
  AnswerDelayCallback m_on_answer_delay;   // guarded by m_mutex
  // A wrong-password answer is being held back: nothing more is read from the connection, and a
  // further authentication request closes it.
  bool m_answer_held = false;  // guarded by m_mutex
  // The request whose answer the owner deferred; its answer counts as held meanwhile.
  std::optional<ClientAsksToConnectInfo> m_deferred;  // guarded by m_mutex
};

// Admits Modbus TCP devices: a device (or the edge connector in front of it) first sends the
// Calmnest device authentication frame as its registration, and the connection then carries plain
// Modbus TCP. The device is reported with the protocol "modbus_tcp"; client requests are not
// admitted here, since Modbus clients have no credentials and come in through the hub's mapped
// client ports.
class ModbusRegistrationWorker : public CalmnestAuthWorker {
 public:
  ModbusRegistrationWorker();
};

}  // namespace calm_nest::calmnest_protocol
