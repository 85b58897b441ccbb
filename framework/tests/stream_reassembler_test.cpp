/*
 * Drives StreamReassembler with a toy protocol and compares the frames that reach the sink, the
 * bytes left buffered and the lines logged. CutToy skips bad bytes one at a time, while
 * CutToyStrict reports the stream as lost at the first bad header. The fixtures copy every
 * delivered frame and answer with results scripted in m_results. Inputs are split at chosen,
 * single-byte and random points, because the frames that come out must not depend on where blocks
 * end.
 */
#include "calm_nest/stream_reassembler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "manual_services.h"

namespace calm_nest {
namespace {

using Bytes = std::vector<uint8_t>;

// A small test protocol with the same shape of resynchronisation as the real ones:
//
//   +--------+--------+------------------+
//   | marker | length | payload (length) |
//   | 0xA5   | 0..10  |                  |
//   +--------+--------+------------------+
//
// A byte that is not the marker, or a length above the limit, costs one byte of resynchronisation.
constexpr uint8_t kMarker = 0xA5;
constexpr uint8_t kMaxPayload = 10;
constexpr uint64_t kHeaderSize = 2;
// 12 bytes. An unfinished frame is at most 11 bytes long, so with this as the bound a started
// frame is not trimmed away.
constexpr uint64_t kMaxFrame = kHeaderSize + kMaxPayload;
const std::string kLogName = "calm_nest::test::ToyHandler::HandleForward";

// Returns the first whole frame, or no frame and the number of leading bytes that cannot begin
// one. Garbage before a found frame is not reported, since the reassembler works it out from the
// position of the frame.
FrameCut CutToy(Span<uint8_t> data) {
  uint64_t position = 0;
  while (data.size - position >= kHeaderSize) {
    const uint8_t* at = data.data + position;
    if (at[0] != kMarker || at[1] > kMaxPayload) {
      // Only one byte is given up, because a real marker may follow directly: in A5 63 A5 01 07
      // the first two bytes are skipped in turn and the frame A5 01 07 is found.
      ++position;
      continue;
    }
    const uint64_t length = kHeaderSize + at[1];
    // The header is good but the payload is not all there. Leaving the loop keeps position at the
    // marker, so the started frame is not counted as garbage.
    if (length > data.size - position) break;
    return {{data.data + position, length, data.writable}, 0};
  }
  // A last single byte is not counted either, whatever its value, as the loop needs two bytes to
  // judge a header.
  return {{}, position};
}

Bytes Frame(std::initializer_list<uint8_t> payload) {
  Bytes frame(kHeaderSize + payload.size());
  frame[0] = kMarker;
  frame[1] = static_cast<uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), frame.begin() + kHeaderSize);
  return frame;
}

