/*
 * Converts between link frames and a byte stream, and between LinkOpen and a frame's payload. A
 * frame is a 4-byte length, a type byte, an 8-byte channel and the payload, with numbers in
 * big-endian order. LinkFrameReader collects bytes across calls to Push and cuts out whole frames;
 * a bad length or type puts it in a broken state in which it returns nothing more. The channel and
 * payload are passed on without being interpreted.
 */
#include "link_frames.h"

#include <algorithm>
#include <limits>

namespace calm_nest::nats_cluster {

namespace {

constexpr size_t kLengthSize = 4;
constexpr size_t kChannelSize = 8;
constexpr size_t kTextLengthSize = 2;
constexpr size_t kRequestIdSize = 4;
constexpr size_t kWordSize = 2;

// Relies on the enum values running without gaps from kHello to kRelease; a type added after
// kRelease is refused until this bound moves.
bool KnownType(uint8_t type) {
  return type >= static_cast<uint8_t>(LinkFrameType::kHello) &&
         type <= static_cast<uint8_t>(LinkFrameType::kRelease);
}

uint64_t ReadBig(const uint8_t* data, size_t size) {
  uint64_t value = 0;
  for (size_t i = 0; i < size; ++i) value = value << 8 | data[i];
  return value;
}

void AppendBig(std::vector<uint8_t>& out, uint64_t value, size_t size) {
  // Highest byte first: 258 in two bytes is written as 1, 2. Testing before decrementing lets the
  // unsigned index stop at 0.
  for (size_t i = size; i-- > 0;) out.push_back(static_cast<uint8_t>(value >> (i * 8)));
}

template <typename Text>
void AppendText(std::vector<uint8_t>& out, const Text& text) {
  // Cuts the text at 65535 bytes, the most the two-byte length can express, so the length always
  // matches what follows.
  const size_t size = std::min<size_t>(text.size(), std::numeric_limits<uint16_t>::max());
  AppendBig(out, size, kTextLengthSize);
  out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(size));
}

template <typename Text>
bool ReadText(const std::vector<uint8_t>& in, size_t& at, Text& text) {
  // `at` never passes the end of `in`, so this subtraction cannot wrap; each read checks what is
  // left before advancing.
  if (in.size() - at < kTextLengthSize) return false;
  const size_t size = ReadBig(in.data() + at, kTextLengthSize);
  at += kTextLengthSize;
  if (in.size() - at < size) return false;
  text.assign(in.begin() + static_cast<std::ptrdiff_t>(at),
              in.begin() + static_cast<std::ptrdiff_t>(at + size));
  at += size;
  return true;
}

template <typename Number>
bool ReadNumber(const std::vector<uint8_t>& in, size_t& at, size_t size, Number& number) {
  if (in.size() - at < size) return false;
  number = static_cast<Number>(ReadBig(in.data() + at, size));
  at += size;
  return true;
}

}  // namespace

void AppendLinkFrame(std::vector<uint8_t>& out, LinkFrameType type, uint64_t channel,
                     const uint8_t* payload, size_t size) {
  // The length does not count its own four bytes: a 5-byte payload gives 1 + 8 + 5 = 14.
  AppendBig(out, kLinkHeaderSize - kLengthSize + size, kLengthSize);
  out.push_back(static_cast<uint8_t>(type));
  AppendBig(out, channel, kChannelSize);
  if (size > 0) out.insert(out.end(), payload, payload + size);
}

std::vector<LinkFrame> LinkFrameReader::Push(const uint8_t* data, size_t size) {
  std::vector<LinkFrame> frames;
  if (m_broken) return frames;
  m_buffer.insert(m_buffer.end(), data, data + size);
  size_t at = 0;
  while (m_buffer.size() - at >= kLengthSize) {
    const size_t length = ReadBig(m_buffer.data() + at, kLengthSize);
    // Checked before waiting for the body, so a length out of range cannot make the buffer grow
    // towards it. The lower bound also ensures that type and channel are present when the frame is
    // cut.
    if (length < kLinkHeaderSize - kLengthSize ||
        length > kLinkHeaderSize - kLengthSize + kMaxLinkPayload) {
      m_broken = true;
      break;
    }
    // The type is checked as soon as it is there, so garbage breaks the link before it is waited
    // for to the length it claims.
    if (m_buffer.size() - at > kLengthSize && !KnownType(m_buffer[at + kLengthSize])) {
      m_broken = true;
      break;
    }
    // An incomplete frame stays in the buffer, and the next Push starts again at its length.
    if (m_buffer.size() - at < kLengthSize + length) break;
    const uint8_t* frame = m_buffer.data() + at;
    LinkFrame cut{static_cast<LinkFrameType>(frame[kLengthSize]),
                  ReadBig(frame + kLengthSize + 1, kChannelSize),
                  {frame + kLinkHeaderSize, frame + kLengthSize + length}};
    frames.push_back(std::move(cut));
    at += kLengthSize + length;
  }
  // Frames already cut in this same call are discarded too, so the caller gets nothing from a
  // chunk that breaks the stream.
  if (m_broken) {
    m_buffer.clear();
    m_buffer.shrink_to_fit();
    return {};
  }
  // Consumed bytes are removed once, after the loop, so the buffer is not shifted for each frame.
  m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(at));
  return frames;
}

std::vector<uint8_t> EncodeLinkOpen(const LinkOpen& open) {
  // The fields carry no tags, so their order and sizes must match DecodeLinkOpen exactly.
  std::vector<uint8_t> out(open.device.bytes.begin(), open.device.bytes.end());
  AppendText(out, open.protocol);
  AppendText(out, open.client_key);
  AppendBig(out, open.request_id, kRequestIdSize);
  AppendBig(out, open.auth_word, kWordSize);
  AppendBig(out, open.echo_word, kWordSize);
  AppendText(out, open.ip_at_node);
  return out;
}

std::optional<LinkOpen> DecodeLinkOpen(const std::vector<uint8_t>& payload) {
  LinkOpen open;
  if (payload.size() < DeviceId::kSize) return std::nullopt;
  std::copy_n(payload.begin(), DeviceId::kSize, open.device.bytes.begin());
  size_t at = DeviceId::kSize;
  // Reads run left to right and stop at the first that fails. Bytes left over after the last field
  // also make the payload invalid, so a sender cannot append fields that this decoder does not
  // know.
  if (!ReadText(payload, at, open.protocol) || !ReadText(payload, at, open.client_key) ||
      !ReadNumber(payload, at, kRequestIdSize, open.request_id) ||
      !ReadNumber(payload, at, kWordSize, open.auth_word) ||
      !ReadNumber(payload, at, kWordSize, open.echo_word) ||
      !ReadText(payload, at, open.ip_at_node) || at != payload.size()) {
    return std::nullopt;
  }
  return open;
}

}  // namespace calm_nest::nats_cluster
