/*
 * Decodes JSON text straight into typed C++ objects while Boost.JSON parses it, with no tree in
 * between. Decode runs the parser over a Handler, whose frame stack mirrors the open containers
 * and tells where the next value goes. A key event stores a target in the top frame, the value
 * event after it picks that target up, and the target's Ops convert and store the value. A
 * callback stops the parse by setting an error code and returning false, after which Decode works
 * out which outcome to report.
 */
#include "pkg/json/record_stream.h"

#include "pkg/json/events.h"
#include "pkg/json/number.h"

#include <string>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

namespace morla::json::stream {
namespace {

using boost::system::error_code;

// Handler of boost::json::basic_parser: routes each value to the target it
// belongs to, keeping one frame per open container.
class Handler : public json::EventHandler<Handler> {
 public:
  Handler(Target root, StringRepair repair) : root_(root), repair_(repair) {}

  Error TakeError() { return std::move(err_); }
  bool NeedsTree() const { return needs_tree_; }

  bool OnObjectBegin(error_code& ec) { return Begin(&Ops::begin_object, ec); }
  bool OnObjectEnd(std::size_t, error_code&) { return End(); }
  bool OnArrayBegin(error_code& ec) { return Begin(&Ops::begin_array, ec); }
  bool OnArrayEnd(std::size_t, error_code&) { return End(); }

  bool OnKey(std::string_view key, error_code& ec) {
    Frame& f = frames_.back();
    if (f.kind == Frame::Kind::kSkip) return true;
    // Map keys are stored as data, so they are repaired like strings; record keys are only
    // compared with field names.
    if (f.kind == Frame::Kind::kMap) key = Repaired(key, repair_);
    f.pending = f.member(f.p, key, &f);
    if (f.needs_tree) {
      needs_tree_ = true;
      ec = boost::json::error::syntax;  // stops the parser
      return false;
    }
    if (f.kind == Frame::Kind::kMap) f.pending.field = f.field;
    return true;
  }

  bool OnString(std::string_view s, error_code& ec) {
    Target t = Next();
    if (!t.ops) return true;
    return Check(t.ops->string(t.p, Repaired(s, repair_), t.field), ec);
  }

  bool OnInt64(std::int64_t v, std::string_view literal, error_code& ec) {
    return Scalar(v, literal, ec);
  }
  bool OnUint64(std::uint64_t v, std::string_view literal, error_code& ec) {
    return Scalar(v, literal, ec);
  }
  bool OnDouble(std::string_view literal, error_code& ec) {
    return Scalar(ParseDouble(literal), literal, ec);
  }
  bool OnBool(bool v, error_code& ec) { return Scalar(v, {}, ec); }
  bool OnNull(error_code& ec) { return Scalar(nullptr, {}, ec); }

 private:
  // The target of the value that starts now.
  Target Next() {
    if (frames_.empty()) return root_;
    Frame& f = frames_.back();
    switch (f.kind) {
      case Frame::Kind::kSkip:
        return {};
      case Frame::Kind::kArray:
        // This appends an element to the vector, so Next must run just once per value. Growth may
        // move earlier elements, but their frames are already popped by then.
        return f.element(f.p, f.field);
      case Frame::Kind::kRecord:
      case Frame::Kind::kMap:
        return f.pending;
    }
    return {};
  }

  template <class T>
  bool Scalar(T v, std::string_view literal, error_code& ec) {
    // Wrapping the value lets ReadValue apply its usual range checks: 300 for a uint8 field
    // arrives as an int64, exceeds 255 and fails.
    Target t = Next();
    return !t.ops || Check(t.ops->scalar(t.p, boost::json::value(v), t.field, literal), ec);
  }

  bool Begin(Error (*Ops::*begin)(void*, std::string_view, Frame*), error_code& ec) {
    Target t = Next();
    // A new frame is of kind kSkip, so without ops everything nested below is ignored too. It is
    // still pushed, because End pops one frame per container.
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
  // Checked before any error, since the stop code set in OnKey is not a real syntax error. The
  // root may be partly written here.
  if (*needs_tree) return {};
  if (Error e = parser.handler().TakeError()) return e;
  if (ec == boost::json::error::extra_data) ec = {};
  if (ec) return Error("json: " + ec.message());
  return {};
}

}  // namespace morla::json::stream
