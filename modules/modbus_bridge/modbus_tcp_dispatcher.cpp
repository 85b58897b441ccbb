#include "modbus_tcp_dispatcher.h"

#include <exception>
#include <utility>

#include "calm_nest/log.h"
#include "calm_nest/task.h"
#include "modbus_tcp_frame.h"

namespace calm_nest::modbus_tcp {

namespace {

// Device-side ids run 1, 2, ..., 65535, then 2, 3, ..., 65535 again: 0 is never issued and 1 only
// once, at the start.
constexpr uint16_t kLastTransactionId = 0xFFFF;
constexpr uint16_t kFirstIdAfterWrap = 2;
// One full turn of the counter visits every id it can issue.
constexpr uint32_t kTransactionIdCount = kLastTransactionId;

uint16_t NextTransactionId(uint16_t last) {
  return last == kLastTransactionId ? kFirstIdAfterWrap : static_cast<uint16_t>(last + 1);
}

// Why a frame cannot be relayed, or empty when its header is fine. A header check that demanded
// more than the header and a function code would drop real answers: a device's exception response
// ("illegal data address" and the like) is 9 bytes, a short read-coils answer 10, and a client
// whose answer is dropped waits for its own time-out.
std::string HeaderFault(Span<uint8_t> block, const char* sender) {
  if (block.size < kMinFrameSize) {
    return std::string(sender) +
           " прислал недостаточно данных. data_size = " + std::to_string(block.size);
  }
  const uint8_t high = block.data[kProtocolIdOffset];
  const uint8_t low = block.data[kProtocolIdOffset + 1];
  if (high == 0 && low == 0) return {};
  return std::string("Неверный id протокола. data[2] = ") + static_cast<char>(high) +
         " data[3] = " + static_cast<char>(low);
}

}  // namespace

void ModbusTcpDispatcher::OnServerDisconnected() {
  BaseDispatcher::OnServerDisconnected();
  std::lock_guard lock(m_transaction_mutex);
  for (const auto& [id, pending] : m_transactions) {
    SendToClient(pending.client_id, {}, AsyncHandleResult::ServerLost);
  }
  m_transactions.clear();
}

void ModbusTcpDispatcher::RemoveClientHandler(uint64_t client_id) {
  BaseDispatcher::RemoveClientHandler(client_id);
  std::lock_guard lock(m_transaction_mutex);
  std::erase_if(m_transactions,
                [client_id](const auto& entry) { return entry.second.client_id == client_id; });
}

std::vector<uint16_t> ModbusTcpDispatcher::ReadRegisters(bool, uint16_t, uint16_t, Span<uint16_t>) {
  return {};
}

std::vector<uint16_t> ModbusTcpDispatcher::ReadRegisterValues(Span<uint16_t>) { return {}; }

bool ModbusTcpDispatcher::SendRegisterItems(std::vector<RegisterItem>) { return false; }

bool ModbusTcpDispatcher::FitsUpdatePeriod(Span<uint16_t>, uint64_t) { return false; }

std::string ModbusTcpDispatcher::GetRequestRates() { return {}; }

void ModbusTcpDispatcher::SetLastTransactionId(uint16_t id) {
  std::lock_guard lock(m_transaction_mutex);
  m_last_transaction_id = id;
}

size_t ModbusTcpDispatcher::PendingCount() {
  std::lock_guard lock(m_transaction_mutex);
  return m_transactions.size();
}

bool ModbusTcpDispatcher::CheckRequestHeader(Span<uint8_t> block) {
  const std::string fault = HeaderFault(block, "Клиент");
  if (fault.empty()) return true;
  CALM_LOG(kLogError, fault);
  return false;
}

bool ModbusTcpDispatcher::CheckResponseHeader(Span<uint8_t> block) {
  const std::string fault = HeaderFault(block, "Сервер");
  if (fault.empty()) return true;
  CALM_LOG(kLogError, fault);
  return false;
}

HandleResult ModbusTcpDispatcher::HandleClientData(ClientDate client, Span<uint8_t> block,
                                                   AsyncHandleResult status) {
  if (status != AsyncHandleResult::Ok) {
    CALM_LOG(kLogError, "Клиент прислал ошибку. AsyncHandleResult = " +
                            std::to_string(static_cast<uint32_t>(status)));
    return HandleResult::Success;
  }
  try {
    if (!CheckRequestHeader(block)) return HandleResult::Success;
    std::vector<uint8_t> copy;
    if (!block.writable) {
      copy.assign(block.begin(), block.end());
      block = {copy.data(), copy.size(), true};
    }
    return HandleRequest(ReadBigEndian16(block.data + kTransactionIdOffset), client.client_id,
                         block, AsyncHandleResult::Ok);
  } catch (const std::exception& error) {
    CALM_LOG(kLogError, std::string("Исключение: ") + error.what());
    return HandleResult::ProtocolError;
  }
}

std::optional<uint16_t> ModbusTcpDispatcher::IssueTransactionIdLocked() {
  // An id still waiting for its answer is skipped: issuing it again would hand both answers to
  // whichever request asked last. The counter moves only when an id is issued.
  uint16_t candidate = m_last_transaction_id;
  for (uint32_t attempt = 0; attempt < kTransactionIdCount; ++attempt) {
    candidate = NextTransactionId(candidate);
    if (m_transactions.count(candidate) == 0) {
      m_last_transaction_id = candidate;
      return candidate;
    }
  }
  return std::nullopt;
}

HandleResult ModbusTcpDispatcher::HandleRequest(uint16_t client_transaction_id, uint64_t client_id,
                                                Span<uint8_t> block, AsyncHandleResult status) {
  uint16_t id = 0;
  {
    std::lock_guard lock(m_transaction_mutex);
    const std::optional<uint16_t> issued = IssueTransactionIdLocked();
    if (!issued) {
      CALM_LOG(kLogError,
               "Все идентификаторы транзакций ждут ответа устройства, запрос отклонён. "
               "transaction_id клиента = " +
                   std::to_string(client_transaction_id));
      return HandleResult::NoReceiver;
    }
    id = *issued;
    m_transactions.emplace(id, PendingTransaction{client_id, client_transaction_id});
    WriteBigEndian16(block.data + kTransactionIdOffset, id);
  }

  const HandleResult result = SendToServer(block, status);
  if (result == HandleResult::Success) return result;
  {
    std::lock_guard lock(m_transaction_mutex);
    // The entry may already be gone with its client or the device; leave any other one alone.
    const auto found = m_transactions.find(id);
    if (found != m_transactions.end() && found->second.client_id == client_id &&
        found->second.client_transaction_id == client_transaction_id) {
      m_transactions.erase(found);
    }
  }
  if (result != HandleResult::NoReceiver) {
    CALM_LOG(kLogDebug, "Не удалось отправить запрос с id = " + std::to_string(id) +
                            ". transaction_id клиента = " + std::to_string(client_transaction_id) +
                            ". Возможно отключился клиент устроства.");
  }
  return result;
}

HandleResult ModbusTcpDispatcher::HandleServerData(Span<uint8_t> block, AsyncHandleResult status) {
  if (status != AsyncHandleResult::Ok) {
    CALM_LOG(kLogError, "Сервер прислал ошибку. AsyncHandleResult = " +
                            std::to_string(static_cast<uint32_t>(status)));
    return HandleResult::Success;
  }
  try {
    if (!CheckResponseHeader(block)) return HandleResult::Success;
    std::vector<uint8_t> copy;
    if (!block.writable) {
      copy.assign(block.begin(), block.end());
      block = {copy.data(), copy.size(), true};
    }
    return HandleResponse(ReadBigEndian16(block.data + kTransactionIdOffset), block,
                          AsyncHandleResult::Ok);
  } catch (const std::exception& error) {
    CALM_LOG(kLogError, std::string("Исключение: ") + error.what());
    return HandleResult::ProtocolError;
  }
}

HandleResult ModbusTcpDispatcher::HandleResponse(uint16_t transaction_id, Span<uint8_t> block,
                                                 AsyncHandleResult status) {
  PendingTransaction pending;
  {
    std::lock_guard lock(m_transaction_mutex);
    const auto found = m_transactions.find(transaction_id);
    if (found != m_transactions.end()) {
      pending = found->second;
      m_transactions.erase(found);
    }
  }
  if (pending.client_id != 0) {
    WriteBigEndian16(block.data + kTransactionIdOffset, pending.client_transaction_id);
    return SendToClient(pending.client_id, block, status);
  }
  CALM_LOG(kLogDebug, "Пришёл ответ на запрос, которого уже нет. Возможно отключился клиент.");
  return HandleResult::Success;
}

}  // namespace calm_nest::modbus_tcp
