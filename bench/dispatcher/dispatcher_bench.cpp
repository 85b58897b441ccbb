// Throughput of the Calmnest dispatcher alone, between in-process chain ends: reads answered from
// the register cache, and requests passed through to a device that answers at once.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "calm_nest/base_bidirectional_handler.h"
#include "calmnest_frame.h"
#include "calmnest_protocol_dispatcher.h"
#include "in_process_core.h"
#include "temp_dir.h"

namespace calm_nest::calmnest_protocol {
namespace {

// Shared by the request and the answer in PassThroughPairs, so both directions carry the same
// function code.
constexpr uint8_t kPassThroughCode = 50;

// A chain end that only counts what reaches it, so the measurement is the dispatcher's.
class CountingEnd : public BaseBidirectionalHandler {
 public:
  HandleResult HandleForward(Span<uint8_t>, AsyncHandleResult) override {
    return HandleResult::Success;
  }
  HandleResult HandleBackward(Span<uint8_t> block, AsyncHandleResult) override {
    // The first four bytes of a frame hold its id. A shorter block leaves the previous id in place
    // but is still counted.
    if (block.size >= 4) m_last_id = ReadU32(block.data);
    m_received.fetch_add(1, std::memory_order_relaxed);
    return HandleResult::Success;
  }
  // Feeds a block into the chain from this end. Both benchmarks use it for the device as well as
  // for the clients.
  HandleResult Send(Span<uint8_t> block) { return PassForward(block, AsyncHandleResult::Ok); }

  std::atomic<uint64_t> m_received{0};
  uint32_t m_last_id = 0;
};

// Builds a frame of the minimum size with a single register range and zeros wherever nothing is
// written. Start 10 and count 20, for example, stand for registers 10 to 29.
std::vector<uint8_t> Frame(uint8_t code, const DeviceId& device, uint16_t start, uint16_t count) {
  std::vector<uint8_t> frame(kMinFrameSize, 0);
  // The length field does not hold the full frame size: kLengthFieldBias is taken off first.
  WriteU16(frame.data() + kByteDataLengthOffset, kMinFrameSize - kLengthFieldBias);
  std::memcpy(frame.data() + kDeviceIdOffset, device.bytes.data(), DeviceId::kSize);
  frame[kFunctionCodeOffset] = code;
  frame[kRangeCountOffset] = 1;
  WriteU16(frame.data() + kRangesOffset, start);
  WriteU16(frame.data() + kRangesOffset + 2, count);
  return frame;
}

struct Bench {
  explicit Bench(int clients) {
    device_id.bytes.fill(0x42);
    ServerHandlerInfo server;
    server.server_id = device_id;
    server.handler = device;
    dispatcher->SetServerHandler(std::move(server));
    // A cache that never expires during the run and polls that never come.
    test::TempDir dir;
    // The cache lifetime of 4000000000 ms is about 46 days and still fits an unsigned 32-bit
    // number.
    dir.Write("settings.ini",
              "[CalmnestProtocol]\nKEEP_ALIVE_SEC=0\nCASH_LIFE_TIME_MS=4000000000\n"
              "PERIODICAL_REQUEST_INTERVAL_MS=300\nTIMER_CASH_WAITING=200\n"
              "MQTT_BLOCK_MAX_SIZE=700\nMQTT_BLOCK_INTERVAL_MS=200\nREGS_PER_SEC=4000\n"
              "MAX_REGS_FOR_REQ=700\n");
    {
      test::ScopedWorkingDir cwd(dir.Path());
      // The working directory is switched just for this call, and dir ends with the constructor,
      // so the settings have to be read here.
      dispatcher->OnServerConnected();
    }
    for (int c = 0; c < clients; ++c) {
      ends.push_back(std::make_shared<CountingEnd>());
      ClientHandlerInfo info;
      info.handler = ends.back();
      dispatcher->AddClientHandler(std::move(info));
    }
  }
  ~Bench() {
    dispatcher->OnServerDisconnected();
    dispatcher.reset();
  }

