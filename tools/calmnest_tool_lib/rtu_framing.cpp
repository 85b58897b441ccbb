/*
 * Converts requests from Modbus TCP to RTU and answers back again, and decides when an RTU answer
 * is complete. CutMbapFrame finds a request's size and MbapToRtu then replaces its header with a
 * CRC. The RTU frame carries no transaction id, so the request head set aside there is needed
 * again to check the answer and rebuild its header. ExpectedRtuAnswerSize serves both
 * RtuAnswerCutter, to end an answer early, and CheckRtuAnswer, to reject a wrong length. Only the
 * cutter keeps state between calls, so it has to be reset before the next answer.
 */
#include "calmnest_tool_lib/rtu_framing.h"

#include <algorithm>
#include <array>

namespace calm_nest::tools {

namespace {

// MBAP header offsets.
constexpr size_t kTransactionIdOffset = 0;
constexpr size_t kProtocolIdOffset = 2;
constexpr size_t kLengthOffset = 4;
// The MBAP length counts from this byte, and the RTU frame's address and PDU are copied from here
// on.
constexpr size_t kUnitIdOffset = 6;
constexpr size_t kPduOffset = 7;
// The MBAP length counts the unit id and the PDU; a PDU has at least its function code.
constexpr size_t kMinMbapLength = 2;
constexpr size_t kMaxMbapLength = 1 + kMaxModbusPduSize;

// RTU frame offsets.
constexpr size_t kRtuAddressOffset = 0;
constexpr size_t kRtuFunctionOffset = 1;
constexpr size_t kRtuByteCountOffset = 2;
// Address, function code, CRC.
constexpr size_t kMinRtuFrameSize = 1 + 1 + kRtuCrcSize;
// Address, function code, exception code, CRC.
constexpr size_t kRtuExceptionSize = 5;
// Address, function code, byte count, CRC; the data follow the byte count.
constexpr size_t kRtuCountedOverhead = 5;
// Address, function code, two 16-bit fields, CRC: the echo of single and multiple writes.
constexpr size_t kRtuWriteEchoSize = 8;
// Address, function code, three 16-bit fields, CRC: mask write register.
constexpr size_t kRtuMaskWriteSize = 10;

// 19200 baud itself still gets a computed gap: 8E1 gives 2006 us.
constexpr uint32_t kFixedGapAboveBaud = 19200;
constexpr std::chrono::microseconds kFixedFrameGap{1750};
constexpr uint32_t kStartBits = 1;

uint16_t ReadBigEndian(const uint8_t* at) { return static_cast<uint16_t>((at[0] << 8) | at[1]); }

}  // namespace

std::string SerialLineSettings::Describe() const {
  const char parity_letter = parity == Parity::None ? 'N' : parity == Parity::Even ? 'E' : 'O';
  return std::to_string(baud) + " " + std::to_string(data_bits) + parity_letter +
         std::to_string(stop_bits);
}

bool IsSupportedBaud(uint32_t baud) {
  static constexpr std::array<uint32_t, 12> kRates{600,   1200,  2400,   4800,   9600,   19200,
                                                   38400, 57600, 115200, 230400, 460800, 921600};
  return std::find(kRates.begin(), kRates.end(), baud) != kRates.end();
}

RtuTiming RtuTiming::For(const SerialLineSettings& line) {
  // 8E1 makes 1 + 8 + 1 + 1 = 11 bits. The baud rate is a divisor below, so it must not be 0.
  const uint32_t bits =
      kStartBits + line.data_bits + (line.parity == Parity::None ? 0 : 1) + line.stop_bits;
  RtuTiming timing;
  // Rounded up: a gap a little long is harmless, one too short splits frames.
  timing.character = std::chrono::microseconds((bits * 1000000ULL + line.baud - 1) / line.baud);
  if (line.baud > kFixedGapAboveBaud) {
    timing.frame_gap = kFixedFrameGap;
  } else {
    // 3500000 is 3.5 characters in microseconds per second, which keeps the sum in integers and
    // rounds once. 9600 8E1 gives 38500000 / 9600, rounded up to 4011 us.
    timing.frame_gap = std::chrono::microseconds((bits * 3500000ULL + line.baud - 1) / line.baud);
  }
  return timing;
}

std::chrono::microseconds RtuTiming::Transmission(size_t bytes) const {
  return character * static_cast<int64_t>(bytes);
}

uint16_t ModbusCrc16(const uint8_t* data, size_t size) {
  constexpr uint16_t kReflectedPolynomial = 0xA001;
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) {
      // The bit shifted out decides whether the polynomial is applied; the reflected form works
      // from the low bit up.
      crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ kReflectedPolynomial)
                      : static_cast<uint16_t>(crc >> 1);
    }
  }
  return crc;
}

