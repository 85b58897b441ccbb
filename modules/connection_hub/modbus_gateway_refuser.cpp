#include "modbus_gateway_refuser.h"

#include <utility>

#include "calm_nest/log.h"
#include "calm_nest/modbus_exception.h"
#include "modbus_tcp_frame.h"

namespace calm_nest::connection_hub {

namespace {

// What the buffered requests come to: the 0x0A answer of each complete frame, and whether a bad
// header has lost the stream behind them.
struct Answers {
  std::vector<std::vector<uint8_t>> frames;
  bool lost = false;
};

// The 0x0A answer of each complete frame, cut off the front of `buffer`. A bad header
// is not skipped: Modbus TCP has nothing to resynchronise on, so the bytes behind it would only be
// taken for requests they are not.
Answers AnswerFrames(std::vector<uint8_t>& buffer) {
  Answers answers;
  answers.lost = !modbus_tcp::CutMbapFrames(buffer, [&answers](const uint8_t* frame, size_t size) {
    if (const auto head = ReadModbusRequestHead(frame, size)) {
      answers.frames.push_back(BuildModbusException(*head, kModbusGatewayPathUnavailable));
    }
  });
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
    if (m_lost) return;  // closed, and not to be handed to a device either
    connection = m_connection;
  }
  if (!connection) return;
  if (m_adopt && m_adopt(connection)) {
    std::lock_guard lock(m_mutex);
    m_connection.reset();
    return;
  }
  Answers answers;
  {
    std::lock_guard lock(m_mutex);
    const std::vector<uint8_t> bytes = connection->ReadAll();
    if (m_lost) return;
    m_buffer.insert(m_buffer.end(), bytes.begin(), bytes.end());
    answers = AnswerFrames(m_buffer);
    m_lost = answers.lost;
  }
  for (const auto& answer : answers.frames) connection->Write(answer);
  if (!answers.lost) return;
  CALM_LOG(kLogDebug, "Неверный заголовок Modbus TCP, соединение клиента закрывается");
  connection->Close();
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
