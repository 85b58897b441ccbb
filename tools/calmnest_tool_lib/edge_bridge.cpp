/*
 * Dials a server, writes a registration frame, dials a device and copies bytes both ways until one
 * side ends, then repeats this after a growing wait if reconnection is on. Control passes through
 * completion handlers on one I/O thread: Dial, OnServerConnected, OnRegistered, OnDeviceConnected,
 * then Relay and OnRead in a loop per direction. Fail and End close the attempt and meet in
 * RetryOrFinish. Handlers carry their own attempt, so those of an ended one return early.
 * EdgeRunner owns the thread and turns reported events into the flags on which the owner's thread
 * waits.
 */
#include "calmnest_tool_lib/edge_bridge.h"

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <utility>

#include "calmnest_tool_lib/device_credentials.h"
#include "calmnest_tool_lib/stream_connection.h"

namespace calm_nest::tools {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// The server reads neither the request id nor the echo word of a device's authentication frame.
constexpr uint32_t kRegistrationRequestId = 0;
constexpr uint16_t kRegistrationEchoWord = 0;
// Larger than any Modbus TCP message (260 bytes), so one read usually carries whole messages.
constexpr size_t kChunkSize = 8192;

enum class Side { Server, Device };

Side Other(Side side) { return side == Side::Server ? Side::Device : Side::Server; }
const char* Name(Side side) { return side == Side::Server ? "server" : "device"; }

// One decimal is kept, so 12345 ms becomes "12.3 s".
std::string Seconds(Clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.1f s", seconds);
  return text.data();
}

// An orderly close arrives as the error eof, whose own message would tell a user little.
std::string EndReason(const error_code& error) {
  return error == asio::error::eof ? "closed by the peer" : error.message();
}

// One dial of both connections and the bridge between them. Every attempt has its own, so a late
// handler of an ended attempt still finds its buffers alive and sees that its attempt has ended.
struct Attempt {
  std::shared_ptr<StreamConnection> server;
  std::shared_ptr<StreamConnection> device;
  // Kept here because asio::buffer only refers to the bytes, which must stay in place until the
  // write handler has run.
  Frame registration;
  std::array<uint8_t, kChunkSize> to_device{};  // read from the server, written to the device
  std::array<uint8_t, kChunkSize> to_server{};  // read from the device, written to the server
  uint64_t bytes_to_device = 0;
  uint64_t bytes_to_server = 0;
  // Set once the device is connected; End reads it, while Fail can run before it has a value.
  Clock::time_point bridged_at;
  bool ended = false;  // both connections are closed; every handler of the attempt does nothing

  std::shared_ptr<StreamConnection>& Connection(Side side) {
    return side == Side::Server ? server : device;
  }
  // The chunk read from `side`.
  std::array<uint8_t, kChunkSize>& ChunkFrom(Side side) {
    return side == Side::Server ? to_device : to_server;
  }
  uint64_t& BytesFrom(Side side) {
    return side == Side::Server ? bytes_to_device : bytes_to_server;
  }

  // The flag goes up before the closing, so a handler brought on by the closing already sees it.
  // `device` is still null when the server dial or the registration fails.
  void CloseBoth() {
    ended = true;
    if (server) server->Close();
    if (device) device->Close();
  }
};

}  // namespace

// A `last` below `first` is raised to it: with 500 and 100 ms the wait stays at 500 ms.
ReconnectBackoff::ReconnectBackoff(std::chrono::milliseconds first, std::chrono::milliseconds last)
    : m_first(first), m_last(std::max(first, last)), m_next(first) {}

// With 500 and 10000 ms the waits are 500, 1000, 2000, 4000, 8000, then 10000 from there on.
std::chrono::milliseconds ReconnectBackoff::Next() {
  const auto wait = m_next;
  m_next = std::min(m_next * 2, m_last);
  return wait;
}

// The bridge's attempts one after another, with the back-off between them.
//
// Ownership: held by EdgeBridge; pending handlers hold it too.
// Threads: everything runs on the bridge's I/O thread; Start and Stop post to it.
class EdgeBridge::Link : public std::enable_shared_from_this<Link> {
 public:
  Link(asio::io_context& io, const EdgeBridgeSettings& settings,
       std::shared_ptr<asio::ssl::context> tls, EdgeEventHandler on_event)
      : m_io(io),
        m_settings(settings),
        m_tls(std::move(tls)),
        m_on_event(std::move(on_event)),
        m_retry_timer(io),
        m_backoff(settings.reconnect_first, settings.reconnect_last) {}

