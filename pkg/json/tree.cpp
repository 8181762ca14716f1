/*
 * Builds a boost::json tree from the first value of a text by running Boost.JSON's event parser
 * with a handler that pushes onto a value_stack. ParseTree calls Parse once, and again on a
 * rewritten copy if an exponent was too large; both runs fill the same result.
 */
#include "pkg/json/tree.h"

#include <exception>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include "pkg/json/events.h"
#include "pkg/json/number.h"
#include "pkg/json/text_repair.h"

namespace morla::json {
namespace {

using boost::system::error_code;

// Builds the tree from the parser's events, as boost::json::parser's own
// handler does, except for doubles and string repair.
class TreeBuilder : public EventHandler<TreeBuilder> {
 public:
  // A value_stack must be reset before the first value is pushed.
  explicit TreeBuilder(StringRepair repair) : repair_(repair) { stack_.reset(); }
  boost::json::value Release() { return stack_.release(); }

  // Nothing is pushed at the start of a container; its end event folds the last n entries into
  // one. For {"a":[2,3]} the stack takes key a, 2 and 3, then push_array(2) and push_object(1).
  bool OnObjectBegin(error_code&) { return true; }
  bool OnObjectEnd(std::size_t n, error_code&) {
    stack_.push_object(n);
    return true;
  }
  bool OnArrayBegin(error_code&) { return true; }
  bool OnArrayEnd(std::size_t n, error_code&) {
    stack_.push_array(n);
    return true;
  }
  bool OnKey(std::string_view s, error_code&) {
    stack_.push_key(Repaired(s, repair_));
    return true;
  }
  bool OnString(std::string_view s, error_code&) {
    stack_.push_string(Repaired(s, repair_));
    return true;
  }
  bool OnInt64(std::int64_t v, std::string_view, error_code&) {
    stack_.push_int64(v);
    return true;
  }
  bool OnUint64(std::uint64_t v, std::string_view, error_code&) {
    stack_.push_uint64(v);
    return true;
  }
  bool OnDouble(std::string_view literal, error_code&) {
    stack_.push_double(ParseDouble(literal));
    return true;
  }
  bool OnBool(bool v, error_code&) {
    stack_.push_bool(v);
    return true;
  }
  bool OnNull(error_code&) {
    stack_.push_null();
    return true;
  }

 private:
  StringRepair repair_;
  boost::json::value_stack stack_;
};

void Parse(std::string_view text, StringRepair repair, std::size_t max_depth, TreeParse& out) {
  boost::json::parse_options opt;
  // Without this the parser would refuse bad bytes before the repair could see them.
  opt.allow_invalid_utf8 = true;
  opt.max_depth = max_depth;
  boost::json::basic_parser<TreeBuilder> parser(opt, repair);
  // Clears the error left by a first run, as ParseTree may pass the same result twice.
  out.ec = {};
  // The false says no more input follows, so a text ending inside a value is an error, not a
  // pause.
  out.consumed = parser.write_some(false, text.data(), text.size(), out.ec);
  // Only a finished parse leaves the single complete value that release needs.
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
      // As the length is the same, consumed also holds for the caller's text. With no copy, the
      // first error stands.
      if (auto shorter = ShortenHugeExponents(text)) Parse(*shorter, repair, max_depth, out);
    }
  } catch (const std::exception& e) {
    out.fault = e.what();
  }
  return out;
}

}  // namespace morla::json
