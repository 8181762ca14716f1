/*
 * Appends JSON text to a string: quoted strings, numbers in their shortest form, local times and
 * whole boost::json trees. The free functions format single values; Writer adds the structure
 * around them. Its value methods call Separate before they write, and need_comma_ holds one entry
 * for each open container, telling whether the next item needs a comma. Double and Float report
 * values JSON cannot express through Fail.
 */
#include "pkg/json/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <vector>

#include <boost/json/value.hpp>

#include "pkg/text/utf8.h"

namespace morla::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that need no escaping and are plain ASCII: the fast path.
constexpr bool IsPlain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// Filled at compile time, so checking a byte costs one lookup.
struct PlainTable {
  bool v[256];
  constexpr PlainTable() : v() {
    for (int i = 0; i < 256; ++i) v[i] = IsPlain(static_cast<unsigned char>(i));
  }
};
constexpr PlainTable kPlain;

// Copies a byte into all eight positions: 0x22 gives 0x2222222222222222.
constexpr std::uint64_t Broadcast(unsigned char c) { return 0x0101010101010101ull * c; }
constexpr std::uint64_t kHigh = Broadcast(0x80);
// Subtracting 1 sets the high bit of a zero byte by borrowing, and ~v drops bytes that had that
// bit already. The result is nonzero exactly when some byte is zero.
constexpr bool HasZero(std::uint64_t v) { return ((v - Broadcast(1)) & ~v & kHigh) != 0; }

// Whether any of the eight bytes is a control byte, non-ASCII, or one of " \ < > &.
inline bool NeedsAttention(std::uint64_t w) {
  if (w & kHigh) return true;
  // The same trick with 0x20 finds control bytes: 0x1f - 0x20 borrows and sets the high bit.
  if (((w - Broadcast(0x20)) & ~w & kHigh) != 0) return true;
  // XOR turns the byte looked for into zero, which HasZero then finds.
  return HasZero(w ^ Broadcast('"')) || HasZero(w ^ Broadcast('\\')) ||
         HasZero(w ^ Broadcast('<')) || HasZero(w ^ Broadcast('>')) || HasZero(w ^ Broadcast('&'));
}

// Pads with zeros up to the width, 7 becoming 07 at width 2; a longer number is not cut.
void AppendCivil(std::string& out, int value, int width) {
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  for (int pad = width - static_cast<int>(end - buf); pad > 0; --pad) out.push_back('0');
  out.append(buf, end);
}

// Lays out the shortest round-trip digits of a scientific form ("d.ddde+XX")
// in plain decimal notation: 1.2345e+18 -> 1234500000000000000, 1.5e-05 -> 0.000015.
void AppendPlain(std::string& out, std::string_view sci) {
  std::size_t e_at = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_at);
  int exp = 0;
  // from_chars takes a minus sign but not a plus, so only a plus is skipped along with the e.
  std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (!mantissa.empty() && mantissa[0] == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  char digits[32];
  std::size_t n = 0;
  for (char c : mantissa) {
    if (c != '.' && n < sizeof digits) digits[n++] = c;
  }
  // For 1.5e-05 the digits are 15 and exp is -5, so four zeros follow the point: 0.000015.
  if (exp < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits, n);
    return;
  }
  // The count of digits before the point. 1.2345e+18 has whole 19, so its five digits get 14
  // zeros; 1.25e+01 has whole 2 and becomes 12.5.
  const std::size_t whole = static_cast<std::size_t>(exp) + 1;
  if (n <= whole) {
    out.append(digits, n);
    out.append(whole - n, '0');
    return;
  }
  out.append(digits, whole);
  out.push_back('.');
  out.append(digits + whole, n - whole);
}

// The shortest text that reads back to the same value at the field's width, in
// plain notation from 1e-6 up to 1e21 and in exponent form outside it.
template <class F>
bool AppendNumber(std::string& out, F v) {
  // Returns before anything is appended, so a refused value leaves the output as it was.
  if (!std::isfinite(v)) return false;
  // Zero is below the 1e-6 bound and would otherwise take the exponent form.
  if (v == 0) {
    out.append(std::signbit(v) ? "-0" : "0");
    return true;
  }
  F abs = v < 0 ? -v : v;
  bool exp_form = abs < static_cast<F>(1e-6) || abs >= static_cast<F>(1e21);
  char buf[64];
  // With no precision given, to_chars picks the fewest digits that read back exactly as an F.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) return false;
  std::size_t n = static_cast<std::size_t>(end - buf);
  if (!exp_form) {
    AppendPlain(out, std::string_view(buf, n));
    return true;
  }
  // Only negative exponents can have a leading zero here, since positive ones start at 21.
  if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // e-07 becomes e-7
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
  return true;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s, bool raw_replacement) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();

  out.push_back('"');
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < n) {
    // Skip eight plain bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      // memcpy allows any alignment. Byte order does not matter, as the test only asks whether
      // some byte needs care.
      std::memcpy(&w, p + i, 8);
      if (NeedsAttention(w)) break;
      i += 8;
    }
    if (i >= n) break;
    unsigned char c = p[i];
    if (kPlain.v[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default: {
          // c is below 0x80 here, so two hex digits are enough; this also covers <, > and &.
          char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(esc, 6);
        }
      }
      ++i;
      start = i;
      continue;
    }
    const text::Rune r = text::DecodeAt(s, i);
    if (r.value == text::kInvalid) {
      out.append(s.data() + start, i - start);
      out.append(raw_replacement ? text::kReplacement : std::string_view("\\ufffd"));
      // Steps over one byte only, so each bad byte gets a replacement of its own.
      ++i;
      start = i;
      continue;
    }
    // These two are valid in JSON but count as line ends in older JavaScript, and are written as
    // escapes.
    if (r.value == 0x2028 || r.value == 0x2029) {
      out.append(s.data() + start, i - start);
      out.append(r.value == 0x2028 ? "\\u2028" : "\\u2029");
      i += r.size;
      start = i;
      continue;
    }
    // Other valid characters stay in the waiting run and are copied as they are.
    i += r.size;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

