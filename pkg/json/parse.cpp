#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <string>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/value_stack.hpp>

#include "pkg/json/number.h"
#include "pkg/json/record.h"

namespace morla::json {
namespace {

using boost::json::string_view;
using boost::system::error_code;

boost::json::parse_options Options() {
  boost::json::parse_options opt;
  opt.allow_invalid_utf8 = true;
  opt.max_depth = 10000;
  return opt;
}

// Builds the tree of one JSON value, as boost::json::parser does, but with every
// double converted from its text.
class TreeBuilder {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  TreeBuilder() { stack_.reset(); }
  boost::json::value Release() { return stack_.release(); }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(std::size_t n, error_code&) {
    stack_.push_object(n);
    return true;
  }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t n, error_code&) {
    stack_.push_array(n);
    return true;
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    stack_.push_chars(s);
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    stack_.push_key(s);
    return true;
  }
  bool on_string_part(string_view s, std::size_t, error_code&) {
    stack_.push_chars(s);
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    stack_.push_string(s);
    return true;
  }
  bool on_number_part(string_view s, error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t v, string_view, error_code&) {
    number_.clear();
    stack_.push_int64(v);
    return true;
  }
  bool on_uint64(std::uint64_t v, string_view, error_code&) {
    number_.clear();
    stack_.push_uint64(v);
    return true;
  }
  bool on_double(double, string_view s, error_code&) {
    number_.append(s.data(), s.size());
    stack_.push_double(ParseDouble(number_));
    number_.clear();
    return true;
  }
  bool on_bool(bool v, error_code&) {
    stack_.push_bool(v);
    return true;
  }
  bool on_null(error_code&) {
    stack_.push_null();
    return true;
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  boost::json::value_stack stack_;
  std::string number_;
};

// Parses the first value of `text`; `consumed` is how much of it the value and
// the white space after it took.
Result<boost::json::value> ParseValue(std::string_view text, error_code& ec,
                                      std::size_t& consumed) {
  try {
    boost::json::basic_parser<TreeBuilder> p(Options());
    consumed = p.write_some(false, text.data(), text.size(), ec);
    if (ec) return {};
    return {p.handler().Release(), {}};
  } catch (const std::exception& e) {
    return {{}, Error(std::string("json: ") + e.what())};
  }
}

}  // namespace

double ParseDouble(std::string_view text) {
  double d = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (err == std::errc::result_out_of_range) return std::strtod(std::string(text).c_str(), nullptr);
  return d;
}

Result<boost::json::value> Parse(std::string_view text) {
  error_code ec;
  std::size_t consumed = 0;
  auto parsed = ParseValue(text, ec, consumed);
  if (parsed.err) return parsed;
  if (!ec && consumed < text.size()) ec = boost::json::error::extra_data;
  if (ec) return {{}, Error("json: " + ec.message())};
  return parsed;
}

Result<boost::json::value> ParseFirst(std::string_view text, bool* end_inside_value) {
  if (end_inside_value) *end_inside_value = false;
  error_code ec;
  std::size_t consumed = 0;
  auto parsed = ParseValue(text, ec, consumed);
  if (parsed.err) return parsed;
  if (ec) {
    if (ec == boost::json::error::incomplete && end_inside_value) *end_inside_value = true;
    return {
        {},
        Error(ec == boost::json::error::incomplete ? "unexpected EOF" : "json: " + ec.message())};
  }
  return parsed;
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