Bytes Join(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Holds a copy of the bytes, since the span given to the sink points into storage that does not
// outlive the Feed call.
struct Delivered {
  Bytes bytes;
  bool writable;
};

class Reassembly : public ::testing::Test {
 protected:
  // The block is a parameter that dies on return, so a tail the reassembler failed to copy would
  // be read after its end.
  HandleResult Feed(StreamReassembler& reassembler, Bytes bytes, bool writable = true) {
    return reassembler.Feed(
        {bytes.data(), bytes.size(), writable}, CutToy, [this](Span<uint8_t> frame) {
          m_delivered.push_back({Bytes(frame.begin(), frame.end()), frame.writable});
          // The nth frame delivered since the last clear takes the nth scripted result, across
          // calls to Feed; frames past the end of m_results succeed.
          const size_t index = m_delivered.size() - 1;
          return index < m_results.size() ? m_results[index] : HandleResult::Success;
        });
  }
  std::vector<Bytes> DeliveredBytes() const {
    std::vector<Bytes> out;
    for (const auto& d : m_delivered) out.push_back(d.bytes);
    return out;
  }

  test::ManualServices m_services;
  std::vector<Delivered> m_delivered;
  std::vector<HandleResult> m_results;
};

TEST_F(Reassembly, TwoAndAHalfFramesThenTheRest) {
  StreamReassembler reassembler(true, kMaxFrame, kLogName);
  const Bytes a = Frame({1, 2}), b = Frame({3}), c = Frame({4, 5, 6, 7});
  // Frame c is 6 bytes long, so its header and first payload byte go in now and the other 3 bytes
  // in the next call.
  Bytes input = Join({a, b, Bytes(c.begin(), c.begin() + 3)});
  EXPECT_EQ(Feed(reassembler, input), HandleResult::Success);
  EXPECT_EQ(DeliveredBytes(), (std::vector<Bytes>{a, b}));
  EXPECT_EQ(reassembler.BufferedSize(), 3u);

  EXPECT_EQ(Feed(reassembler, Bytes(c.begin() + 3, c.end())), HandleResult::Success);
  EXPECT_EQ(DeliveredBytes(), (std::vector<Bytes>{a, b, c}));
  EXPECT_EQ(reassembler.BufferedSize(), 0u);
}

TEST_F(Reassembly, SingleBytesGiveTheSameFramesAsTheWholeInput) {
  // The stray 7s and the marker with length 99 are junk between four valid frames, one of them
  // with an empty payload.
  const Bytes input = Join(
      {Bytes{7, 7}, Frame({1}), Frame({}), Bytes{kMarker, 99}, Frame({2, 3}), Frame({4, 5, 6})});
  StreamReassembler whole(true, kMaxFrame, kLogName);
  Feed(whole, input);
  const auto expected = DeliveredBytes();
  ASSERT_EQ(expected.size(), 4u);

  m_delivered.clear();
  StreamReassembler bytewise(true, kMaxFrame, kLogName);
  for (uint8_t byte : input) Feed(bytewise, Bytes{byte});
  EXPECT_EQ(DeliveredBytes(), expected);
  EXPECT_EQ(bytewise.BufferedSize(), 0u);
}

TEST_F(Reassembly, RefusedFirstFrameDropsTheOthersOfThatInput) {
  StreamReassembler reassembler(true, kMaxFrame, kLogName);
  // One result for each of the two frames that reach the sink: the first of this input, and the
  // one completed by the next.
  m_results = {HandleResult::ProtocolError, HandleResult::NoReceiver};
  const Bytes tail{kMarker, 5, 1};
  EXPECT_EQ(Feed(reassembler, Join({Frame({1}), Frame({2}), Frame({3}), tail})),
            HandleResult::ProtocolError);
  EXPECT_EQ(m_delivered.size(), 1u);
  EXPECT_EQ(m_services.CountLogs(kLogName + " Не удалось отправить данные, HandleResult = 4"), 1u);
  EXPECT_EQ(reassembler.BufferedSize(), tail.size());

  // The same from the buffer: the completed frame is refused, the one behind it dropped.
  EXPECT_EQ(Feed(reassembler, Join({Bytes{2, 3, 4, 5}, Frame({6})})), HandleResult::NoReceiver);
  EXPECT_EQ(m_delivered.size(), 2u);
  EXPECT_EQ(m_services.CountLogs(kLogName + " Не удалось отправить данные, HandleResult = 1"), 1u);
  EXPECT_EQ(reassembler.BufferedSize(), 0u);
}

TEST_F(Reassembly, ReadOnlyInputIsNeverChangedAndFramesAreWritableCopies) {
  StreamReassembler reassembler(true, kMaxFrame, kLogName);
  Bytes input = Frame({1, 2, 3});
  const Bytes original = input;
  reassembler.Feed({input.data(), input.size(), false}, CutToy, [](Span<uint8_t> frame) {
    EXPECT_TRUE(frame.writable);
    // Overwriting the frame would show up in input if the two shared memory.
    for (auto& byte : frame) byte = 0;
    return HandleResult::Success;
  });
  EXPECT_EQ(input, original);
}

TEST_F(Reassembly, FramesFromTheBufferCarryTheConfiguredFlag) {
  for (bool buffer_writable : {true, false}) {
    m_delivered.clear();
    StreamReassembler reassembler(buffer_writable, kMaxFrame, kLogName);
    const Bytes frame = Frame({1, 2, 3});
    // The split makes the frame come out of the buffer. Sent whole in a writable block, it would
    // be writable whatever the flag says.
    Feed(reassembler, Bytes(frame.begin(), frame.begin() + 2));
    Feed(reassembler, Bytes(frame.begin() + 2, frame.end()));
    ASSERT_EQ(m_delivered.size(), 1u);
    EXPECT_EQ(m_delivered[0].writable, buffer_writable);
  }
}

TEST_F(Reassembly, GarbageNeverGrowsTheBufferBeyondTheBound) {
  StreamReassembler reassembler(true, kMaxFrame, kLogName);
  for (int i = 0; i < 500; ++i) {
    // The fifth call brings the total to 15, above the bound of 12. CutToy reports 14 bytes of
    // garbage, so one byte stays and the filling starts again.
    Feed(reassembler, Bytes{0x00, 0x11, 0x22});
    EXPECT_LE(reassembler.BufferedSize(), kMaxFrame);
  }
  EXPECT_TRUE(m_delivered.empty());
  EXPECT_GE(m_services.CountLogs(kLogName + " Отброшены байты"), 1u);
  for (const auto& line : m_services.Logs()) EXPECT_EQ(line.level, kLogDebug);

  const Bytes good = Frame({9, 8, 7});
  Feed(reassembler, good);
  ASSERT_FALSE(m_delivered.empty());
  EXPECT_EQ(m_delivered.back().bytes, good);
}

TEST_F(Reassembly, OneLargeJunkInputIsTrimmedInOneStep) {
  StreamReassembler reassembler(true, kMaxFrame, kLogName);
  // 10000 junk bytes plus a 2-byte header make 10002 pending. Dropping the 10000 bytes of garbage
  // is enough, so the header stays and the next call completes it.
  Bytes junk(10000, 0x33);
  junk.push_back(kMarker);
  junk.push_back(4);
  Feed(reassembler, junk);
  EXPECT_EQ(reassembler.BufferedSize(), 2u);  // the started frame survives
  EXPECT_EQ(
      m_services.CountLogs("Отброшены байты, из которых не может сложиться кадр. Количество = "
                           "10000"),
      1u);
  Feed(reassembler, Bytes{1, 2, 3, 4});
  ASSERT_EQ(m_delivered.size(), 1u);
  EXPECT_EQ(m_delivered[0].bytes, (Frame({1, 2, 3, 4})));
}

// The bound must never change which frames come out: compare with an unbounded reassembler over
// random streams of frames and junk split at random points.
TEST_F(Reassembly, BoundNeverLosesValidFrames) {
  // The fixed seed gives the same streams on every run, so a failing round can be repeated.
  std::mt19937 random(12345);
  for (int round = 0; round < 200; ++round) {
    Bytes stream;
    for (int piece = 0; piece < 30; ++piece) {
      if (random() % 3 == 0) {
        const size_t junk = random() % 25;
        // Extra markers make false headers likely. Junk can therefore form valid frames by chance,
        // which is why the result is compared with another reassembler and not with the frames put
        // in.
        for (size_t i = 0; i < junk; ++i)
          stream.push_back(static_cast<uint8_t>(random() % 4 == 0 ? kMarker : random()));
      } else {
        Bytes frame{kMarker, static_cast<uint8_t>(random() % (kMaxPayload + 1))};
        for (int i = 0; i < frame[1]; ++i) frame.push_back(static_cast<uint8_t>(random()));
        stream.insert(stream.end(), frame.begin(), frame.end());
      }
    }
    // With both ends included, the 14 sorted points give 13 parts that cover the stream without
    // gaps. Equal points give empty blocks, which Feed must accept too.
    std::vector<size_t> cuts{0, stream.size()};
    for (int i = 0; i < 12; ++i) cuts.push_back(random() % (stream.size() + 1));
    std::sort(cuts.begin(), cuts.end());

    StreamReassembler bounded(true, kMaxFrame, kLogName);
    // No pending size can exceed this limit, so nothing is ever trimmed here.
    StreamReassembler unbounded(true, UINT64_MAX, kLogName);
    std::vector<Bytes> from_bounded, from_unbounded;
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
      Bytes part(stream.begin() + static_cast<long>(cuts[i]),
                 stream.begin() + static_cast<long>(cuts[i + 1]));
      bounded.Feed({part.data(), part.size(), true}, CutToy, [&](Span<uint8_t> f) {
        from_bounded.emplace_back(f.begin(), f.end());
        return HandleResult::Success;
      });
      unbounded.Feed({part.data(), part.size(), true}, CutToy, [&](Span<uint8_t> f) {
        from_unbounded.emplace_back(f.begin(), f.end());
        return HandleResult::Success;
      });
      ASSERT_LE(bounded.BufferedSize(), kMaxFrame);
    }
    ASSERT_EQ(from_bounded, from_unbounded) << "round " << round;
  }
}

