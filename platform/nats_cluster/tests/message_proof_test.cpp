/*
 * Tests the proof that cluster messages carry: a MessageSigner adds its headers to a message, and
 * a MessageChecker holding the same key accepts it or names the reason for refusal. Checking
 * depends on state, because a checker remembers which sequences it took from each start of a
 * sender, so tests use a fresh checker wherever an earlier message could change the verdict. Time
 * is passed in as a number, which lets the window be tested to the millisecond without waiting.
 * The replay window and the counter that limits warnings are also tested directly, without
 * messages.
 */
#include "message_proof.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace calm_nest::nats_cluster {
namespace {

// Signers and checkers must share this key; the test of a foreign key derives its own from another
// secret.
const KeyBytes kMessagesKey = DeriveClusterKeys("a cluster secret of thirty-two bytes").messages;
constexpr int64_t kProofWindowMs = 6000;
// A fixed time in milliseconds, the same unit as the window, so results do not depend on when the
// tests run.
constexpr int64_t kSignedAt = 1'800'000'000'000;

// One signed message and what a receiver sees of it.
struct Message {
  std::string subject = "calmnest.device.00112233445566778899AABBCCDDEEFF";
  std::string reply = "_INBOX.abc.7";
  Headers headers{{"Calmnest-Op", "frame"}, {"Calmnest-Ip", "10.0.0.9@node-b"}};
  std::string payload = "\x01\x02\x03";
  // The view points at this object's headers, so it must not outlive the message. Calling it on a
  // temporary, as in Signed(signer).View(), works because the temporary lasts until the whole
  // Check expression ends.
  MessageView View() const { return {subject, reply, &headers, payload}; }
};

// Signs last, after the message has its final content. The signer is taken by reference because
// each signature uses up a sequence, so two messages from one signer differ even with equal text.
Message Signed(MessageSigner& signer, int64_t at = kSignedAt) {
  Message message;
  signer.Sign(message.subject, message.reply, message.headers, message.payload, at);
  return message;
}

// Returns the first header whose name matches exactly, for changing in place. The header must
// exist, as the result of the search is dereferenced without a test; the proof's own headers are
// there only after signing.
std::string& Header(Message& message, const std::string& name) {
  return std::find_if(message.headers.begin(), message.headers.end(),
                      [&](const auto& header) { return header.first == name; })
      ->second;
}

TEST(MessageProofTest, ASignedMessageIsBelievedOnceWithItsSendersName) {
  MessageSigner signer(kMessagesKey, "node-a");
  MessageChecker checker(kMessagesKey, kProofWindowMs);
  const Message message = Signed(signer);
  std::string node;
  // An empty optional means accepted; the sender's name comes back through the pointer, which
  // other calls leave out.
  EXPECT_EQ(checker.Check(message.View(), kSignedAt, &node), std::nullopt);
  EXPECT_EQ(node, "node-a");
  EXPECT_EQ(checker.Check(message.View(), kSignedAt), Rejection::kReplay) << "the same message again";
}

// Every part of the message is covered: changing any of them breaks the proof.
TEST(MessageProofTest, AnyChangeBreaksTheProof) {
  MessageSigner signer(kMessagesKey, "node-a");
  const struct {
    const char* name;
    void (*change)(Message&);
  } cases[] = {
      {"subject",
       [](Message& m) { m.subject = "calmnest.device.FFEEDDCCBBAA99887766554433221100"; }},
      {"reply", [](Message& m) { m.reply = "_INBOX.attacker.7"; }},
      {"payload", [](Message& m) { m.payload = "\x01\x02\x04"; }},
      {"a header's value", [](Message& m) { Header(m, "Calmnest-Ip") = "6.6.6.6@node-b"; }},
      {"a header added", [](Message& m) { m.headers.emplace_back("Calmnest-Protocol", "x"); }},
      {"a header added in another case",
       [](Message& m) { m.headers.emplace_back("calmnest-op", "close"); }},
      {"a second value", [](Message& m) { m.headers.emplace_back("Calmnest-Op", "close"); }},
      {"a header removed",
       [](Message& m) {
         m.headers.erase(std::find_if(m.headers.begin(), m.headers.end(),
                                      [](const auto& h) { return h.first == "Calmnest-Ip"; }));
       }},
      {"the sender's name", [](Message& m) { Header(m, kNodeHeader) = "node-x"; }},
      {"the sequence", [](Message& m) { Header(m, kSeqHeader) = "999"; }},
      {"the time", [](Message& m) { Header(m, kTimeHeader) = std::to_string(kSignedAt + 1); }},
      {"the proof", [](Message& m) { Header(m, kMacHeader)[0] ^= 1; }},
      {"no proof",
       [](Message& m) {
         m.headers.erase(std::find_if(m.headers.begin(), m.headers.end(),
                                      [](const auto& h) { return h.first == kMacHeader; }));
       }},
      {"the proof not hex", [](Message& m) { Header(m, kMacHeader) = "zz"; }},
  };
  // Each change is made so that only the proof can catch it: "node-x" is a well-formed name, 999
  // is a sequence this checker never saw, and one millisecond more is far inside the window of
  // 6000. A checker that skipped the proof would therefore accept these or report another reason.
  for (const auto& c : cases) {
    MessageChecker checker(kMessagesKey, kProofWindowMs);
    Message message = Signed(signer);
    c.change(message);
    EXPECT_EQ(checker.Check(message.View(), kSignedAt), Rejection::kMac) << c.name;
  }
  // Headers of other names (the library's own) are not the proof's business.
  MessageChecker checker(kMessagesKey, kProofWindowMs);
  Message message = Signed(signer);
  message.headers.emplace_back("Nats-Msg-Id", "x");
  EXPECT_EQ(checker.Check(message.View(), kSignedAt), std::nullopt);
}

TEST(MessageProofTest, AnotherKeysProofIsNotBelieved) {
  // The signer claims the same node name as a genuine one, so the key alone decides.
  MessageSigner attacker(DeriveClusterKeys("an attacker's own thirty-two bytes").messages,
                         "node-a");
  MessageChecker checker(kMessagesKey, kProofWindowMs);
  EXPECT_EQ(checker.Check(Signed(attacker).View(), kSignedAt), Rejection::kMac);
}

TEST(MessageProofTest, ASendersTimeOutsideTheWindowIsStale) {
  MessageSigner signer(kMessagesKey, "node-a");
  MessageChecker checker(kMessagesKey, kProofWindowMs);
  // The window is inclusive and reaches both ways: 6001 ms before or after the receiver's time is
  // stale, while exactly 6000 ms, tested below, is still accepted. Each call signs anew, so the
  // accepted messages have different sequences and cannot be taken for replays.
  EXPECT_EQ(checker.Check(Signed(signer, kSignedAt - kProofWindowMs - 1).View(), kSignedAt), Rejection::kStale);
  EXPECT_EQ(checker.Check(Signed(signer, kSignedAt + kProofWindowMs + 1).View(), kSignedAt), Rejection::kStale);
  EXPECT_EQ(checker.Check(Signed(signer, kSignedAt - kProofWindowMs).View(), kSignedAt), std::nullopt);
  EXPECT_EQ(checker.Check(Signed(signer, kSignedAt + kProofWindowMs).View(), kSignedAt), std::nullopt);
}

// Messages of one sender delivered by several threads overtake each other: each is taken once.
TEST(MessageProofTest, MessagesOutOfOrderAreTakenOnceEach) {
  MessageSigner signer(kMessagesKey, "node-a");
  MessageChecker checker(kMessagesKey, kProofWindowMs);
  std::vector<Message> messages;
  for (int i = 0; i < 100; ++i) messages.push_back(Signed(signer));
  // The newest message now comes first, so the other 99 all arrive below the highest sequence
  // seen. A checker that accepted only rising sequences would refuse them.
  std::reverse(messages.begin(), messages.end());
  for (const Message& message : messages) {
    EXPECT_EQ(checker.Check(message.View(), kSignedAt), std::nullopt);
  }
  for (const Message& message : messages) {
    EXPECT_EQ(checker.Check(message.View(), kSignedAt), Rejection::kReplay);
  }
}

// Both signers use one name and begin their sequences alike, and only Boot tells them apart.
// Tracking sequences by name alone would refuse the restarted node's first message as a replay.
TEST(MessageProofTest, ANewStartOfTheSameNodeIsASenderOfItsOwn) {
  MessageSigner before(kMessagesKey, "node-a");
  MessageSigner after(kMessagesKey, "node-a");
  EXPECT_NE(before.Boot(), after.Boot());
  MessageChecker checker(kMessagesKey, kProofWindowMs);
  const Message old = Signed(before);
  EXPECT_EQ(checker.Check(old.View(), kSignedAt), std::nullopt);
  EXPECT_EQ(checker.Check(Signed(after).View(), kSignedAt), std::nullopt) << "sequence 1 again";
  // Hearing from the new start must not discard what was remembered of the old one, or its
  // messages could be taken a second time.
  EXPECT_EQ(checker.Check(old.View(), kSignedAt), Rejection::kReplay)
      << "the earlier start's window is kept";
}

TEST(MessageProofTest, GenuineButMalformedSenderFieldsAreText) {
  MessageChecker checker(kMessagesKey, kProofWindowMs);
  // An empty name, a space, a terminal escape and a line break. Each is signed with the right key,
  // so the proof holds and the refusal comes from the text alone.
  for (const char* node : {"", "node a", "node\x1b[31m", "n\na"}) {
    MessageSigner signer(kMessagesKey, node);
    EXPECT_EQ(checker.Check(Signed(signer).View(), kSignedAt), Rejection::kText) << node;
  }
}

TEST(MessageProofTest, AStoredMessageIsCheckedForItsProofOnly) {
  MessageSigner signer(kMessagesKey, "node-a");
  MessageChecker checker(kMessagesKey, kProofWindowMs);
  // Signed 100 windows, or 600,000 ms, before kSignedAt: Check would call it stale at that time,
  // but CheckStored takes no time at all.
  Message line = Signed(signer, kSignedAt - 100 * kProofWindowMs);
  std::string node;
  EXPECT_EQ(checker.CheckStored(line.View(), &node), std::nullopt);
  EXPECT_EQ(node, "node-a");
  EXPECT_EQ(checker.CheckStored(line.View()), std::nullopt) << "read back twice";
  line.payload = "forged";
  EXPECT_EQ(checker.CheckStored(line.View()), Rejection::kMac);
}

TEST(ReplayWindowTest, TakesEachSequenceOnceAndRefusesWhatFellOutOfTheWindow) {
  ReplayWindow window;
  // Zero is refused even by an empty window, so sequences start at 1.
  EXPECT_FALSE(window.Accept(0));
  EXPECT_TRUE(window.Accept(5));
  EXPECT_TRUE(window.Accept(3));
  EXPECT_FALSE(window.Accept(3));
  EXPECT_FALSE(window.Accept(5));
  EXPECT_TRUE(window.Accept(4));
  // With 5 + kWindow as the highest, 5 lies exactly kWindow below it and is out, while 6 is the
  // lowest number still accepted.
  const uint64_t far = 5 + ReplayWindow::kWindow;
  EXPECT_TRUE(window.Accept(far));
  EXPECT_FALSE(window.Accept(5)) << "at the window's edge";
  EXPECT_TRUE(window.Accept(far - ReplayWindow::kWindow + 1)) << "just inside, never seen";
  // A jump past the whole window forgets every bit, and the slots reused are clear.
  const uint64_t farther = far + 3 * ReplayWindow::kWindow;
  EXPECT_TRUE(window.Accept(farther));
  // This number is 4 + 4 * kWindow, a whole number of windows above the 4 accepted earlier. If
  // slots repeat every kWindow numbers, a bit left over from that 4 would wrongly refuse it.
  EXPECT_TRUE(window.Accept(farther - 1));
  EXPECT_FALSE(window.Accept(farther - 1));
}

TEST(RejectionCounterTest, CountsEveryOneAndWarnsPerReasonAtMostOncePerInterval) {
  using Clock = RejectionCounter::Clock;
  RejectionCounter counter(std::chrono::seconds(10));
  // The clock's zero point, so the first warning must not depend on an interval having passed
  // since a zeroed time.
  const Clock::time_point start{};
  // A non-empty result is the warning text to log; an empty one means the message was counted
  // silently.
  EXPECT_NE(counter.Count(Rejection::kMac, "calmnest.kick.node-a", start), "");
  EXPECT_EQ(counter.Count(Rejection::kMac, "calmnest.kick.node-a", start + std::chrono::seconds(1)),
            "");
  EXPECT_EQ(counter.Count(Rejection::kMac, "calmnest.kick.node-a", start + std::chrono::seconds(2)),
            "");
  EXPECT_NE(counter.Count(Rejection::kReplay, "x", start + std::chrono::seconds(2)), "")
      << "each reason has its own interval";
  // Exactly 10 seconds after the first warning is late enough for the next. It reports the 3
  // messages since then, at 1, 2 and 10 seconds, and shows the subject's escape character as "?"
  // so that it cannot act on a terminal.
  const std::string later =
      counter.Count(Rejection::kMac, "calmnest.kick.\x1b[2Jnode", start + std::chrono::seconds(10));
  EXPECT_NE(later.find("3 message(s)"), std::string::npos) << later;
  EXPECT_NE(later.find("(mac)"), std::string::npos) << later;
  EXPECT_NE(later.find("calmnest.kick.?[2Jnode"), std::string::npos) << later;
  const auto totals = counter.Totals();
  // Totals run over the counter's whole life and are not reset by a warning: the first message
  // plus the 3 just reported make 4. They are indexed by the numeric value of the reason.
  EXPECT_EQ(totals[static_cast<size_t>(Rejection::kMac)], 4u);
  EXPECT_EQ(totals[static_cast<size_t>(Rejection::kReplay)], 1u);
  EXPECT_EQ(totals[static_cast<size_t>(Rejection::kStale)], 0u);
}

}  // namespace
}  // namespace calm_nest::nats_cluster
