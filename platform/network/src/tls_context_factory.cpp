/*
 * Builds a listener's server-side TLS context and picks the certificate it presents. Create first
 * fixes the protocol range, options and ciphers, then looks for the configured certificate and
 * key: both present means they are loaded, one alone is an error, and neither leads to
 * UseSelfSigned. That function generates a pair on first use and shares it among later contexts
 * through function-local statics under a mutex. Failures are logged and reach the caller as
 * nullptr, including exceptions thrown by the Asio wrapper.
 */
#include "tls_context_factory.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/filesystem/operations.hpp>
#include <exception>
#include <mutex>
#include <string>

#include "calm_nest/log.h"

namespace calm_nest::network {

namespace {

constexpr const char* kSelfSignedCommonName = "calmnest";
constexpr const char* kSelfSignedAltNames = "DNS:localhost,IP:127.0.0.1";
// 825 days is 71,280,000 seconds, which fits even a 32-bit long.
constexpr long kSelfSignedValiditySeconds = 825L * 24 * 60 * 60;
// Starting the validity one hour in the past lets a client whose clock runs slightly behind accept
// the dates.
constexpr long kSelfSignedBackdateSeconds = 60L * 60;
// 128 random bits, within the 20 octets X.509 allows for a serial number.
constexpr int kSerialBytes = 16;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct SelfSigned {
  PkeyPtr key;
  X509Ptr cert;
};

// The certificate is passed as both issuer and subject because it signs itself.
bool AddAltNames(X509* cert) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension =
      X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, kSelfSignedAltNames);
  if (extension == nullptr) return false;
  // X509_add_ext stores a copy (-1 appends it), so the local extension is freed whether or not the
  // call succeeded.
  const bool added = X509_add_ext(cert, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

// A fresh ECDSA P-256 key and a self-signed certificate for it; empty pointers on failure.
SelfSigned Generate() {
  SelfSigned result;
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  X509Ptr cert(X509_new());
  if (!key || !cert) return {};
  unsigned char serial[kSerialBytes];
  if (RAND_bytes(serial, sizeof(serial)) != 1) return {};
  serial[0] &= 0x7f;  // a positive serial number
  BIGNUM* serial_number = BN_bin2bn(serial, sizeof(serial), nullptr);
  // Writes into the serial number the certificate already owns, so there is no ASN1_INTEGER to
  // free. BN_free below accepts null, which covers a failed BN_bin2bn.
  const bool serial_set =
      serial_number != nullptr &&
      BN_to_ASN1_INTEGER(serial_number, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(serial_number);
  // Points into `cert` and must not be freed; entries added through it change the subject
  // directly.
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The order matters. The subject is filled before it is copied as the issuer, and signing comes
  // last because the signature covers all the other fields. Version value 2 encodes X.509 v3,
  // which extensions require. X509_sign returns the signature's length, hence the test for > 0
  // instead of == 1.
  const bool ok =
      serial_set && X509_set_version(cert.get(), 2) == 1 &&
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kSelfSignedBackdateSeconds) != nullptr &&
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), kSelfSignedValiditySeconds) != nullptr &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(kSelfSignedCommonName), -1,
                                 -1, 0) == 1 &&
      X509_set_issuer_name(cert.get(), name) == 1 && X509_set_pubkey(cert.get(), key.get()) == 1 &&
      AddAltNames(cert.get()) && X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) return {};
  result.key = std::move(key);
  result.cert = std::move(cert);
  return result;
}

// Installs the process's generated pair into `context`, generating it on first use.
bool UseSelfSigned(SSL_CTX* context) {
  static std::mutex mutex;
  static SelfSigned pair;  // guarded by mutex
  std::lock_guard lock(mutex);
  // A failed generation leaves the key empty, so the next call tries again.
  if (!pair.key) pair = Generate();
  if (!pair.key) return false;
  // The context takes its own references to the certificate and key, so `pair` stays usable for
  // further contexts.
  return SSL_CTX_use_certificate(context, pair.cert.get()) == 1 &&
         SSL_CTX_use_PrivateKey(context, pair.key.get()) == 1;
}

// The error_code overload does not throw; a path whose status cannot be determined counts as
// absent.
bool Exists(const std::string& path) {
  boost::system::error_code ec;
  return boost::filesystem::exists(path, ec);
}

}  // namespace

std::shared_ptr<boost::asio::ssl::context> TlsContextFactory::Create(
    const NetworkSettings& settings) {
  namespace ssl = boost::asio::ssl;
  try {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* native = context->native_handle();
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                         ssl::context::no_tlsv1_1 | ssl::context::no_compression);
    SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1) {
      CALM_LOG(kLogError, "cannot apply the TLS protocol and cipher settings");
      return nullptr;
    }
    const bool have_cert = Exists(settings.tls_cert_file);
    const bool have_key = Exists(settings.tls_key_file);
    // A single existing file is refused, so a half-finished configuration is not silently replaced
    // by the self-signed pair.
    if (have_cert || have_key) {
      if (!have_cert || !have_key) {
        CALM_LOG(kLogError, "TLS certificate \"" + settings.tls_cert_file + "\" and key \"" +
                                settings.tls_key_file + "\" must both exist");
        return nullptr;
      }
      boost::system::error_code ec;
      context->use_certificate_chain_file(settings.tls_cert_file, ec);
      // Skipped after a bad chain so that `ec` keeps the first error. The "key does not match"
      // text appears only when both loads reported success.
      if (!ec) context->use_private_key_file(settings.tls_key_file, ssl::context::pem, ec);
      if (ec || SSL_CTX_check_private_key(native) != 1) {
        CALM_LOG(kLogError, "cannot load the TLS certificate \"" + settings.tls_cert_file +
                                "\" with its key \"" + settings.tls_key_file + "\"" +
                                (ec ? ": " + ec.message() : std::string(": key does not match")));
        return nullptr;
      }
      return context;
    }
    if (!UseSelfSigned(native)) {
      CALM_LOG(kLogError, "cannot generate a self-signed TLS certificate");
      return nullptr;
    }
    CALM_LOG(kLogWarning, "no TLS certificate at \"" + settings.tls_cert_file + "\" / \"" +
                              settings.tls_key_file +
                              "\"; using a generated self-signed certificate for CN=" +
                              kSelfSignedCommonName + " (clients cannot verify it)");
    return context;
  } catch (const std::exception& error) {
    CALM_LOG(kLogError, std::string("cannot create the TLS context: ") + error.what());
    return nullptr;
  }
}

}  // namespace calm_nest::network