TEST_F(Reassembly, ClearDropsTheIncompleteTail) {
  StreamReassembler reassembler(true, kMaxFrame, kLogName);
  Feed(reassembler, Bytes{kMarker, 3, 1});
  reassembler.Clear();
  EXPECT_EQ(reassembler.BufferedSize(), 0u);
  // Without the Clear these two bytes would complete the frame A5 03 01 02 03.
  Feed(reassembler, Bytes{2, 3});
  EXPECT_TRUE(m_delivered.empty());
}

// The toy protocol made strict, as protocols without a resynchronisation marker are: a bad header
// loses the stream instead of costing a byte.
FrameCut CutToyStrict(Span<uint8_t> data) {
  if (data.size < kHeaderSize) return {};
  if (data.data[0] != kMarker || data.data[1] > kMaxPayload) return {{}, 0, true};
  const uint64_t length = kHeaderSize + data.data[1];
  if (length > data.size) return {};
  return {{data.data, length, data.writable}, 0};
}

class LostStream : public Reassembly {
 protected:
  HandleResult FeedStrict(Bytes bytes) {
    return m_reassembler.Feed(
        {bytes.data(), bytes.size(), true}, CutToyStrict, [this](Span<uint8_t> frame) {
          m_delivered.push_back({Bytes(frame.begin(), frame.end()), true});
          const size_t index = m_delivered.size() - 1;
          return index < m_results.size() ? m_results[index] : HandleResult::Success;
        });
  }
  // One reassembler serves the whole test, so a loss in one call is still in force in the next.
  StreamReassembler m_reassembler{true, kMaxFrame, kLogName};
};

