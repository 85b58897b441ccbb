// The tools' frames held against the server's own parsing and building code: the authentication
// worker, and the dispatcher's register frame functions.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "calm_nest/auth_worker.h"
#include "calmnest_auth_worker.h"
#include "calmnest_frame.h"
#include "calmnest_tool_lib/device_credentials.h"
#include "calmnest_tool_lib/wire_frames.h"
#include "fake_external_client.h"
#include "in_process_core.h"
#include "register_frames.h"

namespace calm_nest::tools {
namespace {

namespace cp = calmnest_protocol;
using calm_nest::test::FakeExternalClient;
using calm_nest::test::InProcessCore;
using calm_nest::test::WaitUntil;
using Result = IAuthWorker::AuthRequestResult;

// The result is dereferenced unchecked, so the text has to stay one that ParseDeviceId accepts.
DeviceId Device() { return *ParseDeviceId("{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}"); }

// The span points into the caller's vector, so the frame needs a name and must not be resized or
// destroyed while the span is in use. The non-const reference keeps temporaries out.
Span<uint8_t> View(std::vector<uint8_t>& frame) { return {frame.data(), frame.size(), true}; }

// What the worker told its owner. mutex guards everything.
struct Owner {
  std::mutex mutex;
  std::vector<IAuthWorker::DeviceInfo> devices;
  // One entry for each call of the request callback, so a frame handled twice would show as a
  // second entry.
  std::vector<IAuthWorker::AuthRequestInfo> requests;
  // What the request callback returns unless a test sets another result before it pushes its
  // frame.
  Result answer = Result::Refused;
};

// Runs a real CalmnestAuthWorker on a fake connection. Tests push a tool-built frame in at the
// connection, then look at what the callbacks stored in Owner and at what the worker wrote back.
class AuthWorkerReadsToolFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    // The callbacks hold their own shared_ptr to the Owner instead of the fixture's `this`, so a
    // call that comes late still finds a live mutex and live vectors.
    auto owner = m_owner;
    // The callbacks are in place before the connection is handed over below, so no frame can
    // arrive without them. The first two do nothing because no test here looks at them.
    m_worker->SetHubCallbacks([] {}, [](const IAuthWorker::ClientInfo&) {},
                              [owner](const IAuthWorker::DeviceInfo& info) {
                                std::lock_guard lock(owner->mutex);
                                owner->devices.push_back(info);
                              },
                              [owner](const IAuthWorker::AuthRequestInfo& info) {
                                std::lock_guard lock(owner->mutex);
                                owner->requests.push_back(info);
                                // The worker turns this result into the function code of its
                                // answer, which is what AuthAnswers checks.
                                return owner->answer;
                              });
    m_worker->SetExternalClient(m_connection);
  }
  // Gives up the fixture's reference to the worker while the core, the connection and the Owner
  // still exist.
  void TearDown() override { m_worker.reset(); }

  // Declared first, so it is constructed before the worker and destroyed after it.
  InProcessCore m_core;
  std::shared_ptr<FakeExternalClient> m_connection = std::make_shared<FakeExternalClient>();
  std::shared_ptr<Owner> m_owner = std::make_shared<Owner>();
  std::shared_ptr<cp::CalmnestAuthWorker> m_worker = std::make_shared<cp::CalmnestAuthWorker>();
};

TEST_F(AuthWorkerReadsToolFrames, DeviceFrameYieldsTheIdAndThePasswordField) {
  const PasswordField password = *MakePasswordField("c2LitvL8XIQxg4O0u1Sz");
  // The address is request id 99, echo word 0x1234 and the device.
  m_connection->PushIncoming(BuildDeviceAuth({99, 0x1234, Device()}, password));
  // The callback need not have run when PushIncoming returns, hence the wait. The predicate's lock
  // ends with each call, so the lock below can be taken, and the assertion keeps devices[0] from
  // being read out of an empty vector.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(m_owner->mutex);
    return m_owner->devices.size() == 1;
  }));
  std::lock_guard lock(m_owner->mutex);
  EXPECT_EQ(m_owner->devices[0].device_id, Device());
  // The field is compared over its whole length, as MakePasswordField made it, not just over the
  // text that went in.
  EXPECT_EQ(m_owner->devices[0].password, std::vector<uint8_t>(password.begin(), password.end()));
  EXPECT_EQ(m_connection->CloseCount(), 0);
}

