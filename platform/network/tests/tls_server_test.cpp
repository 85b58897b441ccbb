/*
 * Drives an `SslServer` over loopback and checks which TLS versions it serves, how it limits and
 * times out handshakes, how it reads a PROXY header and where its certificate comes from. The
 * fixture starts the server on a free port, and accepted connections come out of an `Acceptor`, so
 * a null `Next()` means that no handshake got through. Real handshakes are made by a Boost.Asio
 * client, while silent or malformed peers use the plain TCP client. Error codes convert to true on
 * failure, so `ASSERT_FALSE` around a client call asserts success.
 */
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "network_test_support.h"
#include "temp_dir.h"
#include "test_client.h"

namespace calm_nest::network::test {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using calm_nest::test::TempDir;

// A TLS client whose every operation runs on its own io_context for a bounded time.
class TlsTestClient {
 public:
  // `legacy` lowers the client's security level so that it can really offer old protocols.
  TlsTestClient(int min_version, int max_version, bool legacy = false)
      : m_context(ssl::context::tls_client) {
    SSL_CTX* native = m_context.native_handle();
    if (legacy) {
      // OpenSSL's higher security levels reject the SHA-1 based signatures of TLS 1.0 and 1.1, so
      // without level 0 the client would fail by itself before the server could refuse it.
      SSL_CTX_set_security_level(native, 0);
      SSL_CTX_set_cipher_list(native, "DEFAULT:@SECLEVEL=0");
    }
    // Equal bounds pin the client to one version. All context settings have to come before the
    // stream is created below, because the stream's SSL object copies them at that point.
    SSL_CTX_set_min_proto_version(native, min_version);
    SSL_CTX_set_max_proto_version(native, max_version);
    // The servers here present self-signed certificates, which verification would reject; tests
    // that care about the certificate look at its common name instead.
    m_context.set_verify_mode(ssl::verify_none);
    m_stream = std::make_unique<ssl::stream<tcp::socket>>(m_io, m_context);
  }

  // `before` goes out on the socket ahead of the handshake (a balancer's PROXY header).
  boost::system::error_code ConnectAndHandshake(uint16_t port, const std::string& before = {}) {
    // The connect and the plain write are synchronous; only the handshake goes through `Run` and
    // its time limit.
    boost::system::error_code error;
    m_stream->lowest_layer().connect({asio::ip::address_v4::loopback(), port}, error);
    if (error) return error;
    // `next_layer()` is the bare TCP socket, so these bytes travel unencrypted ahead of the
    // ClientHello.
    if (!before.empty()) asio::write(m_stream->next_layer(), asio::buffer(before), error);
    if (error) return error;
    return Run([&](auto done) { m_stream->async_handshake(ssl::stream_base::client, done); });
  }

  boost::system::error_code Write(const std::string& text) {
    // The buffer refers to `text` without copying it. That holds because `Run` returns only after
    // the handler has run or the operation has been cancelled and drained.
    return Run([&](auto done) {
      asio::async_write(*m_stream, asio::buffer(text),
                        [done](const boost::system::error_code& e, size_t) { done(e); });
    });
  }

  std::optional<std::string> Read(size_t size) {
    std::string out(size, '\0');
    const auto error = Run([&](auto done) {
      // `async_read` succeeds only once the whole buffer is filled, so a connection that ends
      // after fewer than `size` bytes gives an error and the partial data is dropped.
      asio::async_read(*m_stream, asio::buffer(out),
                       [done](const boost::system::error_code& e, size_t) { done(e); });
    });
    if (error) return std::nullopt;
    return out;
  }

  std::string Version() { return SSL_get_version(m_stream->native_handle()); }

  std::string PeerCommonName() {
    // The `get1` call hands over a reference of its own, released below once the name has been
    // copied out. Without a certificate or a common name the result is an empty string.
    X509* cert = SSL_get1_peer_certificate(m_stream->native_handle());
    if (cert == nullptr) return {};
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof(name));
    X509_free(cert);
    return name;
  }

