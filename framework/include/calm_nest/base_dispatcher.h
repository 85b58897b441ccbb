#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "calm_nest/dispatcher.h"

namespace calm_nest {

// Everything of a dispatcher that does not depend on the protocol: attaching handlers, client ids,
// the device identifier, routing blocks to a client or to the server, the server-presence flags,
// and the optional inactivity check run on the core's timer service.
//
// Ownership: held by the relay together with the tracts; refers to handlers only weakly. The
// receivers it installs on handlers share a small guard with it instead of pointing at it: a
// receiver entered after StopReceiving returns NoReceiver, and StopReceiving waits for the calls
// already inside, so a relay may drop a dispatcher while adapter tasks are still delivering blocks.
// A protocol dispatcher calls StopReceiving first thing in its destructor, before its own members
// go; the base destructor calls it again for dispatchers that do not.
//
// Threads: every public operation may be called from any thread. OnServerData / OnClientData
// arrive on the connection strands; the time-out check runs on a thread of the timer service.
//
// Locks: m_mutex guards every member marked below; it is held while handler setters run
// (SetServerHandler, AddClientHandler) and while the time-out callbacks run (they only post), never
// while HandleServerData / HandleClientData or a handler's Handle* call runs. A protocol
// dispatcher's own lock comes before m_mutex. The time-out task takes m_timer_guard->mutex before
// m_mutex; the destructor takes m_timer_guard->mutex alone, which waits out a check that is
// running.
class BaseDispatcher : public IDispatcher {
 public:
  using ClientDate = calm_nest::ClientDate;
  using Clock = std::chrono::steady_clock;

  struct ClientEntry {
    AttachSide side = AttachSide::Forward;
    std::weak_ptr<IBiderectionalHandler> handler;
    Clock::time_point last_activity;
    std::vector<uint8_t> client_key;
    uint32_t request_id = 0;
    uint16_t auth_word = 0;
    uint16_t echo_word = 0;
    bool timed_out = false;
  };

  BaseDispatcher();
  ~BaseDispatcher() override;

  BaseDispatcher(const BaseDispatcher&) = delete;
  BaseDispatcher& operator=(const BaseDispatcher&) = delete;

  void OnServerDisconnected() override;
  void OnServerConnected() override;
  bool IsServerDisconnected() override;
  void SetServerHandler(ServerHandlerInfo info) override;
  uint64_t AddClientHandler(ClientHandlerInfo info) override;
  void RemoveServerHandler() override;
  void RemoveClientHandler(uint64_t client_id) override;
  // Whether the client is attached (it may leave right after; callers use it to skip work).
  bool HasClient(uint64_t client_id);

  HandleResult SendToClient(uint64_t client_id, Span<uint8_t> block, AsyncHandleResult status);
  HandleResult SendToServer(Span<uint8_t> block, AsyncHandleResult status);
  // 0 switches the check off; otherwise it runs every seconds * 1000 / 2 ms.
  void SetTimeout(uint32_t seconds);
  void ReportServerProtoError();
  DeviceId GetServerId();

 protected:
  // The time-out check the timer runs; protected so tests and protocol dispatchers can run it.
  void CheckTimeouts();
  // Replaces the clock used for activity times; call before any traffic (tests only).
  void SetClock(std::function<Clock::time_point()> now);
  // The device_word given with the server handler, for the protocol dispatcher.
  uint16_t GetDeviceWord();
  // Turns every installed receiver into a no-op and waits for the calls already inside them. Safe
  // to call more than once. Called from inside a receiver of this dispatcher it cannot wait for
  // that call itself, and does not.
  void StopReceiving();

 private:
  struct TimerGuard {
    std::mutex mutex;
    BaseDispatcher* owner = nullptr;  // guarded by mutex; cleared by the destructor
  };
  // Shared by the dispatcher and every receiver it installed. `inside` counts calls in progress;
  // once `closed` is set no call enters, and the owner is never touched again once `inside` drops
  // to 0 after that.
  struct ReceiverGuard {
    BaseDispatcher* owner = nullptr;
    std::atomic<bool> closed{false};
    std::atomic<int64_t> inside{0};
  };
  template <typename Call>
  static HandleResult EnterReceiver(const std::shared_ptr<ReceiverGuard>& guard, Call call);

  HandleResult OnServerData(Span<uint8_t> block, AsyncHandleResult status);
  HandleResult OnClientData(uint64_t client_id, Span<uint8_t> block, AsyncHandleResult status);
  static HandleResult HandOn(IBiderectionalHandler& handler, AttachSide side, Span<uint8_t> block,
                             AsyncHandleResult status);
  void KillTimerLocked();

  std::function<Clock::time_point()> m_now;
  const std::shared_ptr<TimerGuard> m_timer_guard;
  const std::shared_ptr<ReceiverGuard> m_receiver_guard;

  uint64_t m_last_client_id = 0;                          // guarded by m_mutex
  uint64_t m_timer_id = 0;                                // guarded by m_mutex
  uint32_t m_timeout_seconds = 0;                         // guarded by m_mutex
  AttachSide m_server_side = AttachSide::Forward;         // guarded by m_mutex
  std::weak_ptr<IBiderectionalHandler> m_server_handler;  // guarded by m_mutex
  std::atomic<int64_t> m_server_last_activity_ns{0};      // steady clock, since its epoch
  DeviceId m_server_id;                                   // guarded by m_mutex
  uint16_t m_device_word = 0;                             // guarded by m_mutex
  bool m_server_timed_out = false;                        // guarded by m_mutex
  std::unordered_map<uint64_t, ClientEntry> m_clients;    // guarded by m_mutex
  std::mutex m_mutex;
  bool m_server_disconnected = false;                       // guarded by m_mutex
  std::function<void()> m_server_protocol_error_callback;   // guarded by m_mutex
  std::function<void()> m_server_timeout_callback;          // guarded by m_mutex
  std::function<void(uint64_t)> m_client_timeout_callback;  // guarded by m_mutex
};

}  // namespace calm_nest
