// A remote tract's requests without NATS: every request of a client served by another node gets
// exactly one answer, whether the owner answers, nobody receives it, it cannot be sent, or it waits
// too long and the owner's answer comes after the refusal.
#include "tract_requests.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "fake_external_client.h"

namespace calm_nest::nats_cluster {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = TractRequests::Clock;

constexpr auto kTimeout = std::chrono::seconds(3);

// Read holding register 0 of unit 1 under transaction `tid`.
Bytes ModbusRead(uint16_t tid) {
  return {static_cast<uint8_t>(tid >> 8), static_cast<uint8_t>(tid), 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
}
// The device's answer to it: one register holding `value`.
Bytes ModbusAnswer(uint16_t tid, uint8_t value) {
  return {static_cast<uint8_t>(tid >> 8), static_cast<uint8_t>(tid), 0, 0, 0, 5, 1, 3, 2, 0, value};
}
// The gateway exception `code` for that read.
Bytes ModbusException(uint16_t tid, uint8_t code) {
  return {static_cast<uint8_t>(tid >> 8), static_cast<uint8_t>(tid), 0, 0, 0, 3, 1, 0x83, code};
}

// A 64-byte Calmnest frame under request id `id` with function code `function`.
Bytes CalmnestFrame(uint32_t id, uint8_t function) {
  Bytes frame(64, 0);
  frame[0] = static_cast<uint8_t>(id);
  frame[1] = static_cast<uint8_t>(id >> 8);
  frame[2] = static_cast<uint8_t>(id >> 16);
  frame[3] = static_cast<uint8_t>(id >> 24);
  frame[4] = 58;  // byte_data_length: the frame is 64 bytes
  frame[25] = function;
  return frame;
}

Bytes Join(const Bytes& a, const Bytes& b) {
  Bytes joined = a;
  joined.insert(joined.end(), b.begin(), b.end());
  return joined;
}

class TractRequestsTest : public ::testing::Test {
 protected:
  void Make(bool modbus) {
    ClientConnectInfo info;
    info.protocol = std::string(modbus ? kModbusTcpProtocol : kCalmnestProtocol);
    info.connection = m_client;
    info.request_id = 0x0A0B0C0D;
    m_requests = std::make_unique<TractRequests>(modbus, m_modbus_refusals, DeviceId{}, info,
                                                 [this](uint64_t number, const Bytes& frame) {
                                                   m_published.emplace_back(number, frame);
                                                   return m_publish_ok;
                                                 });
  }
  void Answer(const Bytes& bytes) { m_requests->OnOwnerAnswer(bytes.data(), bytes.size()); }
  std::vector<Bytes> Writes() const { return m_client->Writes(); }
  Bytes Written() const { return m_client->Written(); }

  const std::shared_ptr<test::FakeExternalClient> m_client =
      std::make_shared<test::FakeExternalClient>();
  std::unique_ptr<TractRequests> m_requests;
  std::vector<std::pair<uint64_t, Bytes>> m_published;
  bool m_publish_ok = true;
  bool m_modbus_refusals = true;
  const Clock::time_point m_t0 = Clock::now();
};

TEST_F(TractRequestsTest, AnAnswerInTimeGoesToTheClientAndNothingExpiresAfterIt) {
  Make(true);
  m_requests->OnClientBytes(ModbusRead(7), m_t0);
  ASSERT_EQ(m_published.size(), 1u);
  EXPECT_EQ(m_published[0].second, ModbusRead(7));
  Answer(ModbusAnswer(7, 42));
  m_requests->ExpireWaiting(m_t0 + kTimeout * 2, kTimeout);
  EXPECT_EQ(Written(), ModbusAnswer(7, 42));
}

// The frames before a bad header go to the owner; the client is closed, and nothing of the bad
// header or after it is sent.
TEST_F(TractRequestsTest, AModbusClientBreakingTheFramingIsClosed) {
  Make(true);
  const Bytes bad_read{0, 7, 0, 1, 0, 6, 1, 3, 0, 0, 0, 1};  // protocol id 1
  m_requests->OnClientBytes(Join(ModbusRead(1), Join(bad_read, ModbusRead(2))), m_t0);
  ASSERT_EQ(m_published.size(), 1u);
  EXPECT_EQ(m_published[0].second, ModbusRead(1));
  EXPECT_EQ(m_client->CloseCount(), 1);
  m_requests->OnClientBytes(ModbusRead(3), m_t0);
  EXPECT_EQ(m_published.size(), 1u);
  EXPECT_EQ(m_client->CloseCount(), 1);
}

TEST_F(TractRequestsTest, AModbusAnswerAfterTheRefusalIsDropped) {
  Make(true);
  m_requests->OnClientBytes(ModbusRead(7), m_t0);
  m_requests->ExpireWaiting(m_t0 + kTimeout - std::chrono::milliseconds(1), kTimeout);
  EXPECT_TRUE(Writes().empty());
  m_requests->ExpireWaiting(m_t0 + kTimeout, kTimeout);
  // The owner's own 0x0B, given after the same time-out, arriving late.
  Answer(ModbusException(7, 0x0B));
  EXPECT_EQ(Written(), ModbusException(7, 0x0B));
  EXPECT_EQ(Writes().size(), 1u);
}

TEST_F(TractRequestsTest, OnlyTheRefusedRequestsAnswerIsDroppedFromOneMessage) {
  Make(true);
  m_requests->OnClientBytes(ModbusRead(1), m_t0);
  m_requests->OnClientBytes(ModbusRead(2), m_t0 + kTimeout / 2);
  m_requests->ExpireWaiting(m_t0 + kTimeout, kTimeout);
  Answer(Join(ModbusAnswer(1, 10), ModbusAnswer(2, 20)));
  EXPECT_EQ(Written(), Join(ModbusException(1, 0x0B), ModbusAnswer(2, 20)));
}

TEST_F(TractRequestsTest, UnderAReusedIdTheLateAnswerIsDroppedAndTheNewOneGoesThrough) {
  Make(true);
  m_requests->OnClientBytes(ModbusRead(5), m_t0);
  m_requests->ExpireWaiting(m_t0 + kTimeout, kTimeout);
  m_requests->OnClientBytes(ModbusRead(5), m_t0 + kTimeout);
  Answer(ModbusAnswer(5, 1));  // the first request's, late
  Answer(ModbusAnswer(5, 2));
  EXPECT_EQ(Written(), Join(ModbusException(5, 0x0B), ModbusAnswer(5, 2)));
}

// A Modbus answer no request waits for (a second one under an answered id, or one long after its
// refusal was forgotten) would be read by the client as the answer to its next request.
TEST_F(TractRequestsTest, AModbusAnswerNoRequestWaitsForIsDropped) {
  Make(true);
  m_requests->OnClientBytes(ModbusRead(39), m_t0);
  Answer(ModbusException(39, 0x0B));
  Answer(ModbusException(39, 0x0A));
  m_requests->OnClientBytes(ModbusRead(40), m_t0);
  Answer(Join(ModbusAnswer(38, 1), ModbusAnswer(40, 2)));
  EXPECT_EQ(Written(), Join(ModbusException(39, 0x0B), ModbusAnswer(40, 2)));
}

// A Modbus client with as many requests waiting as the tract remembers hears 0x06 for the next one
// at once, which is not sent; once an answer came, the next request goes to the owner again.
TEST_F(TractRequestsTest, AModbusRequestBeyondTheWaitingBoundHearsBusy) {
  Make(true);
  Bytes flood;
  for (uint16_t tid = 1; tid <= TractRequests::kMaxFramesInFlight; ++tid) {
    flood = Join(flood, ModbusRead(tid));
  }
  m_requests->OnClientBytes(flood, m_t0);
  const size_t sent = m_published.size();
  m_requests->OnClientBytes(ModbusRead(5000), m_t0);
  EXPECT_EQ(m_published.size(), sent);
  EXPECT_EQ(Written(), ModbusException(5000, 0x06));
  Answer(ModbusAnswer(1, 1));
  m_requests->OnClientBytes(ModbusRead(5001), m_t0);
  EXPECT_EQ(m_published.size(), sent + 1);
  // The oldest request still has its answer.
  Answer(ModbusAnswer(2, 2));
  EXPECT_EQ(Writes().back(), ModbusAnswer(2, 2));
}

// A request still waiting behind many answered ones is refused when its time comes: what a refusal
// repeats of it is not forgotten with the older frames.
TEST_F(TractRequestsTest, AnOldWaitingModbusRequestIsStillRefused) {
  Make(true);
  m_requests->OnClientBytes(ModbusRead(1), m_t0);
  for (uint16_t tid = 2; tid < 2 + 2 * TractRequests::kMaxFramesInFlight; ++tid) {
    m_requests->OnClientBytes(ModbusRead(tid), m_t0);
    Answer(ModbusAnswer(tid, 0));
  }
  m_requests->OnClientBytes(ModbusRead(7), m_t0 + kTimeout);
  EXPECT_EQ(m_requests->RefuseWaiting(m_t0 + kTimeout), 2u);
  const auto writes = Writes();
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(writes[writes.size() - 2], ModbusException(1, 0x0A));
  EXPECT_EQ(writes.back(), ModbusException(7, 0x0A));
}

TEST_F(TractRequestsTest, ARefusalIsForgottenOnceAsOldAsTheTimeout) {
  Make(true);
  m_requests->OnClientBytes(ModbusRead(5), m_t0);
  m_requests->ExpireWaiting(m_t0 + kTimeout, kTimeout);
  m_requests->ExpireWaiting(m_t0 + kTimeout * 2, kTimeout);
  // The owner never answered the refused request; a later request under the same id is not
  // robbed of its answer.
  m_requests->OnClientBytes(ModbusRead(5), m_t0 + kTimeout * 2);
  Answer(ModbusAnswer(5, 2));
  EXPECT_EQ(Written(), Join(ModbusException(5, 0x0B), ModbusAnswer(5, 2)));
}

TEST_F(TractRequestsTest, ACalmnestAnswerAfterTheTimeToLiveRefusalIsDropped) {
  Make(false);
  m_requests->OnClientBytes(CalmnestFrame(900, 40), m_t0);
  m_requests->OnClientBytes(CalmnestFrame(901, 40), m_t0);
  m_requests->ExpireWaiting(m_t0 + kTimeout, kTimeout);
  const std::vector<Bytes> refusals = Writes();
  ASSERT_EQ(refusals.size(), 2u);
  for (const Bytes& refusal : refusals) {
    ASSERT_EQ(refusal.size(), 64u);
    EXPECT_EQ(refusal[25], 102);
  }
  EXPECT_EQ(Bytes(refusals[0].begin(), refusals[0].begin() + 4), Bytes({0x84, 0x03, 0, 0}));
  EXPECT_EQ(Bytes(refusals[1].begin(), refusals[1].begin() + 4), Bytes({0x85, 0x03, 0, 0}));
  Answer(CalmnestFrame(900, 33));
  // The owner's device-away answer comes under the admission's id and stands for the newest
  // request, here also refused already.
  Answer(CalmnestFrame(0x0A0B0C0D, 102));
  EXPECT_EQ(Writes().size(), 2u);
  // Frames the client did not ask for (the device's own) still go through.
  Answer(CalmnestFrame(77, 50));
  EXPECT_EQ(Written(), Join(Join(refusals[0], refusals[1]), CalmnestFrame(77, 50)));
}

TEST_F(TractRequestsTest, ARequestRefusedAtPublishOrByNobodyGetsThatRefusalOnly) {
  Make(true);
  m_publish_ok = false;
  m_requests->OnClientBytes(ModbusRead(3), m_t0);
  m_publish_ok = true;
  m_requests->OnClientBytes(ModbusRead(4), m_t0);
  ASSERT_EQ(m_published.size(), 2u);
  m_requests->OnNoResponders(m_published[1].first);
  m_requests->ExpireWaiting(m_t0 + kTimeout * 2, kTimeout);
  EXPECT_EQ(Written(), Join(ModbusException(3, 0x0A), ModbusException(4, 0x0A)));
  // Neither frame reached an owner, so a later request under the same id keeps its answer.
  m_requests->OnClientBytes(ModbusRead(4), m_t0 + kTimeout * 2);
  Answer(ModbusAnswer(4, 9));
  EXPECT_EQ(Writes().size(), 3u);
  EXPECT_EQ(Writes()[2], ModbusAnswer(4, 9));
}

// The frames of one read travel as one message, numbered by its first frame; each frame of a
// message nobody received, or that could not be sent, hears its own refusal, and only those.
TEST_F(TractRequestsTest, TheFramesOfOneReadTravelTogetherAndAreRefusedTogether) {
  Make(true);
  m_requests->OnClientBytes(Join(Join(ModbusRead(1), ModbusRead(2)), ModbusRead(3)), m_t0);
  m_requests->OnClientBytes(ModbusRead(4), m_t0);
  ASSERT_EQ(m_published.size(), 2u);
  EXPECT_EQ(m_published[0].second, Join(Join(ModbusRead(1), ModbusRead(2)), ModbusRead(3)));
  EXPECT_EQ(m_published[1].second, ModbusRead(4));
  EXPECT_NE(m_published[0].first, m_published[1].first);
  m_requests->OnNoResponders(m_published[0].first);
  EXPECT_EQ(Written(), Join(Join(ModbusException(1, 0x0A), ModbusException(2, 0x0A)),
                            ModbusException(3, 0x0A)));
  // A repeated "no responders" adds nothing; the other message still gets its answer.
  m_requests->OnNoResponders(m_published[0].first);
  Answer(ModbusAnswer(4, 44));
  EXPECT_EQ(Writes().size(), 4u);
  EXPECT_EQ(Writes().back(), ModbusAnswer(4, 44));

  m_publish_ok = false;
  m_requests->OnClientBytes(Join(ModbusRead(5), ModbusRead(6)), m_t0);
  EXPECT_EQ(Writes().size(), 6u);
  EXPECT_EQ(Writes()[5], ModbusException(6, 0x0A));
}

TEST_F(TractRequestsTest, ALongReadIsSplitIntoBoundedMessagesEachRefusedOnItsOwn) {
  Make(true);
  Bytes read;
  const size_t frames = TractRequests::kMaxBatchFrames + 1;
  for (size_t i = 0; i < frames; ++i) read = Join(read, ModbusRead(static_cast<uint16_t>(i)));
  m_requests->OnClientBytes(read, m_t0);
  ASSERT_EQ(m_published.size(), 2u);
  EXPECT_EQ(m_published[0].second.size(), TractRequests::kMaxBatchFrames * ModbusRead(0).size());
  EXPECT_EQ(m_published[1].second, ModbusRead(static_cast<uint16_t>(frames - 1)));
  m_requests->OnNoResponders(m_published[1].first);
  EXPECT_EQ(Writes(),
            std::vector<Bytes>({ModbusException(static_cast<uint16_t>(frames - 1), 0x0A)}));
  // The first message's requests still wait for their answers.
  Answer(ModbusAnswer(0, 1));
  EXPECT_EQ(Writes().back(), ModbusAnswer(0, 1));
  EXPECT_EQ(m_requests->RefuseWaiting(m_t0), frames - 2);
}

// The owner closes or lets go of the session (it no longer serves the device) while requests are
// on their way: each still waiting hears the device-away answer under its own id; one already
// answered or refused hears nothing more.
TEST_F(TractRequestsTest, WhenTheOwnerLetsGoTheWaitingRequestsHearTheDeviceIsAway) {
  Make(true);
  m_requests->OnClientBytes(ModbusRead(1), m_t0);
  m_requests->OnClientBytes(Join(ModbusRead(2), ModbusRead(3)), m_t0);
  Answer(ModbusAnswer(1, 10));
  m_publish_ok = false;
  m_requests->OnClientBytes(ModbusRead(4), m_t0);  // refused at once: NATS is unreachable
  EXPECT_EQ(m_requests->RefuseWaiting(m_t0), 2u);
  EXPECT_EQ(Writes(), std::vector<Bytes>({ModbusAnswer(1, 10), ModbusException(4, 0x0A),
                                          ModbusException(2, 0x0A), ModbusException(3, 0x0A)}));
  // An answer that crossed the release is dropped; nothing waits any more, so neither a second
  // release nor the time-out adds an answer.
  Answer(ModbusAnswer(2, 20));
  EXPECT_EQ(m_requests->RefuseWaiting(m_t0), 0u);
  m_requests->ExpireWaiting(m_t0 + kTimeout * 2, kTimeout);
  EXPECT_EQ(Writes().size(), 4u);
  // The next request, to the device's next owner once NATS is back, gets its answer.
  m_publish_ok = true;
  m_requests->OnClientBytes(ModbusRead(2), m_t0 + kTimeout * 2);
  Answer(ModbusAnswer(2, 21));
  EXPECT_EQ(Writes().back(), ModbusAnswer(2, 21));
}

// An owner lost with the requests (its link dropped, its claim went elsewhere) may have passed them
// to the device: Modbus hears 0x0B (target failed to respond), not 0x0A; Calmnest 102 either way.
TEST_F(TractRequestsTest, RequestsLostWithTheirOwnerHearTargetFailedNotPathUnavailable) {
  for (const bool modbus : {true, false}) {
    const size_t before = Writes().size();
    Make(modbus);
    m_requests->OnClientBytes(modbus ? Join(ModbusRead(5), ModbusRead(6))
                                     : Join(CalmnestFrame(900, 40), CalmnestFrame(901, 40)),
                              m_t0);
    EXPECT_EQ(m_requests->RefuseWaiting(m_t0, true), 2u);
    const std::vector<Bytes> all = Writes();
    const std::vector<Bytes> refusals(all.begin() + static_cast<long>(before), all.end());
    ASSERT_EQ(refusals.size(), 2u);
    if (modbus) {
      EXPECT_EQ(refusals, std::vector<Bytes>({ModbusException(5, 0x0B), ModbusException(6, 0x0B)}));
    } else {
      for (const Bytes& refusal : refusals) EXPECT_EQ(refusal.at(25), 102);
    }
    // Nothing waits any more: a late answer is dropped.
    Answer(modbus ? ModbusAnswer(5, 1) : CalmnestFrame(900, 40));
    EXPECT_EQ(Writes().size(), before + 2);
  }
}

TEST_F(TractRequestsTest, WhenTheOwnerLetsGoCalmnestRequestsHear102UnderTheirOwnIds) {
  Make(false);
  m_requests->OnClientBytes(Join(CalmnestFrame(900, 40), CalmnestFrame(901, 40)), m_t0);
  EXPECT_EQ(m_requests->RefuseWaiting(m_t0), 2u);
  const std::vector<Bytes> refusals = Writes();
  ASSERT_EQ(refusals.size(), 2u);
  EXPECT_EQ(Bytes(refusals[0].begin(), refusals[0].begin() + 4), Bytes({0x84, 0x03, 0, 0}));
  EXPECT_EQ(Bytes(refusals[1].begin(), refusals[1].begin() + 4), Bytes({0x85, 0x03, 0, 0}));
  for (const Bytes& refusal : refusals) EXPECT_EQ(refusal.at(25), 102);
}

// Without gateway exceptions a Modbus client hears nothing for a request nobody received, that
// could not be sent or whose owner let go, as from one server; the bookkeeping is the same, so a
// late answer is still dropped and the next request gets its own.
TEST_F(TractRequestsTest, WithoutGatewayExceptionsRefusedModbusRequestsHearNothing) {
  m_modbus_refusals = false;
  Make(true);
  m_publish_ok = false;
  m_requests->OnClientBytes(ModbusRead(1), m_t0);
  m_publish_ok = true;
  m_requests->OnClientBytes(ModbusRead(2), m_t0);
  m_requests->OnNoResponders(m_published.back().first);
  m_requests->OnClientBytes(ModbusRead(3), m_t0);
  EXPECT_EQ(m_requests->RefuseWaiting(m_t0), 1u);
  EXPECT_TRUE(Writes().empty());
  Answer(ModbusAnswer(3, 30));
  EXPECT_TRUE(Writes().empty());
  m_requests->OnClientBytes(ModbusRead(3), m_t0);
  Answer(ModbusAnswer(3, 31));
  EXPECT_EQ(Written(), ModbusAnswer(3, 31));
}

TEST_F(TractRequestsTest, NothingIsSentOnceTheClientIsGone) {
  Make(true);
  m_requests->Stop();
  m_requests->OnClientBytes(ModbusRead(1), m_t0);
  EXPECT_TRUE(m_published.empty());
}

}  // namespace
}  // namespace calm_nest::nats_cluster
