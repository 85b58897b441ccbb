/*
 * Turns raw fuzz input into runs of two frame handlers and an authentication worker, and traps
 * when a result breaks a rule. The cutter entries strip a seed byte, feed the rest to fresh
 * handlers through RunCutter in different chunkings and compare the frames. The worker entry binds
 * a single-threaded task queue as the global services and lets a scripted connection play the
 * peer. Its driver alternates received bytes, queue draining and disconnects, then checks the
 * hand-over counts and the written answers. The services are bound before the worker is made and
 * cleared after the driver has released it.
 */
#include "fuzz_entries.h"

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "calm_nest/global_strand.h"
#include "calm_nest/globals.h"
#include "calmnest_auth_worker.h"
#include "calmnest_frame.h"
#include "calmnest_protocol_handler.h"
#include "modbus_tcp_frame.h"
#include "modbus_tcp_handler.h"

namespace calm_nest::fuzz {

namespace {

using calmnest_protocol::CalmnestAuthWorker;
using calmnest_protocol::CalmnestProtocolHandler;
using Bytes = std::vector<uint8_t>;

// Compared with the size left after the seed byte, so inputs of up to 701 bytes get the
// byte-by-byte run.
constexpr size_t kBytewiseLimit = 700;

// Unlike assert, this stays active when NDEBUG is defined.
void Require(bool condition) {
  if (!condition) __builtin_trap();
}

// Splits `size` bytes into chunks whose lengths come from a seed byte stream.
std::vector<std::pair<size_t, size_t>> Chunks(size_t size, uint8_t seed) {
  std::vector<std::pair<size_t, size_t>> chunks;
  size_t position = 0;
  // Setting the low bit makes seeds 0 and 1 choose the same chunks, as do 2 and 3.
  uint32_t state = seed | 1u;
  while (position < size) {
    state = state * 1103515245u + 12345u;
    // The upper bits are used because the low bits of such a generator repeat after short periods.
    // Lengths run from 1 to 300, so the loop always advances; seed 0 gives state 1103527590, whose
    // upper half 16838 leaves 38, hence a first length of 39.
    size_t length = 1 + (state >> 16) % 300;
    if (length > size - position) length = size - position;
    chunks.emplace_back(position, length);
    position += length;
  }
  return chunks;
}

// Feeds the chunks to a fresh handler and collects the frames it hands forward; `check` traps on a
// frame that breaks the protocol's framing rules, and the buffer must stay within one largest frame
// plus the chunk just fed.
template <typename Handler, typename Check>
std::vector<Bytes> RunCutter(const uint8_t* data,
                             const std::vector<std::pair<size_t, size_t>>& chunks, Check check,
                             size_t max_frame) {
  auto handler = std::make_shared<Handler>();
  std::vector<Bytes> frames;
  handler->SetForwardCallback([&frames, &check](Span<uint8_t> frame, AsyncHandleResult) {
    check(frame);
    // The copy outlives the handler, which is gone by the time the runs are compared.
    frames.emplace_back(frame.begin(), frame.end());
    return HandleResult::Success;
  });
  for (const auto& [offset, length] : chunks) {
    // A separate buffer of exactly this length lets AddressSanitizer notice a read past the chunk,
    // which the input bytes behind it would hide. It is freed after this round, so the handler has
    // to keep its own copy of an unfinished frame.
    Bytes chunk(data + offset, data + offset + length);
    // The flag is true at odd offsets: the whole run passes false and the byte-by-byte run
    // alternates, so the frames must not depend on it.
    handler->HandleForward({chunk.data(), chunk.size(), (offset & 1) != 0}, AsyncHandleResult::Ok);
    Require(handler->BufferedSize() <= max_frame + length);
  }
  return frames;
}

// The same input cut in chunks chosen by its first byte, whole, and byte by byte must give the
// same frames.
template <typename Handler, typename Check>
int FuzzCutter(const uint8_t* data, size_t size, Check check, size_t max_frame) {
  if (size == 0) return 0;
  const uint8_t seed = data[0];
  ++data;
  --size;
  const auto chunked = RunCutter<Handler>(data, Chunks(size, seed), check, max_frame);
  const auto whole = RunCutter<Handler>(data, {{0, size}}, check, max_frame);
  // For a one-byte input, the chunked run feeds nothing and the whole run feeds one empty chunk;
  // both must give the same result.
  Require(chunked == whole);
  // Byte-by-byte feeding re-examines the buffer per byte; keep it to inputs where that stays fast.
  if (size <= kBytewiseLimit) {
    std::vector<std::pair<size_t, size_t>> bytewise;
    for (size_t i = 0; i < size; ++i) bytewise.emplace_back(i, 1);
    Require(RunCutter<Handler>(data, bytewise, check, max_frame) == chunked);
  }
  return 0;
}

// Runs every posted task on the calling thread: strands and the pool share one queue.
class InlineServices {
 public:
  InlineServices() {
    // The lambdas share ownership of the queue, so a strand kept longer than this object still
    // posts into valid memory.
    auto queue = m_queue;
    auto push = [queue](Task task) {
      std::lock_guard lock(queue->mutex);
      queue->tasks.push_back(std::move(task));
    };
    GlobalBinding::Bind(
        [](int, std::string_view) {}, {}, {}, {}, [push](bool, const Task& task) { push(task); },
        [push](bool, Task&& task) { push(std::move(task)); },
        [push](bool) {
          auto strand = std::make_shared<GlobalStrand>();
          // Draining runs tasks one at a time in posting order, which gives a strand its serial
          // order without a thread.
          strand->m_post_function = [push](const Task& task) { push(task); };
          strand->m_move_post_function = [push](Task&& task) { push(std::move(task)); };
          return strand;
        },
        {}, {});
  }
  // Remaining tasks may still use the global services, so they run before the binding is cleared.
  ~InlineServices() {
    Drain();
    GlobalBinding::Clear();
  }
  // Also runs tasks posted by the tasks themselves, and returns only once the queue is empty.
  void Drain() {
    while (true) {
      Task task;
      {
        std::lock_guard lock(m_queue->mutex);
        if (m_queue->tasks.empty()) return;
        task = std::move(m_queue->tasks.front());
        m_queue->tasks.pop_front();
      }
      // Runs outside the lock: a task that posts another one would otherwise lock the same
      // non-recursive mutex again and hang.
      task();
    }
  }

