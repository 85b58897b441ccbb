#include "calmnest_protocol_dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <set>
#include <thread>

#include "calm_nest/settings_file.h"
#include "calmnest_frame.h"
#include "calmnest_settings.h"
#include "in_process_core.h"
#include "recording_handler.h"

namespace calm_nest::calmnest_protocol {
namespace {

// The section as the plug-in's factory reads it from `ini`.
CalmnestSettings SettingsOf(const std::string& ini) {
  const SettingsFile file = SettingsFile::Parse(ini);
  SettingsReader reader(file);
  return ReadCalmnestSettings(reader).settings;
}

using namespace std::chrono_literals;
using test::RecordingHandler;
using test::WaitUntil;

// Consecutive bytes counted up from the seed, wrapping at 256: seed 0x10 gives 0x10, 0x11, 0x12
// and so on. Two different seeds therefore differ in every byte of the id.
DeviceId Device(uint8_t seed) {
  DeviceId id;
  for (size_t i = 0; i < DeviceId::kSize; ++i) id.bytes[i] = static_cast<uint8_t>(seed + i);
  return id;
}

// A 64-byte client frame with the given code; reads carry `ranges`.
std::vector<uint8_t> ClientFrame(uint32_t request_id, uint8_t code, const DeviceId& device,
                                 const std::vector<RegisterRange>& ranges = {}) {
  // Starts from zeros, so every field not written below reads as 0. The fixed 64 bytes hold at
  // most seven ranges: 33 + 4 * 7 = 61, while an eighth would end at 65, past the buffer.
  std::vector<uint8_t> frame(kMinFrameSize, 0);
  WriteU32(frame.data(), request_id);
  WriteU16(frame.data() + kByteDataLengthOffset, kMinFrameSize - kLengthFieldBias);
  WriteU16(frame.data() + kEchoWordOffset, 0x0A0B);
  std::memcpy(frame.data() + kDeviceIdOffset, device.bytes.data(), DeviceId::kSize);
  frame[kFunctionCodeOffset] = code;
  // Written whatever the code is. For a write (135) the same bytes are read as an item count and
  // the first item's address.
  frame[kRangeCountOffset] = static_cast<uint8_t>(ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i) {
    WriteU16(frame.data() + kRangesOffset + 4 * i, ranges[i].start);
    WriteU16(frame.data() + kRangesOffset + 4 * i + 2, ranges[i].count);
  }
  // Sealing comes last: a field changed afterwards would no longer agree with the checksum.
  SealFrame(frame.data(), frame.size());
  return frame;
}

// Low byte first: 0x0A0B is appended as 0x0B, 0x0A.
void PushU16(std::vector<uint8_t>& bytes, uint16_t value) {
  bytes.push_back(static_cast<uint8_t>(value & 0xFF));
  bytes.push_back(static_cast<uint8_t>(value >> 8));
}

// Register data as the device would answer, laid out field by field here rather than by the
// product's frame builder: code 33 at 25, the block count at 26, then per block its start, count
// and values (little-endian). Every register holds its own address.
std::vector<uint8_t> DeviceData(uint32_t request_id, const DeviceId& device,
                                const std::vector<RegisterRange>& ranges) {
  // Bytes 0..25 are the envelope up to and including the function code, so the first push_back
  // below lands on offset 26, where the block count belongs.
  std::vector<uint8_t> frame(26, 0);
  WriteU32(frame.data(), request_id);
  WriteU16(frame.data() + 6, 0x0A0B);
  std::memcpy(frame.data() + 8, device.bytes.data(), DeviceId::kSize);
  frame[25] = 33;
  frame.push_back(static_cast<uint8_t>(ranges.size()));
  for (const RegisterRange& range : ranges) {
    PushU16(frame, range.start);
    PushU16(frame, range.count);
    // Since each value equals its address, a test can tell from an answer's values which registers
    // were cut out of a larger cached block.
    for (uint16_t i = 0; i < range.count; ++i)
      PushU16(frame, static_cast<uint16_t>(range.start + i));
  }
  // Adds two bytes for the checksum and pads short frames to 64. Ten registers take 27 + 4 + 20 =
  // 51 bytes, 53 with the checksum, so they are padded to 64; 22 registers take 75 + 2 = 77 and
  // are not padded.
  frame.resize(std::max<size_t>(frame.size() + 2, 64), 0);
  // The length field leaves out the first six bytes, so a 64-byte frame says 58. It can only be
  // written after the resize has settled the final size.
  WriteU16(frame.data() + 4, static_cast<uint16_t>(frame.size() - 6));
  SealFrame(frame.data(), frame.size());
  return frame;
}

// The dispatcher's clocks, moved by hand: nothing in a test depends on how fast it runs.
struct ManualClocks {
  // Both values are atomic because the dispatcher may read its clocks from a pool thread while the
  // test thread moves them.
  std::atomic<int64_t> steady_ns{std::chrono::nanoseconds(std::chrono::hours(1)).count()};
  std::atomic<uint64_t> wall_ms{1'700'000'000'000};

  // Moves both clocks together. A test that needs them to drift apart, such as one that ages the
  // cache but stays inside a hold-back window, changes the two fields directly.
  void Advance(std::chrono::nanoseconds by) {
    steady_ns += by.count();
    // The cast cuts to whole milliseconds: a step of 1.5 ms adds 1 here but the full 1,500,000 ns
    // to the steady clock.
    wall_ms +=
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(by).count());
  }
  // The two callbacks keep a pointer to this object, so it must neither move nor die before the
  // dispatcher. The fixture ensures this by declaring the clocks ahead of the dispatcher.
  void Attach(CalmnestProtocolDispatcher& dispatcher) {
    dispatcher.SetClocks(
        [this] {
          return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(steady_ns.load()));
        },
        [this] { return wall_ms.load(); });
  }
};

class CalmnestDispatcherTest : public testing::Test {
 protected:
  // What a test holds of one admitted client: the handler, which feeds requests in and records
  // what comes back, and the id that RemoveClientHandler expects.
  struct Client {
    std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
    uint64_t id = 0;
  };

  // The clocks are attached before anything else, so no time stamp comes from the real clock.
  // OnServerConnected is not called here: without Configure a test runs on the default settings,
  // sends no poll by itself, and its first request goes out as 2001.
  CalmnestDispatcherTest() {
    m_clocks.Attach(*m_dispatcher);
    ServerHandlerInfo info;
    info.server_id = m_device_id;
    info.handler = m_device;
    info.on_protocol_error = [this] { ++m_protocol_errors; };
    m_dispatcher->SetServerHandler(std::move(info));
  }

  ~CalmnestDispatcherTest() override {
    // Tasks posted by the dispatcher hold it weakly; drop it before the core drains its pools.
    m_dispatcher.reset();
  }

  // The admission values differ from those ClientFrame writes (echo word 0x5566 against 0x0A0B),
  // so an answer shows which of the two it was built from. Every client gets the same key; only
  // the returned id and the handler tell them apart.
  Client AddClient(uint32_t admission_request_id = 500) {
    Client client;
    ClientHandlerInfo info;
    info.client_key = {1, 2};
    info.request_id = admission_request_id;
    info.auth_word = 0x7788;
    info.echo_word = 0x5566;
    info.handler = client.handler;
    client.id = m_dispatcher->AddClientHandler(std::move(info));
    return client;
  }

