/*
 * Holds a simulated device's registers and answers request frames from them. ParseRegisterInit
 * turns option text into a fill rule, the constructor applies it, and Answer reads or changes the
 * same array that Get and Set reach, under one mutex. The array spans the whole 16-bit address
 * range, so an address needs no bounds check. DescribeFrame uses no register state and just
 * renders a frame as text.
 */
#include "calmnest_tool_lib/simulated_registers.h"

#include <algorithm>
#include <random>

#include "calmnest_tool_lib/command_line.h"

namespace calm_nest::tools {

namespace {
constexpr std::string_view kRandomPrefix = "random:";
}  // namespace

// Keywords are tried before numbers, and text that fits neither gives nullopt. A plain "random"
// keeps the default seed and so equals "random:1"; "500" fills every register with 500.
std::optional<RegisterInit> ParseRegisterInit(std::string_view text) {
  RegisterInit init;
  if (text == "address" || text == "index") return init;
  if (text == "zero") {
    init.kind = RegisterInit::Kind::Constant;
    return init;
  }
  if (text == "random") {
    init.kind = RegisterInit::Kind::Random;
    return init;
  }
  if (text.starts_with(kRandomPrefix)) {
    const auto seed = ParseUnsigned(text.substr(kRandomPrefix.size()), UINT32_MAX);
    if (!seed) return std::nullopt;
    init.kind = RegisterInit::Kind::Random;
    init.seed = static_cast<uint32_t>(*seed);
    return init;
  }
  const auto value = ParseUnsigned(text, UINT16_MAX);
  if (!value) return std::nullopt;
  init.kind = RegisterInit::Kind::Constant;
  init.value = static_cast<uint16_t>(*value);
  return init;
}

SimulatedRegisters::SimulatedRegisters(const RegisterInit& init) : m_values(kRegisterCount) {
  switch (init.kind) {
    case RegisterInit::Kind::Address:
      for (size_t i = 0; i < kRegisterCount; ++i) m_values[i] = static_cast<uint16_t>(i);
      break;
    case RegisterInit::Kind::Constant:
      std::fill(m_values.begin(), m_values.end(), init.value);
      break;
    case RegisterInit::Kind::Random: {
      // The standard fixes the output of mt19937, so a seed gives the same registers on every
      // platform. The cast keeps the low 16 bits of each 32-bit output.
      std::mt19937 generator(init.seed);
      for (uint16_t& value : m_values) value = static_cast<uint16_t>(generator());
      break;
    }
  }
}

uint16_t SimulatedRegisters::Get(uint16_t address) const {
  std::lock_guard lock(m_mutex);
  return m_values[address];
}

void SimulatedRegisters::Set(uint16_t address, uint16_t value) {
  std::lock_guard lock(m_mutex);
  m_values[address] = value;
}

std::optional<Frame> SimulatedRegisters::Answer(FrameView request, const DeviceId& own_id) {
  const auto header = ReadHeader(request);
  if (!header) return std::nullopt;
  FrameAddress address = header->address;
  address.device = own_id;

  std::vector<RegisterBlock> blocks;
  if (header->function_code == kDeviceReadCode) {
    std::vector<ReadRange> ranges = ParseReadRequest(request);
    // This cut must come before the capacity is computed, because the capacity depends on the
    // number of blocks.
    if (ranges.size() > kMaxBlocksPerAnswer) ranges.resize(kMaxBlocksPerAnswer);
    // The ranges share this room in request order. With room for 10 registers, ranges of 8 and 5
    // yield 8 and 2; once it is used up, later ranges still get an empty block.
    size_t room = RegisterDataCapacity(ranges.size());
    // Held across the loop so that a concurrent Set cannot fall between two ranges of one answer.
    std::lock_guard lock(m_mutex);
    for (const ReadRange& range : ranges) {
      // A range of 10 starting at 65530 is cut to 6 here.
      const size_t in_map = std::min<size_t>(range.count, kRegisterCount - range.start);
      const size_t count = std::min(in_map, room);
      room -= count;
      const auto first = m_values.begin() + range.start;
      blocks.push_back({range.start, std::vector<uint16_t>(first, first + count)});
    }
  } else if (header->function_code == kDeviceWriteCode) {
    std::lock_guard lock(m_mutex);
    // Items are applied in order. If an address appears twice, the last value stays, while each
    // block shows the value held right after its own item.
    for (const WriteItem& item : ParseWriteRequest(request)) {
      m_values[item.address] = item.first_value;
      blocks.push_back({item.address, {m_values[item.address]}});
    }
  } else {
    return std::nullopt;
  }
  return BuildRegisterData(address, blocks);
}

std::string DescribeFrame(FrameView frame) {
  const auto header = ReadHeader(frame);
  if (!header) return "short frame of " + std::to_string(frame.size()) + " bytes";
  std::string text = "code " + std::to_string(header->function_code) + " request " +
                     std::to_string(header->address.request_id);
  switch (header->function_code) {
    case kDeviceReadCode:
    case kClientReadCode:
      text += " ranges";
      for (const ReadRange& range : ParseReadRequest(frame)) {
        text += " " + std::to_string(range.start) + ":" + std::to_string(range.count);
      }
      break;
    case kDeviceWriteCode:
    case kClientWriteCode:
      text += " items";
      for (const WriteItem& item : ParseWriteRequest(frame)) {
        text += " " + std::to_string(item.address) + "=" + std::to_string(item.first_value);
      }
      break;
    case kRegisterDataCode:
      text += " blocks";
      // Only the size of each block is printed, not its values: 22 registers from 0 read "0:22".
      for (const RegisterBlock& block : ParseRegisterData(frame)) {
        text += " " + std::to_string(block.start) + ":" + std::to_string(block.values.size());
      }
      break;
    default:
      text += " (" + std::to_string(frame.size()) + " bytes)";
      break;
  }
  return text;
}

}  // namespace calm_nest::tools
