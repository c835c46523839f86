/*
 * Builds a self-signed CA and a server certificate under it, in memory, each with its own P-256
 * key. MakeTLS keeps a fixed order of keys, names and extensions, then signature, because a
 * signature covers what the certificate holds when it is made. The CA comes first, since the
 * server certificate takes its issuer name and key identifier from it. Only the CA is also written
 * out as PEM.
 */
#include "loopback/tls.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

namespace ovl::testbed {
namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "testbed TLS: %s failed\n", what);
    std::abort();
  }
}

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies both certificates: "hash" is computed from cert's public key, and "keyid"
  // is taken from issuer's subject key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* newCert(EVP_PKEY* key, const char* cn, long serial) {
  X509* c = X509_new();
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Starting an hour back tolerates clocks that differ a little.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 30L * 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  return c;
}

}  // namespace

TLSMaterial MakeTLS() {
  TLSMaterial m;
  m.caKey.reset(EVP_EC_gen("P-256"));
  m.key.reset(EVP_EC_gen("P-256"));
  check(m.caKey && m.key, "key generation");

  m.ca.reset(newCert(m.caKey.get(), "Orvessa testbed CA", 1));
  X509_set_issuer_name(m.ca.get(), X509_get_subject_name(m.ca.get()));
  addExt(m.ca.get(), m.ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExt(m.ca.get(), m.ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must be in place before the server certificate asks for "keyid" below.
  addExt(m.ca.get(), m.ca.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(m.ca.get(), m.caKey.get(), EVP_sha256()) > 0, "CA signature");

  m.cert.reset(newCert(m.key.get(), "localhost", 2));
  X509_set_issuer_name(m.cert.get(), X509_get_subject_name(m.ca.get()));
  addExt(m.cert.get(), m.ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExt(m.cert.get(), m.ca.get(), NID_key_usage, "critical,digitalSignature");
  addExt(m.cert.get(), m.ca.get(), NID_ext_key_usage, "serverAuth");
  addExt(m.cert.get(), m.ca.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
  addExt(m.cert.get(), m.ca.get(), NID_authority_key_identifier, "keyid");
  check(X509_sign(m.cert.get(), m.caKey.get(), EVP_sha256()) > 0, "certificate signature");

  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, m.ca.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The bytes belong to bio, so they are copied before it is freed.
  m.caPEM.assign(data, static_cast<size_t>(n));
  BIO_free(bio);
  return m;
}

}  // namespace ovl::testbed
