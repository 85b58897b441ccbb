// The owner's side of a remote client against a real nats-server: what the relay writes to a
// ClusterSession is gathered and leaves as one message per flush, in the order written, and always
// ahead of the session's close or release. The pool is a queue the test runs by hand, so "the
// flush has not run yet" is a state the test holds, not a race it hopes for.
#include "cluster_session.h"

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "calm_nest/globals.h"
#include "cluster_support.h"
#include "nats_link.h"
#include "nats_test_client.h"

namespace calm_nest::test {
namespace {

using nats_cluster::ClusterSession;
using nats_cluster::HeaderValue;
using nats_cluster::NatsLink;
using Bytes = std::vector<uint8_t>;

constexpr char kReply[] = "_INBOX.cluster-session-test.o";
constexpr int64_t kReceiveMs = 5000;
constexpr int64_t kNothingMoreMs = 300;
// How far a sender's time may be from the receiver's: nothing here checks it.
constexpr int64_t kProofWindowMs = 6000;

// The pool of this binary: tasks wait until the test runs them.
class QueuedPool {
 public:
  QueuedPool() {
    GlobalBinding::Bind({}, {}, {}, {}, {},
                        [this](bool, Task&& task) {
                          std::lock_guard lock(m_mutex);
                          m_tasks.push_back(std::move(task));
                        },
                        {}, {}, {});
  }
  ~QueuedPool() { GlobalBinding::Clear(); }
  QueuedPool(const QueuedPool&) = delete;
  QueuedPool& operator=(const QueuedPool&) = delete;

  size_t RunAll() {
    size_t ran = 0;
    for (;;) {
      Task task;
      {
        std::lock_guard lock(m_mutex);
        if (m_tasks.empty()) return ran;
        task = std::move(m_tasks.front());
        m_tasks.pop_front();
      }
      task();
      ++ran;
    }
  }

 private:
  std::mutex m_mutex;
  std::deque<Task> m_tasks;
};

struct Received {
  Bytes data;
  std::string op;  // the op header; empty for answers
};

class ClusterSessionTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_nats.Ready()) << m_nats.Output();
    natsConnection* publisher = nullptr;
    ASSERT_EQ(ConnectToTestNats(&publisher, m_nats), NATS_OK);
    m_link =
        std::make_shared<NatsLink>(publisher, nats_cluster::KeyBytes{}, "node-a", kProofWindowMs);
    ASSERT_EQ(ConnectToTestNats(&m_listener, m_nats), NATS_OK);
    ASSERT_EQ(natsConnection_SubscribeSync(&m_subscription, m_listener, kReply), NATS_OK);
    // The server knows the subscription before anything is published.
    ASSERT_EQ(natsConnection_Flush(m_listener), NATS_OK);
    m_session = std::make_shared<ClusterSession>(m_link, kReply, "10.0.0.9", "10.0.0.9@node-b");
  }
  void TearDown() override {
    m_session.reset();
    m_pool.RunAll();
    if (m_subscription != nullptr) natsSubscription_Destroy(m_subscription);
    if (m_listener != nullptr) natsConnection_Destroy(m_listener);
    m_link.reset();
  }

  // The next message on the reply subject; nullopt after `wait_ms` without one.
  std::optional<Received> Next(int64_t wait_ms = kReceiveMs) {
    natsMsg* message = nullptr;
    if (natsSubscription_NextMsg(&message, m_subscription, wait_ms) != NATS_OK) {
      return std::nullopt;
    }
    Received received;
    const auto* data = reinterpret_cast<const uint8_t*>(natsMsg_GetData(message));
    received.data.assign(data, data + natsMsg_GetDataLength(message));
    received.op = HeaderValue(message, nats_cluster::kOpHeader);
    natsMsg_Destroy(message);
    return received;
  }
  int64_t Write(const Bytes& bytes) { return m_session->Write(bytes); }

  NatsServer m_nats;
  QueuedPool m_pool;
  std::shared_ptr<NatsLink> m_link;
  natsConnection* m_listener = nullptr;
  natsSubscription* m_subscription = nullptr;
  std::shared_ptr<ClusterSession> m_session;
};

TEST_F(ClusterSessionTest, AnswersWrittenBeforeTheFlushLeaveAsOneMessageInTheirOrder) {
  EXPECT_EQ(Write({1, 2, 3}), 3);
  EXPECT_EQ(Write({4, 5}), 2);
  EXPECT_FALSE(Next(kNothingMoreMs)) << "sent before the flush ran";
  EXPECT_EQ(m_pool.RunAll(), 1u) << "one flush for both answers";
  const auto first = Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, Bytes({1, 2, 3, 4, 5}));
  EXPECT_EQ(first->op, "");
  // The next answer gets a flush of its own.
  EXPECT_EQ(Write({6}), 1);
  m_pool.RunAll();
  const auto second = Next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->data, Bytes({6}));
}