 private:
  // Turns one asynchronous operation into a blocking call: `start` launches it with a handler that
  // stores the outcome, then the io_context runs on the calling thread until the work is done or
  // `kIoTimeout` passes.
  template <typename Start>
  boost::system::error_code Run(Start start) {
    std::optional<boost::system::error_code> result;
    start([&](const boost::system::error_code& error) { result = error; });
    // An io_context that ran out of work in an earlier call stays stopped, and `run_for` would
    // return at once without this restart.
    m_io.restart();
    m_io.run_for(kIoTimeout);
    // No result means the time ran out with the operation still pending. Its handler refers to
    // `result` and to the caller's buffers, so the socket is closed to abort it and the context
    // runs again to deliver that handler before these go out of scope. The client cannot be used
    // afterwards.
    if (!result) {
      boost::system::error_code ignored;
      m_stream->lowest_layer().close(ignored);
      m_io.restart();
      m_io.run_for(kIoTimeout);
      return asio::error::timed_out;
    }
    return *result;
  }

  // Order matters: members are destroyed in reverse, so the stream goes before the SSL context and
  // the io_context it refers to.
  asio::io_context m_io;
  ssl::context m_context;
  std::unique_ptr<ssl::stream<tcp::socket>> m_stream;
};

// Shared setup for the server tests. The temporary directory starts without certificate files, and
// each test decides whether to create both, one or neither before starting the server.
class TlsServerTest : public ::testing::Test {
 protected:
  NetworkSettings Settings() {
    NetworkSettings settings = LoopbackSettings();
    settings.tls_cert_file = (m_dir.Path() / "server.crt").string();
    settings.tls_key_file = (m_dir.Path() / "server.key").string();
    return settings;
  }

  // Port 0 lets the system pick a free port, which is known only after `Start` succeeds. On
  // failure `m_port` stays 0 and `m_server` remains set, so `TearDown` also calls `Stop` on a
  // server that did not start.
  bool StartServer(NetworkSettings settings) {
    m_server = std::make_shared<SslServer>(settings);
    m_acceptor = std::make_unique<Acceptor>(m_server);
    if (!m_server->Start(0, m_acceptor->Notifier())) return false;
    m_port = m_server->GetLocalPort();
    return true;
  }

  void TearDown() override {
    if (m_server) m_server->Stop();
  }

  // Declared first, so it exists before the server and the acceptor and is destroyed after them;
  // tests read the server's log lines from it.
  InProcessCore m_core;
  TempDir m_dir;
  std::shared_ptr<SslServer> m_server;
  std::unique_ptr<Acceptor> m_acceptor;
  uint16_t m_port = 0;
};

// One protocol version: `name` becomes the test's suffix, `version` is the OpenSSL constant and
// `expected` is the spelling `SSL_get_version` returns.
struct VersionCase {
  const char* name;
  int version;
  const char* expected;
};

class TlsVersionTest : public TlsServerTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(TlsVersionTest, HandshakeAndTrafficBothWays) {
  ASSERT_TRUE(StartServer(Settings()));
  TlsTestClient client(GetParam().version, GetParam().version);
  ASSERT_FALSE(client.ConnectAndHandshake(m_port));
  EXPECT_EQ(client.Version(), GetParam().expected);
  auto connection = m_acceptor->Next();
  ASSERT_NE(connection, nullptr);
  EXPECT_TRUE(connection->IsSecure());
  std::ostringstream parameters;
  // The server side has to report the same version as the client, so both ends are known to agree.
  connection->PrintParameters(parameters);
  EXPECT_NE(parameters.str().find(GetParam().expected), std::string::npos) << parameters.str();

