/*
 * Opens many loopback connections at once on a single thread with asynchronous I/O. Each Attempt
 * dials, writes its frame and, if asked, reads the answer; when it ends it moves its socket to the
 * held list or records a failure, then starts the next one, which keeps the number in flight at
 * the window. All attempts work on one Shared state without locks, as their handlers run only
 * inside Open.
 */
#include "mass_connections.h"

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <optional>

namespace calm_nest::bench {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr size_t kAnswerSize = 64;
constexpr std::chrono::milliseconds kRetryPause{20};

// One connection's way to being held; lives until it is done or failed.
struct Attempt : std::enable_shared_from_this<Attempt> {
  // Lives on Open's stack and outlasts the attempts, because Open returns only after the I/O
  // context has run out of work.
  struct Shared {
    asio::io_context& io;
    tcp::endpoint endpoint;
    const std::function<tools::Frame(size_t)>& frame_of;
    bool expect_admission;
    std::vector<std::unique_ptr<tcp::socket>>& held;
    MassOpenResult& result;
    size_t next = 0;
    size_t count = 0;
    size_t active = 0;
    size_t window = 1;
    Clock::time_point deadline;
    void Fail(const std::string& what) {
      ++result.failed;
      if (result.first_error.empty()) result.first_error = what;
    }
  };

  Attempt(Shared& shared, size_t index)
      : shared(shared), index(index), socket(shared.io), timer(shared.io) {}

  void Start() {
    // Kept in a member, since the buffer must stay valid until the asynchronous write is done; a
    // repeated dial builds it again.
    frame = shared.frame_of(index);
    socket.async_connect(shared.endpoint,
                         [self = shared_from_this()](const boost::system::error_code& error) {
                           self->OnConnected(error);
                         });
  }

  void OnConnected(const boost::system::error_code& error) {
    if (error) return Finish("connect: " + error.message());
    socket.set_option(tcp::no_delay(true));
    asio::async_write(socket, asio::buffer(frame),
                      [self = shared_from_this()](const boost::system::error_code& error, size_t) {
                        self->OnWritten(error);
                      });
  }

  void OnWritten(const boost::system::error_code& error) {
    if (error) return Finish("write: " + error.message());
    // A device connection is done once its frame is written.
    if (!shared.expect_admission) return Finish({});
    asio::async_read(socket, asio::buffer(answer),
                     [self = shared_from_this()](const boost::system::error_code& error, size_t) {
                       self->OnAnswer(error);
                     });
  }

  void OnAnswer(const boost::system::error_code& error) {
    if (error) return Finish("answer: " + error.message());
    const auto parsed = tools::ParseAuthAnswer(answer);
    // A refusal is retried only until the deadline; later it falls through and counts as a
    // failure. The attempt stays active during the pause, so it keeps its place in the window.
    if (parsed && parsed->header.function_code == tools::kAuthRefusedCode &&
        Clock::now() < shared.deadline) {
      boost::system::error_code ignored;
      socket.close(ignored);
      timer.expires_after(kRetryPause);
      timer.async_wait([self = shared_from_this()](const boost::system::error_code&) {
        // A retry dials from a fresh socket.
        self->socket = tcp::socket(self->shared.io);
        self->Start();
      });
      return;
    }
    if (!parsed || parsed->header.function_code != tools::kAuthAcceptedCode) {
      return Finish(parsed ? "answered " + std::to_string(parsed->header.function_code)
                           : "no authentication answer");
    }
    Finish({});
  }

  // Ends an attempt, with empty text for success, and must run once for each: it gives back the
  // place in the window that StartNext took.
  void Finish(const std::string& error) {
    if (error.empty()) {
      ++shared.result.opened;
      shared.held.push_back(std::make_unique<tcp::socket>(std::move(socket)));
    } else {
      shared.Fail(error);
    }
    --shared.active;
    StartNext(shared);
  }

  static void StartNext(Shared& shared) {
    // With 10000 connections and a window of 512, the first call starts 512 and each finished
    // attempt then starts one more.
    while (shared.next < shared.count && shared.active < shared.window) {
      ++shared.active;
      // Nothing here keeps the pointer; the pending handler holds the attempt alive through its
      // `self`.
      std::make_shared<Attempt>(shared, shared.next++)->Start();
    }
  }

  Shared& shared;
  const size_t index;
  tcp::socket socket;
  asio::steady_timer timer;
  tools::Frame frame;
  std::array<uint8_t, kAnswerSize> answer{};
};

}  // namespace

MassOpenResult MassConnections::Open(uint16_t port, size_t count, size_t window,
                                     const std::function<tools::Frame(size_t)>& frame_of,
                                     bool expect_admission, std::chrono::milliseconds timeout) {
  MassOpenResult result;
  const auto begin = Clock::now();
  Attempt::Shared shared{m_io,
                         tcp::endpoint(asio::ip::address_v4::loopback(), port),
                         frame_of,
                         expect_admission,
                         m_held,
                         result,
                         0,
                         count,
                         0,
                         std::max<size_t>(window, 1),
                         begin + timeout};
  // Queues the first attempts, so that run() has work and does not return at once.
  Attempt::StartNext(shared);
  // A context that ran out of work stays stopped, so a second Open would do nothing without this.
  m_io.restart();
  m_io.run();
  result.elapsed = Clock::now() - begin;
  return result;
}

void MassConnections::CloseAll() {
  for (auto& socket : m_held) {
    // The form with an error code does not throw, which matters as the destructor calls this.
    boost::system::error_code ignored;
    socket->close(ignored);
  }
  m_held.clear();
}

}  // namespace calm_nest::bench
