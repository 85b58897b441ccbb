#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "calm_nest/modbus_exception.h"

namespace calm_nest::tools {

// The pure part of the Modbus RTU gateway in calmnest-edge: line timing, the CRC, the conversion
// between Modbus TCP (MBAP) frames and RTU frames, the checks an answer must pass, and the cutting
// of an answer out of the bytes the line delivers. No I/O and no clock of its own: times are
// passed in.
//
// Modbus TCP frame, as the server sends requests and expects answers:
//
//   0                2                4                6         7
//   +----------------+----------------+----------------+---------+-----------------------+
//   | transaction id | protocol id 0  | length N       | unit id | PDU (N - 1 bytes)     |
//   +----------------+----------------+----------------+---------+-----------------------+
//                                       counts unit id and PDU
//
// Modbus RTU frame on the serial line; the gaps between frames are at least 3.5 characters:
//
//   0               1                                  1 + P
//   +---------------+----------------------------------+---------+----------+
//   | slave address | PDU (P bytes: function, data)    | CRC low | CRC high |
//   +---------------+----------------------------------+---------+----------+
//    = the MBAP unit id; 0 is a broadcast no slave answers

enum class Parity { None, Even, Odd };

// How the serial line is set up.
struct SerialLineSettings {
  std::string path;
  uint32_t baud = 9600;
  Parity parity = Parity::Even;
  uint8_t data_bits = 8;
  uint8_t stop_bits = 1;

  // "9600 8E1"
  std::string Describe() const;
};

// Baud rates the serial port can be set to.
bool IsSupportedBaud(uint32_t baud);

// The times the RTU framing rules are made of, at one line setting.
struct RtuTiming {
  // One character on the wire: start bit, data bits, parity bit if any, stop bits.
  std::chrono::microseconds character{0};
  // The silence that separates frames: 3.5 characters, or a fixed 1.75 ms above 19200 baud.
  std::chrono::microseconds frame_gap{0};

  static RtuTiming For(const SerialLineSettings& line);
  // How long `bytes` characters take on the wire.
  std::chrono::microseconds Transmission(size_t bytes) const;
};

// CRC-16/MODBUS (polynomial 0xA001 reflected, start 0xFFFF); sent low byte first.
uint16_t ModbusCrc16(const uint8_t* data, size_t size);

inline constexpr size_t kMbapHeaderSize = 7;  // up to and including the unit id
inline constexpr size_t kMaxModbusPduSize = 253;
inline constexpr size_t kRtuCrcSize = 2;
inline constexpr size_t kMaxRtuFrameSize = 1 + kMaxModbusPduSize + kRtuCrcSize;
inline constexpr uint8_t kRtuBroadcastAddress = 0;

// What the front of the bytes read from the server holds.
struct MbapCut {
  enum class Status {
    NeedMore,  // not a whole frame yet
    Frame,     // a whole frame of `size` bytes
    Broken,    // a protocol id other than 0 or a length that no frame has: the stream is lost
  };
  Status status = Status::NeedMore;
  size_t size = 0;
};
MbapCut CutMbapFrame(const uint8_t* data, size_t size);

// A request of the server as it goes onto the line.
struct RtuRequest {
  ModbusRequestHead head;      // the client's transaction id, unit id and function code
  std::vector<uint8_t> frame;  // address, PDU, CRC
  bool Broadcast() const { return head.unit_id == kRtuBroadcastAddress; }
};
// `mbap` holds one whole frame as CutMbapFrame found it.
RtuRequest MbapToRtu(const uint8_t* mbap, size_t size);

// The length an answer to a request will have, read from the bytes received so far (function
// code and, for reads, the byte count); empty while they do not tell yet or the function code has
// no fixed layout known here. Exception answers are 5 bytes.
std::optional<size_t> ExpectedRtuAnswerSize(const uint8_t* data, size_t size);

// Why an answer cannot be relayed. Each gives the client exception 0x0B.
enum class RtuAnswerFault {
  None,
  TooShort,       // fewer bytes than address, function code and CRC
  BadCrc,         // the CRC does not match
  WrongAddress,   // another slave answered
  WrongFunction,  // neither the request's function code nor its exception form
  WrongLength,    // longer or shorter than its function code says
};
const char* Describe(RtuAnswerFault fault);
RtuAnswerFault CheckRtuAnswer(const ModbusRequestHead& request, const uint8_t* frame, size_t size);

// The MBAP answer to send the server: the slave's PDU (a normal answer or the slave's own
// exception) under the request's transaction and unit id; a faulty answer becomes exception 0x0B.
std::vector<uint8_t> RtuAnswerToMbap(const ModbusRequestHead& request, const uint8_t* frame,
                                     size_t size);

// Cuts one answer out of the bytes the line delivers after a request: the answer ends when the
// line has been silent for the frame gap after its last byte, or at once when it has exactly the
// length its function code gives (which saves the gap on every request).
//
// Owned by one user; not thread-safe.
class RtuAnswerCutter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit RtuAnswerCutter(std::chrono::microseconds frame_gap) : m_frame_gap(frame_gap) {}

  void Reset();
  // Bytes that arrived at `now`. Bytes beyond the largest RTU frame are dropped (the answer is
  // then too long and fails its check anyway).
  void Add(const uint8_t* data, size_t size, TimePoint now);
  // The answer has its full length and need not wait for the silence.
  bool CompleteByLength() const;
  // When the silence after the last byte ends the answer; empty while nothing arrived.
  std::optional<TimePoint> SilenceEnd() const;
  // Whether the answer has ended by `now`.
  bool Ended(TimePoint now) const;
  const std::vector<uint8_t>& Bytes() const { return m_bytes; }

 private:
  const std::chrono::microseconds m_frame_gap;
  std::vector<uint8_t> m_bytes;
  std::optional<TimePoint> m_last_byte_at;
};

}  // namespace calm_nest::tools
