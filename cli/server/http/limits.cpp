/*
 * Derives a connection cap by taking a descriptor reserve off the process limit.
 */
#include "cli/server/http/limits.h"

#include <algorithm>

namespace morla::http {

std::size_t AutoMaxConnections(std::uint64_t open_files) {
  constexpr std::uint64_t kCeiling = std::uint64_t{1} << 30;  // "unlimited" stays finite
  open_files = std::min(open_files, kCeiling);
  const std::uint64_t reserve =
      std::max(std::min<std::uint64_t>(1024, open_files / 2), open_files / 4);
  const std::uint64_t cap = open_files > reserve ? open_files - reserve : 0;
  // With 0 descriptors the cap comes out as 0, which Limits would read as no cap.
  return static_cast<std::size_t>(std::max<std::uint64_t>(cap, 1));
}

}  // namespace morla::http