  // The frame is taken by value and dies when this call returns. A request that is paced or held
  // back leaves later than that, so the dispatcher has to keep bytes of its own.
  HandleResult FromClient(const Client& client, std::vector<uint8_t> frame) {
    return client.handler->SendForward({frame.data(), frame.size(), true}, AsyncHandleResult::Ok);
  }
  HandleResult FromDevice(std::vector<uint8_t> frame) {
    return m_device->SendForward({frame.data(), frame.size(), true}, AsyncHandleResult::Ok);
  }
  // Returns a copy taken at the time of the call. A reference into it, such as one to
  // ToDevice()[0].bytes, would dangle after the statement, which is why the tests copy the bytes
  // out.
  std::vector<RecordingHandler::Block> ToDevice() const { return m_device->Backward(); }

  // Applies the settings its factory would read from `ini` (taken when the device connects), then
  // waits out the first poll, which goes at once with a long polling period, and refills the
  // bucket.
  void Configure(const std::string& ini) {
    m_dispatcher->Configure(SettingsOf(ini));
    m_dispatcher->OnServerConnected();
    ASSERT_TRUE(WaitUntil([&] { return ToDevice().size() == 1; }));
    m_clocks.Advance(std::chrono::seconds(1));
  }
  std::vector<RecordingHandler::Block> AnswersTo(const Client& client) const {
    return client.handler->Backward();
  }

  test::InProcessCore m_core;
  ManualClocks m_clocks;
  DeviceId m_device_id = Device(0x10);
  std::shared_ptr<RecordingHandler> m_device = std::make_shared<RecordingHandler>();
  std::shared_ptr<CalmnestProtocolDispatcher> m_dispatcher =
      std::make_shared<CalmnestProtocolDispatcher>();
  std::atomic<int> m_protocol_errors{0};
};

TEST_F(CalmnestDispatcherTest, RequestGoesOutUnderDispatcherIdAndAnswerComesBackUnderClientId) {
  Client client = AddClient();
  // Relaying happens inside the SendForward calls, in both directions, so the checks below need no
  // wait. Cached answers and refusals arrive later and are awaited with WaitUntil.
  ASSERT_EQ(FromClient(client, ClientFrame(77, kClientReadCode, m_device_id, {{0, 10}})),
            HandleResult::Success);
  ASSERT_EQ(ToDevice().size(), 1u);
  const auto sent = ToDevice()[0].bytes;
  EXPECT_EQ(ReadU32(sent.data()), 2001u);
  EXPECT_EQ(sent[kFunctionCodeOffset], kDeviceReadCode);
  EXPECT_EQ(ParseReadRanges({const_cast<uint8_t*>(sent.data()), sent.size(), false}),
            (std::vector<RegisterRange>{{0, 10}}));

  ASSERT_EQ(FromDevice(DeviceData(2001, m_device_id, {{0, 10}})), HandleResult::Success);
  ASSERT_EQ(client.handler->Backward().size(), 1u);
  const auto answer = client.handler->Backward()[0].bytes;
  EXPECT_EQ(ReadU32(answer.data()), 77u);
  EXPECT_EQ(answer[kFunctionCodeOffset], kRegisterDataCode);
  // The answer closes the request: an entry left behind would count towards the client's cap on
  // pending requests.
  EXPECT_EQ(m_dispatcher->PendingCount(), 0u);
}

TEST_F(CalmnestDispatcherTest, FunctionCodesAreTranslatedOnTheWayToTheDevice) {
  Client client = AddClient();
  // The two client codes become their device counterparts, and a code without a translation, here
  // 50, passes unchanged. The starts 0, 100 and 200 keep the requests from overlapping.
  const std::vector<std::pair<uint8_t, uint8_t>> cases{
      {kClientReadCode, kDeviceReadCode}, {kClientWriteCode, kDeviceWriteCode}, {50, 50}};
  for (size_t i = 0; i < cases.size(); ++i) {
    FromClient(client, ClientFrame(static_cast<uint32_t>(i), cases[i].first, m_device_id,
                                   {{static_cast<uint16_t>(100 * i), 1}}));
  }
  ASSERT_EQ(ToDevice().size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(ToDevice()[i].bytes[kFunctionCodeOffset], cases[i].second);
  }
}

TEST_F(CalmnestDispatcherTest, RequestIdsWrapBackTo2001) {
  Client client = AddClient();
  // The counter holds the last id handed out. From 0xFFFFFFFE the first request gets 0xFFFFFFFF
  // and the second goes back to 2001 instead of 0.
  m_dispatcher->SetRequestCounter(0xFFFFFFFE);
  for (uint32_t i = 0; i < 2; ++i) FromClient(client, ClientFrame(i, 50, m_device_id));
  ASSERT_EQ(ToDevice().size(), 2u);
  EXPECT_EQ(ReadU32(ToDevice()[0].bytes.data()), 0xFFFFFFFFu);
  EXPECT_EQ(ReadU32(ToDevice()[1].bytes.data()), 2001u);
}

TEST_F(CalmnestDispatcherTest, FreshCacheAnswersAReadWithoutTheDevice) {
  Client first = AddClient();
  Client second = AddClient();
  FromClient(first, ClientFrame(1, kClientReadCode, m_device_id, {{0, 10}}));
  FromDevice(DeviceData(2001, m_device_id, {{0, 10}}));
  // Registers 2..6 lie inside the cached 0..9. The range need not equal the one fetched earlier:
  // the answer is cut out of the larger block.
  FromClient(second, ClientFrame(42, kClientReadCode, m_device_id, {{2, 5}}));
  ASSERT_TRUE(WaitUntil([&] { return second.handler->Backward().size() == 1; }));
  EXPECT_EQ(ToDevice().size(), 1u);
  const auto answer = second.handler->Backward()[0].bytes;
  ASSERT_GE(answer.size(), 64u);
  // The id is compared byte by byte, which also fixes its byte order: 42 has to sit in the first
  // byte.
  EXPECT_EQ(std::vector<uint8_t>(answer.begin(), answer.begin() + 4),
            (std::vector<uint8_t>{42, 0, 0, 0}));
  // Code 33, one block: start 2, count 5, registers 2..6, little-endian.
  EXPECT_EQ(std::vector<uint8_t>(answer.begin() + 25, answer.begin() + 41),
            (std::vector<uint8_t>{33, 1, 2, 0, 5, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0}));
  // The client-side handler seals frames on the way out; only the length must be right here.
  EXPECT_EQ(ReadU16(answer.data() + kByteDataLengthOffset), answer.size() - kLengthFieldBias);
}

TEST_F(CalmnestDispatcherTest, ReadAlreadyBeingFetchedIsHeldBackThenAnsweredFromTheCache) {
  Client first = AddClient();
  Client second = AddClient();
  FromClient(first, ClientFrame(1, kClientReadCode, m_device_id, {{0, 10}}));
  // Registrations made in the same millisecond do not count.
  m_clocks.Advance(2ms);
  // The range is already on its way under id 2001, so this read is parked and retried instead of
  // being sent a second time.
  FromClient(second, ClientFrame(2, kClientReadCode, m_device_id, {{0, 10}}));
  EXPECT_EQ(ToDevice().size(), 1u);
  // This one answer serves both clients: the first directly, the second through the cache at its
  // next retry. Retries run in real time, so they happen although the test's clocks stand still.
  FromDevice(DeviceData(2001, m_device_id, {{0, 10}}));
  ASSERT_TRUE(WaitUntil([&] { return second.handler->Backward().size() == 1; }));
  EXPECT_EQ(ReadU32(second.handler->Backward()[0].bytes.data()), 2u);
  EXPECT_EQ(ToDevice().size(), 1u);
  EXPECT_EQ(first.handler->Backward().size(), 1u);
}

