// Echo benchmark: throughput (messages/s, MB/s) and round-trip latency (p50, p99) of 64-byte and
// 2 KiB messages through a TCP listener of the network plug-in, against a plain Boost.Asio echo
// server run in the same process with the same number of threads. Prints a table and the ratios.
//
// Usage: echo_bench [seconds per run, default 2] [connections, default 16]

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "external_server.h"
#include "network_settings.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr double kDefaultSeconds = 2.0;
constexpr int kDefaultConnections = 16;
// With the default run of 2 s, round trips sent in the first 0.2 s are left out.
constexpr double kWarmUpShare = 0.1;
constexpr size_t kPlainReadChunk = 16 * 1024;
constexpr double kMegabyte = 1024.0 * 1024.0;
constexpr size_t kSmallMessage = 64;
constexpr size_t kLargeMessage = 2048;

// The reference: a textbook Boost.Asio echo server on its own io_context and threads.
class PlainEchoServer {
 public:
  // Binds to port 0 on loopback, so the system picks a free port that Port() then reports.
  // Accept() is queued before the threads start; otherwise run() could find no work and return at
  // once.
  explicit PlainEchoServer(unsigned threads)
      : m_acceptor(m_io, {asio::ip::address_v4::loopback(), 0}) {
    Accept();
    for (unsigned i = 0; i < threads; ++i) m_threads.emplace_back([this] { m_io.run(); });
  }
  // Stopping makes run() return in the threads, which are then joined. Sessions still waiting are
  // held by handlers inside m_io and go when it is destroyed, after the acceptor.
  ~PlainEchoServer() {
    m_io.stop();
    for (auto& thread : m_threads) thread.join();
  }
  uint16_t Port() const { return m_acceptor.local_endpoint().port(); }

 private:
  // A session has no owner except the handler of its pending operation. When an operation fails,
  // no new one is started, the last reference goes and the socket closes.
  struct Session : std::enable_shared_from_this<Session> {
    explicit Session(tcp::socket s) : socket(std::move(s)), buffer(kPlainReadChunk) {}
    void Read() {
      socket.async_read_some(
          asio::buffer(buffer),
          [self = shared_from_this()](boost::system::error_code error, size_t size) {
            if (!error) self->Write(size);
          });
    }
    // Reading resumes only after the whole chunk is written, so the single buffer is never
    // overwritten while it is being sent.
    void Write(size_t size) {
      asio::async_write(socket, asio::buffer(buffer.data(), size),
                        [self = shared_from_this()](boost::system::error_code error, size_t) {
                          if (!error) self->Read();
                        });
    }
    tcp::socket socket;
    std::vector<uint8_t> buffer;
  };

  void Accept() {
    // Gives each accepted socket its own strand, so handlers of one connection do not overlap
    // although several threads run m_io.
    m_acceptor.async_accept(asio::make_strand(m_io),
                            [this](boost::system::error_code error, tcp::socket socket) {
                              if (error) return;
                              // Switches off Nagle's algorithm, which could hold back small echoes
                              // and distort the latencies.
                              socket.set_option(tcp::no_delay(true));
                              std::make_shared<Session>(std::move(socket))->Read();
                              // Accepts one connection at a time and queues the next accept from
                              // the handler. The early return on an error therefore ends
                              // accepting.
                              Accept();
                            });
  }

  asio::io_context m_io;
  tcp::acceptor m_acceptor;
  std::vector<std::thread> m_threads;
};

// The plug-in's listener; each connection echoes what it reads from its ready-read callback.
class PluginEchoServer {
 public:
  PluginEchoServer() {
    calm_nest::network::NetworkSettings settings;
    settings.bind_address = "127.0.0.1";
    m_server = std::make_shared<calm_nest::network::TcpServer>(settings);
    // Port 0 lets the system choose. The callback collects whatever connections are waiting,
    // possibly several in one call.
    m_server->Start(0, [this] {
      std::lock_guard lock(m_mutex);
      for (auto& client : m_server->TakeNewClients()) {
        calm_nest::IExternalClient* raw = client.get();
        // The callback captures a raw pointer because a shared one stored inside its own client
        // would keep that client alive for good. Ownership stays with m_clients, which must hold
        // the client as long as callbacks can run.
        client->SetCallbacks([raw] { raw->Write(raw->ReadAll()); }, {}, {}, {}, {});
        m_clients.push_back(std::move(client));
      }
    });
  }
  // Stops the server first, then removes the callbacks before the clients they point to are
  // released.
  ~PluginEchoServer() {
    m_server->Stop();
    std::lock_guard lock(m_mutex);
    for (auto& client : m_clients) client->ResetCallbacks();
  }
  uint16_t Port() { return m_server->GetLocalPort(); }

