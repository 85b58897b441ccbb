#include "modbus_tcp_dispatcher.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "calm_nest/log.h"
#include "calm_nest/one_shot_timer.h"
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

// The wrap is tested before adding because last + 1 is computed as int and the cast would turn
// 65536 into 0. So 0 gives 1, 7 gives 8 and 65535 gives 2.
uint16_t NextTransactionId(uint16_t last) {
  return last == kLastTransactionId ? kFirstIdAfterWrap : static_cast<uint16_t>(last + 1);
}

// Why a frame cannot be relayed, or empty when its header is fine. A header check that demanded
// more than the header and a function code would drop real answers: a device's exception response
// ("illegal data address" and the like) is 9 bytes, a short read-coils answer 10, and a client
// whose answer is dropped waits for its own time-out.
std::string HeaderFault(Span<uint8_t> block, const char* sender) {
  // The minimum is 6 + 2 = 8 bytes, so a frame that passes can be read up to the function code at
  // offset 7 without further bounds checks. The length field itself is not compared with
  // block.size here.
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

constexpr const char* kSettingsFile = "settings.ini";
// The time-out timer never asks for less, so a deadline a hair away does not spin it.
constexpr uint64_t kMinTimerDelayMs = 1;

}  // namespace

// The settings path is relative, so the file is looked up from the process's working directory. An
// unusable key is logged and leaves its default in loaded.settings, so construction goes on with
// usable values.
ModbusTcpDispatcher::ModbusTcpDispatcher() : m_now([] { return SteadyClock::now(); }) {
  const ModbusGatewaySettingsResult loaded = LoadModbusGatewaySettings(kSettingsFile);
  for (const std::string& error : loaded.errors) CALM_LOG(kLogError, error);
  m_settings = loaded.settings;
}

ModbusTcpDispatcher::~ModbusTcpDispatcher() { StopReceiving(); }

// Deadlines already queued keep the time-out they were computed with; a new response_timeout_ms
// applies to requests recorded afterwards. gateway_exceptions is read when a request is taken in,
// times out or is lost with the device, so a change also reaches requests already pending.
void ModbusTcpDispatcher::SetGatewaySettings(const ModbusGatewaySettings& settings) {
  std::lock_guard lock(m_transaction_mutex);
  m_settings = settings;
}

void ModbusTcpDispatcher::SetResponseClock(std::function<SteadyClock::time_point()> now) {
  m_now = std::move(now);
}

DispatcherCounters ModbusTcpDispatcher::GetCounters() {
  DispatcherCounters counters;
  counters.requests_relayed = m_requests_relayed.load();
  counters.latency = m_latency.Snapshot();
  counters.device_requests = m_device_requests.load();
  counters.refused = m_refused.load();
  return counters;
}

// Call without m_transaction_mutex held, since this sends. Answers go out in list order, so
// callers that collect several sort or queue them beforehand. m_refused counts an exception before
// its send, whatever the send returns.
void ModbusTcpDispatcher::SendExceptions(const std::vector<GatewayAnswer>& answers) {
  for (const GatewayAnswer& answer : answers) {
    std::vector<uint8_t> frame = BuildModbusException(answer.head, answer.code);
    ++m_refused;
    SendToClient(answer.client_id, {frame.data(), frame.size(), true}, AsyncHandleResult::Ok);
  }
}