// The same client asking twice for a range still on its way gets two answers, each under its id.
TEST_F(CalmnestDispatcherTest, RepeatedReadOfOneClientIsAnsweredTwice) {
  Client client = AddClient();
  FromClient(client, ClientFrame(11, kClientReadCode, m_device_id, {{0, 10}}));
  m_clocks.Advance(2ms);
  FromClient(client, ClientFrame(12, kClientReadCode, m_device_id, {{0, 10}}));
  FromDevice(DeviceData(2001, m_device_id, {{0, 10}}));
  ASSERT_TRUE(WaitUntil([&] { return client.handler->Backward().size() == 2; }));
  std::set<uint32_t> ids;
  for (const auto& block : client.handler->Backward()) ids.insert(ReadU32(block.bytes.data()));
  EXPECT_EQ(ids, (std::set<uint32_t>{11, 12}));
  EXPECT_EQ(ToDevice().size(), 1u);
}

TEST_F(CalmnestDispatcherTest, DeviceAwayAnswersWithCode102FromTheAdmissionValues) {
  Client client = AddClient(900);
  m_dispatcher->OnServerDisconnected();
  FromClient(client, ClientFrame(5, kClientReadCode, m_device_id, {{0, 1}}));
  ASSERT_TRUE(WaitUntil([&] { return client.handler->Backward().size() == 1; }));
  const auto answer = client.handler->Backward()[0].bytes;
  ASSERT_EQ(answer.size(), kMinFrameSize);
  EXPECT_EQ(answer[kFunctionCodeOffset], kDeviceAwayCode);
  // The admission id 900, not the request's own 5. Refusals by pacing or by the pending cap differ
  // here: they carry the id of the refused request.
  EXPECT_EQ(ReadU32(answer.data()), 900u);
  EXPECT_EQ(ReadU16(answer.data() + kEchoWordOffset), 0x5566);
  EXPECT_EQ(ReadU16(answer.data() + kAuthWordOffset), 0x7788);
  EXPECT_TRUE(ToDevice().empty());
  EXPECT_EQ(m_dispatcher->PendingCount(), 0u);
}

TEST_F(CalmnestDispatcherTest, LosingTheDeviceTellsEveryPendingRequest) {
  Client client = AddClient();
  for (uint16_t i = 0; i < 3; ++i) {
    FromClient(client,
               ClientFrame(i, kClientReadCode, m_device_id, {{static_cast<uint16_t>(100 * i), 1}}));
  }
  ASSERT_EQ(m_dispatcher->PendingCount(), 3u);
  m_dispatcher->OnServerDisconnected();
  // Read without waiting: the notices are delivered inside OnServerDisconnected.
  const auto told = client.handler->Backward();
  ASSERT_EQ(told.size(), 3u);
  for (const auto& block : told) {
    // The notice has no frame, only the status, so code that reads a recorded block must check the
    // status or size before touching its bytes.
    EXPECT_TRUE(block.bytes.empty());
    EXPECT_EQ(block.status, AsyncHandleResult::ServerLost);
  }
  EXPECT_EQ(m_dispatcher->PendingCount(), 0u);
  EXPECT_TRUE(m_dispatcher->IsServerDisconnected());
}

TEST_F(CalmnestDispatcherTest, AnswerFromAnotherDeviceIsAProtocolError) {
  Client client = AddClient();
  FromClient(client, ClientFrame(3, kClientReadCode, m_device_id, {{0, 1}}));
  // The id 2001 matches the pending request but the device id does not. The answer is dropped, the
  // error callback runs once, and the request is closed without the client hearing anything.
  EXPECT_EQ(FromDevice(DeviceData(2001, Device(0x55), {{0, 1}})), HandleResult::ProtocolError);
  EXPECT_TRUE(client.handler->Backward().empty());
  EXPECT_EQ(m_protocol_errors.load(), 1);
  EXPECT_EQ(m_dispatcher->PendingCount(), 0u);
  // The Russian text says that the device identifier in the answer to request 2001 does not match
  // the original one; the part compared stops just before the received id is printed.
  EXPECT_TRUE(
      m_core.HasLog("Идентификатор устройства в ответе на запрос 2001 не совпадает с "
                    "изначальным. Принят {high = "));
}

TEST_F(CalmnestDispatcherTest, RemovedClientsRequestsAreDroppedAndLateAnswersGoNowhere) {
  Client gone = AddClient();
  Client stays = AddClient();
  FromClient(gone, ClientFrame(1, 50, m_device_id));
  FromClient(stays, ClientFrame(2, 50, m_device_id));
  m_dispatcher->RemoveClientHandler(gone.id);
  // The request still pending belongs to the client that stays; the removed client's request, sent
  // as 2001, is gone.
  EXPECT_EQ(m_dispatcher->PendingCount(), 1u);
  // An answer for 2001 after its client has left is accepted with Success and goes nowhere. A late
  // answer is thus not treated as a fault of the device.
  auto late = ClientFrame(2001, 50, m_device_id);
  EXPECT_EQ(FromDevice(late), HandleResult::Success);
  EXPECT_TRUE(gone.handler->Backward().empty());
}

// Recovers the ranges from a recorded request, so that DeviceData can build the matching answer.
std::vector<RegisterRange> RangesOf(const std::vector<uint8_t>& request) {
  return ParseReadRanges({const_cast<uint8_t*>(request.data()), request.size(), false});
}

// Blocks that came back with status Ok (refusals and answers), ServerLost notices left out.
std::vector<std::vector<uint8_t>> OkBlocks(const std::vector<RecordingHandler::Block>& blocks) {
  std::vector<std::vector<uint8_t>> ok;
  for (const auto& block : blocks) {
    if (block.status == AsyncHandleResult::Ok) ok.push_back(block.bytes);
  }
  return ok;
}

// With the default 4000 registers a second and 700 at most, reads the bucket cannot pay for wait
// in arrival order and go out as it refills.
TEST_F(CalmnestDispatcherTest, PacingHoldsReadsInArrivalOrderUntilTheBucketHasRefilled) {
  Client client = AddClient();
  // Takes exactly the 700 registers of the full bucket and leaves 0, so both reads after it must
  // wait, however small they are.
  FromClient(client, ClientFrame(1, kClientReadCode, m_device_id, {{1000, 700}}));
  ASSERT_EQ(ToDevice().size(), 1u);
  FromClient(client, ClientFrame(2, kClientReadCode, m_device_id, {{3000, 300}}));
  FromClient(client, ClientFrame(3, kClientReadCode, m_device_id, {{4000, 10}}));
  EXPECT_EQ(m_dispatcher->PacingWaiting(), 2u);
  // Requests waiting for pacing count as pending too: one is with the device and two are in the
  // queue.
  EXPECT_EQ(m_dispatcher->PendingCount(), 3u);

  // 74 ms refill 296 registers: enough for the small read, which still does not overtake.
  m_clocks.Advance(74ms);
  m_dispatcher->ServePacingQueue();
  EXPECT_EQ(ToDevice().size(), 1u);
  m_clocks.Advance(2ms);  // 304
  m_dispatcher->ServePacingQueue();
  // 304 - 300 leaves 4 registers, short of the 10 the next read needs, so this round sends just
  // one frame.
  ASSERT_TRUE(WaitUntil([&] { return ToDevice().size() == 2; }));
  EXPECT_EQ(RangesOf(ToDevice()[1].bytes), (std::vector<RegisterRange>{{3000, 300}}));
  m_clocks.Advance(2ms);  // 4 + 8 = 12
  m_dispatcher->ServePacingQueue();
  ASSERT_TRUE(WaitUntil([&] { return ToDevice().size() == 3; }));
  EXPECT_EQ(RangesOf(ToDevice()[2].bytes), (std::vector<RegisterRange>{{4000, 10}}));
  EXPECT_EQ(m_dispatcher->PacingWaiting(), 0u);

  // Answers under the ids the dispatcher assigned, read back from the recorded frames, in the
  // order they were sent. That fixes the client's answer order as 1, 2, 3.
  for (const auto& sent : ToDevice()) {
    FromDevice(DeviceData(ReadU32(sent.bytes.data()), m_device_id, RangesOf(sent.bytes)));
  }
  ASSERT_TRUE(WaitUntil([&] { return AnswersTo(client).size() == 3; }));
  std::vector<uint32_t> ids;
  for (const auto& answer : AnswersTo(client)) ids.push_back(ReadU32(answer.bytes.data()));
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 3}));
  // Only the two reads that had to wait count as paced; the first was paid for at once.
  EXPECT_EQ(m_dispatcher->GetCounters().paced, 2u);
}

