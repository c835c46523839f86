/*
 * Each Hasher owns a libcrypto context through its hidden state. The constructor sets the context
 * up, Update feeds it, and HexDigest finishes it, sets it up again and passes the raw bytes to
 * Hex. A failed setup in the constructor aborts the process instead of reporting an error.
 */
#include "base/hash.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace ovl {
namespace {

// Fetched once: an implicit fetch on every initialisation costs more than small files do.
const EVP_MD* md(HashAlgo algo) {
  static EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  static EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static EVP_MD* sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  const EVP_MD* m = algo == HashAlgo::SHA1 ? sha1 : algo == HashAlgo::SHA256 ? sha256 : sha512;
  if (!m) std::abort();  // libcrypto without its default provider
  return m;
}

}  // namespace

std::string_view HashName(HashAlgo algo) {
  switch (algo) {
    case HashAlgo::SHA1: return "sha1";
    case HashAlgo::SHA256: return "sha256";
    case HashAlgo::SHA512: return "sha512";
  }
  return "";
}

struct Hasher::state {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~state() { EVP_MD_CTX_free(ctx); }
};

Hasher::Hasher(HashAlgo algo) : algo_(algo), s_(std::make_unique<state>()) {
  if (!s_->ctx || EVP_DigestInit_ex(s_->ctx, md(algo), nullptr) != 1) std::abort();
}
// A moved-from Hasher holds no state, so Update and HexDigest must not be called on it until it is
// assigned again.
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;
Hasher::~Hasher() = default;

void Hasher::Update(std::string_view data) {
  if (!data.empty()) EVP_DigestUpdate(s_->ctx, data.data(), data.size());
}

std::string Hasher::HexDigest() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(s_->ctx, out, &n);
  // A finished context takes no more data until it is set up again.
  EVP_DigestInit_ex(s_->ctx, md(algo_), nullptr);
  return Hex(std::span<const unsigned char>(out, n));
}

std::string Hex(std::span<const unsigned char> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // High nibble first: 0xaf splits into 10 and 15, written as "af".
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  return out;
}

std::string HashHex(HashAlgo algo, std::string_view data) {
  Hasher h(algo);
  h.Update(data);
  return h.HexDigest();
}

}  // namespace ovl
