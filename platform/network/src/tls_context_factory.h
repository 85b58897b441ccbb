#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>

#include "network_settings.h"

namespace calm_nest::network {

// Mozilla's "intermediate" TLS 1.2 cipher list; TLS 1.3 keeps OpenSSL's default suites.
inline constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";

// Builds the server-side TLS context of a listener: TLS 1.2 and 1.3 only, the cipher list above,
// no renegotiation, no compression. The certificate chain and key come from the files named in
// the settings; when neither file exists, a self-signed certificate generated once per process
// (ECDSA P-256, kept in memory only) is used and a WARNING says so. A configured pair that cannot
// be loaded is an ERROR and yields nullptr. Stateless apart from the generated pair, which a
// mutex guards; callable from any thread. Key material is never logged.
class TlsContextFactory {
 public:
  static std::shared_ptr<boost::asio::ssl::context> Create(const NetworkSettings& settings);
};

}  // namespace calm_nest::network