// A read that can never be paid, and one that finds the queue full, are answered at once with
// code 102 under their own request ids; the WARNING comes at most once a second.
TEST_F(CalmnestDispatcherTest, PacingRefusesWhatCanNeverBePaidAndWhatFindsTheQueueFull) {
  Configure(
      "[CalmnestProtocol]\nKEEP_ALIVE_SEC=0\nCASH_LIFE_TIME_MS=500\n"
      "PERIODICAL_REQUEST_INTERVAL_MS=1000000\nTIMER_CASH_WAITING=200\n"
      "MQTT_BLOCK_MAX_SIZE=700\nMQTT_BLOCK_INTERVAL_MS=200\nREGS_PER_SEC=4000\n"
      "MAX_REGS_FOR_REQ=700\nPACING_QUEUE_MAX=1\n");
  Client client = AddClient(600);
  // Four reads, four fates: 701 exceeds the cap of 700 and is refused, the second empties the
  // bucket, the third takes the only place in the queue, and the fourth finds it full.
  FromClient(client, ClientFrame(1, kClientReadCode, m_device_id, {{0, 701}}));
  FromClient(client, ClientFrame(2, kClientReadCode, m_device_id, {{1000, 700}}));
  FromClient(client, ClientFrame(3, kClientReadCode, m_device_id, {{2000, 100}}));
  FromClient(client, ClientFrame(4, kClientReadCode, m_device_id, {{3000, 100}}));
  ASSERT_TRUE(WaitUntil([&] { return AnswersTo(client).size() == 2; }));
  // A set, because the test does not rely on the order in which the two refusals arrive.
  std::set<uint32_t> refused;
  for (const auto& answer : AnswersTo(client)) {
    ASSERT_EQ(answer.bytes.size(), kMinFrameSize);
    EXPECT_EQ(answer.bytes[kFunctionCodeOffset], kDeviceAwayCode);
    // Echo and authorisation words come from the admission even in a refusal; only the request id
    // is the request's own.
    EXPECT_EQ(ReadU16(answer.bytes.data() + kEchoWordOffset), 0x5566);
    EXPECT_EQ(ReadU16(answer.bytes.data() + kAuthWordOffset), 0x7788);
    refused.insert(ReadU32(answer.bytes.data()));
  }
  EXPECT_EQ(refused, (std::set<uint32_t>{1, 4}));
  EXPECT_EQ(ToDevice().size(), 2u);  // the poll and read 2; read 3 waits
  EXPECT_EQ(m_dispatcher->PacingWaiting(), 1u);
  // Two refusals but one line: the clock has not moved, so the second is only counted and reported
  // with the next line.
  EXPECT_EQ(m_core.CountLogs("is refused"), 1u);
  EXPECT_EQ(m_dispatcher->PendingCount(), 3u);  // the poll, read 2 and read 3

  m_clocks.Advance(1s);
  // A full second has passed, so a new line may be logged. Waiting does not help the read itself,
  // since the bucket never holds more than 700.
  FromClient(client, ClientFrame(5, kClientReadCode, m_device_id, {{0, 701}}));
  ASSERT_TRUE(WaitUntil([&] { return AnswersTo(client).size() == 3; }));
  EXPECT_EQ(ReadU32(AnswersTo(client)[2].bytes.data()), 5u);
  EXPECT_EQ(m_core.CountLogs("is refused"), 2u);
  EXPECT_TRUE(m_core.HasLog("701 registers for " + m_device_id.Label() +
                            " is refused: the pacing bucket holds 700 (MAX_REGS_FOR_REQ), or does "
                            "not refill (REGS_PER_SEC = 0); 1 more refused since the last line"));
  // Reads 1, 4 and 5. The counter includes the refusal that got no log line of its own.
  EXPECT_EQ(m_dispatcher->GetCounters().refused, 3u);
  m_dispatcher->OnServerDisconnected();
}

// One client floods the device with the largest reads the bucket allows while ten others read a
// little each, with the default pacing settings.
class CalmnestPacingFairnessTest : public CalmnestDispatcherTest {
 protected:
  static constexpr uint16_t kFloodReads = 300;
  static constexpr uint16_t kFloodRegisters = 700;
  static constexpr size_t kPoliteClients = 10;
  static constexpr uint16_t kPoliteRegisters = 10;
  static constexpr uint16_t kPoliteStart = 50000;
  const CalmnestSettings m_defaults;

  // Distinct ranges, so nothing is held back behind another read.
  void Flood(const Client& flooder) {
    for (uint16_t i = 0; i < kFloodReads; ++i) {
      FromClient(flooder, ClientFrame(i, kClientReadCode, m_device_id, {{i, kFloodRegisters}}));
    }
  }
  std::vector<RegisterRange> PoliteRead(size_t index) const {
    return {{static_cast<uint16_t>(kPoliteStart + index * kPoliteRegisters), kPoliteRegisters}};
  }
  // How long the bucket takes to refill this many registers.
  std::chrono::nanoseconds RefillTime(uint32_t registers) const {
    return std::chrono::ceil<std::chrono::nanoseconds>(
        std::chrono::duration<double>(static_cast<double>(registers) / m_defaults.regs_per_sec));
  }
  size_t SentWith(const std::vector<RegisterRange>& ranges) const {
    const auto sent = ToDevice();
    return static_cast<size_t>(std::count_if(sent.begin(), sent.end(), [&](const auto& block) {
      return RangesOf(block.bytes) == ranges;
    }));
  }
};

// The polite clients wait one round of turns, not behind the flood, and none of them is refused:
// the flooder gives up its newest reads to make room for them.
TEST_F(CalmnestPacingFairnessTest, PoliteClientsAreAllAnsweredWhileOneFloods) {
  Client flooder = AddClient();
  Flood(flooder);
  std::vector<Client> polite;
  for (size_t i = 0; i < kPoliteClients; ++i) {
    polite.push_back(AddClient());
    FromClient(polite.back(), ClientFrame(1, kClientReadCode, m_device_id, PoliteRead(i)));
  }
  EXPECT_EQ(m_dispatcher->PacingWaiting(), m_defaults.pacing_queue_max);

  // One round of turns: the flood's next read, then each polite read; the bucket holds one flood
  // read at most, so it takes two refills.
  const uint32_t round = kFloodRegisters + kPoliteClients * kPoliteRegisters;
  for (uint32_t refill = 0; refill < (round + kFloodRegisters - 1) / kFloodRegisters; ++refill) {
    m_clocks.Advance(RefillTime(kFloodRegisters));
    m_dispatcher->ServePacingQueue();
  }
  ASSERT_TRUE(WaitUntil([&] {
    for (size_t i = 0; i < kPoliteClients; ++i) {
      if (SentWith(PoliteRead(i)) != 1) return false;
    }
    return true;
  }));
  for (size_t i = 0; i < kPoliteClients; ++i) {
    FromDevice(DeviceData(ReadU32(ToDevice()[i + 2].bytes.data()), m_device_id, PoliteRead(i)));
  }
  for (const Client& client : polite) {
    ASSERT_TRUE(WaitUntil([&] { return AnswersTo(client).size() == 1; }));
    EXPECT_EQ(AnswersTo(client)[0].bytes[kFunctionCodeOffset], kRegisterDataCode);
  }
  // The first read went out at once; what did not fit the queue, or made room, was refused.
  const size_t flood_refused = kFloodReads - 1 - m_defaults.pacing_queue_max + kPoliteClients;
  ASSERT_TRUE(WaitUntil([&] { return AnswersTo(flooder).size() == flood_refused; }));
  for (const auto& answer : AnswersTo(flooder)) {
    EXPECT_EQ(answer.bytes[kFunctionCodeOffset], kDeviceAwayCode);
  }
  m_dispatcher->OnServerDisconnected();
}