// Each parameter pairs the result the owner returns with the function code the client must then
// see.
class AuthAnswers : public AuthWorkerReadsToolFrames,
                    public ::testing::WithParamInterface<std::pair<Result, uint8_t>> {};

TEST_P(AuthAnswers, ClientFrameFieldsReachTheOwnerAndTheAnswerDecodes) {
  // Set before the frame goes in, since the worker may ask as soon as it arrives.
  m_owner->answer = GetParam().first;
  ClientAuthRequest request;
  // The id and the two words all have different values with unequal bytes, so swapped fields or a
  // wrong byte order would fail the comparisons below.
  request.address = {0x01020304, 0xC3D4, Device()};
  request.auth_word = 0xA1B2;
  request.password = *MakePasswordField("cGFzc3dvcmQ=");
  request.client_key = *ParseClientKey("00112233445566778899AABBCCDDEEFF");
  m_connection->PushIncoming(BuildClientAuth(request));
  // The answer depends on what the request callback returns, so once it has been written the
  // request is already stored in the Owner.
  ASSERT_TRUE(WaitUntil([&] { return m_connection->Writes().size() == 1; }));

  {
    std::lock_guard lock(m_owner->mutex);
    ASSERT_EQ(m_owner->requests.size(), 1u);
    const auto& seen = m_owner->requests[0];
    EXPECT_EQ(seen.device_id, Device());
    EXPECT_EQ(seen.request_id, request.address.request_id);
    EXPECT_EQ(seen.echo_word, request.address.echo_word);
    EXPECT_EQ(seen.auth_word, request.auth_word);
    EXPECT_EQ(seen.password,
              std::vector<uint8_t>(request.password.begin(), request.password.end()));
    EXPECT_EQ(seen.client_key,
              std::vector<uint8_t>(request.client_key.begin(), request.client_key.end()));
  }
  const auto answer = ParseAuthAnswer(m_connection->Writes()[0]);
  ASSERT_TRUE(answer.has_value());
  // Only the function code varies with the owner's result. The request id, echo word, device and
  // auth word must come back as they were sent.
  EXPECT_EQ(answer->header.function_code, GetParam().second);
  EXPECT_EQ(answer->header.address.request_id, request.address.request_id);
  EXPECT_EQ(answer->header.address.echo_word, request.address.echo_word);
  EXPECT_EQ(answer->header.address.device, Device());
  EXPECT_EQ(answer->auth_word, request.auth_word);
}

// Refused is also the Owner's default, so it is the other two pairs that prove the returned result
// is really used.
INSTANTIATE_TEST_SUITE_P(Results, AuthAnswers,
                         ::testing::Values(std::pair{Result::Accepted, kAuthAcceptedCode},
                                           std::pair{Result::WrongPassword, kAuthWrongPasswordCode},
                                           std::pair{Result::Refused, kAuthRefusedCode}));

TEST(RegisterFramesAgainstTheServer, ReadRangesAsTheDispatcherReadsThem) {
  for (size_t count : {1u, 7u, 8u, 100u, 255u}) {
    std::vector<ReadRange> ranges;
    std::vector<cp::RegisterRange> expected;
    for (size_t i = 0; i < count; ++i) {
      // The starts step down by 250 and the lengths grow by one, so each range is different and a
      // skipped or shifted one shows. With 255 ranges the last starts at 65535 - 250 * 254 = 2035,
      // so the subtraction never wraps.
      const auto start = static_cast<uint16_t>(65535 - 250 * i);
      const auto length = static_cast<uint16_t>(i + 1);
      ranges.push_back({start, length});
      expected.push_back({start, length});
    }
    auto frame = BuildReadRequest({5, 6, Device()}, kClientReadCode, ranges);
    EXPECT_EQ(cp::ParseReadRanges(View(frame)), expected) << count << " ranges";
  }
}

