#include "pkg/rpc/decode.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value_stack.hpp>

#include "pkg/json/events.h"
#include "pkg/json/number.h"
#include "pkg/json/text_repair.h"
#include "pkg/json/tree.h"
#include "pkg/json/writer.h"

namespace morla::rpc {
namespace {

using boost::json::error_code;

// Deeper nesting than this is refused as a protocol error; it keeps the
// recursive re-encoding well inside a thread's stack.
constexpr std::size_t kMaxDepth = kMaxJsonDepth;

// Every member other than "result" is kept as a flat list of tokens, so that
// numbers keep the text they were written with and objects can be written
// back with their members sorted.
enum class Tok : std::uint8_t {
  kNull,
  kTrue,
  kFalse,
  kNumber,
  kString,
  kKey,
  kArray,
  kObject,
  kEnd
};

struct Token {
  Tok kind;
  std::size_t off = 0;  // text in the arena (strings, keys, numbers)
  std::size_t len = 0;
  std::size_t end = 0;  // containers: index just past their kEnd token
};

struct Member {
  std::string key;
  std::size_t tok;  // kNone for "result", which is kept as a value
};

constexpr std::size_t kResultMember = static_cast<std::size_t>(-1);

// Handler of boost::json::basic_parser. The top-level object's members are
// collected: "result" as its place in the body (what callers decode records
// from), or as a tree when its key was written with escapes; everything else as
// tokens.
class BodyHandler : public json::EventHandler<BodyHandler> {
 public:
  enum class Top { kNone, kObject, kArray, kScalar };

  Top top = Top::kNone;
  std::vector<Member> members;
  std::vector<Token> toks;
  std::string arena;
  bool has_result = false;
  // Emplaced, never assigned: assigning across storages would copy the whole tree.
  std::optional<boost::json::value> result;

  // The body's size, which bounds the result's size: a result read into a tree is
  // built in one arena sized from it, a handful of allocations, not one per member.
  std::size_t body_size = 0;

  // The "result" member is kept as text (its offset in the body) when its key
  // appears in the body as written.
  std::string_view body;
  std::shared_ptr<const char> owner;  // holds `body`
  std::optional<std::size_t> result_offset;

  bool OnObjectBegin(error_code&) {
    if (top == Top::kNone) {
      top = Top::kObject;
      depth_ = 1;
      return true;
    }
    if (top != Top::kObject) return true;
    ++depth_;
    if (in_result_) {
      ++result_depth_;
      return true;
    }
    open_.push_back(toks.size());
    toks.push_back({Tok::kObject});
    return true;
  }

  bool OnObjectEnd(std::size_t n, error_code&) {
    if (top != Top::kObject) return true;
    if (depth_ == 1) {
      depth_ = 0;
      return true;
    }
    --depth_;
    if (in_result_) {
      if (!as_text_) stack_.push_object(n);
      if (--result_depth_ == 0) FinishResult();
      return true;
    }
    CloseContainer();
    return true;
  }

  bool OnArrayBegin(error_code&) {
    if (top == Top::kNone) {
      top = Top::kArray;
      return true;
    }
    if (top != Top::kObject) return true;
    ++depth_;
    if (in_result_) {
      ++result_depth_;
      return true;
    }
    open_.push_back(toks.size());
    toks.push_back({Tok::kArray});
    return true;
  }

  bool OnArrayEnd(std::size_t n, error_code&) {
    if (top != Top::kObject) return true;
    --depth_;
    if (in_result_) {
      if (!as_text_) stack_.push_array(n);
      if (--result_depth_ == 0) FinishResult();
      return true;
    }
    CloseContainer();
    return true;
  }

  bool OnKey(std::string_view key, error_code&) {
    if (top != Top::kObject) return true;
    if (in_result_ && as_text_) return true;
    const std::string_view repaired = Repaired(key, &json::AppendRepairedUtf8);
    if (depth_ == 1) {
      if (repaired == "result") {
        members.push_back({std::string(repaired), kResultMember});
        in_result_ = true;
        result_depth_ = 0;
        as_text_ = false;
        // A key written with escapes is not the body's own bytes: its value is
        // read into a tree.
        if (auto at = ValueOffsetAfterKey(key)) {
          as_text_ = true;
          text_offset_ = *at;
          return true;
        }
        stack_.reset(boost::json::make_shared_resource<boost::json::monotonic_resource>(
            std::clamp<std::size_t>(body_size * 3, 1024, std::size_t{4} << 20)));
      } else {
        members.push_back({std::string(repaired), toks.size()});
      }
      return true;
    }
    if (in_result_) {
      stack_.push_key(repaired);
      return true;
    }
    Text(Tok::kKey, repaired);
    return true;
  }