bool AppendDouble(std::string& out, double v) { return AppendNumber(out, v); }
bool AppendFloat(std::string& out, float v) { return AppendNumber(out, v); }

// Writes local time with its UTC offset, such as 2024-01-02T03:04:05.5+01:00.
void AppendTime(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor rather than truncation keeps nanos from going negative before 1970: a quarter second
  // before the epoch is second -1 plus 750000000 ns.
  auto secs = floor<seconds>(t);
  auto nanos = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  AppendCivil(out, tm.tm_year + 1900, 4);
  out.push_back('-');
  AppendCivil(out, tm.tm_mon + 1, 2);
  out.push_back('-');
  AppendCivil(out, tm.tm_mday, 2);
  out.push_back('T');
  AppendCivil(out, tm.tm_hour, 2);
  out.push_back(':');
  AppendCivil(out, tm.tm_min, 2);
  out.push_back(':');
  AppendCivil(out, tm.tm_sec, 2);
  if (nanos > 0) {
    char frac[10];
    long long v = nanos;
    // Filling from the right keeps leading zeros: 5000000 ns gives 005000000, trimmed to .005.
    for (int k = 8; k >= 0; --k) {
      frac[k] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    int len = 9;
    while (len > 0 && frac[len - 1] == '0') --len;
    out.push_back('.');
    out.append(frac, static_cast<std::size_t>(len));
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
    return;
  }
  out.push_back(off < 0 ? '-' : '+');
  // The sign is already written, so the divisions work on the magnitude: -12600 gives -03:30.
  if (off < 0) off = -off;
  AppendCivil(out, static_cast<int>(off / 3600), 2);
  out.push_back(':');
  AppendCivil(out, static_cast<int>((off / 60) % 60), 2);
}

void Writer::Null() {
  Separate();
  out_.append("null");
}

void Writer::Bool(bool v) {
  Separate();
  out_.append(v ? "true" : "false");
}

void Writer::Double(double v) {
  Separate();
  if (!AppendDouble(out_, v)) {
    Fail("json: unsupported value: " + std::string(std::isnan(v) ? "NaN"
                                                   : v > 0       ? "+Inf"
                                                                 : "-Inf"));
  }
}

void Writer::Float(float v) {
  Separate();
  if (!AppendFloat(out_, v)) {
    Fail("json: unsupported value: " + std::string(std::isnan(v) ? "NaN"
                                                   : v > 0       ? "+Inf"
                                                                 : "-Inf"));
  }
}

void Writer::Time(std::chrono::system_clock::time_point t) {
  Separate();
  out_.push_back('"');
  AppendTime(out_, t);
  out_.push_back('"');
}

// The text is copied unchecked, so it must be one complete JSON value.
void Writer::Raw(std::string_view json) {
  Separate();
  out_.append(json);
}

void Writer::Value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      Null();
      return;
    case boost::json::kind::bool_:
      Bool(v.get_bool());
      return;
    case boost::json::kind::int64:
      Int(v.get_int64());
      return;
    case boost::json::kind::uint64:
      Uint(v.get_uint64());
      return;
    case boost::json::kind::double_:
      Double(v.get_double());
      return;
    case boost::json::kind::string:
      String(std::string_view(v.get_string().data(), v.get_string().size()));
      return;
    case boost::json::kind::array:
      BeginArray();
      for (const auto& e : v.get_array()) Value(e);
      EndArray();
      return;
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      // Sorting pointers gives an output order independent of insertion, without copying members
      // or changing the tree. Keys compare by bytes, so "B" comes before "a".
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(obj.size());
      for (const auto& m : obj) members.push_back(&m);
      std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
        std::string_view ka(a->key().data(), a->key().size());
        std::string_view kb(b->key().data(), b->key().size());
        return ka < kb;
      });
      BeginObject();
      for (const auto* m : members) {
        Key(std::string_view(m->key().data(), m->key().size()));
        Value(m->value());
      }
      EndObject();
      return;
    }
  }
}

// The comma is decided here, before the key: the first member finds 0 and sets it to 1, later ones
// find 1. after_key_ then records that a colon was just written.
void Writer::Key(std::string_view key) {
  if (!need_comma_.empty()) {
    if (need_comma_.back()) out_.push_back(',');
    need_comma_.back() = 1;
  }
  AppendQuoted(out_, key);
  out_.push_back(':');
  after_key_ = true;
}

void Writer::BeginArray() {
  Separate();
  out_.push_back('[');
  // The new level starts without a comma due.
  need_comma_.push_back(0);
}

void Writer::EndArray() {
  out_.push_back(']');
  // Brings back the enclosing container's entry, so this must pair with BeginArray.
  if (!need_comma_.empty()) need_comma_.pop_back();
  after_key_ = false;
}

}  // namespace morla::json
