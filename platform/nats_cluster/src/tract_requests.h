#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "calm_nest/device_id.h"
#include "calm_nest/i_device_relay.h"
#include "tunnel_frames.h"

namespace calm_nest::nats_cluster {

// The request side of a remote tract, without NATS: cuts the client's bytes into frames, numbers
// them, hands the frames of one read to `publish` together (one message for a batch, not one per
// frame), and makes sure the client hears exactly one answer per request. A request is answered by
// the owner, or refused here (nobody received it, it could not be sent, or it waited too long); an
// owner's answer to a request already refused on its overdue time is dropped, as one server drops a
// device's late answer, for as long again as the time it was allowed to wait.
//
// Answers are matched to requests by the id the client matches them by (Calmnest request id,
// Modbus transaction id); of several requests under one id, the oldest takes the answer.
//
// Threads: any; m_mutex guards every member but the connection, which is written to outside it.
// `publish` is called outside the lock and must not call back into this object.
class TractRequests {
 public:
  using Clock = std::chrono::steady_clock;
  // Sends `frames`, whole frames numbered from `batch` on, as one message; false when it could not
  // be sent. The batch is known by its first frame's number.
  using Publish = std::function<bool(uint64_t batch, const std::vector<uint8_t>& frames)>;

  // Requests remembered, waiting or refused; older ones have long had their answer or refusal. A
  // Modbus request beyond this many waiting is answered at once with 0x06 (server device busy).
  static constexpr size_t kMaxFramesInFlight = 1024;
  // A batch holds the frames of one read, up to these bounds. Under load a client's reads hold
  // several frames, and every NATS message costs wake-ups on the client's node, the NATS server
  // and the owner; a read of one frame goes at once as before, so nothing waits to be batched.
  static constexpr size_t kMaxBatchBytes = 16 * 1024;
  static constexpr size_t kMaxBatchFrames = 64;

  // `modbus_refusals`: a Modbus client hears the refusals (this node's GATEWAY_EXCEPTIONS); without
  // them its refused requests are taken off the books in silence, as a gateway without exceptions
  // answers nothing for a device it cannot reach. Calmnest clients always hear theirs.
  TractRequests(bool modbus, bool modbus_refusals, const DeviceId& device,
                const ClientConnectInfo& info, Publish publish);

  // The client's bytes, read at `now`. A Modbus client whose bytes break the framing (see
  // TunnelFramer) is closed; its frames before that point are still sent.
  void OnClientBytes(const std::vector<uint8_t>& bytes, Clock::time_point now);
  // What the owner sent back: one or more whole frames.
  void OnOwnerAnswer(const uint8_t* data, size_t size);
  // Nobody received the frames of `batch`.
  void OnNoResponders(uint64_t batch);
  // Refuses every request that has waited longer than `timeout` for its answer: 102 for Calmnest,
  // 0x0B for Modbus TCP, under the request's own id. Refusals older than `timeout` are forgotten.
  void ExpireWaiting(Clock::time_point now, Clock::duration timeout);
  // The owner let go of the session at `at`: every request still waiting is refused here with the
  // answer for an absent device (102, or 0x0A for Modbus TCP) under its own id, since no answer
  // of that owner can follow; an answer to it arriving later is dropped as after a time-out.
  // Returns how many were refused (taken off the books, in silence when refusals are off).
  // `reached`: the owner was lost with the requests (its link dropped, its claim went) rather
  // than letting go of them, so they may have reached the device: a Modbus client hears 0x0B
  // (target failed to respond) instead, as after a time-out; a Calmnest client 102 either way.
  size_t RefuseWaiting(Clock::time_point at, bool reached = false);
  // The client is gone: nothing more is sent.
  void Stop();
  // Whether refusals are written (not a Modbus client without gateway exceptions).
  bool RefusalsHeard() const { return !m_silent; }

 private:
  // The head of a frame is all a refusal repeats.
  static constexpr size_t kKeptHead = 8;
  struct Request {
    uint64_t number;       // the frame's own number
    uint32_t id;           // Calmnest request id or Modbus transaction id
    Clock::time_point at;  // sent, or refused
    // Kept with the request, not only in m_sent, which forgets the oldest frames also while their
    // requests still wait.
    std::array<uint8_t, kKeptHead> head{};
    size_t head_size = 0;
    std::vector<uint8_t> Head() const { return {head.begin(), head.begin() + head_size}; }
  };
  struct Sent {
    std::vector<uint8_t> head;  // a refusal repeats it
    uint64_t batch;             // the number of the batch's first frame
  };
  struct Batch {
    uint64_t first;
    size_t frames;
    std::vector<uint8_t> bytes;  // the frames one after another
  };

  // Every frame of `batch` still on the books is taken off them; their device-away answers.
  std::vector<std::vector<uint8_t>> RefuseBatchLocked(uint64_t batch);
  // Whether the owner's answer `frame` goes to the client; takes its request off the books.
  bool AcceptAnswerLocked(const uint8_t* frame, size_t size);
  // Takes frame `number` off the waiting requests; false when it was not waiting.
  bool RemoveWaitingLocked(uint64_t number);
  // Writes `answers` to the client, unless refusals are off.
  void WriteRefusals(const std::vector<std::vector<uint8_t>>& answers);
  uint32_t NowSeconds() const;

  const bool m_modbus;
  const bool m_silent;  // Modbus without gateway exceptions
  const DeviceId m_device;
  const std::shared_ptr<IExternalClient> m_connection;
  const uint32_t m_request_id;
  const uint16_t m_auth_word;
  const uint16_t m_echo_word;
  const Publish m_publish;
  std::mutex m_mutex;
  TunnelFramer m_framer;                      // guarded by m_mutex
  uint64_t m_next_frame = 0;                  // guarded by m_mutex
  std::unordered_map<uint64_t, Sent> m_sent;  // guarded by m_mutex, by number
  std::deque<uint64_t> m_sent_order;          // guarded by m_mutex
  std::deque<Request> m_waiting;              // guarded by m_mutex, oldest first
  std::deque<Request> m_refused;              // guarded by m_mutex, oldest first
  bool m_stopped = false;                     // guarded by m_mutex
};

}  // namespace calm_nest::nats_cluster
