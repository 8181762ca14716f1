#include "pkg/json/tree.h"

#include <exception>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include "pkg/json/number.h"
#include "pkg/json/text_repair.h"

namespace morla::json {
namespace {

using boost::json::string_view;
using boost::system::error_code;

// Builds the tree from the parser's events, as boost::json::parser's own
// handler does, except for doubles and string repair.
class TreeBuilder {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  explicit TreeBuilder(StringRepair repair) : repair_(repair) { stack_.reset(); }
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
    Part(s);
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    stack_.push_key(Last(s));
    return true;
  }
  bool on_string_part(string_view s, std::size_t, error_code&) {
    Part(s);
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    stack_.push_string(Last(s));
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
  // The part of a string or key before its last piece: held whole for the
  // repair, else handed to the stack at once.
  void Part(string_view s) {
    if (repair_) {
      part_.append(s.data(), s.size());
    } else {
      stack_.push_chars(s);
    }
  }

  // The last piece of a string or key; with repair, the whole text repaired.
  string_view Last(string_view last) {
    if (!repair_) return last;
    part_.append(last.data(), last.size());
    repaired_.clear();
    repair_(repaired_, part_);
    part_.clear();
    return repaired_;
  }

  StringRepair repair_;
  boost::json::value_stack stack_;
  std::string part_;
  std::string repaired_;
  std::string number_;
};

void Parse(std::string_view text, StringRepair repair, std::size_t max_depth, TreeParse& out) {
  boost::json::parse_options opt;
  opt.allow_invalid_utf8 = true;
  opt.max_depth = max_depth;
  boost::json::basic_parser<TreeBuilder> parser(opt, repair);
  out.ec = {};
  out.consumed = parser.write_some(false, text.data(), text.size(), out.ec);
  if (!out.ec) out.value = parser.handler().Release();
}

}  // namespace

TreeParse ParseTree(std::string_view text, StringRepair repair, std::size_t max_depth) {
  TreeParse out;
  try {
    Parse(text, repair, max_depth, out);
    // The parser refuses exponents past 2^31 although the number they give
    // is plain: read such numbers from a copy with short exponents (same length).
    if (out.ec == boost::json::error::exponent_overflow) {
      if (auto shorter = ShortenHugeExponents(text)) Parse(*shorter, repair, max_depth, out);
    }
  } catch (const std::exception& e) {
    out.fault = e.what();
  }
  return out;
}

}  // namespace morla::json
