#pragma once

// Digests, random bytes and comparisons for credentials, all through OpenSSL.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace morla::auth {

using Sha256Digest = std::array<unsigned char, 32>;

// The SHA-256 of `data`.
Sha256Digest Sha256(std::string_view data);
// The same digest over `salt` followed by `data`, for keys of lookup tables that must
// not reveal what they were made from.
Sha256Digest SaltedSha256(std::string_view salt, std::string_view data);
// The SHA-256 of `data` as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view data);

// Lower-case hex of bytes.
std::string HexEncode(const unsigned char* data, std::size_t size);
// Whether `text` is exactly 64 hex digits (either case).
bool IsSha256Hex(std::string_view text);

// Compares in time that depends on the lengths only, never on where the bytes differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// `size` bytes from OpenSSL's generator; throws std::runtime_error when it fails
// (it does not on a working system; a session id must never be guessable).
std::string RandomBytes(std::size_t size);
// `size` random bytes as 2 * size hex digits.
std::string RandomHex(std::size_t size);

}  // namespace morla::auth