// The cases are no blocks at all, a single block, a block that ends exactly at register 65535
// (65534 plus two values) followed by one that has no values, and one block as large as a frame
// can take.
TEST(RegisterFramesAgainstTheServer, RegisterDataBothWays) {
  const std::vector<std::vector<RegisterBlock>> cases{
      {},
      {{0, {1, 2, 3}}},
      {{65534, {0xFFFF, 0}}, {32000, {7}}, {25000, {}}},
      {{10, std::vector<uint16_t>(RegisterDataCapacity(1), 0xABCD)}},
  };
  for (const auto& blocks : cases) {
    SCOPED_TRACE(blocks.size());
    // Tools -> server parser.
    auto built = BuildRegisterData({9, 0x0201, Device()}, blocks);
    const auto parsed = cp::ParseRegisterData(View(built));
    // Stops here on a mismatch, because the loop indexes both lists with the same b.
    ASSERT_EQ(parsed.size(), blocks.size());
    for (size_t b = 0; b < blocks.size(); ++b) {
      EXPECT_EQ(parsed[b].start, blocks[b].start);
      ASSERT_EQ(parsed[b].count, blocks[b].values.size());
      for (size_t v = 0; v < blocks[b].values.size(); ++v) {
        // `values` points at bytes, two for each register: value 2 of {1, 2, 3} is read at offset
        // 4.
        EXPECT_EQ(cp::ReadU16(parsed[b].values + 2 * v), blocks[b].values[v]);
      }
    }
    // Server builder (its cached answers) -> tools parser.
    std::vector<cp::CashData> cached;
    // The entries point into the values of `blocks`, which stay alive and unchanged until the
    // answer has been built.
    for (const RegisterBlock& block : blocks) {
      cached.push_back(
          {block.start, static_cast<uint32_t>(block.values.size()), block.values.data()});
    }
    // The same request id, echo word and device as in `built`, without which the two frames could
    // not be equal byte for byte.
    const auto answer = cp::BuildCachedAnswer(9, 0x0201, Device(), cached);
    EXPECT_EQ(ParseRegisterData(answer), blocks);
    EXPECT_EQ(answer, built);
  }
}

TEST(RegisterFramesAgainstTheServer, ServerRequestsDecode) {
  // A fixed time, so that the one decoded from the device-away answer can be compared exactly.
  const uint32_t now = 1700000000;
  const auto poll = cp::BuildPollFrame(Device(), now);
  // The poll is a single range, registers 0 to 21.
  EXPECT_EQ(ParseReadRequest(poll), (std::vector<ReadRange>{{0, 22}}));
  EXPECT_EQ(ReadHeader(poll)->function_code, kClientReadCode);

  const std::vector<cp::RegisterRange> blocks{{0, 3}, {100, 2}, {40000, 9}};
  const auto batched = cp::BuildBatchedReads(blocks, 700, Device(), now);
  // Three ranges with 3 + 2 + 9 = 14 registers share one frame, so batched[0] must hold all of
  // them in their order.
  ASSERT_EQ(batched.size(), 1u);
  EXPECT_EQ(ParseReadRequest(batched[0]), (std::vector<ReadRange>{{0, 3}, {100, 2}, {40000, 9}}));

  const std::vector<RegisterItem> items{{10, 555, 1}, {65535, 0xFFFF, 2}, {0, 0, 3}};
  const auto item_frames = cp::BuildRegisterItemFrames(items, Device(), now);
  ASSERT_EQ(item_frames.size(), 1u);
  const std::vector<WriteItem> expected{{10, 555, 1}, {65535, 0xFFFF, 2}, {0, 0, 3}};
  EXPECT_EQ(ParseWriteRequest(item_frames[0]), expected);
  // Up to the end of the items the tools write the very bytes the server writes; after them the
  // server repeats the time, which the item reader does not look at.
  const auto built = BuildWriteRequest({cp::kInternalRequestId, cp::kInternalEchoWord, Device()},
                                       kClientWriteCode, expected);
  const size_t items_end = kItemsOffset + kItemSize * expected.size();
  // The comparison starts at the first byte, so it covers the header as well as the three items.
  EXPECT_TRUE(std::equal(built.begin(), built.begin() + items_end, item_frames[0].begin()));

  // Has the layout of an authentication answer, so ParseAuthAnswer reads it too, and the function
  // code tells the two apart.
  const auto away = cp::BuildDeviceAwayAnswer(0x55667788, 0x0102, 0xA1B2, Device(), now);
  const auto answer = ParseAuthAnswer(away);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->header.function_code, kDeviceAwayCode);
  EXPECT_EQ(answer->header.address.request_id, 0x55667788u);
  EXPECT_EQ(answer->header.address.echo_word, 0x0102);
  EXPECT_EQ(answer->auth_word, 0xA1B2);
  EXPECT_EQ(answer->server_time, now);
}