MbapCut CutMbapFrame(const uint8_t* data, size_t size) {
  // Seven bytes make the protocol id and length readable; the default result means NeedMore.
  if (size < kPduOffset) return {};
  // Checked before waiting for the body, so a stream out of step is reported now instead of
  // waiting for a frame that may never fill.
  if (data[kProtocolIdOffset] != 0 || data[kProtocolIdOffset + 1] != 0) {
    return {MbapCut::Status::Broken, 0};
  }
  const size_t length = ReadBigEndian(data + kLengthOffset);
  if (length < kMinMbapLength || length > kMaxMbapLength) return {MbapCut::Status::Broken, 0};
  // A length of 6 gives a whole frame of 12 bytes.
  const size_t whole = kUnitIdOffset + length;
  if (size < whole) return {};
  return {MbapCut::Status::Frame, whole};
}

// Needs at least the 7 header bytes: the unit id is read unconditionally, and a size below 6 would
// wrap the subtraction.
RtuRequest MbapToRtu(const uint8_t* mbap, size_t size) {
  RtuRequest request;
  request.head.transaction_id = ReadBigEndian(mbap + kTransactionIdOffset);
  request.head.unit_id = mbap[kUnitIdOffset];
  request.head.function_code = size > kPduOffset ? mbap[kPduOffset] : 0;
  request.frame.reserve(size - kUnitIdOffset + kRtuCrcSize);
  request.frame.assign(mbap + kUnitIdOffset, mbap + size);
  // Taken before the CRC bytes are appended, as it covers the address and PDU alone.
  const uint16_t crc = ModbusCrc16(request.frame.data(), request.frame.size());
  request.frame.push_back(static_cast<uint8_t>(crc & 0xFF));
  request.frame.push_back(static_cast<uint8_t>(crc >> 8));
  return request;
}

std::optional<size_t> ExpectedRtuAnswerSize(const uint8_t* data, size_t size) {
  if (size <= kRtuFunctionOffset) return std::nullopt;
  const uint8_t function = data[kRtuFunctionOffset];
  // Tested before the switch, since a flagged code such as 0x83 would otherwise land in the
  // default case.
  if (function & kModbusExceptionFlag) return kRtuExceptionSize;
  switch (function) {
    case 0x01:  // read coils
    case 0x02:  // read discrete inputs
    case 0x03:  // read holding registers
    case 0x04:  // read input registers
    case 0x17:  // read/write multiple registers
      if (size <= kRtuByteCountOffset) return std::nullopt;
      // Two registers have byte count 4, so the answer is 5 + 4 = 9 bytes.
      return kRtuCountedOverhead + data[kRtuByteCountOffset];
    case 0x05:  // write single coil
    case 0x06:  // write single register
    case 0x0F:  // write multiple coils
    case 0x10:  // write multiple registers
      return kRtuWriteEchoSize;
    case 0x16:  // mask write register
      return kRtuMaskWriteSize;
    default:
      // With no known length, the cutter waits for silence and CheckRtuAnswer skips its length
      // test.
      return std::nullopt;
  }
}