 private:
  struct Queue {
    std::mutex mutex;
    std::deque<Task> tasks;
  };
  std::shared_ptr<Queue> m_queue = std::make_shared<Queue>();
};

// A connection whose events the driver raises by hand. Single-threaded use only.
class ScriptedClient : public IExternalClient {
 public:
  void SetCallbacks(Callback on_ready_read, Callback on_disconnected, Callback, Callback,
                    Callback) override {
    m_on_ready_read = std::move(on_ready_read);
    m_on_disconnected = std::move(on_disconnected);
  }
  void ResetCallbacks() override {
    m_on_ready_read = nullptr;
    m_on_disconnected = nullptr;
  }
  // Empties the buffer, so bytes are handed out once and a second call returns nothing.
  std::vector<uint8_t> ReadAll() override { return std::exchange(m_incoming, {}); }
  size_t BytesAvailable() override { return m_incoming.size(); }
  bool WaitForReadyRead(uint32_t) override { return false; }
  int64_t Write(Span<uint8_t> data) override { return Write(data.data, data.size); }
  int64_t Write(const std::vector<uint8_t>& data) override {
    return Write(data.data(), data.size());
  }
  // The other overloads end here. Each successful call is stored as its own entry, which lets the
  // driver check the size of each answer.
  int64_t Write(const uint8_t* data, size_t size) override {
    if (m_closed) return -1;
    m_written.emplace_back(data, data + size);
    return static_cast<int64_t>(size);
  }
  bool Flush() override { return true; }
  // Only notes that a disconnect is due, so the caller is not re-entered from inside its own
  // Close. Repeated calls do nothing, which limits the event to one.
  void Close() override {
    if (m_closed) return;
    m_closed = true;
    m_disconnect_due = true;
  }
  uint64_t BytesToWrite() override { return 0; }
  bool IsSecure() override { return false; }
  bool IsConnected() override { return !m_closed; }
  std::string GetPeerInfo() override { return "fuzz"; }
  std::string GetIp() override { return "fuzz"; }
  void PrintParameters(std::ostream&) override {}

  // Works after Close too: late bytes still raise the ready-read callback while one is set.
  void Receive(const uint8_t* data, size_t size) {
    m_incoming.insert(m_incoming.end(), data, data + size);
    if (m_on_ready_read) m_on_ready_read();
  }
  void DeliverDisconnect() {
    if (!m_disconnect_due) return;
    // Cleared before the callback, so a nested call cannot raise the event twice.
    m_disconnect_due = false;
    if (m_on_disconnected) m_on_disconnected();
  }
  const std::vector<Bytes>& Written() const { return m_written; }

