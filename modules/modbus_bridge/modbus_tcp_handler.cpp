#include "modbus_tcp_handler.h"

#include <exception>
#include <string>

#include "calm_nest/log.h"
#include "calm_nest/task.h"
#include "modbus_tcp_frame.h"

namespace calm_nest::modbus_tcp {

namespace {

constexpr const char* kHandleForwardName = "calm_nest::modbus_tcp::ModbusTcpHandler::HandleForward";
// The working range over the reassembly buffer is read-only: a receiver that rewrites a frame
// (the dispatcher, for the transaction id) copies it first.
constexpr bool kBufferWritable = false;
// Whatever the input, the reassembler keeps at most one largest frame pending: bytes that can
// never begin a frame are dropped first, and what follows them is always less than one frame, so
// a valid frame is never lost to the bound while a peer sending garbage cannot grow the buffer.
constexpr uint64_t kMaxPendingBytes = kMaxFrameSize;

}  // namespace

ModbusTcpHandler::ModbusTcpHandler()
    : m_reassembler(kBufferWritable, kMaxPendingBytes, kHandleForwardName) {}

Span<uint8_t> ModbusTcpHandler::GetCompletedBlock(Span<uint8_t> data) const {
  uint64_t garbage = 0;
  return GetCompletedBlock(data, garbage);
}

Span<uint8_t> ModbusTcpHandler::GetCompletedBlock(Span<uint8_t> data, uint64_t& garbage) const {
  uint64_t cursor = 0;
  while (true) {
    const MbapProbe probe = ProbeMbap(data.data + cursor, data.size - cursor);
    switch (probe.kind) {
      case MbapProbe::Kind::Frame:
        garbage = 0;
        return {data.data + cursor, probe.size, data.writable};
      case MbapProbe::Kind::NeedMore:
        garbage = cursor;
        return {};
      case MbapProbe::Kind::BadProtocolId:
        CALM_LOG(kLogDebug, "Либо неверный протокол, либо кривые данные");
        break;
      case MbapProbe::Kind::LengthTooLarge:
        CALM_LOG(kLogDebug,
                 "Кривые данные. Заявлено что придёт больше допустимого. byte_data_length = " +
                     std::to_string(probe.declared_length));
        break;
      case MbapProbe::Kind::LengthTooSmall:
        CALM_LOG(kLogDebug,
                 "Кривые данные. Заявленная длина меньше минимальной. byte_data_length = " +
                     std::to_string(probe.declared_length));
        break;
    }
    ++cursor;
  }
}

HandleResult ModbusTcpHandler::HandleForward(Span<uint8_t> block, AsyncHandleResult) {
  try {
    return m_reassembler.Feed(
        block,
        [this](Span<uint8_t> data) {
          FrameCut cut;
          cut.frame = GetCompletedBlock(data, cut.garbage);
          return cut;
        },
        [this](Span<uint8_t> frame) { return PassForward(frame, AsyncHandleResult::Ok); });
  } catch (const std::exception& error) {
    CALM_LOG(kLogError, std::string("Исключение: ") + error.what());
    return HandleResult::ProtocolError;
  }
}

HandleResult ModbusTcpHandler::HandleBackward(Span<uint8_t> block, AsyncHandleResult status) {
  if (status != AsyncHandleResult::Ok) return HandleResult::Success;
  return PassBackward(block, AsyncHandleResult::Ok);
}

}  // namespace calm_nest::modbus_tcp