void ModbusTcpDispatcher::OnServerDisconnected() {
  // The base call runs before m_transaction_mutex is taken, so this class's lock is not held
  // across it.
  BaseDispatcher::OnServerDisconnected();
  std::vector<GatewayAnswer> answers;
  std::vector<uint64_t> lost;
  {
    std::lock_guard lock(m_transaction_mutex);
    for (const auto& [id, pending] : m_transactions) {
      // A retired request has already had its time-out handled, so answering it here would give
      // the client a second reply.
      if (pending.retired) continue;
      if (m_settings.gateway_exceptions) {
        answers.push_back({pending.client_id,
                           {pending.client_transaction_id, pending.unit_id, pending.function_code},
                           kModbusGatewayTargetFailed,
                           pending.serial});
      } else {
        lost.push_back(pending.client_id);
      }
    }
    // The table is an unordered_map, so its iteration order says nothing about arrival. Sorting by
    // serial restores it even across an id wrap, where id 2 may be newer than id 65535.
    std::sort(answers.begin(), answers.end(),
              [](const auto& a, const auto& b) { return a.serial < b.serial; });
    // A new device connection never answers what the old one was sent.
    m_transactions.clear();
    // The queue and the retired count describe the table, so they are reset together with it.
    // m_timer_armed stays as it is: a timer already running still fires, clears the flag and arms
    // again if newer requests are queued.
    m_expiries.clear();
    m_retired = 0;
  }
  for (uint64_t client_id : lost) SendToClient(client_id, {}, AsyncHandleResult::ServerLost);
  SendExceptions(answers);
}

// Dropping the records means a later device answer to this client finds no entry and is discarded.
// Their expiry entries stay queued and are skipped at their deadline, because the id is then
// missing or carries another serial.
void ModbusTcpDispatcher::RemoveClientHandler(uint64_t client_id) {
  BaseDispatcher::RemoveClientHandler(client_id);
  std::lock_guard lock(m_transaction_mutex);
  std::erase_if(m_transactions, [&](const auto& entry) {
    if (entry.second.client_id != client_id) return false;
    // m_retired has to follow every erased entry; otherwise PendingCount, which subtracts it from
    // the table size, would be wrong.
    m_retired -= entry.second.retired ? 1 : 0;
    return true;
  });
}

std::vector<uint16_t> ModbusTcpDispatcher::ReadRegisters(bool, uint16_t, uint16_t, Span<uint16_t>) {
  return {};
}

std::vector<uint16_t> ModbusTcpDispatcher::ReadRegisterValues(Span<uint16_t>) { return {}; }

bool ModbusTcpDispatcher::SendRegisterItems(std::vector<RegisterItem>) { return false; }

bool ModbusTcpDispatcher::FitsUpdatePeriod(Span<uint16_t>, uint64_t) { return false; }

std::string ModbusTcpDispatcher::GetRequestRates() { return {}; }

// The next request gets the id after this one: with 65534 the following two ids are 65535 and 2,
// provided neither is still waiting.
void ModbusTcpDispatcher::SetLastTransactionId(uint16_t id) {
  std::lock_guard lock(m_transaction_mutex);
  m_last_transaction_id = id;
}

size_t ModbusTcpDispatcher::PendingCount() {
  std::lock_guard lock(m_transaction_mutex);
  return m_transactions.size() - m_retired;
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
    // A bad status or header is logged and the block dropped, yet the result is Success; only an
    // exception caught below yields ProtocolError.
    return HandleResult::Success;
  }
  try {
    if (!CheckRequestHeader(block)) return HandleResult::Success;
    std::vector<uint8_t> copy;
    // The transaction id is rewritten in place further on, so a read-only block is copied first.
    // The copy is declared outside the if because block points into it until HandleRequest
    // returns.
    if (!block.writable) {
      copy.assign(block.begin(), block.end());
      block = {copy.data(), copy.size(), true};
    }
    // Counts client frames with a good header, before an id is issued, so it includes requests
    // later refused; m_device_requests counts only successful sends.
    ++m_requests_relayed;
    return HandleRequest(ReadBigEndian16(block.data + kTransactionIdOffset), client.client_id,
                         block, AsyncHandleResult::Ok);
  } catch (const std::exception& error) {
    CALM_LOG(kLogError, std::string("Исключение: ") + error.what());
    return HandleResult::ProtocolError;
  }
}

