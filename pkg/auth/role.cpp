/*
 * Decides which requests a role may make. Allowed lets an admin through at once; for a viewer it
 * reduces the path to its first segment to recognise the workflow proxy, and after that goes by
 * the method. The two path tests differ on purpose: the one that refuses reads the path loosely,
 * to catch many spellings, while the one that permits a scan compares the raw text.
 */
#include "pkg/auth/role.h"

#include <string>
#include <vector>

namespace morla::auth {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first segment of the path once escapes are decoded (repeatedly, so that "%2577"
// is no way round), backslashes taken as slashes, empty and "." segments dropped and
// ".." segments applied, in lower case.
std::string FirstSegment(std::string_view path) {
  // "/%2577orkflows" becomes "/%77orkflows" in the first round and "/workflows" in the second; the
  // third changes nothing and ends the loop.
  std::string cur(path);
  for (int round = 0; round < 4; ++round) {
    std::string next;
    next.reserve(cur.size());
    bool changed = false;
    for (std::size_t i = 0; i < cur.size(); ++i) {
      // An escape that is cut short or has a non-hex digit is copied as it stands, and decoding
      // goes on at the next character.
      if (cur[i] == '%' && i + 2 < cur.size() && HexValue(cur[i + 1]) >= 0 &&
          HexValue(cur[i + 2]) >= 0) {
        next += static_cast<char>(HexValue(cur[i + 1]) * 16 + HexValue(cur[i + 2]));
        i += 2;
        changed = true;
      } else {
        next += cur[i];
      }
    }
    cur = std::move(next);
    if (!changed) break;
  }
  std::vector<std::string> segments;
  std::string segment;
  auto flush = [&] {
    if (segment == "..") {
      // At the root there is nothing to remove, so a leading ".." is ignored. "/api/../workflows"
      // pushes "api", removes it and ends with "workflows" first.
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    segment.clear();
  };
  for (char c : cur) {
    if (c == '/' || c == '\\') {
      flush();
      continue;
    }
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    segment += c;
  }
  // The last segment has no slash after it, so it needs its own flush.
  flush();
  return segments.empty() ? std::string() : segments.front();
}

// "/api/clusters/<id>/scan" with one non-empty segment for the id.
bool IsScanPath(std::string_view path) {
  constexpr std::string_view kPrefix = "/api/clusters/";
  constexpr std::string_view kSuffix = "/scan";
  // Without this, "/api/clusters/scan" would pass both tests below by sharing one slash between
  // prefix and suffix, and the length of the id would wrap below zero (18 - 14 - 5).
  if (path.size() <= kPrefix.size() + kSuffix.size()) return false;
  if (path.substr(0, kPrefix.size()) != kPrefix) return false;
  if (path.substr(path.size() - kSuffix.size()) != kSuffix) return false;
  const std::string_view id =
      path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size());
  // Refusing a slash keeps the id to one segment, so "/api/clusters/7/8/scan" does not count as a
  // scan.
  return !id.empty() && id.find('/') == std::string_view::npos && id != "." && id != "..";
}

}  // namespace

std::string FirstPathSegment(std::string_view path) { return FirstSegment(path); }

std::optional<Role> ParseRole(std::string_view text) {
  if (text == "viewer") return Role::kViewer;
  if (text == "admin") return Role::kAdmin;
  return std::nullopt;
}

std::string_view RoleName(Role role) { return role == Role::kAdmin ? "admin" : "viewer"; }

bool Allowed(Role role, std::string_view method, std::string_view path) {
  if (role == Role::kAdmin) return true;
  // This must come before the method tests, or GET and HEAD would reach the proxy.
  if (FirstSegment(path) == "workflows") return false;
  // Methods are compared exactly, so "get" falls through to the refusal at the end.
  if (method == "GET" || method == "HEAD") return true;
  if (method == "POST") return IsScanPath(path) || path == "/api/logout";
  return false;
}

}  // namespace morla::auth
