// A simulated device's answers behind the server's real dispatcher: client requests built by the
// tools go in at a client's end, what reaches the device end is answered by SimulatedRegisters,
// and the client's end must get the register values back under its own request id.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <numeric>
#include <vector>

#include "calmnest_frame.h"
#include "calmnest_protocol_dispatcher.h"
#include "calmnest_tool_lib/device_credentials.h"
#include "calmnest_tool_lib/simulated_registers.h"
#include "calmnest_tool_lib/wire_frames.h"
#include "in_process_core.h"
#include "recording_handler.h"

namespace calm_nest::tools {
namespace {

using calm_nest::test::RecordingHandler;
using calm_nest::test::WaitUntil;

constexpr uint16_t kEchoWord = 0x0A0B;

std::vector<uint16_t> Addresses(uint16_t start, size_t count) {
  std::vector<uint16_t> values(count);
  std::iota(values.begin(), values.end(), start);
  return values;
}

class DeviceBehindDispatcher : public ::testing::Test {
 protected:
  DeviceBehindDispatcher() {
    ServerHandlerInfo info;
    info.server_id = m_id;
    info.handler = m_device_end;
    info.on_protocol_error = [this] { ++m_protocol_errors; };
    m_dispatcher->SetServerHandler(std::move(info));

    ClientHandlerInfo client;
    client.client_key = {1, 2};
    client.request_id = 500;
    client.handler = m_client_end;
    m_dispatcher->AddClientHandler(std::move(client));
  }

  ~DeviceBehindDispatcher() override {
    // Tasks posted by the dispatcher hold it weakly; drop it before the core drains its pools.
    m_dispatcher.reset();
  }

  // Sends a client frame and answers, as the device, every frame that reaches the device end
  // with one of the request's ranges, until the client end has `answers` frames.
  std::vector<Frame> Exchange(Frame request, size_t answers) {
    m_client_end->SendForward({request.data(), request.size(), true}, AsyncHandleResult::Ok);
    EXPECT_TRUE(WaitUntil([&] {
      AnswerDeviceFrames();
      return m_client_end->Backward().size() >= answers;
    }));
    std::vector<Frame> out;
    for (const auto& block : m_client_end->Backward()) out.push_back(block.bytes);
    return out;
  }

  // Answers the frames the dispatcher sent to the device and that were not answered yet.
  void AnswerDeviceFrames() {
    const auto sent = m_device_end->Backward();
    for (; m_answered < sent.size(); ++m_answered) {
      auto answer = m_registers.Answer(sent[m_answered].bytes, m_id);
      if (!answer) continue;
      m_device_end->SendForward({answer->data(), answer->size(), true}, AsyncHandleResult::Ok);
    }
  }

  size_t FramesToDevice() const { return m_device_end->Backward().size(); }

  test::InProcessCore m_core;
  DeviceId m_id = *ParseDeviceId("{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}");
  SimulatedRegisters m_registers;
  size_t m_answered = 0;
  std::shared_ptr<RecordingHandler> m_device_end = std::make_shared<RecordingHandler>();
  std::shared_ptr<RecordingHandler> m_client_end = std::make_shared<RecordingHandler>();
  std::shared_ptr<calmnest_protocol::CalmnestProtocolDispatcher> m_dispatcher =
      std::make_shared<calmnest_protocol::CalmnestProtocolDispatcher>();
  std::atomic<int> m_protocol_errors{0};
};

struct ReadCase {
  const char* name;
  std::vector<ReadRange> ranges;
};

class DeviceAnswersReads : public DeviceBehindDispatcher,
                           public ::testing::WithParamInterface<ReadCase> {};

TEST_P(DeviceAnswersReads, ClientGetsTheRegistersUnderItsOwnRequestId) {
  const auto& ranges = GetParam().ranges;
  const auto answers =
      Exchange(BuildReadRequest({77, kEchoWord, m_id}, kClientReadCode, ranges), 1);
  ASSERT_EQ(answers.size(), 1u);
  const auto header = ReadHeader(answers[0]);
  EXPECT_EQ(header->address.request_id, 77u);
  EXPECT_EQ(header->address.echo_word, kEchoWord);
  EXPECT_EQ(header->function_code, kRegisterDataCode);

  std::vector<RegisterBlock> expected;
  for (const ReadRange& range : ranges)
    expected.push_back({range.start, Addresses(range.start, range.count)});
  EXPECT_EQ(ParseRegisterData(answers[0]), expected);
  EXPECT_EQ(m_protocol_errors, 0);
}

INSTANTIATE_TEST_SUITE_P(Ranges, DeviceAnswersReads,
                         ::testing::Values(ReadCase{"one", {{0, 10}}},
                                           ReadCase{"segments",
                                                    {{65530, 6}, {25000, 4}, {32000, 3}}},
                                           ReadCase{"largest_paced_read", {{1000, 700}}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceBehindDispatcher, WrittenValuesComeBackAndRefreshTheServerCache) {
  const std::vector<WriteItem> items{{10, 555, 0}, {11, 556, 0}};
  auto answers = Exchange(BuildWriteRequest({5, kEchoWord, m_id}, kClientWriteCode, items), 1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(ReadHeader(answers[0])->address.request_id, 5u);
  EXPECT_EQ(ParseRegisterData(answers[0]), (std::vector<RegisterBlock>{{10, {555}}, {11, {556}}}));
  EXPECT_EQ(m_registers.Get(10), 555);
  EXPECT_EQ(m_registers.Get(11), 556);

  // The answer to the write filled the cache, so a read right after is answered without the
  // device, with the written values.
  const size_t sent_before = FramesToDevice();
  answers = Exchange(BuildReadRequest({6, kEchoWord, m_id}, kClientReadCode, {{10, 2}}), 2);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(ReadHeader(answers[1])->address.request_id, 6u);
  EXPECT_EQ(ParseRegisterData(answers[1]), (std::vector<RegisterBlock>{{10, {555, 556}}}));
  EXPECT_EQ(FramesToDevice(), sent_before);
}

TEST_F(DeviceBehindDispatcher, TheDispatchersOwnPollIsAnsweredWithoutReachingTheClient) {
  m_dispatcher->PollDevice();
  AnswerDeviceFrames();
  ASSERT_EQ(m_answered, 1u);
  EXPECT_TRUE(m_client_end->Backward().empty());
  // The poll's answer filled the cache: the client's read of the same registers is answered
  // without the device.
  const auto answers =
      Exchange(BuildReadRequest({8, kEchoWord, m_id}, kClientReadCode, {{0, 22}}), 1);
  EXPECT_EQ(ParseRegisterData(answers.back()), (std::vector<RegisterBlock>{{0, Addresses(0, 22)}}));
  EXPECT_EQ(FramesToDevice(), 1u);
  EXPECT_EQ(m_protocol_errors, 0);
}

}  // namespace
}  // namespace calm_nest::tools