// The relay answered, then the session ended before the flush ran: the remote node must hear the
// answers first, or it would refuse those requests as "device away" and drop the answers.
TEST_F(ClusterSessionTest, WhatWasWrittenLeavesAheadOfTheReleaseOrClose) {
  for (const bool release : {true, false}) {
    SCOPED_TRACE(release ? "release" : "close");
    EXPECT_EQ(Write({7, 8}), 2);
    if (release) {
      m_session->Release();
    } else {
      m_session->Close();
    }
    const auto answer = Next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->data, Bytes({7, 8}));
    EXPECT_EQ(answer->op, "");
    const auto end = Next();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->op, release ? nats_cluster::kOpRelease : nats_cluster::kOpClose);
    EXPECT_EQ(Write({9}), 0) << "written after the end";
    m_pool.RunAll();
    EXPECT_FALSE(Next(kNothingMoreMs)) << "the flush ran after the end and sent again";
    m_session = std::make_shared<ClusterSession>(m_link, kReply, "10.0.0.9", "10.0.0.9@node-b");
  }
}

TEST_F(ClusterSessionTest, ADroppedSessionSendsNothingOfWhatWaited) {
  EXPECT_EQ(Write({1}), 1);
  m_session->Drop();  // the remote client is gone: nobody to send to
  m_pool.RunAll();
  EXPECT_FALSE(Next(kNothingMoreMs));
}

TEST_F(ClusterSessionTest, AnswersPastTheGatheringLimitAreSentByTheWriterAtOnce) {
  const Bytes small{1, 2};
  const Bytes large(ClusterSession::kMaxGatheredAnswers, 0x5A);
  EXPECT_EQ(Write(small), 2);
  EXPECT_EQ(Write(large), static_cast<int64_t>(large.size()));
  const auto sent = Next();
  ASSERT_TRUE(sent) << "waited for the pool";
  Bytes expected = small;
  expected.insert(expected.end(), large.begin(), large.end());
  EXPECT_EQ(sent->data, expected);
  m_pool.RunAll();
  EXPECT_FALSE(Next(kNothingMoreMs)) << "the flush sent them again";
}

// A path like a direct link's, which takes an answer on its own: what it was handed, in order.
class RecordingPath : public nats_cluster::IAnswerPath {
 public:
  explicit RecordingPath(std::vector<Received>& sent) : m_sent(sent) {}
  bool Answers(const uint8_t* data, size_t size) override {
    m_sent.push_back({Bytes(data, data + size), ""});
    return true;
  }
  void End(bool release) override { m_sent.push_back({{}, release ? "release" : "close"}); }
  bool SendsAtOnce() const override { return true; }

 private:
  std::vector<Received>& m_sent;
};

// On a path that takes answers on their own, an answer after a pause waits for no pool task; the
// answers right after it may be gathered, but all of them leave in the order written and ahead
// of the end, and nothing leaves after it.
TEST(ClusterSessionAtOnceTest, AnAnswerAfterAPauseLeavesAtOnceAndAllLeaveInOrderBeforeTheEnd) {
  QueuedPool pool;
  for (const bool release : {false, true}) {
    std::vector<Received> sent;
    auto session =
        std::make_shared<ClusterSession>(std::make_unique<RecordingPath>(sent), "ip", "ip@node-b");
    session->SetCallbacks(nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(session->Write(Bytes{1, 2}), 2);
    ASSERT_EQ(sent.size(), 1u) << "the lone answer waited";
    EXPECT_EQ(sent[0].data, (Bytes{1, 2}));
    session->Write(Bytes{3});
    session->Write(Bytes{4, 5});
    if (release) {
      session->Release();
    } else {
      session->Close();
    }
    pool.RunAll();
    EXPECT_EQ(session->Write(Bytes{6}), 0);
    pool.RunAll();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().op, release ? "release" : "close");
    Bytes answers;
    for (size_t i = 0; i + 1 < sent.size(); ++i) {
      EXPECT_TRUE(sent[i].op.empty()) << "something after the end";
      answers.insert(answers.end(), sent[i].data.begin(), sent[i].data.end());
    }
    EXPECT_EQ(answers, (Bytes{1, 2, 3, 4, 5}));
  }
}

}  // namespace
}  // namespace calm_nest::test
