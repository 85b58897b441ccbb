/*
 * Turns typed requests and answers into sealed byte frames and reads them back. A builder checks
 * its limits, lets NewFrame allocate the zeroed buffer and fill the envelope, writes its payload
 * at fixed offsets, and seals last, since the checksum must cover the final bytes. An input over a
 * limit gives an empty frame, which callers have to test for. The parsers check lengths only, not
 * the checksum, and the list parsers return the entries read before the first one that runs past
 * the end.
 */
#include "calmnest_tool_lib/wire_frames.h"

#include <algorithm>
#include <cstring>

namespace calm_nest::tools {

namespace {

using calmnest_protocol::kByteDataLengthOffset;
using calmnest_protocol::kChecksumSize;
using calmnest_protocol::kDeviceIdOffset;
using calmnest_protocol::kEchoWordOffset;
using calmnest_protocol::kFunctionCodeOffset;
using calmnest_protocol::kLengthFieldBias;
using calmnest_protocol::kMaxSentFrameSize;
using calmnest_protocol::kMinFrameSize;
using calmnest_protocol::kPayloadOffset;
using calmnest_protocol::kRequestIdOffset;
using calmnest_protocol::ReadU16;
using calmnest_protocol::ReadU32;
using calmnest_protocol::SealFrame;
using calmnest_protocol::WriteU16;
using calmnest_protocol::WriteU32;

// A zeroed, unsealed frame of max(payload_end + CRC, 64) bytes carrying the envelope.
Frame NewFrame(const FrameAddress& address, uint8_t code, size_t payload_end) {
  // One read range ends at 37, so 39 bytes grow to 64; eight ranges end at 65 and give 67 bytes
  // without padding.
  Frame frame(std::max(payload_end + kChecksumSize, kMinFrameSize), 0);
  WriteU32(frame.data() + kRequestIdOffset, address.request_id);
  // The length field leaves out the request id and itself: a 68-byte frame carries 62.
  WriteU16(frame.data() + kByteDataLengthOffset,
           static_cast<uint16_t>(frame.size() - kLengthFieldBias));
  WriteU16(frame.data() + kEchoWordOffset, address.echo_word);
  std::memcpy(frame.data() + kDeviceIdOffset, address.device.bytes.data(), DeviceId::kSize);
  frame[kFunctionCodeOffset] = code;
  return frame;
}

// Any write after this leaves the checksum stale, so it has to be a builder's last step.
Frame Seal(Frame frame) {
  SealFrame(frame.data(), frame.size());
  return frame;
}

}  // namespace

std::optional<FrameHeader> ReadHeader(FrameView frame) {
  // The function code at offset 25 is the last byte read here, so this one test covers all the
  // reads below.
  if (frame.size() < kPayloadOffset) return std::nullopt;
  FrameHeader header;
  header.address.request_id = ReadU32(frame.data() + kRequestIdOffset);
  header.address.echo_word = ReadU16(frame.data() + kEchoWordOffset);
  header.address.device = DeviceId::FromBytes(frame.data() + kDeviceIdOffset);
  header.function_code = frame[kFunctionCodeOffset];
  return header;
}

// The length is not checked, so the frame must be a built one and not the empty result of a
// builder that refused its input.
void StampRequestId(Frame& frame, uint32_t request_id) {
  WriteU32(frame.data() + kRequestIdOffset, request_id);
  SealFrame(frame.data(), frame.size());
}

Frame BuildDeviceAuth(const FrameAddress& address, const PasswordField& password) {
  // NewFrame adds the checksum size again, so the 66 passed here comes out as exactly 68 bytes.
  // The password ends at 62, and the four bytes up to the checksum stay zero.
  Frame frame = NewFrame(address, kDeviceAuthCode, kDeviceAuthFrameSize - kChecksumSize);
  std::copy(password.begin(), password.end(), frame.begin() + kDevicePasswordOffset);
  return Seal(std::move(frame));
}

Frame BuildClientAuth(const ClientAuthRequest& request) {
  // The three fields fill 26 to 80 without a gap, so the checksum follows the client key directly.
  Frame frame = NewFrame(request.address, kClientAuthCode, kClientAuthFrameSize - kChecksumSize);
  WriteU16(frame.data() + kAuthWordOffset, request.auth_word);
  std::copy(request.password.begin(), request.password.end(),
            frame.begin() + kClientPasswordOffset);
  std::copy(request.client_key.begin(), request.client_key.end(), frame.begin() + kClientKeyOffset);
  return Seal(std::move(frame));
}

std::optional<AuthAnswer> ParseAuthAnswer(FrameView frame) {
  const auto header = ReadHeader(frame);
  // ReadHeader only guarantees 26 bytes; the auth word and the time need 32.
  if (!header || frame.size() < kMinAuthAnswerSize) return std::nullopt;
  const uint8_t code = header->function_code;
  if (code != kAuthAcceptedCode && code != kAuthWrongPasswordCode && code != kAuthRefusedCode) {
    return std::nullopt;
  }
  AuthAnswer answer;
  answer.header = *header;
  answer.auth_word = ReadU16(frame.data() + kAuthWordOffset);
  // The time is repeated through the payload; only the first copy is read.
  answer.server_time = ReadU32(frame.data() + kAnswerTimeOffset);
  return answer;
}

Frame BuildReadRequest(const FrameAddress& address, uint8_t code,
                       const std::vector<ReadRange>& ranges) {
  // The count has to fit into one byte. The full 255 ranges take 33 + 1020 + 2 = 1055 bytes, well
  // below the largest frame. No ranges at all still give a valid 64-byte frame with count 0.
  if (ranges.size() > kMaxRangesPerRead) return {};
  Frame frame = NewFrame(address, code, kRangesOffset + kRangeSize * ranges.size());
  frame[kRangeCountOffset] = static_cast<uint8_t>(ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i) {
    uint8_t* at = frame.data() + kRangesOffset + kRangeSize * i;
    WriteU16(at, ranges[i].start);
    WriteU16(at + 2, ranges[i].count);
  }
  return Seal(std::move(frame));
}

std::vector<ReadRange> ParseReadRequest(FrameView frame) {
  std::vector<ReadRange> ranges;
  if (frame.size() <= kRangeCountOffset) return ranges;
  const size_t declared = frame[kRangeCountOffset];
  for (size_t i = 0; i < declared; ++i) {
    const size_t at = kRangesOffset + kRangeSize * i;
    // The declared count is not relied on: a 64-byte frame that declares ten ranges yields seven,
    // because the eighth would end at 65.
    if (at + kRangeSize > frame.size()) break;
    ranges.push_back({ReadU16(frame.data() + at), ReadU16(frame.data() + at + 2)});
  }
  return ranges;
}

size_t RegisterDataCapacity(size_t block_count) {
  const size_t fixed = kBlocksOffset + kBlockHeaderSize * block_count + kChecksumSize;
  // One block leaves (2048 - 33) / 2 = 1007 values. Without the test for 0 the unsigned
  // subtraction would wrap around once the headers alone exceed the frame, from 505 blocks on.
  return fixed >= kMaxSentFrameSize ? 0 : (kMaxSentFrameSize - fixed) / kRegisterSize;
}

Frame BuildRegisterData(const FrameAddress& address, const std::vector<RegisterBlock>& blocks) {
  if (blocks.size() > kMaxBlocksPerAnswer) return {};
  size_t end = kBlocksOffset;
  for (const RegisterBlock& block : blocks) {
    // The block's count field has 16 bits, so a longer block could not state its own length.
    if (block.values.size() > UINT16_MAX) return {};
    end += kBlockHeaderSize + kRegisterSize * block.values.size();
  }
  // A single block of 1007 values needs 2047 bytes and passes; 1008 values need 2049 and are
  // refused.
  if (end + kChecksumSize > kMaxSentFrameSize) return {};

  Frame frame = NewFrame(address, kRegisterDataCode, end);
  frame[kBlockCountOffset] = static_cast<uint8_t>(blocks.size());
  // Blocks differ in length, so a moving cursor takes the place of a computed offset. It stops
  // exactly at the end summed up above.
  uint8_t* at = frame.data() + kBlocksOffset;
  for (const RegisterBlock& block : blocks) {
    WriteU16(at, block.start);
    WriteU16(at + 2, static_cast<uint16_t>(block.values.size()));
    at += kBlockHeaderSize;
    for (uint16_t value : block.values) {
      WriteU16(at, value);
      at += kRegisterSize;
    }
  }
  return Seal(std::move(frame));
}

std::vector<RegisterBlock> ParseRegisterData(FrameView frame) {
  std::vector<RegisterBlock> blocks;
  if (frame.size() <= kBlockCountOffset) return blocks;
  const size_t declared = frame[kBlockCountOffset];
  size_t at = kBlocksOffset;
  for (size_t i = 0; i < declared; ++i) {
    if (at + kBlockHeaderSize > frame.size()) break;
    const uint16_t start = ReadU16(frame.data() + at);
    const size_t count = ReadU16(frame.data() + at + 2);
    const size_t end = at + kBlockHeaderSize + kRegisterSize * count;
    // Tested before the values are allocated, so an oversized count costs no memory. Reading
    // cannot resume after such a block, because the next one's position depends on this length.
    if (end > frame.size()) break;
    RegisterBlock block{start, std::vector<uint16_t>(count)};
    for (size_t v = 0; v < count; ++v) {
      block.values[v] = ReadU16(frame.data() + at + kBlockHeaderSize + kRegisterSize * v);
    }
    blocks.push_back(std::move(block));
    at = end;
  }
  return blocks;
}

Frame BuildWriteRequest(const FrameAddress& address, uint8_t code,
                        const std::vector<WriteItem>& items) {
  // Three items end at 57, or 59 with the checksum, so every accepted list is padded to exactly 64
  // bytes.
  if (items.size() > kMaxItemsPerWrite) return {};
  Frame frame = NewFrame(address, code, kItemsOffset + kItemSize * items.size());
  frame[kItemCountOffset] = static_cast<uint8_t>(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    uint8_t* at = frame.data() + kItemsOffset + kItemSize * i;
    WriteU16(at, items[i].address);
    WriteU16(at + 2, kItemMarker);
    WriteU16(at + 4, items[i].first_value);
    WriteU16(at + 6, items[i].second_value);
  }
  return Seal(std::move(frame));
}

std::vector<WriteItem> ParseWriteRequest(FrameView frame) {
  std::vector<WriteItem> items;
  if (frame.size() <= kItemCountOffset) return items;
  const size_t declared = frame[kItemCountOffset];
  for (size_t i = 0; i < declared; ++i) {
    const size_t at = kItemsOffset + kItemSize * i;
    if (at + kItemSize > frame.size()) break;
    // The marker word at +2 is skipped and does not affect the result.
    items.push_back({ReadU16(frame.data() + at), ReadU16(frame.data() + at + 4),
                     ReadU16(frame.data() + at + 6)});
  }
  return items;
}

}  // namespace calm_nest::tools
