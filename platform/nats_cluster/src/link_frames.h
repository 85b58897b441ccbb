#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "calm_nest/device_id.h"

namespace calm_nest::nats_cluster {

// The framing of the direct links between nodes (see node_links.h), inside their TLS:
//
//   | length u32 BE | type u8 | channel u64 BE | payload |      length = 9 + payload size
//
// A channel is one remote client: its number is chosen by the client's node (the tract's own id),
// so one link carries the clients of many devices, in both directions. A frame above
// kMaxLinkPayload, a length below the header, or an unknown type is a broken peer: the link closes.
enum class LinkFrameType : uint8_t {
  kHello = 1,    // dialler to listener, channel 0: the dialler's node name
  kOpen = 2,     // client's node to owner: a remote client of a device (LinkOpen)
  kFrames = 3,   // client's node to owner: whole frames of the client, one batch
  kGone = 4,     // client's node to owner: the client disconnected
  kAnswers = 5,  // owner to client's node: what the relay wrote for the client
  kClose = 6,    // owner to client's node: close the client
  kRelease = 7,  // owner to client's node: this node no longer serves the device
};

inline constexpr size_t kLinkHeaderSize = 4 + 1 + 8;
// Above anything a node sends: a batch is at most 16 KiB, the answers a session gathers go once
// 64 KiB are there, and the owner closes a remote client with more than 1 MiB unread.
inline constexpr size_t kMaxLinkPayload = 1 << 20;

struct LinkFrame {
  LinkFrameType type;
  uint64_t channel = 0;
  std::vector<uint8_t> payload;
  friend bool operator==(const LinkFrame&, const LinkFrame&) = default;
};

// Appends the frame to `out`. The payload must not exceed kMaxLinkPayload.
void AppendLinkFrame(std::vector<uint8_t>& out, LinkFrameType type, uint64_t channel,
                     const uint8_t* payload, size_t size);

// Cuts a link's byte stream into frames. Not thread-safe: one per link, fed from its reads.
class LinkFrameReader {
 public:
  // Appends `size` bytes and returns the frames now complete. After a broken frame nothing more
  // is returned and Broken() is true: the caller closes the link.
  std::vector<LinkFrame> Push(const uint8_t* data, size_t size);
  bool Broken() const { return m_broken; }

 private:
  std::vector<uint8_t> m_buffer;
  bool m_broken = false;
};

// A remote client as its node announces it to the owner, ahead of its frames.
struct LinkOpen {
  DeviceId device;
  std::string protocol;
  // Of the client's admission, for the owner's relay and for the answers it builds.
  std::vector<uint8_t> client_key;
  uint32_t request_id = 0;
  uint16_t auth_word = 0;
  uint16_t echo_word = 0;
  std::string ip_at_node;  // "<client ip>@<client's node>"
  friend bool operator==(const LinkOpen&, const LinkOpen&) = default;
};
std::vector<uint8_t> EncodeLinkOpen(const LinkOpen& open);
// Nothing for a payload that is not a LinkOpen.
std::optional<LinkOpen> DecodeLinkOpen(const std::vector<uint8_t>& payload);

}  // namespace calm_nest::nats_cluster
