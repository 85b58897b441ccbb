#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "calm_nest/base_bidirectional_handler.h"
#include "calm_nest/global_strand.h"
#include "calm_nest/i_external_client_handler.h"
#include "calm_nest/object.h"

namespace calm_nest::external_client_handler_factory {

// The outer end of a tract: reads the connection and hands the bytes forward; writes blocks that
// come backward to the connection; tells the owner when the connection ends. When the tract answers
// a read with StreamLost, the adapter closes that connection and hands nothing more of it forward.
//
// Ownership: held by std::shared_ptr only (the relay's tract, plus one reference per queued task
// or running read); owns its connection(s). The connection's callbacks hold weak references and
// lock them for the read or the post; a read or task left holding the last reference drops it on
// the thread pool, so the adapter is never destroyed inside its own tasks or callbacks.
//
// Threads: the setters and IsConnected on any thread. Reading runs to the end on the network
// thread that received the bytes, inside the connection's on_ready_read (its strand keeps one
// connection's events one at a time): the line handler cuts frames and the dispatcher runs right
// there, and whatever it writes to another connection goes straight to that socket when it is
// idle. So nothing below the adapter may block or run long on this path; such work is posted.
// Disconnect handling is posted to m_strand (first pool). HandleBackward runs on the sender's
// thread and is serialised with the reads and disconnects by m_mutex.
//
// Locks: m_forward_mutex is held across one read and its hand-over, so the reads of a replaced
// connection and of its successor (different strands) never reach the line handler at once; it
// is taken before m_mutex and before any lock the tract takes, and nothing else takes it.
// m_mutex guards the serials, both connections and the disconnect callback. It is held while
// writing and while the disconnect callback runs (the owner's callback only logs and posts), never
// while bytes are handed forward, and no connection handle is reset or dropped under it: a read
// waiting for m_mutex inside a connection's callback would wait for the one that waits for it.
class ExternalClientHandler : public BaseObject,
                              public BaseBidirectionalHandler,
                              public IExternalClientHandler,
                              public std::enable_shared_from_this<ExternalClientHandler> {
 public:
  ExternalClientHandler();
  ~ExternalClientHandler() override;

  ExternalClientHandler(const ExternalClientHandler&) = delete;
  ExternalClientHandler& operator=(const ExternalClientHandler&) = delete;

  void SetDisconnectCallback(std::function<void()> callback) override;
  void ResetDisconnectCallback() override;
  void SetClient(std::shared_ptr<IExternalClient> client) override;
  bool IsConnected() override;

  // Nothing travels forward into the adapter: always NotSupported.
  HandleResult HandleForward(Span<uint8_t> block, AsyncHandleResult status) override;
  HandleResult HandleBackward(Span<uint8_t> block, AsyncHandleResult status) override;

 private:
  using Self = std::shared_ptr<ExternalClientHandler>;

  static void Post(Self self, std::function<void(ExternalClientHandler&)> body);
  static void OnClientReadyRead(Self self, uint64_t serial);
  static void OnClientDisconnected(Self self, uint64_t serial);
  void ReadTask(uint64_t serial);
  void DisconnectedTask(uint64_t serial);

  uint64_t m_client_serial = 0;                        // guarded by m_mutex
  std::shared_ptr<IExternalClient> m_client;           // guarded by m_mutex
  std::shared_ptr<IExternalClient> m_previous_client;  // guarded by m_mutex
  uint64_t m_previous_serial = 0;                      // guarded by m_mutex
  uint64_t m_lost_serial = 0;  // closed for a lost stream (StreamLost); guarded by m_mutex
  std::atomic<int64_t> m_pending_tasks{0};
  std::mutex m_forward_mutex;
  std::vector<uint8_t> m_read_bytes;  // guarded by m_forward_mutex; kept for the next read
  std::mutex m_mutex;
  std::shared_ptr<GlobalStrand> m_strand;
  std::function<void()> m_disconnect_callback;  // guarded by m_mutex
};

}  // namespace calm_nest::external_client_handler_factory
