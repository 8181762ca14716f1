/*
 * Makes and checks bcrypt hashes with crypt_rn, the variant that works in a buffer of the caller.
 * Both directions go through IsBcryptHash: VerifyPassword uses it on the stored hash before any
 * hashing, HashPassword on the result before handing it out. Passwords are screened first for what
 * a C string cannot carry and for length.
 */
#include "pkg/auth/password.h"

#include <crypt.h>

#include <memory>

#include "pkg/auth/digest.h"

namespace morla::auth {
namespace {

bool IsBcryptChar(char c) {
  return c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9');
}

}  // namespace

// The fixed length is 7 characters of prefix, as in "$2b$12$", plus 53 of salt and digest. Testing
// it first makes the fixed indexes below valid.
bool IsBcryptHash(std::string_view text) {
  if (text.size() != 60) return false;
  if (text[0] != '$' || text[1] != '2' || text[3] != '$' || text[6] != '$') return false;
  if (text[2] != 'a' && text[2] != 'b' && text[2] != 'y') return false;
  if (text[4] < '0' || text[4] > '9' || text[5] < '0' || text[5] > '9') return false;
  const int cost = (text[4] - '0') * 10 + (text[5] - '0');
  if (cost < 4 || cost > 31) return false;
  for (char c : text.substr(7)) {
    if (!IsBcryptChar(c)) return false;
  }
  return true;
}

bool VerifyPassword(std::string_view password, std::string_view hash) {
  // crypt picks its algorithm from the start of the setting, so this test keeps other schemes such
  // as "$6$" from being computed at all.
  if (!IsBcryptHash(hash)) return false;
  if (password.size() > kMaxOfferedPasswordBytes) return false;
  if (password.find('\0') != std::string_view::npos) return false;
  // A string_view need not end in a NUL, which crypt_rn relies on, hence the two copies.
  const std::string phrase(password);
  // The whole stored hash serves as the setting: crypt takes the variant, cost and salt from its
  // start, so the same password gives the same text again.
  const std::string setting(hash);
  // crypt_data is too large to put on a thread's stack lightly; make_unique also zeroes it.
  auto data = std::make_unique<crypt_data>();
  const char* computed = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof *data);
  if (computed == nullptr) return false;
  return ConstantTimeEqual(computed, hash);
}

// The first rule broken decides the error, and value stays empty on failure. The range check on
// cost also protects the cast to unsigned long below, which would turn a negative cost into a huge
// one.
Result<std::string> HashPassword(std::string_view password, int cost) {
  Result<std::string> r;
  if (password.empty()) {
    r.err = Error(ErrorKind::kInvalidInput, "the password is empty");
  } else if (password.find('\0') != std::string_view::npos) {
    r.err = Error(ErrorKind::kInvalidInput, "the password holds a NUL byte");
  } else if (password.size() > kMaxHashedPasswordBytes) {
    r.err = Error(ErrorKind::kInvalidInput, "the password is longer than " +
                                                std::to_string(kMaxHashedPasswordBytes) +
                                                " bytes (bcrypt ignores the rest)");
  } else if (cost < 4 || cost > 31) {
    r.err = Error(ErrorKind::kInvalidInput, "the cost must be between 4 and 31");
  }
  if (r.err) return r;
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null pointer with length 0 makes libxcrypt draw the salt's random bytes from the system
  // itself.
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting,
                       sizeof setting) == nullptr) {
    r.err = Error("cannot make a bcrypt salt");
    return r;
  }
  const std::string phrase(password);
  auto data = std::make_unique<crypt_data>();
  const char* computed = crypt_rn(phrase.c_str(), setting, data.get(), sizeof *data);
  if (computed == nullptr || !IsBcryptHash(computed)) {
    r.err = Error("bcrypt hashing failed");
    return r;
  }
  // computed points into *data, so the text is copied into the result before data is freed.
  r.value = computed;
  return r;
}

}  // namespace morla::auth
