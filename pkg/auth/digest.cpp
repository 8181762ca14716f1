/*
 * Wraps OpenSSL's SHA-256, random generator and constant-time comparison, and adds hex encoding.
 * The plain and salted hashes share one helper, and the random hex string is built from the random
 * bytes. A failure in OpenSSL's hashing or random generator is thrown as std::runtime_error, so no
 * caller receives a partial digest or unfilled bytes.
 */
#include "pkg/auth/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <stdexcept>

namespace morla::auth {
namespace {

// Hashes `a` followed directly by `b`, with no mark between them: "ab" and "c" give the same
// digest as "a" and "bc".
Sha256Digest Digest(std::string_view a, std::string_view b) {
  Sha256Digest out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int len = 0;
  const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, a.data(), a.size()) == 1 &&
                  EVP_DigestUpdate(ctx, b.data(), b.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == out.size();
  // Freed before the throw, so a failure does not leak it; a null context is accepted here.
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("SHA-256 is not available");
  return out;
}

}  // namespace

// The empty first part adds nothing, so this is the plain SHA-256 of `data`.
Sha256Digest Sha256(std::string_view data) { return Digest({}, data); }

Sha256Digest SaltedSha256(std::string_view salt, std::string_view data) {
  return Digest(salt, data);
}

std::string Sha256Hex(std::string_view data) {
  const Sha256Digest d = Sha256(data);
  return HexEncode(d.data(), d.size());
}

std::string HexEncode(const unsigned char* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // High half first, in lower case: 0xAF becomes "af".
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xf];
  }
  return out;
}

bool IsSha256Hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Unequal lengths return at once; for equal lengths the time does not depend on where the contents
// differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string RandomBytes(std::size_t size) {
  std::string out(size, '\0');
  // RAND_bytes takes an int, so a larger size is refused before the cast could change it.
  if (size > static_cast<std::size_t>(INT_MAX) ||
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(size)) != 1) {
    throw std::runtime_error("the random generator failed");
  }
  return out;
}

// `size` counts bytes, and the text is twice as long: 32 gives 64 digits.
std::string RandomHex(std::size_t size) {
  const std::string bytes = RandomBytes(size);
  return HexEncode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

}  // namespace morla::auth