// A flooder that leaves takes its waiting reads with it: nobody is answered for them, they are
// counted, and the next client's read waits only for its own registers.
TEST_F(CalmnestPacingFairnessTest, AFloodThatLeavesCostsTheNextClientNothing) {
  Client flooder = AddClient();
  Flood(flooder);
  ASSERT_EQ(m_dispatcher->PacingWaiting(), m_defaults.pacing_queue_max);
  // Refusals are posted; every read the queue had no room for is answered before the client goes.
  const size_t refused_before = kFloodReads - 1 - m_defaults.pacing_queue_max;
  ASSERT_TRUE(WaitUntil([&] { return AnswersTo(flooder).size() == refused_before; }));
  m_dispatcher->RemoveClientHandler(flooder.id);
  EXPECT_EQ(m_dispatcher->PacingWaiting(), 0u);
  EXPECT_EQ(m_dispatcher->PendingCount(), 0u);
  EXPECT_EQ(m_dispatcher->GetCounters().abandoned, m_defaults.pacing_queue_max);

  Client next = AddClient();
  FromClient(next, ClientFrame(1, kClientReadCode, m_device_id, PoliteRead(0)));
  m_clocks.Advance(RefillTime(kPoliteRegisters));
  m_dispatcher->ServePacingQueue();
  ASSERT_TRUE(WaitUntil([&] { return SentWith(PoliteRead(0)) == 1; }));
  EXPECT_EQ(ToDevice().size(), 2u);
  EXPECT_EQ(AnswersTo(flooder).size(), refused_before);
}

// A held-back read of a client that left is not retried: once the read it waited for is out of the
// window, the retry would go to the device for nobody.
TEST_F(CalmnestPacingFairnessTest, AHeldBackReadDiesWithItsClient) {
  Client first = AddClient();
  Client gone = AddClient();
  FromClient(first, ClientFrame(1, kClientReadCode, m_device_id, PoliteRead(0)));
  m_clocks.Advance(RefillTime(kPoliteRegisters));  // within the window, not at its first instant
  FromClient(gone, ClientFrame(1, kClientReadCode, m_device_id, PoliteRead(0)));
  ASSERT_EQ(m_dispatcher->GetCounters().held_back, 1u);
  m_dispatcher->RemoveClientHandler(gone.id);
  m_clocks.Advance(std::chrono::milliseconds(m_defaults.registry_window_ms));
  // Several retry periods of the real timer.
  std::this_thread::sleep_for(std::chrono::milliseconds(m_defaults.registry_window_ms));
  EXPECT_EQ(ToDevice().size(), 1u);
  EXPECT_EQ(m_dispatcher->PendingCount(), 1u);
}

TEST_F(CalmnestDispatcherTest, LosingTheDeviceAnswersWhatWaitsForPacing) {
  Client client = AddClient(600);
  FromClient(client, ClientFrame(1, kClientReadCode, m_device_id, {{1000, 700}}));
  FromClient(client, ClientFrame(2, kClientReadCode, m_device_id, {{0, 10}}));
  // Joins the queue behind read 2 although it names no registers: the queue keeps arrival order
  // for every kind of request.
  FromClient(client, ClientFrame(3, 50, m_device_id));
  ASSERT_EQ(m_dispatcher->PacingWaiting(), 2u);
  m_dispatcher->OnServerDisconnected();
  ASSERT_TRUE(WaitUntil([&] { return OkBlocks(AnswersTo(client)).size() == 2; }));
  std::set<uint32_t> refused;
  for (const auto& answer : OkBlocks(AnswersTo(client))) {
    EXPECT_EQ(answer[kFunctionCodeOffset], kDeviceAwayCode);
    refused.insert(ReadU32(answer.data()));
  }
  EXPECT_EQ(refused, (std::set<uint32_t>{2, 3}));
  // Read 1 was with the device: it gets only the silent ServerLost notice.
  EXPECT_EQ(AnswersTo(client).size(), 3u);
  EXPECT_EQ(m_dispatcher->PendingCount(), 0u);
  EXPECT_EQ(m_dispatcher->PacingWaiting(), 0u);
  // Refills the bucket and serves the queue once more, to show that the refused requests really
  // left it and are not sent after their clients were told otherwise.
  m_clocks.Advance(1s);
  m_dispatcher->ServePacingQueue();
  EXPECT_EQ(ToDevice().size(), 1u);
}

TEST_F(CalmnestDispatcherTest, CountersTellWhereTheRequestsWent) {
  Client first = AddClient();
  Client second = AddClient();
  // 690 left, then 8 more refilled in the 2 ms.
  FromClient(first, ClientFrame(1, kClientReadCode, m_device_id, {{0, 10}}));
  m_clocks.Advance(2ms);
  FromClient(second, ClientFrame(2, kClientReadCode, m_device_id, {{0, 10}}));  // held back
  FromDevice(DeviceData(2001, m_device_id, {{0, 10}}));
  ASSERT_TRUE(WaitUntil([&] { return AnswersTo(second).size() == 1; }));          // from the cache
  FromClient(first, ClientFrame(3, kClientReadCode, m_device_id, {{100, 701}}));  // refused
  // The bucket holds 698 and this read leaves 8, so the ten registers of read 5 have to wait. It
  // also shows that read 2 was free, being served from the cache: had it cost 10, only 688 would
  // be left and this read would wait as well.
  FromClient(first, ClientFrame(4, kClientReadCode, m_device_id, {{1000, 690}}));
  FromClient(first, ClientFrame(5, kClientReadCode, m_device_id, {{2000, 10}}));  // waits
  ASSERT_TRUE(WaitUntil([&] { return AnswersTo(first).size() == 2; }));
  const DispatcherCounters counters = m_dispatcher->GetCounters();
  // Counts everything the clients sent, whether served from the cache, refused or still waiting.
  // Only reads 1 and 4 reached the device.
  EXPECT_EQ(counters.requests_relayed, 5u);
  EXPECT_EQ(counters.cache_hits, 1u);
  EXPECT_EQ(counters.device_requests, 2u);
  EXPECT_GE(counters.held_back, 1u);  // again at every retry that comes before the answer
  EXPECT_EQ(counters.paced, 1u);
  EXPECT_EQ(counters.refused, 1u);
}

TEST_F(CalmnestDispatcherTest, ReadWithoutRangesIsForwardedOnce) {
  Client client = AddClient();
  FromClient(client, ClientFrame(1, kClientReadCode, m_device_id, {}));
  FromClient(client, ClientFrame(2, kClientReadCode, m_device_id, {}));
  // A wait for a condition cannot prove that nothing more arrives. The pause gives a retry time to
  // show itself as a third frame.
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(ToDevice().size(), 2u);
  EXPECT_EQ(ToDevice()[0].bytes[kFunctionCodeOffset], kDeviceReadCode);
}

