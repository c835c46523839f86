// A throw-away certificate authority and a server certificate it signs for 127.0.0.1, ::1 and
// localhost, made in memory with OpenSSL.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace ovl::testbed {

struct TLSMaterial {
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> caKey{nullptr, EVP_PKEY_free};
  std::unique_ptr<X509, void (*)(X509*)> ca{nullptr, X509_free};
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key{nullptr, EVP_PKEY_free};
  std::unique_ptr<X509, void (*)(X509*)> cert{nullptr, X509_free};
  std::string caPEM;
};

// Aborts on failure: tests cannot go on without it.
TLSMaterial MakeTLS();

}  // namespace ovl::testbed