 private:
  Callback m_on_ready_read;
  Callback m_on_disconnected;
  Bytes m_incoming;
  std::vector<Bytes> m_written;
  bool m_closed = false;
  bool m_disconnect_due = false;
};

}  // namespace

// The size is checked before the fields are read. The checksum covers all but the last two bytes:
// in a 64-byte frame it is taken over 62 bytes and stored at offset 62.
void CheckCalmnestFrame(Span<uint8_t> frame) {
  using namespace calmnest_protocol;
  Require(frame.size >= kLengthFieldBias && frame.size <= kMaxReceivedFrameSize);
  Require(ReadU16(frame.data + kByteDataLengthOffset) + kLengthFieldBias == frame.size);
  Require(Crc16Modbus(frame.data, frame.size - 2) == ReadU16(frame.data + frame.size - 2));
}

void CheckModbusFrame(Span<uint8_t> frame) {
  using namespace modbus_tcp;
  Require(frame.size >= kMinFrameSize && frame.size <= kMaxFrameSize);
  Require(frame.data[kProtocolIdOffset] == 0 && frame.data[kProtocolIdOffset + 1] == 0);
  // The length is big-endian and counts the bytes after its own field: 00 06 gives 6, and with the
  // 6 bytes up to the field's end the frame has 12.
  const size_t length = (size_t{frame.data[kLengthOffset]} << 8) | frame.data[kLengthOffset + 1];
  Require(length >= kMinLength && length < kLengthLimit);
  Require(kLengthFieldEnd + length == frame.size);
}

int FuzzCalmnestFrameCutter(const uint8_t* data, size_t size) {
  return FuzzCutter<calmnest_protocol::CalmnestProtocolHandler>(
      data, size, CheckCalmnestFrame, calmnest_protocol::kMaxReceivedFrameSize);
}

int FuzzModbusFrameCutter(const uint8_t* data, size_t size) {
  return FuzzCutter<modbus_tcp::ModbusTcpHandler>(data, size, CheckModbusFrame,
                                                  modbus_tcp::kMaxFrameSize);
}

// Frames pass the same check as in the fuzz run, so an invalid one traps instead of being counted.
size_t CalmnestFramesOf(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  return RunCutter<calmnest_protocol::CalmnestProtocolHandler>(
             data + 1, {{0, size - 1}}, CheckCalmnestFrame,
             calmnest_protocol::kMaxReceivedFrameSize)
      .size();
}

size_t ModbusFramesOf(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  return RunCutter<modbus_tcp::ModbusTcpHandler>(data + 1, {{0, size - 1}}, CheckModbusFrame,
                                                 modbus_tcp::kMaxFrameSize)
      .size();
}

int FuzzCalmnestAuthWorker(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t answer_byte = data[0];
  const uint8_t seed = data[1];
  data += 2;
  // With nothing left, the worker is still created and destroyed, just without receiving data.
  size -= 2;
  InlineServices services;
  // Held outside the worker's scope so that its written answers can be checked afterwards.
  auto client = std::make_shared<ScriptedClient>();
  int devices = 0;
  int clients = 0;
  int requests = 0;
  {
    auto worker = std::make_shared<CalmnestAuthWorker>();
    worker->SetHubCallbacks(
        [] {},
        [&clients](const IAuthWorker::ClientInfo& info) {
          Require(info.password.size() == 36 && info.client_key.size() == 16);
          ++clients;
        },
        [&devices](const IAuthWorker::DeviceInfo& info) {
          Require(!info.device_id.IsZero() && info.password.size() == 36);
          ++devices;
        },
        [&requests, answer_byte](const IAuthWorker::AuthRequestInfo&) {
          // Each request takes the next two bits, lowest first, and the fifth starts over: 0xE4
          // answers 0, 1, 2, 3, then 0 again.
          const int shift = (requests++ % 4) * 2;
          return static_cast<IAuthWorker::AuthRequestResult>((answer_byte >> shift) & 3);
        });
    worker->SetExternalClient(client);
    for (const auto& [offset, length] : Chunks(size, seed)) {
      client->Receive(data + offset, length);
      // Posted work runs first, so a Close made by it becomes a disconnect event before the next
      // chunk arrives.
      services.Drain();
      client->DeliverDisconnect();
      services.Drain();
    }
  }
  // Runs whatever was still posted while the worker was released, so a late hand-over is counted
  // below.
  services.Drain();
  Require(devices + clients <= 1);
  for (const auto& answer : client->Written()) {
    Require(answer.size() == 64);
    Require(calmnest_protocol::Crc16Modbus(answer.data(), 62) ==
            calmnest_protocol::ReadU16(answer.data() + 62));
  }
  return 0;
}

}  // namespace calm_nest::fuzz
