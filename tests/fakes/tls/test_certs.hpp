// Throw-away certificate authorities for tests that speak TLS on loopback.
//
// Everything is generated in memory when a test runs (P-256 keys, SHA-256
// signatures, valid from an hour ago for a day), so nothing secret is ever
// committed and no test depends on a file that can expire. Header-only: a test
// that links OpenSSL (every target that links selvarin_asio does) can use it.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace selvarin::testing {

// A certificate and its private key, both PEM.
struct CertificateAndKey {
  std::string cert_pem;
  std::string key_pem;
};

class TestCertificateAuthority {
 public:
  explicit TestCertificateAuthority(const std::string& name) : key_(new_key()) {
    cert_.reset(X509_new());
    fill(cert_.get(), name, key_.get());
    X509_set_issuer_name(cert_.get(), X509_get_subject_name(cert_.get()));
    add_ext(cert_.get(), cert_.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert_.get(), cert_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert_.get(), cert_.get(), NID_subject_key_identifier, "hash");
    sign(cert_.get());
  }

  // The CA certificate, for a client's trust store.
  std::string cert_pem() const { return to_pem(cert_.get()); }

  // A server certificate for the given names ("localhost") and addresses
  // ("127.0.0.1"), signed by this CA.
  CertificateAndKey issue(const std::vector<std::string>& dns_names,
                          const std::vector<std::string>& ip_addresses) const {
    Key key = new_key();
    Cert leaf(X509_new());
    const std::string common = dns_names.empty() ? ip_addresses.at(0) : dns_names.front();
    fill(leaf.get(), common, key.get());
    X509_set_issuer_name(leaf.get(), X509_get_subject_name(cert_.get()));
    std::string san;
    for (const auto& n : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + n;
    for (const auto& a : ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + a;
    add_ext(cert_.get(), leaf.get(), NID_subject_alt_name, san);
    add_ext(cert_.get(), leaf.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert_.get(), leaf.get(), NID_ext_key_usage, "serverAuth");
    add_ext(cert_.get(), leaf.get(), NID_subject_key_identifier, "hash");
    add_ext(cert_.get(), leaf.get(), NID_authority_key_identifier, "keyid");
    sign(leaf.get());
    return {to_pem(leaf.get()), to_pem(key.get())};
  }

 private:
  struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
  };
  struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
  };
  using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
  using Cert = std::unique_ptr<X509, CertFree>;

  static void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
  }

  static Key new_key() {
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    check(key != nullptr, "key generation");
    return key;
  }

  static void fill(X509* cert, const std::string& common_name, EVP_PKEY* key) {
    X509_set_version(cert, 2);
    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial) == 1, "serial");
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                               0);
  }

  static void add_ext(X509* issuer, X509* subject, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, subject, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    X509_add_ext(subject, ext, -1);
    X509_EXTENSION_free(ext);
  }

  void sign(X509* cert) const { check(X509_sign(cert, key_.get(), EVP_sha256()) > 0, "signing"); }

  template <class Write>
  static std::string pem(Write write) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    check(write(bio.get()) == 1, "PEM output");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
  }
  static std::string to_pem(X509* cert) {
    return pem([&](BIO* b) { return PEM_write_bio_X509(b, cert); });
  }
  static std::string to_pem(EVP_PKEY* key) {
    return pem([&](BIO* b) {
      return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
  }

  Key key_;
  Cert cert_;
};

}  // namespace selvarin::testing