const char* Describe(RtuAnswerFault fault) {
  switch (fault) {
    case RtuAnswerFault::None:
      return "good";
    case RtuAnswerFault::TooShort:
      return "too short";
    case RtuAnswerFault::BadCrc:
      return "bad CRC";
    case RtuAnswerFault::WrongAddress:
      return "wrong slave address";
    case RtuAnswerFault::WrongFunction:
      return "wrong function code";
    case RtuAnswerFault::WrongLength:
      return "wrong length for its function code";
  }
  return "unknown";
}

RtuAnswerFault CheckRtuAnswer(const ModbusRequestHead& request, const uint8_t* frame, size_t size) {
  // Keeps the subtraction and the CRC reads below within the frame.
  if (size < kMinRtuFrameSize) return RtuAnswerFault::TooShort;
  const size_t body = size - kRtuCrcSize;
  const uint16_t crc = static_cast<uint16_t>(frame[body] | (frame[body + 1] << 8));
  // Compared before the address and function code, so a damaged frame is not reported as coming
  // from another slave.
  if (ModbusCrc16(frame, body) != crc) return RtuAnswerFault::BadCrc;
  if (frame[kRtuAddressOffset] != request.unit_id) return RtuAnswerFault::WrongAddress;
  const uint8_t function = frame[kRtuFunctionOffset];
  // With the flag masked off, exception 0x83 matches a request for 0x03.
  if ((function & static_cast<uint8_t>(~kModbusExceptionFlag)) != request.function_code) {
    return RtuAnswerFault::WrongFunction;
  }
  const auto expected = ExpectedRtuAnswerSize(frame, size);
  if (expected && *expected != size) return RtuAnswerFault::WrongLength;
  return RtuAnswerFault::None;
}

std::vector<uint8_t> RtuAnswerToMbap(const ModbusRequestHead& request, const uint8_t* frame,
                                     size_t size) {
  // Repeats the check itself, so a caller need not have made it. Past this point the length is at
  // least 2.
  if (CheckRtuAnswer(request, frame, size) != RtuAnswerFault::None) {
    return BuildModbusException(request, kModbusGatewayTargetFailed);
  }
  // Unit id and PDU: the frame without its CRC.
  const size_t length = size - kRtuCrcSize;
  // A 9-byte RTU answer gets length 7 and becomes 13 bytes.
  std::vector<uint8_t> answer{static_cast<uint8_t>(request.transaction_id >> 8),
                              static_cast<uint8_t>(request.transaction_id & 0xFF),
                              0,
                              0,
                              static_cast<uint8_t>(length >> 8),
                              static_cast<uint8_t>(length & 0xFF)};
  answer.insert(answer.end(), frame, frame + length);
  return answer;
}

void RtuAnswerCutter::Reset() {
  m_bytes.clear();
  m_last_byte_at.reset();
}

void RtuAnswerCutter::Add(const uint8_t* data, size_t size, TimePoint now) {
  if (size == 0) return;
  // Set before any trimming, so dropped bytes still prolong the silence.
  m_last_byte_at = now;
  // One byte past the largest frame is kept, so an overlong answer still fails its check.
  const size_t room = kMaxRtuFrameSize + 1 - std::min(m_bytes.size(), kMaxRtuFrameSize + 1);
  // With 250 bytes held, room is 257 - 250 = 7, so 7 of 20 new bytes are stored.
  m_bytes.insert(m_bytes.end(), data, data + std::min(size, room));
}

bool RtuAnswerCutter::CompleteByLength() const {
  const auto expected = ExpectedRtuAnswerSize(m_bytes.data(), m_bytes.size());
  // Equality matters: an answer already past its expected length waits for the silence and then
  // fails its check.
  return expected && *expected == m_bytes.size();
}

std::optional<RtuAnswerCutter::TimePoint> RtuAnswerCutter::SilenceEnd() const {
  if (!m_last_byte_at) return std::nullopt;
  return *m_last_byte_at + m_frame_gap;
}

bool RtuAnswerCutter::Ended(TimePoint now) const {
  if (m_bytes.empty()) return false;
  // The dereference relies on Add setting the time whenever it stores bytes, and on Reset clearing
  // both.
  return CompleteByLength() || now >= *SilenceEnd();
}

}  // namespace calm_nest::tools