  // shared_from_this needs the Link to be held by a shared_ptr already, so this cannot move into
  // the constructor. Before the I/O thread runs, the post merely queues the dial.
  void Start() {
    asio::post(m_io, [self = shared_from_this()] { self->Dial(); });
  }

  void Stop() {
    asio::post(m_io, [self = shared_from_this()] {
      if (self->m_stopping) return;
      self->m_stopping = true;
      // Cancelling cannot call back a wait that has expired and queued its handler; m_stopping,
      // set just before, keeps that handler from dialling.
      self->m_retry_timer.cancel();
      // The handlers still pending for the attempt see that it has ended and do nothing.
      if (self->m_attempt) self->m_attempt->CloseBoth();
      // Ended attempts report nothing more, so the Finished event has to come from here.
      self->Finish();
    });
  }

 private:
  using AttemptPtr = std::shared_ptr<Attempt>;

  void Dial() {
    if (m_stopping) return;
    auto attempt = std::make_shared<Attempt>();
    // The previous attempt has ended by now; its pending handlers hold their own pointer to it.
    m_attempt = attempt;
    attempt->server = std::make_shared<StreamConnection>(m_io, m_settings.server, m_tls);
    attempt->server->AsyncConnect(m_settings.connect_timeout,
                                  [self = shared_from_this(), attempt](const error_code& error) {
                                    self->OnServerConnected(attempt, error);
                                  });
  }

  void OnServerConnected(const AttemptPtr& attempt, const error_code& error) {
    // Stop may have closed the attempt while this handler was pending. Going on to Fail would then
    // report an error and set up another dial.
    if (attempt->ended) return;
    if (error) {
      return Fail(attempt, "cannot connect to the server at " + m_settings.server.Describe() +
                               ": " + error.message());
    }
    attempt->registration = BuildDeviceAuth(
        {kRegistrationRequestId, kRegistrationEchoWord, m_settings.id}, m_settings.password);
    attempt->server->AsyncWrite(asio::buffer(attempt->registration),
                                [self = shared_from_this(), attempt](const error_code& error) {
                                  self->OnRegistered(attempt, error);
                                });
  }

  void OnRegistered(const AttemptPtr& attempt, const error_code& error) {
    if (attempt->ended) return;
    if (error) {
      return Fail(attempt, "cannot register at the server at " + m_settings.server.Describe() +
                               ": " + error.message());
    }
    // Only the completed write is known here; no answer from the server is read before the device
    // is dialled.
    Report(EdgeEvent::Kind::Registered, "connected to " + m_settings.server.Describe() +
                                            ", registered as " + FormatDeviceId(m_settings.id) +
                                            " " + m_settings.id.Label());
    attempt->device = std::make_shared<StreamConnection>(m_io, m_settings.device, nullptr);
    attempt->device->AsyncConnect(m_settings.connect_timeout,
                                  [self = shared_from_this(), attempt](const error_code& error) {
                                    self->OnDeviceConnected(attempt, error);
                                  });
  }

  void OnDeviceConnected(const AttemptPtr& attempt, const error_code& error) {
    if (attempt->ended) return;
    if (error) {
      return Fail(attempt, "cannot connect to the device at " + m_settings.device.Describe() +
                               ": " + error.message() + "; server connection closed");
    }
    // The time spent dialling thus does not count towards stable_after.
    attempt->bridged_at = Clock::now();
    Report(EdgeEvent::Kind::Bridging,
           "bridging " + m_settings.server.Describe() + " <-> " + m_settings.device.Describe());
    // Nothing has been read from the server until now, so whatever it sent since the registration
    // is picked up by this first read. The two loops use separate chunks and can overlap in time.
    Relay(attempt, Side::Server);
    Relay(attempt, Side::Device);
  }

