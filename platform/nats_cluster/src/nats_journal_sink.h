#pragma once

#include <nats/nats.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "journal_publisher.h"
#include "journal_settings.h"
#include "nats_link.h"

namespace calm_nest::nats_cluster {

// The journal stream in JetStream: made when missing (file storage in as many copies as the
// ownership bucket, bounded by the settings' age and size, oldest lines discarded first), and fed
// with asynchronous publishes whose acknowledgements are awaited per batch, within a bounded time.
//
// Ownership: owned by the journal publisher; holds the NATS link and a JetStream context of its
// own. Threads: Prepare and Publish on the publisher's thread; OnAck on the library's thread.
// m_mutex guards the acknowledged ids only.
class NatsJournalSink : public IJournalSink {
 public:
  NatsJournalSink(std::shared_ptr<NatsLink> link, JournalStreamSettings settings);
  ~NatsJournalSink() override;
  NatsJournalSink(const NatsJournalSink&) = delete;
  NatsJournalSink& operator=(const NatsJournalSink&) = delete;

  bool Prepare() override;
  void Publish(const std::vector<JournalMessage>& batch, std::vector<bool>& stored) override;
  std::string LastError() override { return m_last_error; }

 private:
  static void OnAck(jsCtx* js, natsMsg* message, jsPubAck* ack, jsPubAckErr* error, void* self);
  bool EnsureStream();

  const std::shared_ptr<NatsLink> m_link;
  const JournalStreamSettings m_settings;
  jsCtx* m_js = nullptr;        // publisher's thread only
  bool m_stream_ready = false;  // publisher's thread only
  std::string m_last_error;     // publisher's thread only

  std::mutex m_mutex;
  std::unordered_set<std::string> m_stored;  // guarded by m_mutex: ids the bus acknowledged
};

}  // namespace calm_nest::nats_cluster
