/*
 * Loads a Modbus TCP server with parallel libmodbus clients and turns their reads into counts and
 * latencies. The load run starts one thread per client; each dials, waits at a shared barrier,
 * then sends one read at a time until its request quota or the time window ends. Each thread
 * writes to an outcome of its own, so no lock is needed, and the outcomes are merged after the
 * threads have joined. The probe uses the same context and read helpers for a single checked read.
 */
#include "modbus_load.h"

#include <modbus/modbus.h>

#include <algorithm>
#include <barrier>
#include <cerrno>
#include <cmath>
#include <numeric>
#include <thread>

namespace calm_nest::bench {

namespace {

using Clock = std::chrono::steady_clock;

// A client whose connection failed waits this long before it dials again, so that a path that is
// down is not hammered.
constexpr std::chrono::milliseconds kReconnectPause{10};
constexpr uint32_t kMicrosecondsPerSecond = 1000000;
constexpr uint32_t kMicrosecondsPerMillisecond = 1000;

struct ClientOutcome {
  uint64_t answered = 0;
  uint64_t failed = 0;
  std::string first_error;
  std::vector<std::chrono::nanoseconds> latencies;

  // Keeps the first text only; later failures still count but leave it unchanged.
  void Fail(std::string what) {
    if (first_error.empty()) first_error = std::move(what);
  }
};

// A libmodbus TCP context for host:port with the response time-out set; null when libmodbus
// cannot make one.
modbus_t* NewContext(const std::string& host, uint16_t port, std::chrono::milliseconds timeout) {
  modbus_t* context = modbus_new_tcp(host.c_str(), port);
  if (context == nullptr) return nullptr;
  const auto micros = static_cast<uint32_t>(timeout.count()) * kMicrosecondsPerMillisecond;
  // libmodbus takes seconds and a remainder below one second, so 1500 ms is passed as 1 and
  // 500000.
  modbus_set_response_timeout(context, micros / kMicrosecondsPerSecond,
                              micros % kMicrosecondsPerSecond);
  return context;
}

std::string Where(const std::string& host, uint16_t port) {
  return host + ":" + std::to_string(port);
}

// True when `values` are the holding registers from `start` as the benchmark's device holds them.
bool ValuesMatch(const std::vector<uint16_t>& values, int start) {
  for (size_t i = 0; i < values.size(); ++i) {
    // Register n is expected to hold n, so a read of 10 from 100 must give 100..109. The cast
    // wraps the expected value to 16 bits.
    if (values[i] != static_cast<uint16_t>(start + static_cast<int>(i))) return false;
  }
  return true;
}

// Reads once; an empty text on success.
std::string ReadOnce(modbus_t* context, int start, int count, bool check_values,
                     std::vector<uint16_t>& values) {
  const int read = modbus_read_registers(context, start, count, values.data());
  if (read < 0) return std::string("read failed: ") + modbus_strerror(errno);
  if (read != count) return "read returned " + std::to_string(read) + " registers";
  if (check_values && !ValuesMatch(values, start)) return "read returned unexpected values";
  return {};
}

// A template because the barrier's type includes that of the completion lambda, which cannot be
// named here.
template <typename Barrier>
void RunClient(const ModbusLoadSettings& settings, Barrier& ready, const Clock::time_point& begin,
               ClientOutcome& outcome) {
  modbus_t* context = NewContext(settings.host, settings.port, settings.response_timeout);
  bool connected = context != nullptr && modbus_connect(context) == 0;
  if (!connected) {
    outcome.Fail("cannot connect to " + Where(settings.host, settings.port) + ": " +
                 modbus_strerror(errno));
  }
  // A client that failed to connect must arrive too, or the others would wait here forever.
  ready.arrive_and_wait();
  const bool by_count = settings.requests_per_client > 0;
  const Clock::time_point measure_from = begin + settings.warm_up;
  const Clock::time_point until = measure_from + settings.measured;
  int requests = 0;
  const auto more = [&] {
    return by_count ? requests < settings.requests_per_client : Clock::now() < until;
  };

  std::vector<uint16_t> values(static_cast<size_t>(settings.register_count));
  while (context != nullptr && more()) {
    if (!connected) {
      std::this_thread::sleep_for(kReconnectPause);
      modbus_close(context);
      connected = modbus_connect(context) == 0;
      // With a quota, a failed redial uses up one request, so a run against a dead path still
      // ends. In a timed run the clock ends the loop and redials are not counted.
      if (by_count && !connected) {
        ++requests;
        ++outcome.failed;
      }
      continue;
    }
    const auto sent = Clock::now();
    const std::string error = ReadOnce(context, settings.start_address, settings.register_count,
                                       settings.check_values, values);
    const auto answered = Clock::now();
    ++requests;
    // A timed run counts a request by when its answer arrives. With 200 ms warm-up and 2 s
    // measured, answers from 200 ms up to but not including 2200 ms count, even if sent during
    // warm-up.
    const bool counted = by_count || (answered >= measure_from && answered < until);
    if (error.empty()) {
      if (counted) {
        ++outcome.answered;
        outcome.latencies.push_back(answered - sent);
      }
      continue;
    }
    if (counted) ++outcome.failed;
    // Recorded even outside the window, so a run can show an error text with zero failed requests.
    outcome.Fail(error);
    // A late answer would be taken for the next request's: start on a fresh connection.
    modbus_close(context);
    connected = modbus_connect(context) == 0;
  }
  if (context != nullptr) {
    modbus_close(context);
    modbus_free(context);
  }
}

}  // namespace

double ModbusLoadResult::PerSecond() const {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  return seconds > 0 ? static_cast<double>(answered) / seconds : 0;
}

std::chrono::nanoseconds ModbusLoadResult::Mean() const {
  if (latencies.empty()) return std::chrono::nanoseconds(0);
  const auto total =
      std::accumulate(latencies.begin(), latencies.end(), std::chrono::nanoseconds(0));
  return total / static_cast<int64_t>(latencies.size());
}

// Nearest rank, which relies on latencies being sorted ascending. With 100 samples, 99.5 gives
// rank 100 and index 99; 0.5 rounds up to rank 1 and index 0.
std::chrono::nanoseconds ModbusLoadResult::Percentile(double percent) const {
  if (latencies.empty()) return std::chrono::nanoseconds(0);
  const double rank = std::ceil(percent / 100.0 * static_cast<double>(latencies.size()));
  const size_t index = static_cast<size_t>(std::max(rank, 1.0)) - 1;
  return latencies[std::min(index, latencies.size() - 1)];
}

ModbusLoadResult RunModbusLoad(const ModbusLoadSettings& settings) {
  const auto clients = static_cast<size_t>(std::max(settings.clients, 1));
  std::vector<ClientOutcome> outcomes(clients);
  Clock::time_point begin;
  // Every client has connected before the clock starts, and each reads `begin` only after it.
  std::barrier ready(static_cast<std::ptrdiff_t>(clients),
                     [&begin]() noexcept { begin = Clock::now(); });
  {
    // The closing brace of this block joins the threads, so the outcomes are complete before they
    // are read below.
    std::vector<std::jthread> threads;
    for (auto& outcome : outcomes) {
      threads.emplace_back([&] { RunClient(settings, ready, begin, outcome); });
    }
  }

  ModbusLoadResult result;
  // A timed run uses the nominal window, since only answers inside it were counted; a quota run
  // uses the time from the barrier until the last client finished.
  result.elapsed = settings.requests_per_client > 0 ? Clock::now() - begin : settings.measured;
  for (auto& outcome : outcomes) {
    result.answered += outcome.answered;
    result.failed += outcome.failed;
    // Takes the error of the first client in order that has one, not the earliest in time.
    if (result.first_error.empty()) result.first_error = outcome.first_error;
    result.latencies.insert(result.latencies.end(), outcome.latencies.begin(),
                            outcome.latencies.end());
  }
  std::sort(result.latencies.begin(), result.latencies.end());
  return result;
}

std::string ProbeModbusRead(const std::string& host, uint16_t port, int start, int count,
                            std::chrono::milliseconds timeout) {
  modbus_t* context = NewContext(host, port, timeout);
  if (context == nullptr) return "libmodbus cannot make a context";
  std::string error;
  if (modbus_connect(context) != 0) {
    error = "cannot connect to " + Where(host, port) + ": " + modbus_strerror(errno);
  } else {
    std::vector<uint16_t> values(static_cast<size_t>(count));
    error = ReadOnce(context, start, count, true, values);
    modbus_close(context);
  }
  modbus_free(context);
  return error;
}

}  // namespace calm_nest::bench
