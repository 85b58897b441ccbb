#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace calm_nest::modbus_tcp {

// A Modbus TCP frame: the MBAP header followed by the PDU. Multi-byte fields are big-endian.
//
//  0                2                4                6         7                     6 + length
//  +----------------+----------------+----------------+---------+---------------------+
//  | transaction id | protocol id    | length         | unit id | function | data ... |
//  | u16            | u16, always 0  | u16            | u8      | code u8  |          |
//  +----------------+----------------+----------------+---------+---------------------+
//                                     \____ counts every byte from the unit id on ____/
//
// Frame size = kLengthFieldEnd + length. The relay looks only at the header: the transaction id
// (rewritten by the dispatcher), the protocol id and the length; unit id and PDU pass untouched.
inline constexpr size_t kTransactionIdOffset = 0;
inline constexpr size_t kProtocolIdOffset = 2;
inline constexpr size_t kLengthOffset = 4;
inline constexpr size_t kLengthFieldEnd = 6;
inline constexpr size_t kUnitIdOffset = 6;
inline constexpr size_t kFunctionCodeOffset = 7;
inline constexpr size_t kMbapHeaderSize = 7;

// Declared lengths from kLengthLimit up are refused, so a frame is at most 305 bytes.
inline constexpr uint16_t kLengthLimit = 300;
// Unit id and function code: the smallest length that still carries a PDU.
inline constexpr uint16_t kMinLength = 2;
// Real devices answer with frames far below a typical request's 12 bytes: an exception response
// (unit id, function code | 0x80, exception code) is 9 bytes and a read-coils answer for a few
// coils 10. The smallest frame worth relaying is the header plus a function code.
inline constexpr size_t kMinFrameSize = kLengthFieldEnd + kMinLength;
inline constexpr size_t kMaxFrameSize = kLengthFieldEnd + kLengthLimit - 1;

uint16_t ReadBigEndian16(const uint8_t* at);
void WriteBigEndian16(uint8_t* at, uint16_t value);

// What lies at the start of a byte range, judged without side effects.
//
// Modbus TCP has no marker to resynchronise on: the length field is the only thing that says where
// the next frame begins. Once a header is bad, any later byte position that looks like a header is
// as likely to be the data of a frame (the values of a write, say) as a frame of its own, and
// relaying it would forge a request. So a bad header means the stream is lost; it is never skipped.
struct MbapProbe {
  enum class Kind {
    Frame,           // a complete frame of `size` bytes
    NeedMore,        // the header or the frame it declares is not complete yet
    BadProtocolId,   // protocol id not 0: the stream is lost
    LengthTooLarge,  // `declared_length` of kLengthLimit or more: the stream is lost
    LengthTooSmall,  // `declared_length` below kMinLength: the stream is lost
  };
  Kind kind = Kind::NeedMore;
  uint64_t size = 0;
  uint16_t declared_length = 0;
};

// A frame is recognised as soon as its header is there and then awaited to its declared end.
// Waiting for more than the header before looking would hold a short answer (a 9-byte exception
// response) back until the device sends something else; an idle device sends nothing, and the
// client would sit out its time-out.
MbapProbe ProbeMbap(const uint8_t* data, uint64_t size);

// For cutters that keep their own buffer: hands each complete frame at the front of `buffer` to
// `on_frame(data, size)` and erases it. Returns false when a bad header has lost the stream; the
// buffer is then emptied, frames before it having been handed on.
template <typename OnFrame>
bool CutMbapFrames(std::vector<uint8_t>& buffer, OnFrame&& on_frame) {
  size_t at = 0;
  while (true) {
    const MbapProbe probe = ProbeMbap(buffer.data() + at, buffer.size() - at);
    if (probe.kind == MbapProbe::Kind::NeedMore) break;
    if (probe.kind != MbapProbe::Kind::Frame) {
      buffer.clear();
      return false;
    }
    on_frame(buffer.data() + at, static_cast<size_t>(probe.size));
    at += probe.size;
  }
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(at));
  return true;
}

}  // namespace calm_nest::modbus_tcp