TEST_F(LostStream, FramesBeforeTheBadHeaderGoOnAndNothingIsKeptOrTakenAfterIt) {
  const Bytes a = Frame({1}), b = Frame({2, 3});
  // The bad header is followed by what would be a valid frame.
  EXPECT_EQ(FeedStrict(Join({a, b, Bytes{0x00, 0x01}, Frame({4})})), HandleResult::StreamLost);
  EXPECT_EQ(DeliveredBytes(), (std::vector<Bytes>{a, b}));
  EXPECT_TRUE(m_reassembler.Lost());
  EXPECT_EQ(m_reassembler.BufferedSize(), 0u);
  EXPECT_EQ(FeedStrict(Frame({5})), HandleResult::StreamLost);
  EXPECT_EQ(DeliveredBytes(), (std::vector<Bytes>{a, b}));
  EXPECT_EQ(m_reassembler.BufferedSize(), 0u);
}

TEST_F(LostStream, BadHeaderCompletedFromTheBufferLosesTheStream) {
  const Bytes a = Frame({1});
  // A lone marker cannot be judged yet, so it is buffered. The next call supplies the length 11,
  // one above the limit, and only then is the header bad.
  EXPECT_EQ(FeedStrict(Join({a, Bytes{kMarker}})), HandleResult::Success);
  EXPECT_EQ(m_reassembler.BufferedSize(), 1u);
  EXPECT_EQ(FeedStrict(Bytes{kMaxPayload + 1, 0, 0}), HandleResult::StreamLost);
  EXPECT_EQ(DeliveredBytes(), std::vector<Bytes>{a});
  EXPECT_EQ(m_reassembler.BufferedSize(), 0u);
}

TEST_F(LostStream, LossOutranksARefusalBeforeIt) {
  m_results = {HandleResult::NoReceiver};
  // The first frame is refused and the second is cut without reaching the sink. That skipping is
  // what brings the cut to the bad header, so StreamLost replaces NoReceiver.
  EXPECT_EQ(FeedStrict(Join({Frame({1}), Frame({2}), Bytes{0x00, 0x00}})),
            HandleResult::StreamLost);
  EXPECT_EQ(m_delivered.size(), 1u);
  EXPECT_TRUE(m_reassembler.Lost());
}

}  // namespace
}  // namespace calm_nest