  bool OnString(std::string_view s, error_code&) {
    if (!Scalar()) return true;
    if (in_result_ && as_text_) {
      AfterResultScalar();
      return true;
    }
    const std::string_view repaired = Repaired(s, &json::AppendRepairedUtf8);
    if (in_result_) {
      stack_.push_string(repaired);
      AfterResultScalar();
      return true;
    }
    Text(Tok::kString, repaired);
    return true;
  }

  bool OnInt64(std::int64_t v, std::string_view literal, error_code&) {
    if (!Scalar()) return true;
    if (in_result_) {
      if (!as_text_) stack_.push_int64(v);
      AfterResultScalar();
      return true;
    }
    Text(Tok::kNumber, literal);
    return true;
  }

  bool OnUint64(std::uint64_t v, std::string_view literal, error_code&) {
    if (!Scalar()) return true;
    if (in_result_) {
      if (!as_text_) stack_.push_uint64(v);
      AfterResultScalar();
      return true;
    }
    Text(Tok::kNumber, literal);
    return true;
  }

  bool OnDouble(std::string_view literal, error_code&) {
    if (!Scalar()) return true;
    if (in_result_) {
      if (!as_text_) stack_.push_double(json::ParseDouble(literal));
      AfterResultScalar();
      return true;
    }
    Text(Tok::kNumber, literal);
    return true;
  }

  bool OnBool(bool v, error_code&) {
    if (!Scalar()) return true;
    if (in_result_) {
      if (!as_text_) stack_.push_bool(v);
      AfterResultScalar();
      return true;
    }
    toks.push_back({v ? Tok::kTrue : Tok::kFalse});
    return true;
  }

  bool OnNull(error_code&) {
    if (!Scalar()) return true;
    if (in_result_) {
      if (!as_text_) stack_.push_null();
      AfterResultScalar();
      return true;
    }
    toks.push_back({Tok::kNull});
    return true;
  }

 private:
  // A scalar event: decides the top-level kind on the first one, and tells
  // whether the event is of interest.
  bool Scalar() {
    if (top == Top::kNone) top = Top::kScalar;
    return top == Top::kObject;
  }

  void AfterResultScalar() {
    if (result_depth_ == 0) FinishResult();
  }

  void FinishResult() {
    if (as_text_) {
      result.reset();
      result_offset = text_offset_;
    } else {
      result.emplace(stack_.release());
      result_offset.reset();
    }
    has_result = true;
    in_result_ = false;
  }

  void Text(Tok kind, std::string_view text) {
    Token t{kind, arena.size(), text.size()};
    arena.append(text);
    toks.push_back(t);
  }

  void CloseContainer() {
    toks.push_back({Tok::kEnd});
    toks[open_.back()].end = toks.size();
    open_.pop_back();
  }

  // Where the value of a member whose key `key` is (a view into the body, as the
  // parser passes unescaped keys) begins: after the closing quote, white space, the
  // colon and white space. Nothing when the key is not the body's own bytes.
  std::optional<std::size_t> ValueOffsetAfterKey(std::string_view key) const {
    const char* begin = body.data();
    const char* end = begin + body.size();
    if (key.data() < begin || key.data() + key.size() >= end) return std::nullopt;
    const char* p = key.data() + key.size();
    if (*p != '"') return std::nullopt;
    ++p;
    auto space = [&] {
      while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    };
    space();
    if (p == end || *p != ':') return std::nullopt;
    ++p;
    space();
    return static_cast<std::size_t>(p - begin);
  }

