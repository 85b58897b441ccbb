#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "calm_nest/cluster.h"
#include "calm_nest/device_id.h"

namespace calm_nest::nats_cluster {

// Every node's journal goes to subjects under this prefix: "<prefix><node>.<device hex>", or
// "<prefix><node>.none" for a line about no device.
inline constexpr const char* kJournalSubjectPrefix = "calmnest.journal.";
inline constexpr const char* kJournalSubjects = "calmnest.journal.>";
inline constexpr const char* kJournalNoDevice = "none";

// One journal line as it goes to the bus. Plain value.
struct JournalMessage {
  std::string subject;
  std::string id;  // the bus stores a line sent twice under the same id once
  std::string payload;
};

std::string JournalSubject(const std::string& node, const std::optional<DeviceId>& device);
// {"node","time" (UTC, RFC 3339),"device" (32 lower-case hex digits or null),"kind","text"}.
std::string JournalPayload(const std::string& node, const ClusterJournalLine& line);

// Where the publisher sends its batches: the NATS stream in the server, a fake in tests. Called on
// the publisher's thread only; both calls may wait on the network.
class IJournalSink {
 public:
  virtual ~IJournalSink() = default;
  // Makes sure the stream exists; false (with LastError) when the bus cannot take lines now.
  virtual bool Prepare() = 0;
  // Sends `batch` and waits for the bus's answers, within a bounded time; `stored[i]` tells
  // whether the bus stored message i. `stored` comes sized to the batch, all false.
  virtual void Publish(const std::vector<JournalMessage>& batch, std::vector<bool>& stored) = 0;
  virtual std::string LastError() = 0;
};

// Hands the hub's journal lines to the bus without ever making the hub wait: Push only appends to
// a bounded queue; a thread of its own sends the lines in batches, in order, and sends again what
// the bus did not store, after a pause that doubles while the bus stays away. When the queue is
// full the oldest lines go; they are counted and a WARNING says how many (at most once per
// warning interval). Each line carries an id of this run, so one sent again after a lost answer
// is stored once.
//
// Ownership: owned by the cluster; owns its sink. Threads: Push, Counters from any thread; the
// sink on the publisher's thread (Start to Stop). m_mutex guards the queue and the counters; it is
// never held while calling the sink or logging.
class JournalPublisher {
 public:
  struct Options {
    size_t capacity = 10000;  // lines waiting
    size_t batch = 256;       // lines per round trip
    std::chrono::milliseconds first_retry{500};
    std::chrono::milliseconds max_retry{30000};
    std::chrono::milliseconds warning_interval{10000};
  };

  JournalPublisher(Options options, std::string node, std::unique_ptr<IJournalSink> sink);
  ~JournalPublisher();
  JournalPublisher(const JournalPublisher&) = delete;
  JournalPublisher& operator=(const JournalPublisher&) = delete;

  void Start();
  void Push(std::vector<ClusterJournalLine> lines);
  // Sends what is queued once more when the bus is there, then ends the thread; what is left is
  // counted as dropped and logged.
  void Stop();
  ClusterJournalCounters Counters() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    uint64_t sequence = 0;
    ClusterJournalLine line;
  };

  void Run();
  // One batch from the front of the queue through the sink; false when the bus did not take all.
  bool SendBatch();
  void ReportDrops(bool force);
  JournalMessage Encode(const Entry& entry) const;

  const Options m_options;
  const std::string m_node;
  const std::string m_run;  // random, so that ids of another run never collide with this one's
  std::unique_ptr<IJournalSink> m_sink;  // used by the publisher's thread only
  std::thread m_thread;
  bool m_prepared = false;  // publisher's thread only

  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stopping = false;       // guarded by m_mutex
  std::deque<Entry> m_queue;     // guarded by m_mutex
  uint64_t m_next_sequence = 1;  // guarded by m_mutex
  uint64_t m_published = 0;      // guarded by m_mutex
  uint64_t m_dropped = 0;        // guarded by m_mutex
  uint64_t m_failed = 0;         // guarded by m_mutex
  uint64_t m_unreported = 0;     // guarded by m_mutex: dropped lines no WARNING has named yet
  Clock::time_point m_last_drop_warning{};     // publisher's thread only
  Clock::time_point m_last_failure_warning{};  // publisher's thread only
  bool m_failing = false;                      // publisher's thread only
};

}  // namespace calm_nest::nats_cluster
