/*
 * Exercises a simulated device's register bank directly, with no connection or dispatcher in
 * between. Request frames from the tools' builders go into Answer together with the device's own
 * id, and the frame that comes back is taken apart with ReadHeader and ParseRegisterData. A bank
 * made without arguments starts with each register holding its own address, which is where the
 * expected values come from. Written values stay in the bank, so each test makes its own. The last
 * test covers the texts that choose other starting contents.
 */
#include "calmnest_tool_lib/simulated_registers.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "calmnest_frame.h"
#include "calmnest_tool_lib/device_credentials.h"

namespace calm_nest::tools {
namespace {

DeviceId Own() { return *ParseDeviceId("11111111-2222-3333-4444-555555555555"); }
// Differs from Own() only in the first group, which is enough to tell whose id an answer carries.
DeviceId Other() { return *ParseDeviceId("99999999-2222-3333-4444-555555555555"); }

// What an untouched default bank holds from `start` on: Addresses(65530, 6) is 65530 to 65535. One
// more would wrap to 0.
std::vector<uint16_t> Addresses(uint16_t start, size_t count) {
  std::vector<uint16_t> values(count);
  std::iota(values.begin(), values.end(), start);
  return values;
}

TEST(SimulatedRegisters, ReadAnswerCarriesTheRequestEnvelopeAndTheOwnId) {
  SimulatedRegisters registers;
  // Addressed to another device on purpose: the bank answers all the same, but under the id passed
  // to Answer.
  const auto request = BuildReadRequest({2001, 0x0201, Other()}, kDeviceReadCode, {{5, 3}});
  const auto answer = registers.Answer(request, Own());
  ASSERT_TRUE(answer.has_value());
  const auto header = ReadHeader(*answer);
  EXPECT_EQ(header->function_code, kRegisterDataCode);
  EXPECT_EQ(header->address.request_id, 2001u);
  EXPECT_EQ(header->address.echo_word, 0x0201);
  EXPECT_EQ(header->address.device, Own());
  EXPECT_EQ(ParseRegisterData(*answer), (std::vector<RegisterBlock>{{5, {5, 6, 7}}}));
}

// What does not fit is cut: at the end of the address space, and at the largest frame.
TEST(SimulatedRegisters, ReadAnswersAreCutToWhatExistsAndWhatFits) {
  struct Case {
    const char* name;
    std::vector<ReadRange> ranges;
    std::vector<RegisterBlock> expected;
  };
  // The registers that fit into one frame with two blocks. Of the 2000 asked for, the first range
  // gets its full 1000 and the second only what is left, room - 1000.
  const size_t room = RegisterDataCapacity(2);
  const std::vector<Case> cases{
      {"past the last register", {{65530, 100}}, {{65530, Addresses(65530, 6)}}},
      {"two ranges over one frame",
       {{0, 1000}, {5000, 1000}},
       {{0, Addresses(0, 1000)}, {5000, Addresses(5000, room - 1000)}}},
      {"empty range", {{7, 0}}, {{7, {}}}},
      {"no ranges", {}, {}},
  };
  // One bank serves all cases, since none of them writes.
  SimulatedRegisters registers;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer =
        registers.Answer(BuildReadRequest({1, 2, Own()}, kDeviceReadCode, c.ranges), Own());
    // Even a request with no ranges, or an empty one, gets an answer: a frame with no blocks, or a
    // block with no values.
    ASSERT_TRUE(answer.has_value());
    EXPECT_LE(answer->size(), calmnest_protocol::kMaxSentFrameSize);
    EXPECT_EQ(ParseRegisterData(*answer), c.expected);
  }
}

TEST(SimulatedRegisters, ItemsStoreTheFirstValueAndAnswerWithTheHeldValues) {
  SimulatedRegisters registers;
  // Register 10 is written twice, to show that items are applied in order. The 9 must turn up
  // nowhere, neither in the answer nor in register 11.
  const std::vector<WriteItem> items{{10, 555, 9}, {65535, 0xBEEF, 9}, {10, 556, 9}};
  const auto answer =
      registers.Answer(BuildWriteRequest({3001, 0x0201, Own()}, kDeviceWriteCode, items), Own());
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(ReadHeader(*answer)->address.request_id, 3001u);
  // One block for each item, holding the value right after that item was stored: 555 first, then
  // 556 for the same register.
  EXPECT_EQ(ParseRegisterData(*answer),
            (std::vector<RegisterBlock>{{10, {555}}, {65535, {0xBEEF}}, {10, {556}}}));
  EXPECT_EQ(registers.Get(10), 556);
  EXPECT_EQ(registers.Get(11), 11);
  EXPECT_EQ(registers.Get(65535), 0xBEEF);
}

TEST(SimulatedRegisters, OnlyDeviceRequestsAreAnswered) {
  SimulatedRegisters registers;
  for (uint8_t code :
       {kClientReadCode, kClientWriteCode, kRegisterDataCode, kDeviceAuthCode, kAuthAcceptedCode}) {
    // The request is well formed apart from its function code, so the code alone decides that
    // there is no answer.
    EXPECT_FALSE(
        registers.Answer(BuildReadRequest({1, 2, Own()}, code, {{0, 1}}), Own()).has_value())
        << int(code);
  }
  // Ten bytes are too few even for a device id.
  EXPECT_FALSE(registers.Answer(Frame(10, 0), Own()).has_value());
}

TEST(RegisterInit, ModesAndTheirValues) {
  struct Case {
    const char* text;
    uint16_t at_0;
    uint16_t at_1234;
  };
  // Two registers are probed because register 0 alone could not tell "address" from "zero": both
  // give 0 there.
  for (const Case& c : {Case{"address", 0, 1234}, Case{"index", 0, 1234}, Case{"zero", 0, 0},
                        Case{"65535", 65535, 65535}, Case{"0x10", 16, 16}}) {
    SCOPED_TRACE(c.text);
    const auto init = ParseRegisterInit(c.text);
    ASSERT_TRUE(init.has_value());
    SimulatedRegisters registers(*init);
    EXPECT_EQ(registers.Get(0), c.at_0);
    EXPECT_EQ(registers.Get(1234), c.at_1234);
  }
  // 65536 is one more than a register can hold, "random:" needs a numeric seed, and mode names are
  // case-sensitive.
  for (const char* bad : {"", "65536", "random:", "random:x", "Address"}) {
    EXPECT_FALSE(ParseRegisterInit(bad).has_value()) << bad;
  }
  // The same seed gives the same registers; another seed others.
  SimulatedRegisters a(*ParseRegisterInit("random:7"));
  SimulatedRegisters b(*ParseRegisterInit("random:7"));
  SimulatedRegisters c(*ParseRegisterInit("random:8"));
  size_t same_as_b = 0;
  size_t same_as_c = 0;
  // The counter is wider than an address: a 16-bit one would wrap to 0 after 65535 and the loop
  // would not end.
  for (uint32_t i = 0; i < SimulatedRegisters::kRegisterCount; ++i) {
    same_as_b += a.Get(static_cast<uint16_t>(i)) == b.Get(static_cast<uint16_t>(i));
    same_as_c += a.Get(static_cast<uint16_t>(i)) == c.Get(static_cast<uint16_t>(i));
  }
  EXPECT_EQ(same_as_b, SimulatedRegisters::kRegisterCount);
  // Unrelated 16-bit values still match by chance about once in 65536, so a few equal registers
  // are allowed, but fewer than one in a hundred.
  EXPECT_LT(same_as_c, SimulatedRegisters::kRegisterCount / 100);
}

}  // namespace
}  // namespace calm_nest::tools