TEST_F(CalmnestDispatcherTest, RequestRatesReportTheLastWindow) {
  Client client = AddClient();
  // Nothing is reported until a window has been closed by RollStatistics.
  EXPECT_EQ(m_dispatcher->GetRequestRates(), "");
  for (uint16_t i = 0; i < 15; ++i) {
    FromClient(client, ClientFrame(i, kClientReadCode, m_device_id,
                                   {{static_cast<uint16_t>(100 * i), 10}}));
  }
  m_dispatcher->RollStatistics();
  EXPECT_EQ(m_dispatcher->GetRequestRates(), "1.50;15.00");
  // Closes a second window in which no request came. Such a window reports an empty string, not
  // zeros.
  m_dispatcher->RollStatistics();
  EXPECT_EQ(m_dispatcher->GetRequestRates(), "");
}

TEST_F(CalmnestDispatcherTest, PollReadsTheFirstRegistersAndReachesNoClient) {
  Client client = AddClient();
  m_dispatcher->PollDevice();
  ASSERT_EQ(ToDevice().size(), 1u);
  const auto sent = ToDevice()[0].bytes;
  EXPECT_EQ(sent[kFunctionCodeOffset], kDeviceReadCode);
  EXPECT_EQ(ParseReadRanges({const_cast<uint8_t*>(sent.data()), sent.size(), false}),
            (std::vector<RegisterRange>{{0, 22}}));
  // The poll's answer goes into the cache and is recorded by no client handler, so the dispatcher
  // has to recognise the poll as its own request.
  FromDevice(DeviceData(ReadU32(sent.data()), m_device_id, {{0, 22}}));
  EXPECT_TRUE(client.handler->Backward().empty());
  // The poll filled the cache for the clients.
  FromClient(client, ClientFrame(9, kClientReadCode, m_device_id, {{0, 22}}));
  ASSERT_TRUE(WaitUntil([&] { return client.handler->Backward().size() == 1; }));
  EXPECT_EQ(ToDevice().size(), 1u);
}

TEST_F(CalmnestDispatcherTest, ReadRegistersReturnsCachedValuesAndZeroForTheRest) {
  // No request was sent before this, yet the data is cached: the value 5 returned below comes from
  // this block.
  FromDevice(DeviceData(1, m_device_id, {{5, 1}}));
  // Three addresses give two registers: 10 / 2 = 5 and 12 / 2 = 6, with 11 adding none of its own.
  // Register 5 is cached and yields 5, register 6 is not and yields 0, and one read of both (start
  // 5, count 2) goes to the device.
  const uint16_t addresses[] = {10, 11, 12};
  const auto values = m_dispatcher->ReadRegisters(
      true, 0, 0, {const_cast<uint16_t*>(addresses), std::size(addresses), false});
  EXPECT_EQ(values, (std::vector<uint16_t>{5, 0}));
  ASSERT_EQ(ToDevice().size(), 1u);
  const auto frame = ToDevice()[0].bytes;
  EXPECT_EQ(frame.size(), kBatchedReadFrameSize);
  EXPECT_EQ(ParseReadRanges({const_cast<uint8_t*>(frame.data()), frame.size(), false}),
            (std::vector<RegisterRange>{{5, 2}}));
}

// The MQTT side asks for every admitted device whether its registers fit the publish period. The
// answer's figures go to the log: under a service standard output is the journal, and the
// dashboard draws there.
TEST_F(CalmnestDispatcherTest, UpdatePeriodCheckWritesItsFiguresToTheLogOnly) {
  std::vector<uint16_t> few = {1, 2, 3};
  std::vector<uint16_t> many(20000);
  for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<uint16_t>(i);
  testing::internal::CaptureStdout();
  const bool few_fit = m_dispatcher->FitsUpdatePeriod({few.data(), few.size(), false}, 1000);
  const bool many_fit = m_dispatcher->FitsUpdatePeriod({many.data(), many.size(), false}, 1000);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(few_fit);
  EXPECT_FALSE(many_fit);
  EXPECT_EQ(m_core.CountLogs("MQTT read plan: "), 2u);
  EXPECT_TRUE(m_core.HasLog("MQTT read plan: 3 registers against "));
}

TEST_F(CalmnestDispatcherTest, RegisterItemsGoToTheDeviceAsWrites) {
  EXPECT_TRUE(m_dispatcher->SendRegisterItems({{10, 1, 2}, {20, 3, 4}, {30, 5, 6}}));
  ASSERT_EQ(ToDevice().size(), 1u);
  const auto frame = ToDevice()[0].bytes;
  EXPECT_EQ(frame[kFunctionCodeOffset], kDeviceWriteCode);
  // Items are eight bytes long, so the third starts at 33 + 2 * 8 = 49. Its address, 30, comes
  // first and its second value, 6, lies six bytes further, at 33 + 22.
  EXPECT_EQ(ReadU16(frame.data() + 33 + 16), 30);
  EXPECT_EQ(ReadU16(frame.data() + 33 + 22), 6);
  // With no items there is nothing to send, and the call reports false.
  EXPECT_FALSE(m_dispatcher->SendRegisterItems({}));
}

TEST_F(CalmnestDispatcherTest, ZeroCacheLifetimeSendsEveryReadToTheDevice) {
  m_dispatcher->Configure(
      SettingsOf("[CalmnestProtocol]\nKEEP_ALIVE_SEC=0\nCASH_LIFE_TIME_MS=0\n"
                 "PERIODICAL_REQUEST_INTERVAL_MS=100\nTIMER_CASH_WAITING=200\n"
                 "MQTT_BLOCK_MAX_SIZE=700\nMQTT_BLOCK_INTERVAL_MS=200\nREGS_PER_SEC=4000\n"
                 "MAX_REGS_FOR_REQ=700\n"));
  m_dispatcher->OnServerConnected();
  const auto client_reads = [&] {
    size_t reads = 0;
    for (const auto& block : ToDevice())
      reads += ReadU16(block.bytes.data() + kRangesOffset) == 500;
    return reads;
  };
  Client client = AddClient();
  FromClient(client, ClientFrame(1, kClientReadCode, m_device_id, {{500, 3}}));
  ASSERT_EQ(client_reads(), 1u);
  FromDevice(DeviceData(ReadU32(ToDevice().back().bytes.data()), m_device_id, {{500, 3}}));
  ASSERT_EQ(client.handler->Backward().size(), 1u);
  // Nothing was cached: the next read goes to the device.
  FromClient(client, ClientFrame(2, kClientReadCode, m_device_id, {{500, 3}}));
  EXPECT_TRUE(WaitUntil([&] { return client_reads() == 2; }));
  EXPECT_FALSE(m_core.HasLog("Не удалось"));
  m_dispatcher->OnServerDisconnected();
}

// A settings.ini without the section: the defaults are named once, when the section is read, and
// the dispatchers of every device take them without a word of their own.
TEST(CalmnestDispatcherSettings, TheDefaultsInForceAreNamedOncePerStart) {
  constexpr int kDevices = 5;
  constexpr const char* kDefaultsLine = "Будут использованы значения по умолчанию";
  test::InProcessCore core;
  const SettingsFile file = SettingsFile::Parse("[General]\nDEVICE_PORT=503\n");
  SettingsReader reader(file);
  const CalmnestSettingsResult read = ReadCalmnestSettings(reader);
  EXPECT_NE(read.error.find(kDefaultsLine), std::string::npos);
  std::vector<std::shared_ptr<CalmnestProtocolDispatcher>> dispatchers;
  for (int i = 0; i < kDevices; ++i) {
    auto dispatcher = std::make_shared<CalmnestProtocolDispatcher>();
    dispatcher->Configure(read.settings);
    ServerHandlerInfo server;
    server.server_id = Device(static_cast<uint8_t>(0x30 + i));
    server.handler = std::make_shared<RecordingHandler>();
    dispatcher->SetServerHandler(std::move(server));
    dispatcher->OnServerConnected();
    dispatchers.push_back(std::move(dispatcher));
  }
  EXPECT_EQ(core.CountLogs(kDefaultsLine), 0u);
  for (const auto& dispatcher : dispatchers) dispatcher->OnServerDisconnected();
  dispatchers.clear();
}

