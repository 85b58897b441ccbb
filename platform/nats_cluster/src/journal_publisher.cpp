/*
 * Sends journal lines to a sink from a worker thread, so that threads pushing lines do not wait
 * for the bus. Push numbers lines into a bounded queue; Run prepares the sink when needed, and
 * SendBatch takes lines from the front, publishes them and puts back those not stored. Overflow,
 * from Push or from lines put back, drops from the front and is counted for ReportDrops. After a
 * failure Run pauses, then prepares the sink again; Stop waits for a last attempt at what is
 * queued.
 */
#include "journal_publisher.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>

#include "calm_nest/log.h"
#include "cluster_key.h"

namespace calm_nest::nats_cluster {

namespace {

std::string RunId() {
  uint8_t bytes[8] = {};
  // If the random generator fails, the clock's tick count fills the bytes, lowest first, so runs
  // started at different times still get different ids.
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    const auto now = std::chrono::system_clock::now().time_since_epoch().count();
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<uint8_t>(now >> (8 * i));
  }
  return ToHex(bytes, sizeof bytes);
}

std::string UtcTime(std::time_t time) {
  std::tm utc{};
  if (gmtime_r(&time, &utc) == nullptr) return {};
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace

std::string JournalSubject(const std::string& node, const std::optional<DeviceId>& device) {
  return kJournalSubjectPrefix + node + "." +
         (device ? ToHex(device->bytes.data(), device->bytes.size())
                 : std::string(kJournalNoDevice));
}

std::string JournalPayload(const std::string& node, const ClusterJournalLine& line) {
  nlohmann::ordered_json document = {
      {"node", node},
      {"time", UtcTime(line.time)},
      {"device", line.device ? nlohmann::ordered_json(
                                   ToHex(line.device->bytes.data(), line.device->bytes.size()))
                             : nlohmann::ordered_json(nullptr)},
      {"kind", line.kind},
      {"text", line.text}};
  // Text that is not valid UTF-8 gets replacement characters; the default handler would throw and
  // the line could not be encoded. The indent of -1 keeps the document on one line.
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

JournalPublisher::JournalPublisher(Options options, std::string node,
                                   std::unique_ptr<IJournalSink> sink)
    : m_options(options), m_node(std::move(node)), m_run(RunId()), m_sink(std::move(sink)) {}

JournalPublisher::~JournalPublisher() { Stop(); }

void JournalPublisher::Start() {
  std::lock_guard lock(m_mutex);
  // A second call while the thread exists does nothing. Stop joins the thread, so Start may follow
  // it, and the sequence then goes on under the same run id.
  if (m_thread.joinable()) return;
  m_stopping = false;
  m_thread = std::thread([this] { Run(); });
}

void JournalPublisher::Push(std::vector<ClusterJournalLine> lines) {
  if (lines.empty()) return;
  {
    std::lock_guard lock(m_mutex);
    for (ClusterJournalLine& line : lines) {
      // The number is fixed here and travels with the entry, so a line sent again keeps its id. A
      // dropped line leaves a gap in the sequence.
      m_queue.push_back(Entry{m_next_sequence++, std::move(line)});
    }
    while (m_queue.size() > m_options.capacity) {
      m_queue.pop_front();
      ++m_dropped;
      ++m_unreported;
    }
  }
  m_wake.notify_one();
}

void JournalPublisher::Stop() {
  {
    std::lock_guard lock(m_mutex);
    // Set under the lock so that Run cannot miss it between testing its condition and going to
    // sleep.
    m_stopping = true;
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

ClusterJournalCounters JournalPublisher::Counters() const {
  std::lock_guard lock(m_mutex);
  ClusterJournalCounters counters;
  counters.enabled = true;
  counters.published = m_published;
  counters.dropped = m_dropped;
  counters.failed = m_failed;
  counters.queued = m_queue.size();
  return counters;
}

JournalMessage JournalPublisher::Encode(const Entry& entry) const {
  return JournalMessage{JournalSubject(m_node, entry.line.device),
                        m_node + "." + m_run + "." + std::to_string(entry.sequence),
                        JournalPayload(m_node, entry.line)};
}

void JournalPublisher::ReportDrops(bool force) {
  uint64_t dropped = 0;
  const auto now = Clock::now();
  // Returning early leaves m_unreported as it is, so these drops are added to the next warning.
  if (!force && now - m_last_drop_warning < m_options.warning_interval) return;
  {
    std::lock_guard lock(m_mutex);
    dropped = std::exchange(m_unreported, 0);
  }
  if (dropped == 0) return;
  m_last_drop_warning = now;
  CALM_LOG(kLogWarning, "Cluster: " + std::to_string(dropped) +
                            " journal line(s) dropped before they reached the stream: the queue "
                            "(Cluster.JOURNAL_QUEUE = " +
                            std::to_string(m_options.capacity) + ") was full");
}

bool JournalPublisher::SendBatch() {
  std::vector<Entry> entries;
  {
    std::lock_guard lock(m_mutex);
    const size_t count = std::min(m_options.batch, m_queue.size());
    entries.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      entries.push_back(std::move(m_queue.front()));
      m_queue.pop_front();
    }
  }
  if (entries.empty()) return true;
  std::vector<JournalMessage> batch;
  batch.reserve(entries.size());
  for (const Entry& entry : entries) batch.push_back(Encode(entry));
  // Starts all false, so if Publish throws part way, whatever it had not marked as stored is
  // queued again.
  std::vector<bool> stored(batch.size(), false);
  try {
    m_sink->Publish(batch, stored);
  } catch (const std::exception& error) {
    CALM_LOG(kLogError, std::string("Cluster: journal publish failed: ") + error.what());
  }
  std::vector<Entry> again;
  uint64_t published = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (stored[i]) {
      ++published;
    } else {
      again.push_back(std::move(entries[i]));
    }
  }
  std::lock_guard lock(m_mutex);
  m_published += published;
  if (again.empty()) return true;
  // Counts batches that were not stored completely, not lines.
  ++m_failed;
  // Back to the front, in order; beyond the capacity the oldest of them go, as with Push.
  m_queue.insert(m_queue.begin(), std::make_move_iterator(again.begin()),
                 std::make_move_iterator(again.end()));
  // Push may have filled the queue while this batch was out. With a capacity of 10000, 9900 lines
  // waiting and 256 put back make 10156, so the 156 at the front are dropped.
  while (m_queue.size() > m_options.capacity) {
    m_queue.pop_front();
    ++m_dropped;
    ++m_unreported;
  }
  return false;
}

void JournalPublisher::Run() {
  auto retry = m_options.first_retry;
  while (true) {
    bool stopping = false;
    bool idle = false;
    {
      std::unique_lock lock(m_mutex);
      // The timeout lets drops held back by the warning interval be reported even when no new line
      // arrives.
      m_wake.wait_for(lock, m_options.warning_interval,
                      [this] { return m_stopping || !m_queue.empty(); });
      stopping = m_stopping;
      idle = m_queue.empty();
    }
    ReportDrops(stopping);
    if (idle) {
      if (stopping) break;
      continue;  // nothing to send: the bus is not even asked
    }
    bool sent = true;
    try {
      if (!m_prepared) m_prepared = m_sink->Prepare();
      if (m_prepared) {
        // Everything queued now goes in batches; later lines wait for the next turn.
        size_t batches = 0;
        {
          std::lock_guard lock(m_mutex);
          // Rounds up: 600 lines in batches of 256 give (600 + 255) / 256 = 3. Fixing the count
          // first keeps a steady flow of new lines from holding the loop here.
          batches = (m_queue.size() + m_options.batch - 1) / m_options.batch;
        }
        for (size_t i = 0; i < batches && sent; ++i) sent = SendBatch();
      } else {
        sent = false;
      }
    } catch (const std::exception& error) {
      CALM_LOG(kLogError, std::string("Cluster: journal stream: ") + error.what());
      sent = false;
    }
    if (sent) {
      if (m_failing) {
        m_failing = false;
        CALM_LOG(kLogInfo, "Cluster: journal lines reach the stream again");
      }
      retry = m_options.first_retry;
      if (stopping) break;
      continue;
    }
    // Makes the next attempt call Prepare again, since the stream may have gone along with the
    // connection.
    m_prepared = false;
    const auto now = Clock::now();
    if (!m_failing || now - m_last_failure_warning >= m_options.warning_interval) {
      m_failing = true;
      m_last_failure_warning = now;
      size_t waiting = 0;
      {
        std::lock_guard lock(m_mutex);
        waiting = m_queue.size();
      }
      CALM_LOG(kLogWarning, "Cluster: the journal stream does not take lines now (" +
                                m_sink->LastError() + "); " + std::to_string(waiting) +
                                " line(s) wait, tried again in " + std::to_string(retry.count()) +
                                " ms");
    }
    if (stopping) break;
    const auto retry_at = Clock::now() + retry;
    // The pause just computed uses the old value, so with the default options the pauses run 500,
    // 1000, 2000, 4000, 8000, 16000 and then 30000 ms.
    retry = std::min(retry * 2, m_options.max_retry);
    std::unique_lock lock(m_mutex);
    // Push signals m_wake too, so the deadline is tested again after each wake and new lines do
    // not shorten the pause. The lock is released around ReportDrops because that function takes
    // m_mutex itself.
    while (!m_stopping && Clock::now() < retry_at) {
      m_wake.wait_until(lock, std::min(retry_at, Clock::now() + m_options.warning_interval));
      lock.unlock();
      ReportDrops(false);
      lock.lock();
    }
  }
  // Stopping: what the last attempt left is given up, and said so.
  uint64_t left = 0;
  {
    std::lock_guard lock(m_mutex);
    left = m_queue.size();
    // Added to m_dropped but not to m_unreported: these lines get their own message below, and the
    // queue-full warning must not count them.
    m_dropped += left;
    m_queue.clear();
  }
  ReportDrops(true);
  if (left != 0) {
    CALM_LOG(kLogWarning, "Cluster: " + std::to_string(left) +
                              " journal line(s) not sent to the stream before the stop");
  }
}

}  // namespace calm_nest::nats_cluster