// Arbitrary bytes, including counts that promise more than the frame holds: both readers must
// stop at the same place and agree on every value.
TEST(RegisterFramesAgainstTheServer, ReadersAgreeOnArbitraryBytes) {
  // The fixed seed makes runs repeat with the same standard library. All rounds draw from this one
  // generator, so a failing round can only be replayed by running those before it.
  std::mt19937 random(20240601);
  std::uniform_int_distribution<size_t> size_of(0, 400);
  std::uniform_int_distribution<int> byte_of(0, 255);
  std::uniform_int_distribution<int> small(0, 8);
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint8_t> frame;
    // Even rounds are pure noise of 0 to 400 bytes. Odd rounds start from a valid frame, so that
    // the readers get past the header and into the blocks.
    if (round % 2 == 0) {
      frame.resize(size_of(random));
      for (uint8_t& b : frame) b = static_cast<uint8_t>(byte_of(random));
    } else {
      // A well-formed answer cut short at an arbitrary point, with a count that may overstate.
      std::vector<RegisterBlock> blocks(static_cast<size_t>(small(random)));
      for (RegisterBlock& block : blocks) {
        // Spreads the starts over the whole address space, up to 255 * 257 = 65535.
        block.start = static_cast<uint16_t>(byte_of(random) * 257);
        block.values.resize(static_cast<size_t>(small(random) * 5));
      }
      frame = BuildRegisterData({1, 2, Device()}, blocks);
      // The minimum means a frame is only ever shortened, never padded with zeros.
      frame.resize(std::min(frame.size(), size_of(random)));
      // Of the odd rounds this takes 3, 9, 15 and so on. The size check keeps the write inside a
      // frame that was cut before the count, and with at most 8 blocks the addition cannot wrap
      // the byte.
      if (round % 3 == 0 && frame.size() > kBlockCountOffset) frame[kBlockCountOffset] += 2;
    }
    SCOPED_TRACE(round);

    // Each frame goes through both pairs of readers, whatever its function code. The server's
    // ranges are copied into the tools' type so that the lists can be compared.
    std::vector<ReadRange> server_ranges;
    for (const auto& range : cp::ParseReadRanges(View(frame))) {
      server_ranges.push_back({range.start, range.count});
    }
    EXPECT_EQ(ParseReadRequest(frame), server_ranges);

    std::vector<RegisterBlock> server_blocks;
    for (const auto& block : cp::ParseRegisterData(View(frame))) {
      RegisterBlock copy{block.start, {}};
      // Reads as many values as the server's parser reports, which for a cut frame may be fewer
      // than the frame promises.
      for (size_t v = 0; v < block.count; ++v) {
        copy.values.push_back(cp::ReadU16(block.values + 2 * v));
      }
      server_blocks.push_back(std::move(copy));
    }
    EXPECT_EQ(ParseRegisterData(frame), server_blocks);
  }
}

}  // namespace
}  // namespace calm_nest::tools
