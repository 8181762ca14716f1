#pragma once

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

namespace morla::json {

// Appends compact JSON to a string with the wire rules every answer and agent
// message shares: no white space, <, >, & and U+2028/U+2029 escaped, invalid
// UTF-8 written as U+FFFD, shortest round-trip floats, map keys written by the
// caller in the order it chooses. Commas are placed by the writer.
//
// The writer never throws. A value that cannot be encoded (NaN, infinity)
// records an error; the output is then incomplete and must not be sent.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void Null();
  void Bool(bool v);
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  void Double(double v);  // shortest form that reads back as the same double
  void Float(float v);    // shortest form that reads back as the same float
  void String(std::string_view s);
  // RFC 3339 in the process's local zone, fraction trimmed to its last non-zero
  // digit (at most 9), "Z" when the local offset is zero.
  void Time(std::chrono::system_clock::time_point t);
  // An already encoded JSON value, copied as it is.
  void Raw(std::string_view json);
  // A parsed document; object members are written sorted by key (byte order),
  // integers exactly, other numbers as doubles.
  void Value(const boost::json::value& v);

  void BeginObject();
  void Key(std::string_view key);
  // A key known to need no escaping (the field names of records).
  void PlainKey(std::string_view key);
  void EndObject();
  void BeginArray();
  void EndArray();

  bool Ok() const { return error_.empty(); }
  const std::string& ErrorText() const { return error_; }
  void Fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
  }

 private:
  void Separate();

  std::string& out_;
  // One entry per open container: whether the next element needs a comma.
  std::vector<unsigned char> need_comma_;
  bool after_key_ = false;
  std::string error_;
};

// Appends `s` as a quoted JSON string with the escaping rules above. A byte
// that is not valid UTF-8 is written as the escape \ufffd, or with
// `raw_replacement` as the character U+FFFD itself: the form a value has once
// it has been read, for writers that re-encode text as they parse it.
void AppendQuoted(std::string& out, std::string_view s, bool raw_replacement = false);
// Shortest round-trip text of a number, ECMAScript notation rules
// (plain for 1e-6 <= |x| < 1e21, else 1e-7 / 1e+21). Returns false for NaN/Inf.
bool AppendDouble(std::string& out, double v);
bool AppendFloat(std::string& out, float v);
// RFC 3339 local time with trimmed fraction.
void AppendTime(std::string& out, std::chrono::system_clock::time_point t);

// Hot paths, inline.
inline void Writer::Separate() {
  if (need_comma_.empty()) return;
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (need_comma_.back()) out_.push_back(',');
  need_comma_.back() = 1;
}

inline void Writer::PlainKey(std::string_view key) {
  char buf[64];
  if (key.size() + 4 > sizeof buf) {
    Key(key);
    return;
  }
  std::size_t n = 0;
  if (!need_comma_.empty()) {
    if (need_comma_.back()) buf[n++] = ',';
    need_comma_.back() = 1;
  }
  buf[n++] = '"';
  std::memcpy(buf + n, key.data(), key.size());
  n += key.size();
  buf[n++] = '"';
  buf[n++] = ':';
  out_.append(buf, n);
  after_key_ = true;
}

inline void Writer::BeginObject() {
  Separate();
  out_.push_back('{');
  need_comma_.push_back(0);
}

inline void Writer::EndObject() {
  out_.push_back('}');
  if (!need_comma_.empty()) need_comma_.pop_back();
  after_key_ = false;
}

inline void Writer::Int(std::int64_t v) {
  Separate();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out_.append(buf, end);
}
inline void Writer::Uint(std::uint64_t v) {
  Separate();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out_.append(buf, end);
}

inline void Writer::String(std::string_view s) {
  Separate();
  AppendQuoted(out_, s);
}

}  // namespace morla::json