  std::size_t depth_ = 0;
  bool as_text_ = false;  // the result being read is kept as text
  std::size_t text_offset_ = 0;
  bool in_result_ = false;
  std::size_t result_depth_ = 0;
  boost::json::value_stack stack_;
  std::vector<std::size_t> open_;
};

// Reads what the handler collected.
class Tokens {
 public:
  explicit Tokens(const BodyHandler& h) : h_(h) {}

  const Token& At(std::size_t i) const { return h_.toks[i]; }
  std::string_view TextOf(std::size_t i) const {
    const Token& t = h_.toks[i];
    return std::string_view(h_.arena).substr(t.off, t.len);
  }
  std::size_t Skip(std::size_t i) const {
    const Token& t = h_.toks[i];
    return (t.kind == Tok::kArray || t.kind == Tok::kObject) ? t.end : i + 1;
  }

  // The members of the object at `i`, one per name (the last one wins),
  // sorted by name: pairs of (key token, value token).
  std::vector<std::pair<std::size_t, std::size_t>> SortedMembers(std::size_t i) const {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (std::size_t j = i + 1; h_.toks[j].kind != Tok::kEnd; j = Skip(j + 1)) {
      out.emplace_back(j, j + 1);
    }
    std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) {
      return TextOf(a.first) < TextOf(b.first);
    });
    // Keep the last of every run of equal names.
    std::vector<std::pair<std::size_t, std::size_t>> unique;
    unique.reserve(out.size());
    for (std::size_t k = 0; k < out.size(); ++k) {
      if (k + 1 < out.size() && TextOf(out[k].first) == TextOf(out[k + 1].first)) continue;
      unique.push_back(out[k]);
    }
    return unique;
  }

  // Writes the value at `i` compactly, objects sorted, numbers as written.
  void Write(json::Writer& w, std::size_t i) const {
    const Token& t = h_.toks[i];
    switch (t.kind) {
      case Tok::kNull:
        w.Null();
        return;
      case Tok::kTrue:
        w.Bool(true);
        return;
      case Tok::kFalse:
        w.Bool(false);
        return;
      case Tok::kNumber:
        w.Raw(TextOf(i));
        return;
      case Tok::kString:
      case Tok::kKey:
        w.String(TextOf(i));
        return;
      case Tok::kArray:
        w.BeginArray();
        for (std::size_t j = i + 1; h_.toks[j].kind != Tok::kEnd; j = Skip(j)) Write(w, j);
        w.EndArray();
        return;
      case Tok::kObject:
        w.BeginObject();
        for (const auto& [k, v] : SortedMembers(i)) {
          w.Key(TextOf(k));
          Write(w, v);
        }
        w.EndObject();
        return;
      case Tok::kEnd:
        return;
    }
  }

  std::string Encode(std::size_t i) const {
    std::string out;
    json::Writer w(out);
    Write(w, i);
    return out;
  }

  // The last top-level member with this name, or null.
  const Member* Find(std::string_view key) const {
    for (auto it = h_.members.rbegin(); it != h_.members.rend(); ++it) {
      if (it->key == key) return &*it;
    }
    return nullptr;
  }

  // The value token of the last member `key` of the object at `i`.
  std::optional<std::size_t> FindIn(std::size_t i, std::string_view key) const {
    std::optional<std::size_t> found;
    for (std::size_t j = i + 1; h_.toks[j].kind != Tok::kEnd; j = Skip(j + 1)) {
      if (TextOf(j) == key) found = j + 1;
    }
    return found;
  }

 private:
  const BodyHandler& h_;
};

// Agent text quoted in an error: its start only, however long it is.
std::string Quoted(std::string_view s) {
  constexpr std::size_t kLimit = 64;
  if (s.size() <= kLimit) return std::string(s);
  return std::string(s.substr(0, kLimit)) + "...";
}

bool IsIntegerText(std::string_view s) { return s.find_first_of(".eE") == std::string_view::npos; }

