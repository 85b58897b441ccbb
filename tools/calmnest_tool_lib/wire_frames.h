#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "calm_nest/device_id.h"
#include "calmnest_frame.h"

namespace calm_nest::tools {

// The Calmnest frames a device and a client put on the wire and get back, as the tools build and
// read them. The envelope, the CRC and the length limits are the server's own (calmnest_frame.h);
// the payload layouts below are written out here so that the tools stay an independent reading of
// the protocol that the tests can hold against the server's parsers.
//
// Every builder returns a sealed frame (CRC in the last two bytes) of 64..2048 bytes, zero-padded
// to the 64-byte minimum; request ids can be changed afterwards with StampRequestId.

using Frame = std::vector<uint8_t>;
using FrameView = std::span<const uint8_t>;

// Function codes. A client's request carries the device-side code plus 100.
inline constexpr uint8_t kDeviceAuthCode = calmnest_protocol::kDeviceAuthCode;  // 31
inline constexpr uint8_t kClientAuthCode = calmnest_protocol::kClientAuthCode;  // 131
inline constexpr uint8_t kAuthAcceptedCode = calmnest_protocol::kAuthAcceptedCode;
inline constexpr uint8_t kAuthWrongPasswordCode = calmnest_protocol::kAuthWrongPasswordCode;
inline constexpr uint8_t kAuthRefusedCode = calmnest_protocol::kAuthRefusedCode;
inline constexpr uint8_t kDeviceAwayCode = kAuthRefusedCode;
inline constexpr uint8_t kDeviceReadCode = 37;
inline constexpr uint8_t kClientReadCode = 137;
inline constexpr uint8_t kDeviceWriteCode = 35;
inline constexpr uint8_t kClientWriteCode = 135;
inline constexpr uint8_t kRegisterDataCode = 33;

// Device authentication (31), exactly 68 bytes; the device gets no answer:
//
//  0        4      6      8                 24   25   26              62      66    68
//  +--------+------+------+-----------------+----+----+---------------+-------+-----+
//  |req id  |len=62|echo  | device_id       | 0  | 31 | password (36) |   0   | CRC |
//  +--------+------+------+-----------------+----+----+---------------+-------+-----+
inline constexpr size_t kDeviceAuthFrameSize = 68;
inline constexpr size_t kDevicePasswordOffset = 26;
inline constexpr size_t kPasswordSize = 36;

// Client authentication request (131), exactly 82 bytes:
//
//  0        4      6      8                 24   25   26     28              64            80    82
//  +--------+------+------+-----------------+----+----+------+---------------+-------------+-----+
//  |req id  |len=76|echo  | wanted device_id| 0  |131 |auth  | password (36) | client key  | CRC |
//  |        |      |      |                 |    |    |word  |               | (16)        |     |
//  +--------+------+------+-----------------+----+----+------+---------------+-------------+-----+
inline constexpr size_t kClientAuthFrameSize = 82;
inline constexpr size_t kAuthWordOffset = 26;
inline constexpr size_t kClientPasswordOffset = 28;
inline constexpr size_t kClientKeyOffset = 64;
inline constexpr size_t kClientKeySize = 16;

// Authentication answer (100 admitted, 101 wrong password, 102 refused), 64 bytes. A 102 frame in
// the same layout also answers any request a client sends while its device is away; it then
// carries the request id of the authentication request, not that of the refused request.
//
//  0        4      6      8                 24   25   26     28                            62    64
//  +--------+------+------+-----------------+----+----+------+----------------------------+-----+
//  |req id  |len=58|echo  | device_id       | 0  |code|auth  | unix time u32, repeated    | CRC |
//  +--------+------+------+-----------------+----+----+------+----------------------------+-----+
inline constexpr size_t kAnswerTimeOffset = 28;
inline constexpr size_t kMinAuthAnswerSize = kAnswerTimeOffset + 4;

// Read request (137 from a client, 37 to the device):
//
//  26         32      33        35        37
//  +----------+-------+---------+---------+-- ... --+---------------+-----+
//  | kept as  | n     | start 0 | count 0 |  n - 1  | zero padding  | CRC |
//  | sent (6) | (u8)  | u16     | u16     |  more   | to 64 bytes   |     |
//  +----------+-------+---------+---------+-- ... --+---------------+-----+
inline constexpr size_t kRangeCountOffset = 32;
inline constexpr size_t kRangesOffset = 33;
inline constexpr size_t kRangeSize = 4;
inline constexpr size_t kMaxRangesPerRead = 255;

// Register data (33), the answer to a read:
//
//  26       27
//  +--------+-------+-------+---------------+-- ... --+-----+
//  | m (u8) | start | count | count values  | m - 1   | CRC |
//  |        | u16   | c u16 | u16 each      | blocks  |     |
//  +--------+-------+-------+---------------+-- ... --+-----+
inline constexpr size_t kBlockCountOffset = 26;
inline constexpr size_t kBlocksOffset = 27;
inline constexpr size_t kBlockHeaderSize = 4;
inline constexpr size_t kRegisterSize = 2;
inline constexpr size_t kMaxBlocksPerAnswer = 255;

// Register items (135 from a client, 35 to the device), 64 bytes:
//
//  26         32      33                                        41
//  +----------+-------+---------+-------+-------------+--------+-- ... --+-----+
//  | 0 (6)    | k     | address | 1     | first value | second | k - 1   | CRC |
//  |          | (u8)  | u16     | u16   | u16         | u16    | items   |     |
//  +----------+-------+---------+-------+-------------+--------+-- ... --+-----+
// The server itself never puts more than three items into one frame, so neither do the tools.
inline constexpr size_t kItemCountOffset = 32;
inline constexpr size_t kItemsOffset = 33;
inline constexpr size_t kItemSize = 8;
inline constexpr uint16_t kItemMarker = 1;
inline constexpr size_t kMaxItemsPerWrite = 3;

using PasswordField = std::array<uint8_t, kPasswordSize>;
using ClientKey = std::array<uint8_t, kClientKeySize>;

// The envelope fields a request carries and its answer repeats.
struct FrameAddress {
  uint32_t request_id = 0;
  uint16_t echo_word = 0;
  DeviceId device;
};

struct FrameHeader {
  FrameAddress address;
  uint8_t function_code = 0;
};

struct ReadRange {
  uint16_t start = 0;
  uint16_t count = 0;
  friend bool operator==(const ReadRange&, const ReadRange&) = default;
};

struct RegisterBlock {
  uint16_t start = 0;
  std::vector<uint16_t> values;
  friend bool operator==(const RegisterBlock&, const RegisterBlock&) = default;
};

struct WriteItem {
  uint16_t address = 0;
  uint16_t first_value = 0;
  uint16_t second_value = 0;
  friend bool operator==(const WriteItem&, const WriteItem&) = default;
};

struct ClientAuthRequest {
  FrameAddress address;  // device: the wanted device
  uint16_t auth_word = 0;
  PasswordField password{};
  ClientKey client_key{};
};

struct AuthAnswer {
  FrameHeader header;  // function_code: 100, 101 or 102
  uint16_t auth_word = 0;
  uint32_t server_time = 0;
};

// The envelope of a frame of at least 26 bytes.
std::optional<FrameHeader> ReadHeader(FrameView frame);

// Writes `request_id` into bytes 0..3 and seals the frame again.
void StampRequestId(Frame& frame, uint32_t request_id);

Frame BuildDeviceAuth(const FrameAddress& address, const PasswordField& password);
Frame BuildClientAuth(const ClientAuthRequest& request);
// An answer with code 100, 101 or 102; nothing for other frames or frames too short to hold one.
std::optional<AuthAnswer> ParseAuthAnswer(FrameView frame);

// A read of up to kMaxRangesPerRead ranges; `code` is 137 or 37. Empty when there are too many.
Frame BuildReadRequest(const FrameAddress& address, uint8_t code,
                       const std::vector<ReadRange>& ranges);
// The ranges whose four bytes lie inside the frame.
std::vector<ReadRange> ParseReadRequest(FrameView frame);

// How many register values an answer of `block_count` blocks can carry in the largest frame.
size_t RegisterDataCapacity(size_t block_count);
// Empty when the blocks do not fit into the largest frame.
Frame BuildRegisterData(const FrameAddress& address, const std::vector<RegisterBlock>& blocks);
// The blocks whose whole extent lies inside the frame; reading stops at the first that does not.
std::vector<RegisterBlock> ParseRegisterData(FrameView frame);

// A 64-byte frame of up to kMaxItemsPerWrite items; `code` is 135 or 35. Empty when there are more.
Frame BuildWriteRequest(const FrameAddress& address, uint8_t code,
                        const std::vector<WriteItem>& items);
// The items whose eight bytes lie inside the frame.
std::vector<WriteItem> ParseWriteRequest(FrameView frame);

}  // namespace calm_nest::tools
