#include "cli/server/service/diagnosis/record_encoder.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

#include "pkg/json/events.h"
#include "pkg/json/number.h"
#include "pkg/json/text_repair.h"
#include "pkg/json/writer.h"

namespace morla::diagnosis {
namespace {

using boost::json::error_code;

constexpr std::size_t kMaxDepth = 10000;

// The SAX side of the encoder. Values are written straight into `out`; each
// object's members are written as they come and, when the object closes, put in
// key order if they are not already.
class Handler : public json::EventHandler<Handler> {
 public:
  void Reset() {
    ClearPieces();
    out.clear();
    keys_.clear();
    members_.clear();
    frames_.clear();
  }

  bool OnObjectBegin(error_code&) {
    BeginValue();
    out.push_back('{');
    frames_.push_back({true, out.size(), members_.size(), keys_.size(), 0});
    return true;
  }

  bool OnObjectEnd(std::size_t, error_code&) {
    CloseObject();
    frames_.pop_back();
    EndValue();
    return true;
  }

  bool OnArrayBegin(error_code&) {
    BeginValue();
    out.push_back('[');
    frames_.push_back({false, out.size(), 0, 0, 0});
    return true;
  }

  bool OnArrayEnd(std::size_t, error_code&) {
    out.push_back(']');
    frames_.pop_back();
    EndValue();
    return true;
  }

  bool OnKey(std::string_view key, error_code&) {
    Frame& f = frames_.back();
    if (f.count++ > 0) out.push_back(',');
    Member m;
    m.begin = out.size();
    m.key_begin = keys_.size();
    // Keys are compared as they read: invalid UTF-8 as U+FFFD.
    json::AppendRepairedUtf8(keys_, key);
    m.key_len = keys_.size() - m.key_begin;
    json::AppendQuoted(out, key, true);
    out.push_back(':');
    members_.push_back(m);
    return true;
  }

  bool OnString(std::string_view s, error_code&) {
    BeginValue();
    json::AppendQuoted(out, s, true);
    EndValue();
    return true;
  }

  bool OnInt64(std::int64_t v, std::string_view literal, error_code&) {
    BeginValue();
    if (v == 0 && literal.front() == '-') {
      json::AppendDouble(out, -0.0);  // -0 is a double's value, not an integer's
    } else {
      AppendInteger(v);
    }
    EndValue();
    return true;
  }

  bool OnUint64(std::uint64_t v, std::string_view, error_code&) {
    BeginValue();
    AppendInteger(v);
    EndValue();
    return true;
  }

  bool OnDouble(std::string_view literal, error_code& ec) {
    // The parser's own conversion is not correctly rounded; convert the text.
    // Underflow reads as zero (keeping the sign); overflow is no number.
    const double d = json::ParseDouble(literal);
    if (!std::isfinite(d)) {
      ec = boost::json::error::exponent_overflow;
      return false;
    }
    BeginValue();
    json::AppendDouble(out, d);
    EndValue();
    return true;
  }

  bool OnBool(bool b, error_code&) {
    BeginValue();
    out.append(b ? "true" : "false");
    EndValue();
    return true;
  }

  bool OnNull(error_code&) {
    BeginValue();
    out.append("null");
    EndValue();
    return true;
  }

  std::string out;

 private:
  struct Frame {
    bool object;
    std::size_t body_begin;    // first byte after the opening bracket
    std::size_t first_member;  // objects: index of the first member in members_
    std::size_t keys_begin;    // objects: start of their keys in keys_
    std::size_t count;         // members or elements so far
  };
  struct Member {
    std::size_t begin;  // the quoted key
    std::size_t end;    // end of the value
    std::size_t key_begin;
    std::size_t key_len;
  };

  void BeginValue() {
    if (frames_.empty()) return;
    Frame& f = frames_.back();
    if (!f.object && f.count++ > 0) out.push_back(',');
  }

  void EndValue() {
    if (!frames_.empty() && frames_.back().object) members_.back().end = out.size();
  }

  std::string_view KeyOf(const Member& m) const {
    return std::string_view(keys_).substr(m.key_begin, m.key_len);
  }

  template <class I>
  void AppendInteger(I v) {
    char buf[24];
    auto [end, err] = std::to_chars(buf, buf + sizeof buf, v);
    (void)err;
    out.append(buf, end);
  }

  // Members were written in input order; put them in key order, keeping the
  // last of equal keys, unless they already are in strictly ascending order.
  void CloseObject() {
    const Frame& f = frames_.back();
    const std::size_t first = f.first_member;
    const std::size_t n = members_.size() - first;
    bool ordered = true;
    for (std::size_t i = first + 1; i < members_.size() && ordered; ++i) {
      ordered = KeyOf(members_[i - 1]) < KeyOf(members_[i]);
    }
    if (!ordered) {
      order_.resize(n);
      for (std::size_t i = 0; i < n; ++i) order_[i] = first + i;
      std::sort(order_.begin(), order_.end(), [this](std::size_t a, std::size_t b) {
        std::string_view ka = KeyOf(members_[a]);
        std::string_view kb = KeyOf(members_[b]);
        return ka < kb || (ka == kb && a < b);
      });
      scratch_.clear();
      for (std::size_t i = 0; i < n; ++i) {
        const Member& m = members_[order_[i]];
        if (i + 1 < n && KeyOf(m) == KeyOf(members_[order_[i + 1]])) continue;
        if (!scratch_.empty()) scratch_.push_back(',');
        scratch_.append(out, m.begin, m.end - m.begin);
      }
      out.resize(f.body_begin);
      out.append(scratch_);
    }
    out.push_back('}');
    members_.resize(first);
    keys_.resize(f.keys_begin);
  }

  std::string keys_;  // keys of the open objects, as compared
  std::string scratch_;
  std::vector<Member> members_;
  std::vector<Frame> frames_;
  std::vector<std::size_t> order_;
};

boost::json::parse_options Options() {
  boost::json::parse_options opt;
  opt.allow_invalid_utf8 = true;
  opt.max_depth = kMaxDepth;
  return opt;
}

}  // namespace

struct RecordEncoder::Impl {
  Impl() : parser(Options()) {}

  bool Parse(std::string_view text) {
    parser.reset();
    parser.handler().Reset();
    error_code ec;
    std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
    return !ec && n == text.size();
  }

  boost::json::basic_parser<Handler> parser;
  std::string rewritten;
};

RecordEncoder::RecordEncoder() : impl_(std::make_unique<Impl>()) {}
RecordEncoder::~RecordEncoder() = default;

const std::string* RecordEncoder::Encode(std::string_view text) {
  if (impl_->Parse(text)) return &impl_->parser.handler().out;
  // Two things stop the parser in text that reads: escapes of unpaired
  // surrogates (they read as U+FFFD) and exponents past 2^31 (their numbers are
  // plain). Both are mended in a copy of the same length, which is read again;
  // neither mend makes text readable that has any other fault.
  std::optional<std::string> fixed = json::ReplaceLoneSurrogates(text);
  if (auto shorter = json::ShortenHugeExponents(fixed ? std::string_view(*fixed) : text)) {
    fixed = std::move(shorter);
  }
  if (!fixed) return nullptr;
  impl_->rewritten = std::move(*fixed);
  return impl_->Parse(impl_->rewritten) ? &impl_->parser.handler().out : nullptr;
}

}  // namespace morla::diagnosis