 private:
  std::shared_ptr<calm_nest::network::TcpServer> m_server;
  std::mutex m_mutex;
  std::vector<std::shared_ptr<calm_nest::IExternalClient>> m_clients;  // guarded by m_mutex
};

// The zeros stay in place when a run yields no measured round trip.
struct Result {
  double messages_per_second = 0;
  double megabytes_per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
};

// Ping-pong on `connections` connections from one client thread: each sends a message, waits
// for its echo, records the round trip, and sends the next until the run ends.
class LoadClient {
 public:
  // The clock starts here, not in Run(), so connecting uses up part of the warm-up. For 2 s,
  // measuring begins at 0.2 s and the last sends happen just before 2 s.
  LoadClient(uint16_t port, size_t message_size, int connections, double seconds)
      : m_port(port), m_message_size(message_size), m_connections(connections) {
    const auto run =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    m_start = Clock::now();
    m_measure_from = m_start + std::chrono::duration_cast<Clock::duration>(run * kWarmUpShare);
    m_deadline = m_start + run;
  }

  // Connects everything first, then starts the pingers together and runs the event loop on the
  // calling thread. That thread alone runs the handlers, so the samples and time stamps need no
  // lock.
  Result Run() {
    std::vector<std::shared_ptr<Pinger>> pingers;
    for (int i = 0; i < m_connections; ++i) {
      auto pinger = std::make_shared<Pinger>(*this);
      pinger->socket.connect({asio::ip::address_v4::loopback(), m_port});
      pinger->socket.set_option(tcp::no_delay(true));
      pingers.push_back(pinger);
    }
    for (auto& pinger : pingers) pinger->Send();
    // Returns when no operation is pending, that is, when the pingers have passed the deadline or
    // stopped on an error.
    m_io.run();
    // The span ends at the last finished round trip instead of the deadline, because trips under
    // way at the deadline are still completed and counted.
    const double measured = std::chrono::duration<double>(m_last_finish - m_measure_from).count();
    Result result;
    if (m_latencies_ns.empty() || measured <= 0) return result;
    std::sort(m_latencies_ns.begin(), m_latencies_ns.end());
    // Picks a sample from the sorted list by its share and turns nanoseconds into microseconds.
    // With 1000 samples, p50 is index 500 and p99 is index 990; the minimum keeps the index inside
    // the list.
    const auto at = [&](double share) {
      return m_latencies_ns[std::min(m_latencies_ns.size() - 1,
                                     static_cast<size_t>(share * m_latencies_ns.size()))] /
             1000.0;
    };
    result.messages_per_second = m_latencies_ns.size() / measured;
    // Counts the payload once per round trip, although it travels both ways: 16384 messages of 64
    // bytes per second give 1.00.
    result.megabytes_per_second = result.messages_per_second * m_message_size / kMegabyte;
    result.p50_us = at(0.50);
    result.p99_us = at(0.99);
    return result;
  }

 private:
  // Has at most one message under way. As with the server's sessions, the pending handler keeps
  // the object alive between operations.
  struct Pinger : std::enable_shared_from_this<Pinger> {
    explicit Pinger(LoadClient& c)
        : client(c), socket(c.m_io), out(c.m_message_size, 'x'), in(c.m_message_size) {}
    void Send() {
      // Taken before the write, so the round trip includes sending the message.
      sent = Clock::now();
      asio::async_write(socket, asio::buffer(out),
                        [self = shared_from_this()](boost::system::error_code error, size_t) {
                          if (!error) self->Receive();
                        });
    }
    void Receive() {
      // Completes only when a full message has arrived, since TCP may deliver the echo in several
      // pieces.
      asio::async_read(
          socket, asio::buffer(in),
          [self = shared_from_this()](boost::system::error_code error, size_t) {
            // A failed connection drops out quietly, while its earlier samples still count and the
            // others go on.
            if (error) return;
            const auto now = Clock::now();
            // The sending time decides: a trip that began in the warm-up is dropped even if it
            // ends after it.
            if (self->sent >= self->client.m_measure_from) {
              self->client.m_latencies_ns.push_back(
                  std::chrono::duration_cast<std::chrono::nanoseconds>(now - self->sent).count());
            }
            self->client.m_last_finish = std::max(self->client.m_last_finish, now);
            if (now < self->client.m_deadline) {
              self->Send();
            } else {
              boost::system::error_code ignored;
              // Closing leaves this pinger without a pending operation, which lets run() return.
              // The overload with an error code does not throw.
              self->socket.close(ignored);
            }
          });
    }
    LoadClient& client;
    tcp::socket socket;
    std::vector<uint8_t> out;
    std::vector<uint8_t> in;
    Clock::time_point sent;
  };