std::optional<uint16_t> ModbusTcpDispatcher::IssueTransactionIdLocked() {
  // An id still waiting for its answer is skipped: issuing it again would hand both answers to
  // whichever request asked last. A retired one is taken over: its late answer had a full turn of
  // the counter to come. The counter moves only when an id is issued.
  uint16_t candidate = m_last_transaction_id;
  // The bound ends the search when all ids are waiting. With last = 5 the candidates are 6 to
  // 65535, then 2 to 5, so one turn covers the whole repeating range.
  for (uint32_t attempt = 0; attempt < kTransactionIdCount; ++attempt) {
    candidate = NextTransactionId(candidate);
    const auto found = m_transactions.find(candidate);
    if (found == m_transactions.end() || found->second.retired) {
      if (found != m_transactions.end()) {
        // The old entry must go before the id is returned, because the caller's emplace would
        // leave an existing entry unchanged and the answer would go to the earlier client.
        m_transactions.erase(found);
        --m_retired;
      }
      m_last_transaction_id = candidate;
      return candidate;
    }
  }
  return std::nullopt;
}

HandleResult ModbusTcpDispatcher::HandleRequest(uint16_t client_transaction_id, uint64_t client_id,
                                                Span<uint8_t> block, AsyncHandleResult status) {
  const ModbusRequestHead head{client_transaction_id, block.data[kUnitIdOffset],
                               block.data[kFunctionCodeOffset]};
  uint16_t id = 0;
  uint64_t serial = 0;
  bool exceptions = false;
  std::optional<SteadyClock::duration> arm_after;
  {
    std::lock_guard lock(m_transaction_mutex);
    exceptions = m_settings.gateway_exceptions;
    const std::optional<uint16_t> issued = IssueTransactionIdLocked();
    if (!issued) {
      CALM_LOG(kLogError,
               "Все идентификаторы транзакций ждут ответа устройства, запрос отклонён. "
               "transaction_id клиента = " +
                   std::to_string(client_transaction_id));
      if (!exceptions) return HandleResult::NoReceiver;
    } else {
      id = *issued;
      serial = ++m_last_serial;
      const SteadyClock::time_point now = m_now();
      m_transactions.emplace(id, PendingTransaction{client_id, client_transaction_id, head.unit_id,
                                                    head.function_code, serial, false, now});
      if (m_settings.response_timeout_ms != 0) {
        const auto timeout = std::chrono::milliseconds(m_settings.response_timeout_ms);
        m_expiries.push_back({now + timeout, id, serial});
        if (!m_timer_armed) {
          m_timer_armed = true;
          arm_after = timeout;
        }
      }
      WriteBigEndian16(block.data + kTransactionIdOffset, id);
    }
  }
  if (id == 0) {
    SendExceptions({{client_id, head, kModbusServerDeviceBusy, 0}});
    return HandleResult::Success;
  }
  if (arm_after) ArmTimeoutTimer(*arm_after);

  // A device known to be away is not tried: its handler may linger until the relay lets it go.
  const HandleResult result =
      IsServerDisconnected() ? HandleResult::NoReceiver : SendToServer(block, status);
  if (result == HandleResult::Success) {
    ++m_device_requests;
    return result;
  }
  bool unanswered = false;
  {
    std::lock_guard lock(m_transaction_mutex);
    // The entry may already be gone with its client or the device, or be retired by its time-out;
    // leave any other one alone.
    const auto found = m_transactions.find(id);
    if (found != m_transactions.end() && found->second.serial == serial) {
      unanswered = !found->second.retired;
      m_retired -= found->second.retired ? 1 : 0;
      m_transactions.erase(found);
    }
  }
  // The device left while the request was on its way to it: the loss took the request off the
  // books and answered it (0x0B, or ServerLost to the handler). A second answer under the same
  // transaction id would be taken by the client's next request.
  if (!unanswered) return HandleResult::Success;
  if (result != HandleResult::NoReceiver) {
    CALM_LOG(kLogDebug, "Не удалось отправить запрос с id = " + std::to_string(id) +
                            ". transaction_id клиента = " + std::to_string(client_transaction_id) +
                            ". Возможно отключился клиент устроства.");
  }
  if (!exceptions) return result;
  SendExceptions({{client_id, head, kModbusGatewayPathUnavailable, 0}});
  return HandleResult::Success;
}

