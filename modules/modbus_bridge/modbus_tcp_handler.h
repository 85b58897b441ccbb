#pragma once

#include <cstdint>

#include "calm_nest/base_bidirectional_handler.h"
#include "calm_nest/object.h"
#include "calm_nest/stream_reassembler.h"

namespace calm_nest::modbus_tcp {

// Marks the Modbus TCP protocol handler.
class IModbusTcpHandler {
 public:
  virtual ~IModbusTcpHandler() = default;
};

// The protocol handler of a Modbus device's tract and of each of its clients' tracts: cuts whole
// Modbus TCP frames (see modbus_tcp_frame.h) out of the byte stream on the way forward, checking
// only the header fields framing needs; frames going backward pass unchanged. A bad header ends
// the stream: HandleForward returns StreamLost from then on, and the connection adapter closes the
// connection (for the device's, the dispatcher then answers its waiting requests as for any loss).
//
// Ownership: held by the relay's tract; its neighbours are linked weakly.
// Threads: HandleForward for one connection runs only on that connection's strand, so the
// reassembly buffer needs no lock. HandleBackward runs on any sender's thread and touches no
// handler state.
class ModbusTcpHandler : public BaseObject,
                         public BaseBidirectionalHandler,
                         public IModbusTcpHandler {
 public:
  ModbusTcpHandler();
  ~ModbusTcpHandler() override = default;

  HandleResult HandleForward(Span<uint8_t> block, AsyncHandleResult status) override;
  HandleResult HandleBackward(Span<uint8_t> block, AsyncHandleResult status) override;

  // The complete frame at the start of `data` with the writable flag of `data`, or an empty span
  // when none is complete yet or the header there is bad.
  Span<uint8_t> GetCompletedBlock(Span<uint8_t> data) const;
  uint64_t BufferedSize() const { return m_reassembler.BufferedSize(); }
  bool StreamLost() const { return m_reassembler.Lost(); }

 private:
  // As above; `lost` is set at a bad header, which is logged (one DEBUG line).
  Span<uint8_t> GetCompletedBlock(Span<uint8_t> data, bool& lost) const;

  StreamReassembler m_reassembler;
};

}  // namespace calm_nest::modbus_tcp
