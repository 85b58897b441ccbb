/*
 * Acts as a client connection whose real client is attached to another node: incoming bytes are
 * buffered until read, and outgoing bytes leave through an answer path. Feed fills the input
 * buffer and signals the reader; writes are gathered for a pool task or, on a cheap path, may go
 * at once. All ways of ending meet in one function that takes effect once, sends leftover answers
 * before the end and reports the disconnection from the pool. The object must be owned by a
 * shared_ptr, since posted tasks keep it alive through one.
 */
#include "cluster_session.h"

#include <chrono>
#include <exception>

#include "calm_nest/globals.h"
#include "calm_nest/log.h"

namespace calm_nest::nats_cluster {

namespace {

class NatsAnswerPath : public IAnswerPath {
 public:
  NatsAnswerPath(std::shared_ptr<NatsLink> link, std::string reply_subject)
      : m_link(std::move(link)), m_reply_subject(std::move(reply_subject)) {}
  // Answers travel without headers: whatever is not a close on the reply subject is data.
  bool Answers(const uint8_t* data, size_t size) override {
    return m_link->Publish(m_reply_subject, {}, {}, data, size);
  }
  // The end has a header and no payload, which sets it apart from answer bytes. Its publish result
  // is not used, as the session is already marked closed by then.
  void End(bool release) override {
    m_link->Publish(m_reply_subject, {}, {{kOpHeader, release ? kOpRelease : kOpClose}}, nullptr,
                    0);
  }

