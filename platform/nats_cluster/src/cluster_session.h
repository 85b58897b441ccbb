#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "calm_nest/network/external_client.h"
#include "nats_link.h"

namespace calm_nest::nats_cluster {

// Where a session's answers and its end go: the client's node's reply subject on NATS, or the
// client's channel on a direct link. Called under the session's publish lock, from any thread.
class IAnswerPath {
 public:
  virtual ~IAnswerPath() = default;
  // False when the answers could not be sent.
  virtual bool Answers(const uint8_t* data, size_t size) = 0;
  // The session ended: released (the device left this node) or closed.
  virtual void End(bool release) = 0;
  // Whether an answer costs little enough on its own (a link frame, not a NATS message through
  // the NATS server) that an answer after a pause goes at once, from the writer's thread; those
  // written right after it are still gathered by the pool task.
  virtual bool SendsAtOnce() const { return false; }
};

// On the owner of a device, the connection of a client admitted on another node: what that node
// forwards arrives through Feed, and what the relay writes goes back to it over NATS. The relay
// attaches it like any accepted connection, so the device's dispatcher serves the remote client
// exactly like a local one.
//
// What the relay writes is gathered and sent by a task posted to the pool: answers written one
// after another (several answers of one device read, or of a busy device) go back as one NATS
// message, where each message costs wake-ups on this node, the NATS server and the client's node.
// On a direct link an answer after a pause (kGatherWindow) goes at once from the writer's thread,
// so a lone request waits for no pool task; those written right after it are gathered as above.
//
// Threads: Feed and Drop on the cluster's NATS delivery threads; the IExternalClient operations
// from the adapter's strand and any sender; FlushAnswers on a pool thread. m_mutex guards the
// buffers and the state; callbacks are called outside it but under m_callback_mutex (recursive: a
// callback may reset the callbacks), so that ResetCallbacks waits for a running one.
// on_disconnected runs on a pool thread. m_publish_mutex is taken before m_mutex and held from
// taking the gathered answers until they are published, so answers leave in the order written and
// before the session's close or release.
class ClusterSession : public IExternalClient, public std::enable_shared_from_this<ClusterSession> {
 public:
  // Bytes buffered for a slow adapter before the session is closed.
  static constexpr size_t kMaxBuffered = 1 << 20;
  // Once this much is gathered the writer sends it itself, at once: a NATS message stays well
  // below the server's payload limit (1 MiB by default) also when the pool is slow.
  static constexpr size_t kMaxGatheredAnswers = 64 * 1024;
  // On a path that SendsAtOnce, answers written within this long of the last one sent at once
  // (several answers of one device read, written one after another) are gathered.
  static constexpr auto kGatherWindow = std::chrono::microseconds(20);

  ClusterSession(std::shared_ptr<NatsLink> link, std::string reply_subject, std::string ip,
                 std::string peer);
  ClusterSession(std::unique_ptr<IAnswerPath> path, std::string ip, std::string peer);

  // Bytes from the remote client.
  void Feed(const uint8_t* data, size_t size);
  // Ends the session without telling the remote node (its client is gone).
  void Drop();
  // Ends the session because this node no longer serves the device: the remote node refuses the
  // requests still waiting for this session and keeps its client (kOpRelease).
  void Release();
  bool Closed();
  // Whether the session ended by Release; what the remote node then sends is released again.
  bool Released();

  void SetCallbacks(Callback on_ready_read, Callback on_disconnected, Callback c, Callback d,
                    Callback e) override;
  void ResetCallbacks() override;
  std::vector<uint8_t> ReadAll() override;
  size_t BytesAvailable() override;
  bool WaitForReadyRead(uint32_t timeout_ms) override;
  int64_t Write(Span<uint8_t> data) override;
  int64_t Write(const std::vector<uint8_t>& data) override;
  int64_t Write(const uint8_t* data, size_t size) override;
  bool Flush() override { return true; }
  // Tells the remote node to close its client, then reports the disconnection.
  void Close() override;
  uint64_t BytesToWrite() override { return 0; }
  bool IsSecure() override { return false; }
  bool IsConnected() override;
  std::string GetPeerInfo() override { return m_peer; }
  std::string GetIp() override { return m_ip; }
  void PrintParameters(std::ostream& out) override;

 private:
  enum class Ending { kClose, kDrop, kRelease };
  void End(Ending ending);
  void NotifyReadable();
  // Publishes the gathered answers; false when NATS refused them.
  bool FlushAnswers();
  // Posts FlushAnswers to the pool; false when there is no pool (the core stops).
  bool PostFlush();
  // The writes of a path that SendsAtOnce; under m_publish_mutex.
  int64_t WriteAtOnce(const uint8_t* data, size_t size);

  const std::unique_ptr<IAnswerPath> m_path;
  const std::string m_ip;
  const std::string m_peer;
  std::mutex m_mutex;
  std::vector<uint8_t> m_buffer;   // guarded by m_mutex
  bool m_closed = false;           // guarded by m_mutex
  bool m_released = false;         // guarded by m_mutex
  std::vector<uint8_t> m_answers;  // guarded by m_mutex, written by the relay, not yet published
  bool m_flush_posted = false;     // guarded by m_mutex
  std::chrono::steady_clock::time_point m_last_at_once;  // guarded by m_mutex
  std::mutex m_publish_mutex;
  std::recursive_mutex m_callback_mutex;
  Callback m_on_ready_read;    // guarded by m_callback_mutex
  Callback m_on_disconnected;  // guarded by m_callback_mutex
};

}  // namespace calm_nest::nats_cluster