  // Declared before the other members; the pingers' sockets belong to it and must be gone before
  // it is destroyed.
  asio::io_context m_io;
  const uint16_t m_port;
  const size_t m_message_size;
  const int m_connections;
  Clock::time_point m_start;
  Clock::time_point m_measure_from;
  Clock::time_point m_deadline;
  Clock::time_point m_last_finish;
  std::vector<int64_t> m_latencies_ns;  // client thread only
};

// The column widths match the header line printed in main().
void PrintRow(const char* server, size_t size, int connections, const Result& r) {
  std::printf("| %-12s | %6zu | %5d | %12.0f | %9.2f | %9.1f | %9.1f |\n", server, size,
              connections, r.messages_per_second, r.megabytes_per_second, r.p50_us, r.p99_us);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number becomes 0 here and is then rejected together with zero and negative
  // values.
  const double seconds = argc > 1 ? std::atof(argv[1]) : kDefaultSeconds;
  const int connections = argc > 2 ? std::atoi(argv[2]) : kDefaultConnections;
  if (seconds <= 0 || connections <= 0) {
    std::fprintf(stderr, "usage: %s [seconds per run] [connections]\n", argv[0]);
    return 2;
  }
  // The plain server gets the plug-in's default number of threads, so neither side has more by
  // configuration.
  const unsigned threads = calm_nest::network::kDefaultIoThreads;
  std::printf(
      "echo benchmark: %.1f s per run, %d connections, ping-pong, %u server threads, "
      "first %.0f%% of each run not measured\n\n",
      seconds, connections, threads, kWarmUpShare * 100);
  std::printf("| %-12s | %6s | %5s | %12s | %9s | %9s | %9s |\n", "server", "bytes", "conns",
              "messages/s", "MB/s", "p50 us", "p99 us");
  std::printf(
      "|--------------|--------|-------|--------------|-----------|-----------|-----------|\n");
  std::vector<std::string> ratios;
  // The two servers run one after the other, each in its own scope, so the first is shut down
  // before the second starts and they do not compete for cores.
  for (const size_t size : {kSmallMessage, kLargeMessage}) {
    Result plugin;
    Result plain;
    {
      PluginEchoServer server;
      plugin = LoadClient(server.Port(), size, connections, seconds).Run();
    }
    {
      PlainEchoServer server(threads);
      plain = LoadClient(server.Port(), size, connections, seconds).Run();
    }
    PrintRow("plug-in", size, connections, plugin);
    PrintRow("plain asio", size, connections, plain);
    char line[256];
    // Above 1 means the plug-in is ahead for messages per second but slower for p50 and p99. A
    // plain run without a result gives 0.00 instead of a division by zero.
    std::snprintf(
        line, sizeof(line),
        "%zu bytes: plug-in / plain asio = %.2f (messages/s), %.2f (p50), %.2f (p99)", size,
        plain.messages_per_second > 0 ? plugin.messages_per_second / plain.messages_per_second
                                      : 0.0,
        plain.p50_us > 0 ? plugin.p50_us / plain.p50_us : 0.0,
        plain.p99_us > 0 ? plugin.p99_us / plain.p99_us : 0.0);
    // Kept until the end so that the ratio lines do not break up the table.
    ratios.emplace_back(line);
  }
  std::printf("\n");
  for (const auto& line : ratios) std::printf("%s\n", line.c_str());
  return 0;
}
