#include "test_ca.hpp"

#include <memory>

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace vistrel::connect::testing {
namespace {

struct Free {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
  void operator()(X509* p) const noexcept { X509_free(p); }
  void operator()(BIO* p) const noexcept { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

std::string openssl_error(const char* what) {
  char buf[256] = {};
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  ERR_clear_error();
  return std::string(what) + ": " + buf;
}

bool is_ip(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

std::expected<Cert, std::string> make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key,
                                           const std::vector<std::pair<int, std::string>>& exts) {
  Cert cert(X509_new());
  if (!cert) return std::unexpected(openssl_error("X509_new"));
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return std::unexpected(openssl_error("RAND_bytes"));
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool serial_ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_NAME* name = X509_get_subject_name(cert.get());
  const bool ok =
      serial_ok && X509_set_version(cert.get(), 2) == 1 && X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) &&
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600) && X509_set_pubkey(cert.get(), key) == 1 &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0) ==
          1 &&
      X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer ? issuer : cert.get())) == 1;
  if (!ok) return std::unexpected(openssl_error("certificate fields"));
  for (const auto& [nid, value] : exts) {
    if (!add_ext(cert.get(), issuer ? issuer : cert.get(), nid, value)) {
      return std::unexpected(openssl_error(("certificate extension " + value).c_str()));
    }
  }
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) <= 0) return std::unexpected(openssl_error("X509_sign"));
  return cert;
}

template <class Write>
std::string to_pem(Write write) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  if (!bio || !write(bio.get())) return {};
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

std::expected<TestCertificates, std::string> make_test_certificates(const std::vector<std::string>& hosts) {
  Key ca_key(EVP_EC_gen("P-256"));
  Key leaf_key(EVP_EC_gen("P-256"));
  if (!ca_key || !leaf_key) return std::unexpected(openssl_error("EC key generation"));
  auto ca = make_cert(ca_key.get(), "Vistrel test CA", nullptr, ca_key.get(),
                      {{NID_basic_constraints, "critical,CA:TRUE"},
                       {NID_key_usage, "critical,keyCertSign,cRLSign"},
                       {NID_subject_key_identifier, "hash"}});
  if (!ca) return std::unexpected(ca.error());
  std::string san;
  for (const auto& h : hosts) {
    if (h.empty() || h.find_first_of(",\r\n") != std::string::npos) {
      return std::unexpected("not a host name for a certificate: " + h);
    }
    san += (is_ip(h) ? "IP:" : "DNS:") + h + ",";
  }
  san += "DNS:*.test,DNS:localhost,IP:127.0.0.1";
  auto leaf = make_cert(leaf_key.get(), hosts.empty() ? "localhost" : hosts.front().c_str(), ca->get(), ca_key.get(),
                        {{NID_basic_constraints, "critical,CA:FALSE"},
                         {NID_key_usage, "critical,digitalSignature"},
                         {NID_ext_key_usage, "serverAuth"},
                         {NID_subject_alt_name, san},
                         {NID_authority_key_identifier, "keyid"}});
  if (!leaf) return std::unexpected(leaf.error());
  TestCertificates out;
  out.ca_pem = to_pem([&](BIO* b) { return PEM_write_bio_X509(b, ca->get()) == 1; });
  out.leaf_pem = to_pem([&](BIO* b) { return PEM_write_bio_X509(b, leaf->get()) == 1; });
  out.leaf_key_pem = to_pem(
      [&](BIO* b) { return PEM_write_bio_PrivateKey(b, leaf_key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1; });
  if (out.ca_pem.empty() || out.leaf_pem.empty() || out.leaf_key_pem.empty()) {
    return std::unexpected(openssl_error("PEM encoding"));
  }
  return out;
}

}  // namespace vistrel::connect::testing
