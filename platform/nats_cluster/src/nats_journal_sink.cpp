/*
 * Sends batches of journal lines to a JetStream stream and reports, line by line, which ones the
 * server acknowledged. Prepare has to succeed before Publish, since it makes the context that
 * Publish sends through and finds or creates the stream. While Publish waits, the library's thread
 * records the id of each acknowledged message in a set, which Publish then compares with the
 * batch. Missing lines clear the ready flag, so the following Prepare looks the stream up again.
 */
#include "nats_journal_sink.h"

#include <cstdint>

#include "calm_nest/log.h"

namespace calm_nest::nats_cluster {

namespace {

// JetStream takes the age limit in nanoseconds: 7 days become 604,800,000,000,000. The int64_t
// operand keeps the product from being computed in int, which it would overflow.
constexpr int64_t kNanosecondsPerDay = int64_t{24} * 60 * 60 * 1000000000;
constexpr int64_t kBytesPerMb = int64_t{1024} * 1024;
// A batch's acknowledgements are awaited this long; what has none by then is sent again later.
constexpr int64_t kAckWaitMs = 5000;
constexpr int64_t kMaxPendingPublishes = 4096;
constexpr const char* kMsgIdHeader = "Nats-Msg-Id";

// Must run on the thread of the failed call and before another library call, because the library
// keeps its last error per thread. A code of 0 adds no JetStream part.
std::string StatusText(natsStatus status, jsErrCode code) {
  natsStatus last = NATS_OK;
  const char* detail = nats_GetLastError(&last);
  std::string text = natsStatus_GetText(status);
  if (detail != nullptr && *detail != '\0') text += std::string(": ") + detail;
  if (code != 0) text += " (JetStream error " + std::to_string(code) + ")";
  return text;
}

}  // namespace

NatsJournalSink::NatsJournalSink(std::shared_ptr<NatsLink> link, JournalStreamSettings settings)
    : m_link(std::move(link)), m_settings(std::move(settings)) {}

NatsJournalSink::~NatsJournalSink() {
  if (m_js != nullptr) jsCtx_Destroy(m_js);
}

// Reads back the id that Publish set as MsgId, which the library carries in this header. A refused
// message comes with a null ack and stays out of the set, so Publish finds it missing. A resend
// that the server recognises as a duplicate is acknowledged too and counts as stored.
void NatsJournalSink::OnAck(jsCtx*, natsMsg* message, jsPubAck* ack, jsPubAckErr*, void* self) {
  if (ack != nullptr && message != nullptr) {
    const char* id = nullptr;
    if (natsMsgHeader_Get(message, kMsgIdHeader, &id) == NATS_OK && id != nullptr) {
      auto* sink = static_cast<NatsJournalSink*>(self);
      std::lock_guard lock(sink->m_mutex);
      sink->m_stored.insert(id);
    }
  }
  // The handler owns the message on success and on failure, so this stays outside the branch.
  natsMsg_Destroy(message);
}

bool NatsJournalSink::Prepare() {
  if (natsConnection_Status(m_link->Get()) != NATS_CONN_STATUS_CONNECTED) {
    m_last_error = "not connected to NATS";
    return false;
  }
  if (m_js == nullptr) {
    jsOptions options;
    jsOptions_Init(&options);
    options.PublishAsync.MaxPending = kMaxPendingPublishes;
    options.PublishAsync.AckHandler = &NatsJournalSink::OnAck;
    // The library keeps this raw pointer for its callbacks, so the sink must stay at one address
    // while the context lives.
    options.PublishAsync.AckHandlerClosure = this;
    const natsStatus status = natsConnection_JetStream(&m_js, m_link->Get(), &options);
    if (status != NATS_OK) {
      m_js = nullptr;
      m_last_error = StatusText(status, static_cast<jsErrCode>(0));
      return false;
    }
  }
  return m_stream_ready || EnsureStream();
}

bool NatsJournalSink::EnsureStream() {
  const std::string name = m_settings.stream;
  const int64_t max_age = static_cast<int64_t>(m_settings.max_age_days) * kNanosecondsPerDay;
  const int64_t max_bytes = static_cast<int64_t>(m_settings.max_mb) * kBytesPerMb;
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus status = js_GetStreamInfo(&info, m_js, name.c_str(), nullptr, &code);
  if (status == NATS_OK) {
    if (info->Config != nullptr &&
        (info->Config->MaxAge != max_age || info->Config->MaxBytes != max_bytes)) {
      CALM_LOG(kLogWarning, "Cluster: the journal stream " + name +
                                " exists with other limits than this node's "
                                "(Cluster.JOURNAL_MAX_AGE_DAYS, JOURNAL_MAX_MB); it is used as it "
                                "is");
    }
    if (info->Config != nullptr &&
        info->Config->Replicas != static_cast<int64_t>(m_settings.replicas)) {
      CALM_LOG(kLogWarning, "Cluster: the journal stream " + name + " exists with " +
                                std::to_string(info->Config->Replicas) +
                                " cop(ies), while this node is set for " +
                                std::to_string(m_settings.replicas) +
                                " (Cluster.BUCKET_REPLICAS); it is used as it is");
    }
    jsStreamInfo_Destroy(info);
    m_stream_ready = true;
    return true;
  }
  // Only a definite absence leads to creation. A timeout or another error does not tell whether
  // the stream exists, so Prepare fails and can be called again.
  if (status != NATS_NOT_FOUND) {
    m_last_error = "stream " + name + ": " + StatusText(status, code);
    return false;
  }
  jsStreamConfig config;
  jsStreamConfig_Init(&config);
  const char* subjects[] = {kJournalSubjects};
  config.Name = name.c_str();
  config.Subjects = subjects;
  config.SubjectsLen = 1;
  config.Storage = js_FileStorage;
  config.Replicas = static_cast<int64_t>(m_settings.replicas);
  config.Retention = js_LimitsPolicy;
  config.Discard = js_DiscardOld;
  config.MaxAge = max_age;
  config.MaxBytes = max_bytes;
  // The lookup's code is cleared so that a failure below is not reported with it.
  code = static_cast<jsErrCode>(0);
  status = js_AddStream(&info, m_js, &config, nullptr, &code);
  if (status != NATS_OK) {
    m_last_error = "stream " + name + " cannot be made: " + StatusText(status, code);
    if (m_settings.replicas > 1) {
      m_last_error +=
          " (" + std::to_string(m_settings.replicas) + " copies asked by Cluster.BUCKET_REPLICAS)";
    }
    return false;
  }
  jsStreamInfo_Destroy(info);
  CALM_LOG(kLogInfo, "Cluster: journal stream " + name + " made (subjects " + kJournalSubjects +
                         ", lines kept " + std::to_string(m_settings.max_age_days) +
                         " days, at most " + std::to_string(m_settings.max_mb) + " MiB, " +
                         std::to_string(m_settings.replicas) + " cop(ies))");
  m_stream_ready = true;
  return true;
}

// Needs a successful Prepare first and a `stored` at least as long as `batch`, since its entries
// are assigned by index. Sending stops at the first failure, yet acknowledgements that have
// already arrived still count.
void NatsJournalSink::Publish(const std::vector<JournalMessage>& batch, std::vector<bool>& stored) {
  {
    std::lock_guard lock(m_mutex);
    m_stored.clear();
  }
  natsStatus status = NATS_OK;
  for (const JournalMessage& message : batch) {
    jsPubOptions options;
    jsPubOptions_Init(&options);
    options.MsgId = message.id.c_str();
    options.MaxWait = kAckWaitMs;
    // A line read back from the stream proves its node like any message between nodes.
    natsMsg* signed_message = m_link->SignedMessage(
        message.subject, {}, {}, reinterpret_cast<const uint8_t*>(message.payload.data()),
        message.payload.size());
    if (signed_message == nullptr) {
      status = NATS_NO_MEMORY;
      break;
    }
    status = js_PublishMsgAsync(m_js, &signed_message, &options);
    // A successful publish takes the message over and nulls the pointer; one still set here was
    // not accepted and remains ours to free.
    if (signed_message != nullptr) natsMsg_Destroy(signed_message);
    if (status != NATS_OK) break;
  }
  if (status == NATS_OK) {
    jsPubOptions options;
    jsPubOptions_Init(&options);
    options.MaxWait = kAckWaitMs;
    status = js_PublishAsyncComplete(m_js, &options);
  }
  if (status != NATS_OK) {
    m_last_error = StatusText(status, static_cast<jsErrCode>(0));
    // Taken back from the library, so that no late acknowledgement reaches a later batch.
    natsMsgList pending;
    if (js_PublishAsyncGetPendingList(&pending, m_js) == NATS_OK) natsMsgList_Destroy(&pending);
  }
  size_t missing = 0;
  {
    std::lock_guard lock(m_mutex);
    for (size_t i = 0; i < batch.size(); ++i) {
      // With three lines of which the first and third were acknowledged, stored becomes true,
      // false, true and missing becomes 1. Lines sharing an id are marked alike.
      stored[i] = m_stored.count(batch[i].id) != 0;
      missing += !stored[i];
    }
    m_stored.clear();
  }
  if (missing != 0) {
    if (status == NATS_OK)
      m_last_error = "the stream refused " + std::to_string(missing) + " line(s)";
    // The stream may be gone (a NATS server that lost its state): look again before the next try.
    m_stream_ready = false;
  }
}

}  // namespace calm_nest::nats_cluster