  // Reads a chunk from `from`, writes it to the other side, and goes on once it is written.
  void Relay(const AttemptPtr& attempt, Side from) {
    auto& chunk = attempt->ChunkFrom(from);
    attempt->Connection(from)->AsyncReadSome(
        asio::buffer(chunk),
        [self = shared_from_this(), attempt, from](const error_code& error, size_t size) {
          self->OnRead(attempt, from, error, size);
        });
  }

  void OnRead(const AttemptPtr& attempt, Side from, const error_code& error, size_t size) {
    if (attempt->ended) return;
    if (error) return End(attempt, from, error);
    // Counted on reading, before the write to the other side has completed.
    attempt->BytesFrom(from) += size;
    if (m_settings.report_bytes) {
      Report(EdgeEvent::Kind::Bytes, std::string(Name(from)) + " -> " + Name(Other(from)) + ": " +
                                         std::to_string(size) + " bytes");
    }
    attempt->Connection(Other(from))
        ->AsyncWrite(asio::buffer(attempt->ChunkFrom(from).data(), size),
                     [self = shared_from_this(), attempt, from](const error_code& write_error) {
                       // The other direction may have ended the attempt during this write. Without
                       // the check End would run twice and set up two retries for one bridge.
                       if (attempt->ended) return;
                       // A failed write is put down to the side written to, a failed read to
                       // `from`.
                       if (write_error) return self->End(attempt, Other(from), write_error);
                       // Only now may the chunk be overwritten; an earlier read would change bytes
                       // still being written.
                       self->Relay(attempt, from);
                     });
  }

  // A dial or the registration failed.
  void Fail(const AttemptPtr& attempt, const std::string& what) {
    // The back-off is not reset on this path, so dials that fail in a row wait longer and longer.
    attempt->CloseBoth();
    RetryOrFinish(EdgeEvent::Kind::ConnectFailed, what);
  }

  // The bridge ended because `side` failed or closed.
  void End(const AttemptPtr& attempt, Side side, const error_code& error) {
    attempt->CloseBoth();
    const auto lasted = Clock::now() - attempt->bridged_at;
    // Must come before RetryOrFinish takes the next wait. With stable_after at 5000 ms, a bridge
    // of 6 s is followed by the shortest wait, while one of 3 s goes on doubling, so a peer that
    // accepts and soon drops connections is not dialled in a tight loop.
    if (lasted >= m_settings.stable_after) m_backoff.Reset();
    RetryOrFinish(EdgeEvent::Kind::Disconnected,
                  std::string(Name(side)) + " connection ended (" + EndReason(error) + ") after " +
                      Seconds(lasted) + ", " + std::to_string(attempt->bytes_to_device) +
                      " bytes to the device, " + std::to_string(attempt->bytes_to_server) +
                      " to the server");
  }

  // The failure itself is reported first, so without reconnection the owner sees its cause before
  // Finished.
  void RetryOrFinish(EdgeEvent::Kind kind, const std::string& what) {
    if (!m_settings.reconnect) {
      Report(kind, what);
      return Finish();
    }
    const auto wait = m_backoff.Next();
    Report(kind, what + "; dialling again in " + std::to_string(wait.count()) + " ms");
    m_retry_timer.expires_after(wait);
    m_retry_timer.async_wait([self = shared_from_this()](const error_code& error) {
      // A cancelled wait arrives here with an error and must not dial.
      if (!error && !self->m_stopping) self->Dial();
    });
  }

  // Without reconnection the link finishes by itself and a later Stop comes here again; the flag
  // keeps Finished to a single report.
  void Finish() {
    if (m_finished) return;
    m_finished = true;
    Report(EdgeEvent::Kind::Finished, "stopped");
  }

  // The handler runs inside this call on the I/O thread, so a slow one holds up the relaying.
  void Report(EdgeEvent::Kind kind, std::string text) {
    if (m_on_event) m_on_event(EdgeEvent{kind, std::move(text)});
  }

  asio::io_context& m_io;
  // Refers to the member of EdgeBridge, which is declared before the runner and the link and
  // therefore outlives both, along with handlers still queued in the io_context.
  const EdgeBridgeSettings& m_settings;
  const std::shared_ptr<asio::ssl::context> m_tls;
  const EdgeEventHandler m_on_event;
  asio::steady_timer m_retry_timer;
  ReconnectBackoff m_backoff;
  AttemptPtr m_attempt;  // the latest attempt, ended or not
  // Neither flag needs a lock, as both are used on the I/O thread alone.
  bool m_stopping = false;
  bool m_finished = false;
};