 private:
  const std::shared_ptr<NatsLink> m_link;
  const std::string m_reply_subject;
};

}  // namespace

ClusterSession::ClusterSession(std::shared_ptr<NatsLink> link, std::string reply_subject,
                               std::string ip, std::string peer)
    : ClusterSession(std::make_unique<NatsAnswerPath>(std::move(link), std::move(reply_subject)),
                     std::move(ip), std::move(peer)) {}

ClusterSession::ClusterSession(std::unique_ptr<IAnswerPath> path, std::string ip, std::string peer)
    : m_path(std::move(path)), m_ip(std::move(ip)), m_peer(std::move(peer)) {}

void ClusterSession::Feed(const uint8_t* data, size_t size) {
  bool overflow = false;
  {
    std::lock_guard lock(m_mutex);
    if (m_closed) return;
    // Unread bytes and the new chunk count together: with 1,048,000 waiting, 576 more just fit and
    // 577 overflow. An overflowing chunk is not stored in part, as the reader would then see a
    // stream with a gap.
    overflow = m_buffer.size() + size > kMaxBuffered;
    if (!overflow) m_buffer.insert(m_buffer.end(), data, data + size);
  }
  if (overflow) {
    CALM_LOG(kLogWarning,
             "Remote client " + m_peer + " sends faster than its device is served; closed");
    // Called after m_mutex is released, because End takes that non-recursive mutex itself.
    Close();
    return;
  }
  NotifyReadable();
}

void ClusterSession::NotifyReadable() {
  std::lock_guard callbacks(m_callback_mutex);
  // m_mutex is not held here, so the callback can call ReadAll or BytesAvailable directly.
  if (m_on_ready_read) m_on_ready_read();
}

void ClusterSession::Drop() { End(Ending::kDrop); }

void ClusterSession::Release() { End(Ending::kRelease); }

void ClusterSession::Close() { End(Ending::kClose); }

bool ClusterSession::Closed() {
  std::lock_guard lock(m_mutex);
  return m_closed;
}

bool ClusterSession::Released() {
  std::lock_guard lock(m_mutex);
  return m_released;
}

void ClusterSession::End(Ending ending) {
  {
    // Waits for a send in progress, so the end cannot overtake answers already taken from the
    // buffer.
    std::lock_guard publish(m_publish_mutex);
    std::vector<uint8_t> answers;
    {
      std::lock_guard lock(m_mutex);
      // The first ending wins: a Close after a Release sends nothing more and leaves m_released
      // true.
      if (m_closed) return;
      m_closed = true;
      m_released = ending == Ending::kRelease;
      m_buffer.clear();
      // Nothing can be gathered after this, since writers check m_closed under the same lock. On a
      // drop the taken answers are discarded.
      answers.swap(m_answers);
    }
    if (ending != Ending::kDrop) {
      // What the relay answered before the end reaches the client ahead of it.
      if (!answers.empty()) m_path->Answers(answers.data(), answers.size());
      m_path->End(ending == Ending::kRelease);
    }
  }
  // on_disconnected never runs inside a call on the connection.
  try {
    GlobalExecutor::MovePostToThreadPool(false, [self = shared_from_this()] {
      std::lock_guard callbacks(self->m_callback_mutex);
      if (self->m_on_disconnected) {
        // Moved out and cleared before the call, so it runs once even when SetCallbacks has posted
        // a second task for the same closing.
        Callback once = std::move(self->m_on_disconnected);
        self->m_on_disconnected = nullptr;
        once();
      }
    });
  } catch (const std::exception& error) {
    CALM_LOG(kLogError, std::string("Не удалось поставить задачу в пул: ") + error.what());
  }
}

// The callbacks are installed before the state is read, so bytes or a closing that arrive in
// between are either signalled by their own thread or seen below. Both may happen, so the ready
// callback must accept finding nothing to read. The last three callbacks are ignored.
void ClusterSession::SetCallbacks(Callback on_ready_read, Callback on_disconnected, Callback,
                                  Callback, Callback) {
  bool closed = false;
  bool buffered = false;
  {
    std::lock_guard callbacks(m_callback_mutex);
    m_on_ready_read = std::move(on_ready_read);
    m_on_disconnected = std::move(on_disconnected);
  }
  {
    std::lock_guard lock(m_mutex);
    closed = m_closed;
    buffered = !m_buffer.empty();
  }
  if (closed) {
    // Closed before anyone listened: the disconnection is still reported once.
    try {
      GlobalExecutor::MovePostToThreadPool(false, [self = shared_from_this()] {
        std::lock_guard callbacks(self->m_callback_mutex);
        if (self->m_on_disconnected) {
          Callback once = std::move(self->m_on_disconnected);
          self->m_on_disconnected = nullptr;
          once();
        }
      });
    } catch (const std::exception&) {
    }
    return;
  }
  if (buffered) {
    try {
      GlobalExecutor::MovePostToThreadPool(false,
                                           [self = shared_from_this()] { self->NotifyReadable(); });
    } catch (const std::exception&) {
    }
  }
}

void ClusterSession::ResetCallbacks() {
  std::lock_guard callbacks(m_callback_mutex);
  m_on_ready_read = nullptr;
  m_on_disconnected = nullptr;
}

std::vector<uint8_t> ClusterSession::ReadAll() {
  std::lock_guard lock(m_mutex);
  std::vector<uint8_t> out;
  // The swap hands over everything buffered without copying and leaves the buffer empty for the
  // next Feed.
  out.swap(m_buffer);
  return out;
}

size_t ClusterSession::BytesAvailable() {
  std::lock_guard lock(m_mutex);
  return m_buffer.size();
}

// Does not wait: the timeout is ignored and the answer is whether bytes are buffered now.
bool ClusterSession::WaitForReadyRead(uint32_t) { return BytesAvailable() > 0; }

int64_t ClusterSession::Write(Span<uint8_t> data) { return Write(data.data, data.size); }

int64_t ClusterSession::Write(const std::vector<uint8_t>& data) {
  return Write(data.data(), data.size());
}

int64_t ClusterSession::Write(const uint8_t* data, size_t size) {
  if (m_path->SendsAtOnce()) return WriteAtOnce(data, size);
  bool post = false;
  bool full = false;
  {
    std::lock_guard lock(m_mutex);
    if (m_closed) return 0;
    m_answers.insert(m_answers.end(), data, data + size);
    full = m_answers.size() >= kMaxGatheredAnswers;
    // The first write of a burst posts the task and later ones just append, until a flush clears
    // the flag. With 65,500 bytes gathered, a write of 40 passes the limit of 65,536 and this
    // thread sends all of it.
    post = !full && !m_flush_posted;
    if (post) m_flush_posted = true;
  }
  // Without a pool (the core stops) it is sent from here.
  if (post && !PostFlush()) full = true;
  // A message refused later (NATS lost meanwhile) is not reported here: the client's node
  // refuses the requests left without answers.
  if (full && !FlushAnswers()) return 0;
  return static_cast<int64_t>(size);
}

int64_t ClusterSession::WriteAtOnce(const uint8_t* data, size_t size) {
  // The publish lock over the whole write keeps the answers in the order written and ahead of
  // the session's end, whichever of them goes at once.
  std::lock_guard publish(m_publish_mutex);
  const auto now = std::chrono::steady_clock::now();
  bool alone = false;
  bool post = false;
  bool full = false;
  {
    std::lock_guard lock(m_mutex);
    if (m_closed) return 0;
    // Both conditions matter: with a flush still pending, sending directly would overtake answers
    // gathered earlier. After a direct send at 0 µs, a write at 5 µs is gathered; one at 30 µs
    // goes directly only if that flush has already run.
    alone = !m_flush_posted && now - m_last_at_once >= kGatherWindow;
    if (alone) {
      m_last_at_once = now;
    } else {
      m_answers.insert(m_answers.end(), data, data + size);
      full = m_answers.size() >= kMaxGatheredAnswers;
      post = !full && !m_flush_posted;
      if (post) m_flush_posted = true;
    }
  }
  if (alone) return m_path->Answers(data, size) ? static_cast<int64_t>(size) : 0;
  if (post && !PostFlush()) full = true;
  if (!full) return static_cast<int64_t>(size);
  std::vector<uint8_t> answers;
  {
    std::lock_guard lock(m_mutex);
    // Taken here rather than through FlushAnswers, which would lock m_publish_mutex a second time
    // on this thread. A flush task still pending then finds nothing to send.
    answers.swap(m_answers);
  }
  return m_path->Answers(answers.data(), answers.size()) ? static_cast<int64_t>(size) : 0;
}

bool ClusterSession::PostFlush() {
  try {
    GlobalExecutor::MovePostToThreadPool(false,
                                         [self = shared_from_this()] { self->FlushAnswers(); });
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool ClusterSession::FlushAnswers() {
  std::lock_guard publish(m_publish_mutex);
  std::vector<uint8_t> answers;
  {
    std::lock_guard lock(m_mutex);
    // Cleared under the same lock as the swap, so a writer arriving afterwards posts a new task
    // and its bytes are not left behind.
    m_flush_posted = false;
    answers.swap(m_answers);
  }
  // Nothing gathered counts as success and sends no empty message; this happens when a full buffer
  // was sent before the task ran.
  return answers.empty() || m_path->Answers(answers.data(), answers.size());
}

bool ClusterSession::IsConnected() { return !Closed(); }

void ClusterSession::PrintParameters(std::ostream& out) {
  out << "cluster session " << m_peer << " (" << m_ip << ")";
}

}  // namespace calm_nest::nats_cluster
