/*
 * Gives tests a blocking HTTP POST, built from an asynchronous write and read on a private
 * io_context.
 */
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace calm_nest::self_check::test {

struct HttpAnswer {
  unsigned status = 0;
  std::string body;
};

// One HTTP/1.1 POST over a fresh loopback connection, bounded in time; nothing when the connection
// or the exchange fails.
inline std::optional<HttpAnswer> HttpPost(uint16_t port, const std::string& target,
                                          const std::string& body) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace http = boost::beast::http;
  constexpr std::chrono::seconds kExchangeTimeout{10};

  asio::io_context io;
  beast::tcp_stream stream(io);
  boost::system::error_code error;
  stream.socket().connect({asio::ip::address_v4::loopback(), port}, error);
  if (error) return std::nullopt;

  http::request<http::string_body> request{http::verb::post, target, 11};
  request.set(http::field::host, "localhost");
  request.body() = body;
  request.keep_alive(false);
  // Sets Content-Length from the body, so it has to come after the body is assigned.
  request.prepare_payload();
  http::response<http::string_body> response;
  beast::flat_buffer buffer;
  // Stays empty until the exchange ends: a failed write stores its error and starts no read,
  // otherwise the read stores its outcome.
  std::optional<boost::system::error_code> result;
  // One deadline for write and read together. The stream applies it only to asynchronous
  // operations, which is why a blocking helper uses them.
  stream.expires_after(kExchangeTimeout);
  http::async_write(stream, request, [&](const boost::system::error_code& written, size_t) {
    if (written) {
      result = written;
      return;
    }
    http::async_read(stream, buffer, response,
                     [&](const boost::system::error_code& read, size_t) { result = read; });
  });
  // Returns once no operation is pending, so the handlers' references to these locals stay valid
  // throughout.
  io.run();
  if (!result || *result) return std::nullopt;
  return HttpAnswer{response.result_int(), response.body()};
}

}  // namespace calm_nest::self_check::test
