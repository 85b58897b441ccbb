#pragma once

#include <string>
#include <string_view>

#include "calm_nest/base_bidirectional_handler.h"
#include "calm_nest/calmnest_protocol_handler_interface.h"
#include "calm_nest/object.h"
#include "calm_nest/stream_reassembler.h"

namespace calm_nest::calmnest_protocol {

// The Calmnest line handler: cuts frames (see calmnest_frame.h) out of the byte stream on the way
// forward and puts the checksum on frames on the way backward. The client-side and device-side
// handlers are this class under their own names (their log lines carry those names).
//
// Ownership: held by the relay's tract, or embedded in an authentication worker.
// Threads: HandleForward and ClearBuffer for one connection run on that connection's strand (the
// worker calls ClearBuffer from its own strand), so the reassembly buffer needs no lock.
// HandleBackward runs on any sender's thread and touches no handler state.
class CalmnestProtocolHandler : public BaseObject,
                                public BaseBidirectionalHandler,
                                public ICalmnestProtocolHandler {
 public:
  CalmnestProtocolHandler();
  ~CalmnestProtocolHandler() override = default;

  HandleResult HandleForward(Span<uint8_t> block, AsyncHandleResult status) override;
  HandleResult HandleBackward(Span<uint8_t> block, AsyncHandleResult status) override;

  // The first valid frame of `data` (see FrameCut for the garbage count); logs skipped data.
  FrameCut CutFrame(Span<uint8_t> data) const;
  // The first valid frame of `data`, or an empty span when none is complete yet.
  Span<uint8_t> GetCompletedBlock(Span<uint8_t> data) const;
  void ClearBuffer();
  uint64_t BufferedSize() const { return m_reassembler.BufferedSize(); }

 protected:
  // `class_name` names the concrete class in log lines.
  explicit CalmnestProtocolHandler(std::string_view class_name);

 private:
  void Log(int level, std::string_view method, const std::string& message) const;

  const std::string m_log_prefix;  // "calm_nest::calmnest_protocol::<Class>::"
  StreamReassembler m_reassembler;
};

}  // namespace calm_nest::calmnest_protocol
