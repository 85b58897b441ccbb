/*
 * Forwards each call of the client interface to the shared ConnectionCore and keeps no state
 * besides that pointer. Nearly all calls go through Guarded, which turns an exception into a log
 * line and a fixed fallback value, so callers handle failure by return value. The destructor
 * withdraws the callbacks before it closes the core.
 */
#include "connection.h"

#include <exception>
#include <utility>

#include "calm_nest/log.h"

namespace calm_nest::network {

namespace {

// Runs `body`, turning an exception into a log line and `failure`.
template <typename Result, typename Body>
Result Guarded(const char* operation, Result failure, Body&& body) {
  // The type of `failure` fixes the result type, so operations without a result return a dummy
  // true. The caller sees the fallback as an ordinary result: a ReadAll that threw looks like one
  // with no data, and only the log tells them apart.
  try {
    return body();
  } catch (const std::exception& error) {
    CALM_LOG(kLogError, std::string(operation) + " failed: " + error.what());
  } catch (...) {
    CALM_LOG(kLogError, std::string(operation) + " failed");
  }
  return failure;
}

}  // namespace

Connection::Connection(std::shared_ptr<ConnectionCore> core) : m_core(std::move(core)) {}

Connection::~Connection() {
  // An exception leaving a destructor would end the process, hence the guard. Callbacks go first
  // so that closing cannot call into an owner that has already let go.
  Guarded("release", true, [&] {
    m_core->ResetCallbacks();
    m_core->Close();
    return true;
  });
}

// Only the first two callbacks are kept; the three unnamed ones are ignored.
void Connection::SetCallbacks(Callback on_ready_read, Callback on_disconnected, Callback, Callback,
                              Callback) {
  Guarded("SetCallbacks", true, [&] {
    m_core->SetCallbacks(std::move(on_ready_read), std::move(on_disconnected));
    return true;
  });
}

void Connection::ResetCallbacks() {
  Guarded("ResetCallbacks", true, [&] {
    m_core->ResetCallbacks();
    return true;
  });
}

std::vector<uint8_t> Connection::ReadAll() {
  return Guarded("ReadAll", std::vector<uint8_t>{}, [&] { return m_core->ReadAll(); });
}

void Connection::ReadAllInto(std::vector<uint8_t>& out) {
  Guarded("ReadAll", true, [&] {
    m_core->ReadAllInto(out);
    return true;
  });
}

size_t Connection::BytesAvailable() {
  return Guarded("BytesAvailable", size_t{0}, [&] { return m_core->BytesAvailable(); });
}

bool Connection::WaitForReadyRead(uint32_t timeout_ms) {
  return Guarded("WaitForReadyRead", false,
                 [&] { return m_core->WaitForReadyRead(std::chrono::milliseconds(timeout_ms)); });
}

// This and the vector overload only unpack their argument; the pointer overload does the guarded
// write for all three.
int64_t Connection::Write(Span<uint8_t> data) {
  return Write(data.data, static_cast<size_t>(data.size));
}

int64_t Connection::Write(const std::vector<uint8_t>& data) {
  return Write(data.data(), data.size());
}

// An exception gives -1, which cannot be mistaken for a count of bytes.
int64_t Connection::Write(const uint8_t* data, size_t size) {
  return Guarded("Write", int64_t{-1}, [&] { return m_core->Write(data, size); });
}

// True does not mean that the queue is empty; BytesToWrite reports what is still waiting.
bool Connection::Flush() {
  return Guarded("Flush", false, [&] { return m_core->IsConnected(); });
}

void Connection::Close() {
  Guarded("Close", true, [&] {
    m_core->Close();
    return true;
  });
}

uint64_t Connection::BytesToWrite() {
  return Guarded("BytesToWrite", uint64_t{0}, [&] { return m_core->BytesToWrite(); });
}

bool Connection::IsSecure() { return m_core->IsSecure(); }

bool Connection::IsConnected() {
  return Guarded("IsConnected", false, [&] { return m_core->IsConnected(); });
}

std::string Connection::GetPeerInfo() {
  return Guarded("GetPeerInfo", std::string{}, [&] { return m_core->GetPeerInfo(); });
}

std::string Connection::GetIp() {
  return Guarded("GetIp", std::string{}, [&] { return m_core->GetIp(); });
}

void Connection::PrintParameters(std::ostream& out) {
  Guarded("PrintParameters", true, [&] {
    m_core->PrintParameters(out);
    return true;
  });
}

void Connection::MarkAuthenticated() {
  Guarded("MarkAuthenticated", true, [&] {
    m_core->MarkAuthenticated();
    return true;
  });
}

}  // namespace calm_nest::network
