// SHA-1, SHA-256 and SHA-512 digests over OpenSSL libcrypto, streamed or in one call, and
// lower-case hex encoding.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace ovl {

enum class HashAlgo { SHA1, SHA256, SHA512 };

// "sha1", "sha256" or "sha512".
std::string_view HashName(HashAlgo algo);

// A running digest. Move-only; Update may be called any number of times before HexDigest.
class Hasher {
 public:
  explicit Hasher(HashAlgo algo);
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  ~Hasher();

  HashAlgo Algo() const { return algo_; }
  void Update(std::string_view data);
  // Finishes the digest and returns it as lower-case hex; the hasher starts over afterwards.
  std::string HexDigest();

 private:
  struct state;
  HashAlgo algo_;
  std::unique_ptr<state> s_;
};

// Lower-case hex of raw bytes.
std::string Hex(std::span<const unsigned char> bytes);
inline std::string Hex(std::string_view bytes) {
  return Hex(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

// The digest of data in one call, as lower-case hex.
std::string HashHex(HashAlgo algo, std::string_view data);

}  // namespace ovl