template <class T>
std::optional<T> ParseInteger(std::string_view s) {
  if (!IsIntegerText(s)) return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

Failure Protocol(std::string text) { return Failure{FailureKind::kProtocol, std::move(text)}; }

std::string_view KindName(Tok kind) {
  switch (kind) {
    case Tok::kNull:
      return "null";
    case Tok::kTrue:
    case Tok::kFalse:
      return "boolean";
    case Tok::kNumber:
      return "number";
    case Tok::kString:
    case Tok::kKey:
      return "string";
    case Tok::kArray:
      return "array";
    case Tok::kObject:
      return "object";
    case Tok::kEnd:
      break;
  }
  return "value";
}

Message DecodeRequest(const Tokens& t, const BodyHandler& h, std::string method) {
  RpcRequest req;
  req.method = std::move(method);
  const Member* id = t.Find("id");
  if (id == nullptr || t.At(id->tok).kind == Tok::kNull) {
    req.notification = true;
  } else if (t.At(id->tok).kind == Tok::kString) {
    req.id = RpcId::String(std::string(t.TextOf(id->tok)));
  } else if (t.At(id->tok).kind == Tok::kNumber) {
    auto n = ParseInteger<std::int64_t>(t.TextOf(id->tok));
    if (!n) return Protocol("invalid request id " + Quoted(t.TextOf(id->tok)));
    req.id = RpcId::Number(*n);
  } else {
    return Protocol("invalid request id of type " + std::string(KindName(t.At(id->tok).kind)));
  }
  if (const Member* p = t.Find("params")) req.params = t.Encode(p->tok);
  if (const Member* m = t.Find("meta")) req.meta = t.Encode(m->tok);

  std::vector<const Member*> others;
  for (const Member& m : h.members) {
    if (m.key == "id" || m.key == "jsonrpc" || m.key == "meta" || m.key == "method" ||
        m.key == "params" || m.tok == kResultMember) {
      continue;
    }
    others.push_back(&m);
  }
  std::stable_sort(others.begin(), others.end(),
                   [](const Member* a, const Member* b) { return a->key < b->key; });
  for (std::size_t k = 0; k < others.size(); ++k) {
    if (k + 1 < others.size() && others[k]->key == others[k + 1]->key) continue;
    req.other.emplace_back(others[k]->key, t.Encode(others[k]->tok));
  }
  return req;
}

Message DecodeResponse(const Tokens& t, BodyHandler& h) {
  RpcResponse resp;
  const Member* id = t.Find("id");
  if (id != nullptr && t.At(id->tok).kind != Tok::kNull) {
    Tok kind = t.At(id->tok).kind;
    if (kind == Tok::kNumber) {
      auto n = ParseInteger<std::uint64_t>(t.TextOf(id->tok));
      if (!n) return Protocol("invalid response id " + Quoted(t.TextOf(id->tok)));
      resp.id.num = *n;
    } else if (kind == Tok::kString) {
      resp.id.is_string = true;
      resp.id.str = std::string(t.TextOf(id->tok));
    } else {
      return Protocol("invalid response id of type " + std::string(KindName(kind)));
    }
  }
  if (h.has_result) {
    if (h.result_offset) {
      resp.result_text = SharedText{h.owner, h.body.substr(*h.result_offset)};
    } else {
      resp.result.emplace(std::move(*h.result));
    }
  }

  const Member* err = t.Find("error");
  if (err != nullptr && t.At(err->tok).kind != Tok::kNull) {
    std::size_t obj = err->tok;
    if (t.At(obj).kind != Tok::kObject) {
      return Protocol("invalid error member of type " + std::string(KindName(t.At(obj).kind)));
    }
    RpcError e;
    if (auto code = t.FindIn(obj, "code"); code && t.At(*code).kind != Tok::kNull) {
      std::optional<std::int64_t> n;
      if (t.At(*code).kind == Tok::kNumber) n = ParseInteger<std::int64_t>(t.TextOf(*code));
      if (!n) return Protocol("invalid error code");
      e.code = *n;
    }
    if (auto msg = t.FindIn(obj, "message"); msg && t.At(*msg).kind != Tok::kNull) {
      if (t.At(*msg).kind != Tok::kString) return Protocol("invalid error message");
      e.message = std::string(t.TextOf(*msg));
    }
    if (auto data = t.FindIn(obj, "data"); data && t.At(*data).kind != Tok::kNull) {
      e.data = t.Encode(*data);
    }
    resp.error = std::move(e);
  }
  return resp;
}

Message Classify(BodyHandler& h) {
  if (h.top == BodyHandler::Top::kArray) return Protocol("batch messages are not supported");
  if (h.top != BodyHandler::Top::kObject) return Protocol("message is not a JSON object");
  Tokens t(h);

  const Member* method = t.Find("method");
  bool method_is_string = false;
  if (method != nullptr && method->tok != kResultMember) {
    Tok kind = t.At(method->tok).kind;
    if (kind == Tok::kString) {
      method_is_string = true;
    } else if (kind != Tok::kNull) {
      return Protocol("invalid method member of type " + std::string(KindName(kind)));
    }
  }
  const Member* error = t.Find("error");
  bool error_counts = error != nullptr && t.At(error->tok).kind != Tok::kNull;
  bool is_request = method_is_string && !h.has_result && !error_counts;
  bool is_response = (h.has_result || error_counts) && !method_is_string;
  if (is_request) return DecodeRequest(t, h, std::string(t.TextOf(method->tok)));
  if (is_response) return DecodeResponse(t, h);
  return Protocol("unable to determine message type (request or response)");
}

Message ParseFixed(const FrameBody& frame, error_code& ec) {
  const std::string_view body = frame.View();
  boost::json::parse_options opt;
  opt.allow_invalid_utf8 = true;
  opt.max_depth = kMaxDepth;
  boost::json::basic_parser<BodyHandler> parser(opt);
  parser.handler().body_size = body.size();
  parser.handler().body = body;
  parser.handler().owner = frame.data;
  parser.write_some(true, body.data(), body.size(), ec);
  if (!ec && !parser.done()) parser.write_some(false, nullptr, 0, ec);
  if (ec) {
    if (ec == boost::json::error::incomplete) {
      return Failure{FailureKind::kEndInsideValue, "unexpected end of JSON input"};
    }
    return Protocol("invalid JSON: " + ec.message());
  }
  return Classify(parser.handler());
}

// A body of its own holding `bytes`.
FrameBody CopyBody(std::string_view bytes) {
  FrameBody body;
  if (bytes.empty()) return body;
  char* p = static_cast<char*>(std::malloc(bytes.size()));
  if (p == nullptr) throw std::bad_alloc();
  body.data = std::shared_ptr<char>(p, [](char* q) { std::free(q); });
  std::memcpy(p, bytes.data(), bytes.size());
  body.size = bytes.size();
  return body;
}

// Puts the repaired text in the body's place: over its bytes when it has their
// length (the repairs keep it), else as a body of its own.
void Rewrite(FrameBody& body, const std::string& repaired) {
  if (repaired.size() == body.size && body.data) {
    std::memcpy(body.data.get(), repaired.data(), repaired.size());
  } else {
    body = CopyBody(repaired);
  }
}

}  // namespace

