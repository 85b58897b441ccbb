/*
 * Generates a fresh P-256 key, wraps it in a certificate signed with that same key, and returns
 * both as PEM text. Each OpenSSL object it creates sits in a unique_ptr with the matching free
 * function, so an exception from Check halfway through still releases what exists by then. Names,
 * validity, public key and extensions have to be set before X509_sign, because the signature
 * covers them.
 */
#include "test_certificate.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace calm_nest::tools::test {

namespace {

// Starting an hour in the past keeps the certificate valid for a peer whose clock runs slightly
// behind.
constexpr long kValidBeforeSeconds = 3600;
constexpr long kValidForSeconds = 24 * 3600;
constexpr long kSerial = 1;
// The version field counts from zero, so 2 stands for version 3, the one that permits extensions.
constexpr int kX509Version3 = 2;

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("OpenSSL failed: ") + what);
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, which has no terminating null, hence the copy by
  // size while the BIO is alive.
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

void AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The certificate is its own issuer, so it fills both roles.
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  Check(extension != nullptr, "extension");
  // X509_add_ext stores a duplicate; the local pointer still frees its own extension.
  Check(X509_add_ext(cert, extension.get(), -1) == 1, "add extension");
}

}  // namespace

TestCertificate MakeSelfSignedCertificate() {
  KeyPtr key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "key generation");
  CertPtr cert(X509_new());
  Check(cert != nullptr, "certificate");
  Check(X509_set_version(cert.get(), kX509Version3) == 1, "version");
  Check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), kSerial) == 1, "serial");
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kValidBeforeSeconds);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidForSeconds);
  Check(X509_set_pubkey(cert.get(), key.get()) == 1, "public key");
  // This name belongs to the certificate: edits take effect in place, and it must not be freed
  // here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                                   0) == 1,
        "subject");
  Check(X509_set_issuer_name(cert.get(), name) == 1, "issuer");
  AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  // X509_sign returns the signature's length, so success is any positive number.
  Check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signature");

  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_X509(cert_bio.get(), cert.get()) == 1, "certificate PEM");
  // Without a cipher and passphrase the key is written unencrypted, so a reader needs no password.
  Check(PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) ==
            1,
        "key PEM");
  return {BioText(cert_bio.get()), BioText(key_bio.get())};
}

}  // namespace calm_nest::tools::test
