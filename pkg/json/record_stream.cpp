#include "pkg/json/record_stream.h"

#include "pkg/json/number.h"

#include <string>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

namespace morla::json::stream {
namespace {

using boost::json::string_view;
using boost::system::error_code;

// Handler of boost::json::basic_parser: routes each event to the target of the
// value it belongs to, keeping one frame per open container.
class Handler {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  Handler(Target root, StringRepair repair) : root_(root), repair_(repair) {}

  Error TakeError() { return std::move(err_); }
  bool NeedsTree() const { return needs_tree_; }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code& ec) { return Begin(&Ops::begin_object, ec); }
  bool on_object_end(std::size_t, error_code&) { return End(); }
  bool on_array_begin(error_code& ec) { return Begin(&Ops::begin_array, ec); }
  bool on_array_end(std::size_t, error_code&) { return End(); }

  bool on_key_part(string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }

  bool on_key(string_view s, std::size_t, error_code& ec) {
    Frame& f = frames_.back();
    if (f.kind == Frame::Kind::kSkip) {
      text_.clear();
      return true;
    }
    std::string_view key(s.data(), s.size());
    if (!text_.empty()) {
      text_.append(s.data(), s.size());
      key = text_;
    }
    if (f.kind == Frame::Kind::kMap && repair_) {
      repaired_.clear();
      repair_(repaired_, key);
      key = repaired_;
    }
    f.pending = f.member(f.p, key, &f);
    text_.clear();
    if (f.needs_tree) {
      needs_tree_ = true;
      ec = boost::json::error::syntax;  // stops the parser
      return false;
    }
    if (f.kind == Frame::Kind::kMap) f.pending.field = f.field;
    return true;
  }

  bool on_string_part(string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }

  bool on_string(string_view s, std::size_t, error_code& ec) {
    Target t = Next();
    if (!t.ops) {
      text_.clear();
      return true;
    }
    text_.append(s.data(), s.size());
    if (repair_) {
      repaired_.clear();
      repair_(repaired_, text_);
      text_.swap(repaired_);
    }
    Error e = t.ops->string(t.p, text_, t.field);
    text_.clear();
    return Check(std::move(e), ec);
  }

  bool on_number_part(string_view s, error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t v, string_view s, error_code& ec) { return Scalar(v, Literal(s), ec); }
  bool on_uint64(std::uint64_t v, string_view s, error_code& ec) {
    return Scalar(v, Literal(s), ec);
  }
  bool on_double(double, string_view s, error_code& ec) {
    std::string_view text = Literal(s);
    return Scalar(ParseDouble(text), text, ec);
  }
  bool on_bool(bool v, error_code& ec) { return Scalar(v, {}, ec); }
  bool on_null(error_code& ec) { return Scalar(nullptr, {}, ec); }

  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  // The target of the value that starts now.
  Target Next() {
    if (frames_.empty()) return root_;
    Frame& f = frames_.back();
    switch (f.kind) {
      case Frame::Kind::kSkip:
        return {};
      case Frame::Kind::kArray:
        return f.element(f.p, f.field);
      case Frame::Kind::kRecord:
      case Frame::Kind::kMap:
        return f.pending;
    }
    return {};
  }

  // A number's whole text: its last part, after any earlier parts.
  std::string_view Literal(string_view last) {
    if (number_.empty()) return {last.data(), last.size()};
    number_.append(last.data(), last.size());
    return number_;
  }

  template <class T>
  bool Scalar(T v, std::string_view literal, error_code& ec) {
    Target t = Next();
    bool ok = !t.ops || Check(t.ops->scalar(t.p, boost::json::value(v), t.field, literal), ec);
    number_.clear();
    return ok;
  }

  bool Begin(Error (*Ops::*begin)(void*, std::string_view, Frame*), error_code& ec) {
    Target t = Next();
    Frame f;
    if (t.ops) {
      if (Error e = (t.ops->*begin)(t.p, t.field, &f)) return Check(std::move(e), ec);
    }
    frames_.push_back(f);
    return true;
  }

  bool End() {
    frames_.pop_back();
    return true;
  }

  bool Check(Error e, error_code& ec) {
    if (!e) return true;
    err_ = std::move(e);
    ec = boost::json::error::syntax;  // stops the parser; the caller reports err_
    return false;
  }

  Target root_;
  StringRepair repair_;
  std::vector<Frame> frames_;
  std::string text_;
  std::string repaired_;
  std::string number_;  // the parts of a number split across input pieces
  Error err_;
  bool needs_tree_ = false;
};

}  // namespace

Error Decode(std::string_view text, Target root, StringRepair repair, std::size_t max_depth,
             bool* needs_tree) {
  boost::json::parse_options opt;
  opt.allow_invalid_utf8 = true;
  opt.max_depth = max_depth;
  boost::json::basic_parser<Handler> parser(opt, root, repair);
  error_code ec;
  parser.write_some(false, text.data(), text.size(), ec);
  // The tree path also reads numbers whose exponents the parser refuses.
  *needs_tree = parser.handler().NeedsTree() || ec == boost::json::error::exponent_overflow;
  if (*needs_tree) return {};
  if (Error e = parser.handler().TakeError()) return e;
  if (ec == boost::json::error::extra_data) ec = {};
  if (ec) return Error("json: " + ec.message());
  return {};
}

}  // namespace morla::json::stream
