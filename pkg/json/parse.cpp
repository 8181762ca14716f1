#include <cmath>
#include <string>

#include <boost/json/error.hpp>

#include "pkg/json/record.h"
#include "pkg/json/tree.h"

namespace morla::json {
namespace {

constexpr std::size_t kMaxDepth = 10000;

}  // namespace

Result<boost::json::value> Parse(std::string_view text) {
  TreeParse t = ParseTree(text, nullptr, kMaxDepth);
  if (!t.fault.empty()) return {{}, Error("json: " + t.fault)};
  if (!t.ec && t.consumed < text.size()) t.ec = boost::json::error::extra_data;
  if (t.ec) return {{}, Error("json: " + t.ec.message())};
  return {std::move(t.value), {}};
}

Result<boost::json::value> ParseFirst(std::string_view text, bool* end_inside_value) {
  if (end_inside_value) *end_inside_value = false;
  TreeParse t = ParseTree(text, nullptr, kMaxDepth);
  if (!t.fault.empty()) return {{}, Error("json: " + t.fault)};
  if (t.ec == boost::json::error::incomplete) {
    if (end_inside_value) *end_inside_value = true;
    return {{}, Error("unexpected EOF")};
  }
  if (t.ec) return {{}, Error("json: " + t.ec.message())};
  return {std::move(t.value), {}};
}

namespace detail {

std::string_view KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

namespace {
std::string Into(std::string_view field) {
  if (field.empty()) return " into value";
  return " into field \"" + std::string(field) + "\"";
}
}  // namespace

Error TypeError(const boost::json::value& v, std::string_view type, std::string_view field) {
  return Error("json: cannot unmarshal " + std::string(KindName(v)) + Into(field) + " of type " +
               std::string(type));
}

Error NumberError(const boost::json::value& v, std::string_view type, std::string_view field,
                  std::string_view literal) {
  // A number written as its value, except one beyond the double range, which
  // has no value to write: its text as written, when known.
  std::string text;
  if (v.is_double() && !std::isfinite(v.get_double())) {
    text = literal.empty() ? (v.get_double() < 0 ? "-Inf" : "+Inf") : std::string(literal);
  } else {
    Writer w(text);
    w.Value(v);
  }
  return Error("json: cannot unmarshal number " + text + Into(field) + " of type " +
               std::string(type));
}

namespace {

// The next character of s at i, with ASCII letters in lower case and the two
// non-ASCII characters whose case folding reaches an ASCII letter (U+017F long
// s, U+212A Kelvin sign) taken as that letter. Other bytes stand for themselves.
unsigned char NextFolded(std::string_view s, std::size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == 0xC5 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF) {
    i += 2;
    return 's';
  }
  if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x84 &&
      static_cast<unsigned char>(s[i + 2]) == 0xAA) {
    i += 3;
    return 'k';
  }
  ++i;
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (NextFolded(a, i) != NextFolded(b, j)) return false;
  }
  return i == a.size() && j == b.size();
}

std::string Serialize(const boost::json::value& v) {
  std::string out;
  Writer w(out);
  w.Value(v);
  return out;
}

}  // namespace detail
}  // namespace morla::json
