#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calmnest_tool_lib/wire_frames.h"

namespace calm_nest::tools {

// How a simulated device's registers start out.
struct RegisterInit {
  enum class Kind {
    Address,   // register i holds i
    Constant,  // every register holds `value`
    Random,    // pseudo-random values from `seed`
  };
  Kind kind = Kind::Address;
  uint16_t value = 0;
  uint32_t seed = 1;
};

// "address" (or "index"), "zero", a number 0..65535, "random" or "random:SEED".
std::optional<RegisterInit> ParseRegisterInit(std::string_view text);

// The 65536 registers of one simulated device and how the device answers what the server sends it:
//
//   37 read     -> 33 register data with one block per requested range, in request order. A range
//                  running past register 65535 is cut there; ranges that do not fit into one
//                  2048-byte frame are cut (the last one partly), since the server takes the first
//                  answer to a request as the whole answer.
//   35 items    -> each item's first value is stored at its address (the second value is not
//                  interpreted), then 33 register data with one single-register block per item,
//                  so the answer carries the values now held.
//   anything else -> no answer.
//
// Answers carry the request's request id and echo word and the device's own id.
// Thread-safe: m_mutex guards the values, so tests and tools may inspect them while the device's
// I/O thread answers.
class SimulatedRegisters {
 public:
  static constexpr size_t kRegisterCount = 65536;

  explicit SimulatedRegisters(const RegisterInit& init = {});

  uint16_t Get(uint16_t address) const;
  void Set(uint16_t address, uint16_t value);

  // The answer to a frame from the server (already cut and checked), or nothing.
  std::optional<Frame> Answer(FrameView request, const DeviceId& own_id);

 private:
  mutable std::mutex m_mutex;
  std::vector<uint16_t> m_values;  // guarded by m_mutex
};

// A one-line description of a frame a device or client received, for --verbose output:
// "code 37 request 2001 ranges 0:22 100:5".
std::string DescribeFrame(FrameView frame);

}  // namespace calm_nest::tools