// A device that registers again before the loss of its old connection was handled is polled at once
// all the same: the dispatcher hears only of the new connection.
TEST_F(CalmnestDispatcherTest, EveryNewConnectionOfTheDeviceIsPolledAtOnce) {
  Configure(
      "[CalmnestProtocol]\nKEEP_ALIVE_SEC=0\nCASH_LIFE_TIME_MS=500\n"
      "PERIODICAL_REQUEST_INTERVAL_MS=1000000\nTIMER_CASH_WAITING=200\n"
      "MQTT_BLOCK_MAX_SIZE=700\nMQTT_BLOCK_INTERVAL_MS=200\nREGS_PER_SEC=4000\n"
      "MAX_REGS_FOR_REQ=700\n");
  m_dispatcher->OnServerConnected();
  // The polling period is 1,000,000 ms, so a second poll within the wait can only come from the
  // second OnServerConnected.
  ASSERT_TRUE(WaitUntil([&] { return ToDevice().size() == 2; }));
  const std::vector<uint8_t> poll = ToDevice()[1].bytes;
  EXPECT_EQ(ParseReadRanges({const_cast<uint8_t*>(poll.data()), poll.size(), false}),
            (std::vector<RegisterRange>{{0, 22}}));
  m_dispatcher->OnServerDisconnected();
}

// Without a cache nothing could answer a held-back read but the device, so reads of one range by
// many clients all go out at once instead of waiting behind one another (a flood of one range
// would otherwise leave most of them waiting past their clients' time-outs).
TEST_F(CalmnestDispatcherTest, WithoutCacheReadsOfOneRangeAreNotHeldBack) {
  Configure(
      "[CalmnestProtocol]\nKEEP_ALIVE_SEC=0\nCASH_LIFE_TIME_MS=0\n"
      "PERIODICAL_REQUEST_INTERVAL_MS=1000000\nTIMER_CASH_WAITING=200\n"
      "MQTT_BLOCK_MAX_SIZE=700\nMQTT_BLOCK_INTERVAL_MS=200\nREGS_PER_SEC=4000\n"
      "MAX_REGS_FOR_REQ=700\n");
  Client first = AddClient();
  Client second = AddClient();
  FromClient(first, ClientFrame(1, kClientReadCode, m_device_id, {{500, 3}}));
  // Registrations of the same millisecond are not compared, so without this step the test would
  // pass even if hold-back were still active.
  m_clocks.Advance(2ms);
  FromClient(second, ClientFrame(2, kClientReadCode, m_device_id, {{500, 3}}));
  m_clocks.Advance(2ms);
  FromClient(first, ClientFrame(3, kClientReadCode, m_device_id, {{500, 3}}));
  const auto sent = ToDevice();
  ASSERT_EQ(sent.size(), 4u);  // the poll and the three reads, none held back
  // Starts at 1 to skip the poll. Each read is answered under its own dispatcher id, because with
  // no cache one answer cannot serve the others.
  for (size_t i = 1; i < sent.size(); ++i) {
    FromDevice(DeviceData(ReadU32(sent[i].bytes.data()), m_device_id, {{500, 3}}));
  }
  std::set<uint32_t> first_ids;
  for (const auto& answer : AnswersTo(first)) first_ids.insert(ReadU32(answer.bytes.data()));
  EXPECT_EQ(first_ids, (std::set<uint32_t>{1, 3}));
  ASSERT_EQ(AnswersTo(second).size(), 1u);
  EXPECT_EQ(ReadU32(AnswersTo(second)[0].bytes.data()), 2u);
  EXPECT_EQ(m_dispatcher->GetCounters().held_back, 0u);
  m_dispatcher->OnServerDisconnected();
}

// A read is held back only while the read it would wait for is still on its way. Behind one that
// was refused, or answered when the cache cannot serve its answer any more, waiting out the
// window gains nothing: the read goes to the device at once. The wall clock stands still here, so
// a read held back by mistake would never leave.
TEST_F(CalmnestDispatcherTest, ReadIsNotHeldBackBehindAReadNoLongerOnItsWay) {
  Configure(
      "[CalmnestProtocol]\nKEEP_ALIVE_SEC=0\nCASH_LIFE_TIME_MS=50\n"
      "PERIODICAL_REQUEST_INTERVAL_MS=1000000\nTIMER_CASH_WAITING=200\n"
      "MQTT_BLOCK_MAX_SIZE=700\nMQTT_BLOCK_INTERVAL_MS=200\nREGS_PER_SEC=4000\n"
      "MAX_REGS_FOR_REQ=700\nPACING_QUEUE_MAX=0\n");
  // Counts the reads sent to the device that start at the given register, which leaves out the
  // poll and reads of other ranges.
  const auto reads_of = [&](uint16_t start) {
    size_t reads = 0;
    for (const auto& block : ToDevice()) {
      reads += block.bytes[kFunctionCodeOffset] == kDeviceReadCode &&
               ReadU16(block.bytes.data() + kRangesOffset) == start;
    }
    return reads;
  };
  Client leader = AddClient(600);
  Client follower = AddClient();

  // Answered: the leader's answer is cached, then outlives the 50 ms cache lifetime.
  FromClient(leader, ClientFrame(1, kClientReadCode, m_device_id, {{10, 5}}));
  ASSERT_EQ(reads_of(10), 1u);
  FromDevice(DeviceData(ReadU32(ToDevice().back().bytes.data()), m_device_id, {{10, 5}}));
  ASSERT_EQ(AnswersTo(leader).size(), 1u);
  // The clocks are moved apart on purpose. 60 ms on the steady clock outlive the 50 ms cache
  // lifetime, while 2 ms on the wall clock leave the millisecond of the first read but stay within
  // its hold-back window.
  m_clocks.steady_ns += std::chrono::nanoseconds(60ms).count();
  m_clocks.wall_ms += 2;
  FromClient(follower, ClientFrame(2, kClientReadCode, m_device_id, {{10, 5}}));
  EXPECT_EQ(reads_of(10), 2u);

  // Refused: a full bucket is emptied, and no request may wait (PACING_QUEUE_MAX = 0).
  m_clocks.steady_ns += std::chrono::nanoseconds(1s).count();
  // Empties the full bucket of 700. With a queue length of 0, read 4 cannot wait for the refill
  // and is refused instead.
  FromClient(leader, ClientFrame(3, kClientReadCode, m_device_id, {{1000, 700}}));
  FromClient(leader, ClientFrame(4, kClientReadCode, m_device_id, {{20, 5}}));
  // The two answers are the data for read 1 and the refusal of read 4. Read 3 stays unanswered, so
  // index 1 is the refusal.
  ASSERT_TRUE(WaitUntil([&] { return AnswersTo(leader).size() == 2; }));
  EXPECT_EQ(AnswersTo(leader)[1].bytes[kFunctionCodeOffset], kDeviceAwayCode);
  EXPECT_EQ(reads_of(20), 0u);
  // The bucket refills; the window of the refused read (wall clock) has not passed.
  m_clocks.steady_ns += std::chrono::nanoseconds(1s).count();
  m_clocks.wall_ms += 2;
  // The refused read 4 named the same range 2 ms earlier by the wall clock. If it still counted as
  // on its way, this read would be parked and reads_of(20) would stay 0.
  FromClient(follower, ClientFrame(5, kClientReadCode, m_device_id, {{20, 5}}));
  EXPECT_EQ(reads_of(20), 1u);
  EXPECT_EQ(m_dispatcher->GetCounters().held_back, 0u);
  m_dispatcher->OnServerDisconnected();
}

