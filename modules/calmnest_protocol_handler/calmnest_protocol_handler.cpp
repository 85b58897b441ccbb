#include "calmnest_protocol_handler.h"

#include <exception>
#include <vector>

#include "calm_nest/globals.h"
#include "calm_nest/task.h"
#include "calmnest_frame.h"

namespace calm_nest::calmnest_protocol {

namespace {
constexpr std::string_view kNamespacePrefix = "calm_nest::calmnest_protocol::";
constexpr bool kBufferWritable = true;
}  // namespace

CalmnestProtocolHandler::CalmnestProtocolHandler()
    : CalmnestProtocolHandler("CalmnestProtocolHandler") {}

// The reassembler's label is built from m_log_prefix, so that member has to stay declared before
// m_reassembler in the class.
CalmnestProtocolHandler::CalmnestProtocolHandler(std::string_view class_name)
    : m_log_prefix(std::string(kNamespacePrefix) + std::string(class_name) + "::"),
      m_reassembler(kBufferWritable, kMaxReceivedFrameSize, m_log_prefix + "HandleForward") {}

void CalmnestProtocolHandler::Log(int level, std::string_view method,
                                  const std::string& message) const {
  if (!GlobalLogger::IsBound() || !GlobalLogger::Enabled(level)) return;
  GlobalLogger::Log(level, m_log_prefix + std::string(method) + " " + message);
}

FrameCut CalmnestProtocolHandler::CutFrame(Span<uint8_t> data) const {
  uint64_t position = 0;
  while (true) {
    // The position never passes the end, because a skipped frame is complete within the data, so
    // the remaining size cannot wrap below zero.
    const FrameProbe probe = ProbeFrame(data.data + position, data.size - position);
    switch (probe.kind) {
      case FrameProbe::Kind::Frame:
        return {{data.data + position, probe.length, data.writable}, 0};
      case FrameProbe::Kind::NeedMore:
        // The bytes before this position were judged useless; what follows may be the start of a
        // frame and has to be kept until more arrives.
        return {{}, position};
      case FrameProbe::Kind::Oversize:
        Log(kLogDebug, "GetCompletedBlock",
            "Кривые данные. Заявлено что придёт больше допустимого. byte_data_length = " +
                std::to_string(probe.declared));
        // An implausible length says nothing about where the next frame begins, so the search
        // moves on by a single byte.
        position += 1;
        break;
      case FrameProbe::Kind::BadChecksum:
        Log(kLogError, "GetCompletedBlock",
            "Не сошлась контрольная сумма. Размер блока данных: " + std::to_string(probe.length));
        // The length was plausible here, so the whole frame is dropped. With 70 damaged bytes
        // followed by a good frame, the next probe starts at offset 70.
        position += probe.length;
        break;
    }
  }
}

Span<uint8_t> CalmnestProtocolHandler::GetCompletedBlock(Span<uint8_t> data) const {
  return CutFrame(data).frame;
}

HandleResult CalmnestProtocolHandler::HandleForward(Span<uint8_t> block, AsyncHandleResult) {
  try {
    return m_reassembler.Feed(
        block, [this](Span<uint8_t> data) { return CutFrame(data); },
        [this](Span<uint8_t> frame) { return PassForward(frame, AsyncHandleResult::Ok); });
  } catch (const std::exception& error) {
    Log(kLogError, "HandleForward", std::string("Исключение: ") + error.what());
    return HandleResult::ProtocolError;
  }
}

HandleResult CalmnestProtocolHandler::HandleBackward(Span<uint8_t> block,
                                                     AsyncHandleResult status) {
  if (status != AsyncHandleResult::Ok) return HandleResult::Success;
  if (block.size < kMinFrameSize || block.size > kMaxSentFrameSize) {
    Log(kLogError, "HandleBackward",
        "Неверное количество данных в блоке, невозможно отправить данные. Размер = " +
            std::to_string(block.size));
    // The frame is dropped, yet the caller sees Success: a frame of the wrong size is logged and
    // not treated as a failed connection.
    return HandleResult::Success;
  }
  try {
    std::vector<uint8_t> private_copy;
    // Sealing writes into the last two bytes, so a read-only block is copied first. A writable
    // block is changed in place, and the sender's own buffer then holds the checksum.
    if (!block.writable) {
      private_copy.assign(block.begin(), block.end());
      block = {private_copy.data(), private_copy.size(), true};
    }
    SealFrame(block.data, block.size);
    return PassBackward(block, AsyncHandleResult::Ok);
  } catch (const std::exception& error) {
    Log(kLogError, "HandleBackward", std::string("Исключение: ") + error.what());
    return HandleResult::WriteError;
  }
}

void CalmnestProtocolHandler::ClearBuffer() { m_reassembler.Clear(); }

}  // namespace calm_nest::calmnest_protocol