  Owner owner(connection);
  owner.Attach();
  ASSERT_FALSE(client.Write("hello over tls"));
  // "hello over tls" is 14 bytes. Waiting for the count first matters because TCP may deliver the
  // text in several pieces.
  ASSERT_TRUE(owner.WaitBytes(14));
  EXPECT_EQ(owner.Received(), Bytes("hello over tls"));
  EXPECT_EQ(connection->Write(Bytes("answer")), 6);
  EXPECT_EQ(client.Read(6), "answer");
}

// GoogleTest allows only letters, digits and underscores in these suffixes, hence "Tls12" and not
// "TLSv1.2".
INSTANTIATE_TEST_SUITE_P(Versions, TlsVersionTest,
                         ::testing::Values(VersionCase{"Tls12", TLS1_2_VERSION, "TLSv1.2"},
                                           VersionCase{"Tls13", TLS1_3_VERSION, "TLSv1.3"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A server that accepts anything from TLS 1.0 up, to prove the legacy client really speaks the
// old version.
bool PermissiveServerAccepts(int version) {
  asio::io_context io;
  ssl::context context(ssl::context::tls_server);
  SSL_CTX* native = context.native_handle();
  SSL_CTX_set_security_level(native, 0);
  SSL_CTX_set_cipher_list(native, "DEFAULT:@SECLEVEL=0");
  SSL_CTX_set_min_proto_version(native, TLS1_VERSION);
  // A throwaway self-signed P-256 certificate, valid for 3600 seconds from now; version value 2
  // denotes X.509 v3.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX_use_certificate(native, cert);
  SSL_CTX_use_PrivateKey(native, key);
  // The context holds its own references to the certificate and the key, so both can be released
  // here.
  X509_free(cert);
  EVP_PKEY_free(key);
  // The acceptor is already listening once constructed, so the client may connect before the
  // server thread runs and simply waits in the backlog.
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  const uint16_t port = acceptor.local_endpoint().port();
  ssl::stream<tcp::socket> server(io, context);
  bool accepted = false;
  acceptor.async_accept(server.lowest_layer(), [&](const boost::system::error_code& error) {
    if (!error) {
      server.async_handshake(ssl::stream_base::server,
                             [&](const boost::system::error_code& e) { accepted = !e; });
    }
  });
  // `run_for` returns as soon as the handshake has ended either way, or after `kIoTimeout`.
  // `accepted` is written on this thread and read only after the join, so it needs no lock.
  std::thread server_thread([&] { io.run_for(kIoTimeout); });
  TlsTestClient client(version, version, true);
  const bool client_ok = !client.ConnectAndHandshake(port);
  server_thread.join();
  return client_ok && accepted;
}

class TlsOldVersionTest : public TlsServerTest,
                          public ::testing::WithParamInterface<VersionCase> {};

TEST_P(TlsOldVersionTest, IsRefused) {
  // Checked first, because a refusal proves something about the server only if the same client
  // settings succeed elsewhere. Otherwise a client unable to offer the version would make the test
  // pass.
  ASSERT_TRUE(PermissiveServerAccepts(GetParam().version))
      << "the test client cannot offer " << GetParam().expected << " here";
  ASSERT_TRUE(StartServer(Settings()));
  TlsTestClient client(GetParam().version, GetParam().version, true);
  EXPECT_TRUE(client.ConnectAndHandshake(m_port));
  EXPECT_EQ(m_acceptor->Next(std::chrono::milliseconds(200)), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Versions, TlsOldVersionTest,
                         ::testing::Values(VersionCase{"Tls10", TLS1_VERSION, "TLSv1"},
                                           VersionCase{"Tls11", TLS1_1_VERSION, "TLSv1.1"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Connections still in their handshake count against MAX_CONNECTIONS: two silent peers fill a cap
// of two, and the next connection is closed at once.
TEST_F(TlsServerTest, PendingHandshakesCountTowardsTheConnectionCap) {
  NetworkSettings settings = Settings();
  settings.max_connections = 2;
  ASSERT_TRUE(StartServer(settings));
  TestClient first;
  TestClient second;
  // Neither peer sends a byte, so both stay in the handshake and keep their places while they are
  // in scope.
  ASSERT_TRUE(first.Connect(m_port));
  ASSERT_TRUE(second.Connect(m_port));
  TestClient refused;
  // Connecting still succeeds, since the kernel completes the TCP handshake before the server
  // decides; the refusal shows only as the close that follows.
  ASSERT_TRUE(refused.Connect(m_port));
  EXPECT_TRUE(refused.WaitClosed());
  EXPECT_TRUE(m_core.WaitForLog("connection limit of 2 reached"));
}

TEST_F(TlsServerTest, SilentPeerIsClosedAfterTheHandshakeTimeout) {
  // Long enough for a legitimate handshake on a loaded sanitizer build.
  constexpr uint32_t kHandshakeTimeoutMs = 1500;
  NetworkSettings settings = Settings();
  settings.tls_handshake_timeout_ms = kHandshakeTimeoutMs;
  ASSERT_TRUE(StartServer(settings));
  TestClient silent;
  ASSERT_TRUE(silent.Connect(m_port));
  // `WaitClosed` allows 10 seconds by default, well beyond the 1.5 second handshake limit.
  EXPECT_TRUE(silent.WaitClosed());
  EXPECT_EQ(m_acceptor->Next(std::chrono::milliseconds(100)), nullptr);
  // A peer that finishes its handshake in time is unaffected by the timer.
  TlsTestClient client(TLS1_2_VERSION, TLS1_3_VERSION);
  ASSERT_FALSE(client.ConnectAndHandshake(m_port));
  auto connection = m_acceptor->Next();
  ASSERT_NE(connection, nullptr);
  // Past the moment the handshake timer would have closed it.
  std::this_thread::sleep_for(std::chrono::milliseconds(kHandshakeTimeoutMs + 500));
  EXPECT_TRUE(connection->IsConnected());
  // Sent before an owner is attached, so the 10 bytes have to be kept until `Attach` and still
  // arrive.
  EXPECT_FALSE(client.Write("still here"));
  Owner owner(connection);
  owner.Attach();
  EXPECT_TRUE(owner.WaitBytes(10));
}

// A balancer's PROXY header comes before the TLS handshake, which then runs as always; the
// header's address is the peer's.
TEST_F(TlsServerTest, AProxyHeaderBeforeTheHandshakeNamesThePeer) {
  NetworkSettings settings = Settings();
  settings.proxy_protocol_from = {*ParseNetwork("127.0.0.1")};
  m_server = std::make_shared<SslServer>(settings);
  // The role is set between construction and `Start`, which `StartServer` leaves no room for, so
  // the server is set up by hand. `m_port` stays 0 here and the port is asked from the server.
  m_server->SetRole(ListenerRole::kDeviceTls);
  m_acceptor = std::make_unique<Acceptor>(m_server);
  ASSERT_TRUE(m_server->Start(0, m_acceptor->Notifier()));
  TlsTestClient client(TLS1_2_VERSION, TLS1_3_VERSION);
  ASSERT_FALSE(client.ConnectAndHandshake(m_server->GetLocalPort(),
                                          "PROXY TCP6 2001:db8::7 ::1 40003 543\r\n"));
  auto connection = m_acceptor->Next();
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(connection->GetIp(), "2001:db8::7");
  EXPECT_FALSE(client.Write("through"));
  Owner owner(connection);
  owner.Attach();
  ASSERT_TRUE(owner.WaitBytes(7));
  EXPECT_EQ(owner.Received(), Bytes("through"));
}

TEST_F(TlsServerTest, GarbageInsteadOfAHandshakeIsClosed) {
  ASSERT_TRUE(StartServer(Settings()));
  TestClient peer;
  ASSERT_TRUE(peer.Connect(m_port));
  // A TLS connection opens with a handshake record, whose first byte is 0x16; this text starts
  // with "G", so it cannot be taken for a ClientHello.
  ASSERT_TRUE(peer.Send(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
  EXPECT_TRUE(peer.WaitClosed());
  EXPECT_EQ(m_acceptor->Next(std::chrono::milliseconds(100)), nullptr);
}

TEST_F(TlsServerTest, WithoutCertificateFilesUsesAGeneratedOneAndWarns) {
  ASSERT_TRUE(StartServer(Settings()));
  const auto logs = m_core.Logs();
  const bool warned = std::any_of(logs.begin(), logs.end(), [](const auto& line) {
    return line.level == kLogWarning && line.text.find("self-signed") != std::string::npos;
  });
  EXPECT_TRUE(warned);
  // Generating the pair must not leak the private key in PEM form into any log line.
  for (const auto& line : logs) {
    EXPECT_EQ(line.text.find("PRIVATE KEY"), std::string::npos);
  }
  TlsTestClient client(TLS1_2_VERSION, TLS1_3_VERSION);
  ASSERT_FALSE(client.ConnectAndHandshake(m_port));
  EXPECT_EQ(client.PeerCommonName(), "calmnest");
}

TEST_F(TlsServerTest, UsesTheConfiguredCertificate) {
  const NetworkSettings settings = Settings();
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
      "-nodes -days 2 -subj /CN=configured-test -keyout " +
      settings.tls_key_file + " -out " + settings.tls_cert_file + " >/dev/null 2>&1";
  // A non-zero status covers a missing tool as well as a failed run; either way the test is
  // skipped, not failed.
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "openssl command not available";
  ASSERT_TRUE(StartServer(settings));
  EXPECT_FALSE(m_core.HasLog("self-signed"));
  TlsTestClient client(TLS1_2_VERSION, TLS1_3_VERSION);
  ASSERT_FALSE(client.ConnectAndHandshake(m_port));
  EXPECT_EQ(client.PeerCommonName(), "configured-test");
}

// Both files exist but neither parses. The start has to fail instead of falling back to a
// generated certificate, which would hide the broken configuration.
TEST_F(TlsServerTest, UnusableCertificateFilesFailTheStart) {
  const NetworkSettings settings = Settings();
  m_dir.Write("server.crt", "not a certificate");
  m_dir.Write("server.key", "not a key");
  EXPECT_FALSE(StartServer(settings));
  EXPECT_TRUE(m_core.HasLog("cannot load the TLS certificate"));
  EXPECT_TRUE(m_core.HasLog("no usable TLS certificate"));
}

// With only one of the two files the listener does not fall back to a generated pair.
class TlsOneFileTest : public TlsServerTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(TlsOneFileTest, RefusesToStart) {
  const NetworkSettings settings = Settings();
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
      "-nodes -days 2 -subj /CN=one-file-test -keyout " +
      settings.tls_key_file + " -out " + settings.tls_cert_file + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "openssl command not available";
  // A valid pair is made first and one file then removed, so the missing file is the only reason
  // left for the start to fail.
  boost::filesystem::remove(m_dir.Path() / GetParam());
  EXPECT_FALSE(StartServer(settings));
  EXPECT_TRUE(m_core.HasLog("no usable TLS certificate"));
  EXPECT_FALSE(m_core.HasLog("self-signed"));
}

INSTANTIATE_TEST_SUITE_P(Missing, TlsOneFileTest, ::testing::Values("server.crt", "server.key"),
                         [](const auto& info) {
                           // The parameter names the file that is removed, so "server.crt" gives
                           // "OnlyTheKey". Wrapping it in `std::string` compares the text and not
                           // the pointers.
                           return std::string(info.param == std::string("server.crt")
                                                  ? "OnlyTheKey"
                                                  : "OnlyTheCertificate");
                         });

}  // namespace
}  // namespace calm_nest::network::test
