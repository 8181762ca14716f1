#include "pkg/json/number.h"

#include <charconv>
#include <cstdlib>
#include <string>

namespace morla::json {

double ParseDouble(std::string_view text) {
  double d = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), d);
  // Out of range: strtod gives the signed zero or infinity that from_chars leaves out.
  if (err == std::errc::result_out_of_range) return std::strtod(std::string(text).c_str(), nullptr);
  return d;
}

}  // namespace morla::json