// A device that never answers cannot make one client's requests pile up without end.
TEST_F(CalmnestDispatcherTest, ClientOverThePendingCapHearsTheDeviceIsAway) {
  // Repeats the dispatcher's own limit on pending requests per client, so the two must change
  // together.
  constexpr uint32_t kCap = 1024;
  Client greedy = AddClient(600);
  Client other = AddClient();
  // Runs once more than the cap: ids 0..1023 go out and 1024 is refused. The clock stands still
  // and the bucket holds only 700, so requests with code 50 take nothing from it.
  for (uint32_t i = 0; i <= kCap; ++i) FromClient(greedy, ClientFrame(i, 50, m_device_id));
  EXPECT_EQ(ToDevice().size(), kCap);
  ASSERT_TRUE(WaitUntil([&] { return greedy.handler->Backward().size() == 1; }));
  const auto refused = greedy.handler->Backward()[0].bytes;
  EXPECT_EQ(refused[kFunctionCodeOffset], kDeviceAwayCode);
  EXPECT_EQ(ReadU32(refused.data()), kCap);  // the refused request's own id
  EXPECT_EQ(m_dispatcher->PendingCount(), kCap);
  // Other clients are not affected, and an answer makes room again.
  FromClient(other, ClientFrame(1, 50, m_device_id));
  EXPECT_EQ(ToDevice().size(), kCap + 1);
  // Dispatcher id 2001 belongs to the greedy client's first request. Answering it frees one place,
  // which request 5000 then takes.
  FromDevice(ClientFrame(2001, 50, m_device_id));
  FromClient(greedy, ClientFrame(5000, 50, m_device_id));
  EXPECT_EQ(ToDevice().size(), kCap + 2);
}

// A device that answers in its own order, from its own thread.
class ShufflingDevice : public RecordingHandler {
 public:
  // Only stores a copy of the request and never answers from inside the call, so answers always
  // come later and from the answering thread.
  HandleResult HandleBackward(Span<uint8_t> block, AsyncHandleResult status) override {
    std::lock_guard lock(m_mutex);
    m_waiting.emplace_back(block.begin(), block.end());
    (void)status;
    return HandleResult::Success;
  }

  // Answers everything waiting, in a shuffled order; returns how many.
  size_t AnswerSome(std::mt19937& random, const DeviceId& device) {
    std::vector<std::vector<uint8_t>> batch;
    {
      // The lock covers just the swap. An answer sent below can make the dispatcher pass another
      // request to HandleBackward on this same thread, which would block for good on a mutex still
      // held here.
      std::lock_guard lock(m_mutex);
      batch.swap(m_waiting);
    }
    std::shuffle(batch.begin(), batch.end(), random);
    for (const auto& request : batch) {
      const auto ranges =
          ParseReadRanges({const_cast<uint8_t*>(request.data()), request.size(), false});
      auto answer = DeviceData(ReadU32(request.data()), device, ranges);
      SendForward({answer.data(), answer.size(), true}, AsyncHandleResult::Ok);
    }
    return batch.size();
  }

 private:
  std::mutex m_mutex;
  std::vector<std::vector<uint8_t>> m_waiting;  // guarded by m_mutex
};

// Eight clients send 40 reads each from their own threads, while another thread answers in
// shuffled order. Some reads are served by the cache or held back, yet each client must end up
// with one answer per request, under the ids it chose.
TEST(CalmnestDispatcherConcurrency, EveryClientGetsExactlyItsOwnAnswers) {
  constexpr int kClients = 8;
  constexpr uint32_t kRequestsPerClient = 40;
  test::InProcessCore core;
  const DeviceId device_id = Device(0x20);
  auto device = std::make_shared<ShufflingDevice>();
  auto dispatcher = std::make_shared<CalmnestProtocolDispatcher>();
  ServerHandlerInfo server;
  server.server_id = device_id;
  server.handler = device;
  dispatcher->SetServerHandler(std::move(server));

  std::vector<std::shared_ptr<RecordingHandler>> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::make_shared<RecordingHandler>());
    ClientHandlerInfo info;
    info.handler = clients.back();
    // An id of 0 would mean that the client was not admitted.
    ASSERT_NE(dispatcher->AddClientHandler(std::move(info)), 0u);
  }

  std::atomic<bool> done{false};
  std::thread answering([&] {
    // The fixed seed repeats the sequence of random numbers, but how many requests form a batch
    // still depends on thread timing.
    std::mt19937 random(7);
    while (!done) {
      if (device->AnswerSome(random, device_id) == 0) std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::thread> senders;
  for (int c = 0; c < kClients; ++c) {
    senders.emplace_back([&, c] {
      for (uint32_t i = 0; i < kRequestsPerClient; ++i) {
        // Client c asks for request ids c*1000+i; neighbours share ranges now and then.
        const uint16_t start = static_cast<uint16_t>(((c / 2) * 50 + i % 5) * 2);
        // With 40 requests per client and steps of 1000, the id ranges cannot overlap: request 7
        // of client 3 is 3007. An answer delivered to the wrong client would show up as a foreign
        // id.
        auto frame = ClientFrame(c * 1000 + i, kClientReadCode, device_id, {{start, 1}});
        clients[c]->SendForward({frame.data(), frame.size(), true}, AsyncHandleResult::Ok);
      }
    });
  }
  for (auto& sender : senders) sender.join();
  // The answering thread has to keep running during this wait, since held-back and paced reads may
  // still leave for the device after the senders have finished.
  const bool all_answered = WaitUntil(
      [&] {
        for (const auto& client : clients) {
          if (client->Backward().size() < kRequestsPerClient) return false;
        }
        return true;
      },
      20s);
  // The thread is stopped and joined before the ASSERT: a failed ASSERT returns from the test, and
  // destroying a std::thread that is still joinable ends the whole program.
  done = true;
  answering.join();
  ASSERT_TRUE(all_answered);
  // The wait above stops as soon as there are enough answers. This pause lets a surplus one
  // arrive, so that the exact count below can catch it.
  std::this_thread::sleep_for(50ms);
  for (int c = 0; c < kClients; ++c) {
    std::set<uint32_t> ids;
    for (const auto& block : clients[c]->Backward()) ids.insert(ReadU32(block.bytes.data()));
    EXPECT_EQ(clients[c]->Backward().size(), kRequestsPerClient) << "client " << c;
    EXPECT_EQ(ids.size(), kRequestsPerClient) << "client " << c;
    // Forty distinct ids whose smallest is c * 1000 and largest c * 1000 + 39 can only be the
    // complete run, so a missing or foreign id fails one of these checks.
    EXPECT_EQ(*ids.begin(), static_cast<uint32_t>(c * 1000));
    EXPECT_EQ(*ids.rbegin(), static_cast<uint32_t>(c * 1000 + kRequestsPerClient - 1));
  }
  // Lets go of the dispatcher while the handlers and the core still exist, as the fixture's
  // destructor does.
  dispatcher.reset();
}

}  // namespace
}  // namespace calm_nest::calmnest_protocol
