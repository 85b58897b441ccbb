#include "modbus_gateway_refuser.h"

#include <utility>

#include "calm_nest/modbus_exception.h"

namespace calm_nest::connection_hub {

namespace {

// The MBAP header as far as cutting needs it: transaction id, protocol id (0), length (unit id and
// PDU, below 300), unit id.
constexpr size_t kProtocolIdOffset = 2;
constexpr size_t kLengthOffset = 4;
constexpr size_t kLengthFieldEnd = 6;
constexpr size_t kHeaderSize = 7;
constexpr uint16_t kMinLength = 2;
constexpr uint16_t kLengthLimit = 300;
// Bytes kept while no frame can be cut: more than the largest frame means junk.
constexpr size_t kMaxBuffered = 2 * (kLengthFieldEnd + kLengthLimit);

uint16_t ReadBigEndian16(const uint8_t* at) { return static_cast<uint16_t>((at[0] << 8) | at[1]); }

// Cuts the complete frames off the front of `buffer` and builds the 0x0A answer of each.
std::vector<std::vector<uint8_t>> AnswerFrames(std::vector<uint8_t>& buffer) {
  std::vector<std::vector<uint8_t>> answers;
  size_t position = 0;
  while (buffer.size() - position >= kHeaderSize) {
    const uint8_t* at = buffer.data() + position;
    const uint16_t length = ReadBigEndian16(at + kLengthOffset);
    if (ReadBigEndian16(at + kProtocolIdOffset) != 0 || length < kMinLength ||
        length >= kLengthLimit) {
      ++position;  // not a frame start: resynchronise byte by byte
      continue;
    }
    const size_t size = kLengthFieldEnd + length;
    if (buffer.size() - position < size) break;
    if (const auto head = ReadModbusRequestHead(at, size)) {
      answers.push_back(BuildModbusException(*head, kModbusGatewayPathUnavailable));
    }
    position += size;
  }
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(position));
  if (buffer.size() > kMaxBuffered) buffer.clear();
  return answers;
}

}  // namespace

void ModbusGatewayRefuser::Serve(std::shared_ptr<IExternalClient> connection, Adopt adopt) {
  if (!connection) return;
  auto refuser = std::make_shared<ModbusGatewayRefuser>(connection, std::move(adopt));
  connection->SetCallbacks([refuser] { refuser->OnReadyRead(); },
                           [refuser] { refuser->OnDisconnected(); }, {}, {}, {});
}

void ModbusGatewayRefuser::OnReadyRead() {
  const auto self = shared_from_this();  // the callbacks that hold it may be replaced meanwhile
  std::shared_ptr<IExternalClient> connection;
  {
    std::lock_guard lock(m_mutex);
    connection = m_connection;
  }
  if (!connection) return;
  if (m_adopt && m_adopt(connection)) {
    std::lock_guard lock(m_mutex);
    m_connection.reset();
    return;
  }
  std::vector<std::vector<uint8_t>> answers;
  {
    std::lock_guard lock(m_mutex);
    const std::vector<uint8_t> bytes = connection->ReadAll();
    m_buffer.insert(m_buffer.end(), bytes.begin(), bytes.end());
    answers = AnswerFrames(m_buffer);
  }
  for (const auto& answer : answers) connection->Write(answer);
}

void ModbusGatewayRefuser::OnDisconnected() {
  const auto self = shared_from_this();
  std::shared_ptr<IExternalClient> connection;
  {
    std::lock_guard lock(m_mutex);
    connection = std::move(m_connection);
    m_buffer.clear();
  }
  // Drops the callbacks, and with them the last references to this refuser.
  if (connection) connection->ResetCallbacks();
}

}  // namespace calm_nest::connection_hub