  // Sums what the client ends received. The device end keeps its own counter, which is not
  // included.
  uint64_t Received() const {
    uint64_t total = 0;
    for (const auto& end : ends) total += end->m_received.load(std::memory_order_relaxed);
    return total;
  }

  // Spins until the clients together hold the expected number of answers, so the caller must have
  // sent requests that yield at least that many.
  void WaitFor(uint64_t expected) const {
    while (Received() < expected) std::this_thread::yield();
  }

  // Declared first so that the core exists before the dispatcher and the ends are constructed. It
  // is one static object, shared by successive Bench instances and left standing between them.
  test::InProcessCore& core = Core();
  DeviceId device_id;
  std::shared_ptr<CountingEnd> device = std::make_shared<CountingEnd>();
  std::shared_ptr<CalmnestProtocolDispatcher> dispatcher =
      std::make_shared<CalmnestProtocolDispatcher>();
  std::vector<std::shared_ptr<CountingEnd>> ends;

  static test::InProcessCore& Core() {
    static test::InProcessCore core;
    return core;
  }
};

void CacheHitReads(benchmark::State& state) {
  Bench bench(static_cast<int>(state.range(0)));
  auto data = Frame(kRegisterDataCode, bench.device_id, 0, 0);
  {
    // Fill registers 0..99 as an unsolicited answer would.
    std::vector<uint16_t> values(100, 7);
    // Covers registers 0 to 99, all with the value 7. The values vector only has to live until the
    // frame is built.
    data = BuildCachedAnswer(1, 0, bench.device_id, {{0, 100, values.data()}});
    bench.device->Send({data.data(), data.size(), true});
  }
  // Registers 10 to 29 lie inside the filled range 0 to 99, so the cache can answer without asking
  // the device.
  auto request = Frame(kClientReadCode, bench.device_id, 10, 20);
  uint64_t sent = 0;
  for (auto _ : state) {
    // Clients take turns: with 16 of them, request 17 goes out from end 1.
    auto& end = *bench.ends[sent % bench.ends.size()];
    // The chain gets a writable span, so a fresh copy keeps the template unchanged for the next
    // iteration. The copy is part of the measured time.
    auto copy = request;
    end.Send({copy.data(), copy.size(), true});
    ++sent;
  }
  // Comes after the timed loop and confirms that the answers really arrived before the item count
  // is reported.
  bench.WaitFor(sent);
  state.SetItemsProcessed(static_cast<int64_t>(sent));
}

void PassThroughPairs(benchmark::State& state) {
  Bench bench(static_cast<int>(state.range(0)));
  auto request = Frame(kPassThroughCode, bench.device_id, 0, 0);
  auto answer = Frame(kPassThroughCode, bench.device_id, 0, 0);
  uint64_t sent = 0;
  for (auto _ : state) {
    auto& end = *bench.ends[sent % bench.ends.size()];
    auto copy = request;
    end.Send({copy.data(), copy.size(), true});
    // The answer must carry the id under which the device saw the request, not the one the client
    // sent. This needs the request to have reached the device by the time Send returns.
    WriteU32(answer.data(), bench.device->m_last_id);
    bench.device->Send({answer.data(), answer.size(), true});
    ++sent;
  }
  bench.WaitFor(sent);
  state.SetItemsProcessed(static_cast<int64_t>(sent));
}

// The argument is the number of clients. Rates are based on wall time rather than on the CPU time
// of the benchmark thread.
BENCHMARK(CacheHitReads)->Arg(1)->Arg(16)->Arg(256)->UseRealTime();
BENCHMARK(PassThroughPairs)->Arg(1)->Arg(16)->Arg(256)->UseRealTime();

}  // namespace
}  // namespace calm_nest::calmnest_protocol

BENCHMARK_MAIN();
