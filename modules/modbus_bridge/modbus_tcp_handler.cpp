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
// A frame starts at the front of the buffer or the stream is lost, so what is pending is always
// less than one largest frame.
constexpr uint64_t kMaxPendingBytes = kMaxFrameSize;
// Ends every line that reports a bad header: the connection goes with it.
constexpr const char* kClosing = ". Соединение закрывается";

}  // namespace

ModbusTcpHandler::ModbusTcpHandler()
    : m_reassembler(kBufferWritable, kMaxPendingBytes, kHandleForwardName) {}

Span<uint8_t> ModbusTcpHandler::GetCompletedBlock(Span<uint8_t> data) const {
  bool lost = false;
  return GetCompletedBlock(data, lost);
}

Span<uint8_t> ModbusTcpHandler::GetCompletedBlock(Span<uint8_t> data, bool& lost) const {
  const MbapProbe probe = ProbeMbap(data.data, data.size);
  switch (probe.kind) {
    case MbapProbe::Kind::Frame:
      return {data.data, probe.size, data.writable};
    case MbapProbe::Kind::NeedMore:
      return {};
    case MbapProbe::Kind::BadProtocolId:
      CALM_LOG(kLogDebug, std::string("Либо неверный протокол, либо кривые данные") + kClosing);
      break;
    case MbapProbe::Kind::LengthTooLarge:
      CALM_LOG(kLogDebug,
               "Кривые данные. Заявлено что придёт больше допустимого. byte_data_length = " +
                   std::to_string(probe.declared_length) + kClosing);
      break;
    case MbapProbe::Kind::LengthTooSmall:
      CALM_LOG(kLogDebug,
               "Кривые данные. Заявленная длина меньше минимальной. byte_data_length = " +
                   std::to_string(probe.declared_length) + kClosing);
      break;
  }
  lost = true;
  return {};
}

HandleResult ModbusTcpHandler::HandleForward(Span<uint8_t> block, AsyncHandleResult) {
  try {
    return m_reassembler.Feed(
        block,
        [this](Span<uint8_t> data) {
          FrameCut cut;
          cut.frame = GetCompletedBlock(data, cut.lost);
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