void ModbusTcpDispatcher::CheckResponseTimeouts() {
  std::vector<GatewayAnswer> answers;
  std::optional<SteadyClock::duration> arm_after;
  {
    std::lock_guard lock(m_transaction_mutex);
    const auto now = m_now();
    // Expiries of answered requests are passed over even before they are due, so the next check
    // is armed for the oldest request still waiting.
    while (!m_expiries.empty()) {
      const Expiry expiry = m_expiries.front();
      const auto found = m_transactions.find(expiry.transaction_id);
      if (found == m_transactions.end() || found->second.serial != expiry.serial ||
          found->second.retired) {
        m_expiries.pop_front();
        continue;  // answered, or gone with its client
      }
      if (expiry.deadline > now) break;
      m_expiries.pop_front();
      PendingTransaction& pending = found->second;
      pending.retired = true;
      ++m_retired;
      CALM_LOG(kLogDebug,
               "Устройство не ответило на запрос с id = " + std::to_string(expiry.transaction_id) +
                   " за " + std::to_string(m_settings.response_timeout_ms) + " мс");
      if (m_settings.gateway_exceptions) {
        answers.push_back({pending.client_id,
                           {pending.client_transaction_id, pending.unit_id, pending.function_code},
                           kModbusGatewayTargetFailed,
                           pending.serial});
      }
    }
    if (!m_expiries.empty() && !m_timer_armed) {
      m_timer_armed = true;
      arm_after = m_expiries.front().deadline - now;
    }
  }
  SendExceptions(answers);
  if (arm_after) ArmTimeoutTimer(*arm_after);
}

// Expects m_timer_armed to be already set by the caller and the lock to be free. The delay is
// rounded up, 2.3 ms to 3, because a timer firing early would find nothing overdue and have to be
// armed again.
void ModbusTcpDispatcher::ArmTimeoutTimer(SteadyClock::duration delay) {
  const uint64_t delay_ms = std::max<uint64_t>(
      kMinTimerDelayMs, std::chrono::ceil<std::chrono::milliseconds>(delay).count());
  try {
    RunAfter(delay_ms, [weak = weak_from_this()] {
      const auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard lock(self->m_transaction_mutex);
        // The flag is cleared before the check; were it still set, CheckResponseTimeouts would not
        // arm the timer for the requests that remain.
        self->m_timer_armed = false;
      }
      self->CheckResponseTimeouts();
    });
  } catch (const std::exception& error) {
    CALM_LOG(kLogError, std::string("Не удалось запустить таймер: ") + error.what());
    std::lock_guard lock(m_transaction_mutex);
    // Without this reset the flag would claim a timer that does not exist, and no later request
    // would start one.
    m_timer_armed = false;
  }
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
      if (pending.retired) --m_retired;
    }
  }
  if (pending.retired) {
    CALM_LOG(kLogDebug, "Пришёл ответ на запрос с id = " + std::to_string(transaction_id) +
                            " после таймаута; клиент уже получил исключение 0x0B, ответ отброшен.");
    return HandleResult::Success;
  }
  if (pending.client_id != 0) {
    m_latency.Observe(m_now() - pending.taken_at);
    WriteBigEndian16(block.data + kTransactionIdOffset, pending.client_transaction_id);
    return SendToClient(pending.client_id, block, status);
  }
  CALM_LOG(kLogDebug, "Пришёл ответ на запрос, которого уже нет. Возможно отключился клиент.");
  return HandleResult::Success;
}

}  // namespace calm_nest::modbus_tcp