Result<boost::json::value> ParseResultText(std::string_view text) {
  json::TreeParse t = json::ParseTree(text, &json::AppendRepairedUtf8, kMaxDepth);
  if (!t.fault.empty()) return {{}, Error("cannot decode result: " + t.fault)};
  if (t.ec) return {{}, Error("invalid result: " + t.ec.message())};
  return {std::move(t.value), {}};
}

Message ParseBody(FrameBody body) {
  try {
    if (std::optional<std::string> fixed = json::ReplaceLoneSurrogates(body.View())) {
      Rewrite(body, *fixed);
    }
    error_code ec;
    Message m = ParseFixed(body, ec);
    // The parser refuses exponents past 2^31 although the number they give is
    // plain: read such numbers with short exponents (same length).
    if (ec == boost::json::error::exponent_overflow) {
      if (std::optional<std::string> shorter = json::ShortenHugeExponents(body.View())) {
        Rewrite(body, *shorter);
        shorter.reset();
        return ParseFixed(body, ec);
      }
    }
    return m;
  } catch (const std::exception& e) {
    // Only resource exhaustion gets here (allocation or size limits).
    return Protocol(std::string("cannot decode message: ") + e.what());
  }
}

Message ParseBody(std::string_view body) {
  FrameBody copy;
  try {
    copy = CopyBody(body);
  } catch (const std::exception& e) {
    return Protocol(std::string("cannot decode message: ") + e.what());
  }
  return ParseBody(std::move(copy));
}

}  // namespace morla::rpc