// The work guard keeps run() from returning while no operation is pending, so the thread lives on
// after the engine has finished, until m_io.stop().
EdgeRunner::EdgeRunner(EdgeEventHandler on_event)
    : m_on_event(std::move(on_event)), m_work(asio::make_work_guard(m_io)) {}

// After Stop there is no thread left to join. Otherwise it must be joined here, since destroying a
// joinable std::thread terminates the program.
EdgeRunner::~EdgeRunner() {
  if (!m_thread.joinable()) return;
  m_io.stop();
  m_thread.join();
}

void EdgeRunner::Start(const std::function<void()>& start_engine,
                       std::function<void()> on_finished) {
  if (m_thread.joinable()) return;
  // Set before the thread exists, so no event can run while it is being assigned.
  m_on_finished = std::move(on_finished);
  start_engine();
  m_thread = std::thread([this] { m_io.run(); });
}

void EdgeRunner::Stop(const std::function<void()>& stop_engine) {
  if (!m_thread.joinable()) return;
  stop_engine();
  // The result does not matter: an engine that has finished returns at once, and one that has not
  // is cut off after the grace period.
  WaitUntilFinished(kStopGrace);
  m_io.stop();
  m_thread.join();
}

bool EdgeRunner::WaitUntilFinished(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mutex);
  // The predicate is checked before waiting, so a finish that came earlier is not missed; false
  // means the timeout passed.
  return m_changed.wait_for(lock, timeout, [this] { return m_finished; });
}

bool EdgeRunner::WaitUntilBridging(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mutex);
  // The flag shows the present state: a bridge that ended again before this thread woke up does
  // not count.
  return m_changed.wait_for(lock, timeout, [this] { return m_bridging; });
}

bool EdgeRunner::IsBridging() const {
  std::lock_guard lock(m_mutex);
  return m_bridging;
}

void EdgeRunner::OnEvent(const EdgeEvent& event) {
  // Called without the lock, so the owner's handler may call IsBridging; during the Bridging event
  // that still returns false.
  if (m_on_event) m_on_event(event);
  {
    std::lock_guard lock(m_mutex);
    switch (event.kind) {
      case EdgeEvent::Kind::Bridging:
        m_bridging = true;
        break;
      case EdgeEvent::Kind::Disconnected:
        m_bridging = false;
        break;
      case EdgeEvent::Kind::Finished:
        m_bridging = false;
        m_finished = true;
        break;
      default:
        // The other kinds leave the flags alone, so nobody needs waking.
        return;
    }
  }
  m_changed.notify_all();
  // Runs after the waiters were notified, so WaitUntilFinished can return before this callback has
  // ended.
  if (event.kind == EdgeEvent::Kind::Finished && m_on_finished) m_on_finished();
}

// The initialisers read the member m_settings because the parameter has been moved from;
// m_settings and m_runner must stay declared before m_link.
EdgeBridge::EdgeBridge(EdgeBridgeSettings settings, EdgeEventHandler on_event)
    : m_settings(std::move(settings)),
      m_runner(std::move(on_event)),
      m_link(std::make_shared<Link>(m_runner.Io(), m_settings, MakeTlsContext(m_settings.server),
                                    m_runner.Events())) {}

// The I/O thread uses the link and the settings, so it has to be joined before the members are
// destroyed.
EdgeBridge::~EdgeBridge() { Stop(); }

void EdgeBridge::Start(std::function<void()> on_finished) {
  m_runner.Start([this] { m_link->Start(); }, std::move(on_finished));
}

void EdgeBridge::Stop() {
  // The link's Stop merely posts; the waiting and joining happen in the runner.
  m_runner.Stop([this] { m_link->Stop(); });
}

bool EdgeBridge::WaitUntilFinished(std::chrono::milliseconds timeout) {
  return m_runner.WaitUntilFinished(timeout);
}

bool EdgeBridge::WaitUntilBridging(std::chrono::milliseconds timeout) {
  return m_runner.WaitUntilBridging(timeout);
}

bool EdgeBridge::IsBridging() const { return m_runner.IsBridging(); }

}  // namespace calm_nest::tools
