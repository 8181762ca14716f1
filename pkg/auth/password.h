#pragma once

// bcrypt password hashes through the system's crypt library (libxcrypt).

#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace morla::auth {

// The cost new hashes get: 2^12 rounds, about a quarter of a second on a server core.
inline constexpr int kDefaultBcryptCost = 12;
// bcrypt reads only this many bytes of a password; longer ones are refused when a
// hash is made, so that nobody believes the rest counts.
inline constexpr std::size_t kMaxHashedPasswordBytes = 72;
// A password offered at login beyond this size is wrong without being hashed.
inline constexpr std::size_t kMaxOfferedPasswordBytes = 1024;

// Whether `text` has the form of a bcrypt hash: "$2a$", "$2b$" or "$2y$", a cost of
// two digits from 04 to 31, "$", and 53 characters of bcrypt's base-64 alphabet.
bool IsBcryptHash(std::string_view text);

// Whether `password` matches `hash`. False for anything that is not a bcrypt hash,
// for a password with a NUL byte or above kMaxOfferedPasswordBytes. The comparison of
// the computed and the stored hash takes the same time wherever they differ. Slow by
// design (the hash's cost): call it off the I/O threads.
bool VerifyPassword(std::string_view password, std::string_view hash);

// A new "$2b$" hash of `password` with a random salt. Fails for an empty password,
// one with a NUL byte, one above kMaxHashedPasswordBytes, or a cost outside 4..31.
Result<std::string> HashPassword(std::string_view password, int cost = kDefaultBcryptCost);

}  // namespace morla::auth
