#include <boost/json/error.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>

#include "pkg/json/record.h"

namespace morla::json {
namespace {

boost::json::parse_options Options() {
  boost::json::parse_options opt;
  opt.allow_invalid_utf8 = true;
  opt.max_depth = 10000;
  return opt;
}

}  // namespace

Result<boost::json::value> Parse(std::string_view text) {
  boost::json::parser p({}, Options());
  boost::system::error_code ec;
  p.write(text.data(), text.size(), ec);
  if (ec) return {{}, Error("json: " + ec.message())};
  return {p.release(), {}};
}

Result<boost::json::value> ParseFirst(std::string_view text, bool* end_inside_value) {
  if (end_inside_value) *end_inside_value = false;
  boost::json::parser p({}, Options());
  boost::system::error_code ec;
  p.write_some(text.data(), text.size(), ec);
  if (ec) {
    if (ec == boost::json::error::incomplete && end_inside_value) *end_inside_value = true;
    return {
        {},
        Error(ec == boost::json::error::incomplete ? "unexpected EOF" : "json: " + ec.message())};
  }
  return {p.release(), {}};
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

Error NumberError(const boost::json::value& v, std::string_view type, std::string_view field) {
  std::string text;
  Writer w(text);
  w.Value(v);
  return Error("json: cannot unmarshal number " + text + Into(field) + " of type " +
               std::string(type));
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string Serialize(const boost::json::value& v) {
  std::string out;
  Writer w(out);
  w.Value(v);
  return out;
}

}  // namespace detail
}  // namespace morla::json
