#pragma once

// Records declare their JSON fields once and get both directions from that
// declaration:
//
//   struct Addr {
//     std::string IP;
//     std::uint32_t Port = 0;
//     static constexpr auto JsonFields() {
//       return std::tuple{json::Field("ip", &Addr::IP), json::Field("port", &Addr::Port)};
//     }
//   };
//
// Supported member types: bool, the integer types, float, double, std::string,
// std::chrono::system_clock::time_point (written only), RawJson,
// boost::json::value, std::optional<X> (absent is null), std::vector<X>,
// std::map<std::string, X> (keys in byte order) and nested records.
// A list whose absence matters (null versus []) is std::optional<std::vector<X>>.

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <boost/json/value.hpp>

#include "pkg/errors/error.h"
#include "pkg/json/writer.h"

namespace morla::json {

// A JSON value kept as encoded text; empty text means absent and is written as null.
struct RawJson {
  std::string text;
  bool empty() const { return text.empty(); }
  bool operator==(const RawJson&) const = default;
};

template <class T, class M>
struct FieldDesc {
  using Member = M;
  std::string_view name;
  M T::*member;
  bool omit_empty;
};

// A field written always.
template <class T, class M>
constexpr FieldDesc<T, M> Field(std::string_view name, M T::*member) {
  return {name, member, false};
}
// A field left out when empty: false, 0, "", an absent optional, an empty list or map.
template <class T, class M>
constexpr FieldDesc<T, M> OmitEmpty(std::string_view name, M T::*member) {
  return {name, member, true};
}

template <class T>
concept Record = requires {
  T::JsonFields();
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class V, class C, class A>
struct IsMap<std::map<std::string, V, C, A>> : std::true_type {};

template <class V>
bool IsEmpty(const V& v) {
  if constexpr (IsOptional<V>::value) {
    if (!v) return true;
    if constexpr (IsVector<typename V::value_type>::value || IsMap<typename V::value_type>::value) {
      return v->empty();
    } else {
      return false;
    }
  } else if constexpr (std::is_same_v<V, std::string> || IsVector<V>::value || IsMap<V>::value ||
                       std::is_same_v<V, RawJson>) {
    return v.empty();
  } else if constexpr (std::is_arithmetic_v<V>) {
    return v == V{};
  } else {
    return false;
  }
}

// Names of JSON kinds and of field types for decoding errors.
std::string_view KindName(const boost::json::value& v);
template <class V>
constexpr std::string_view TypeName() {
  if constexpr (std::is_same_v<V, bool>)
    return "bool";
  else if constexpr (std::is_same_v<V, std::int8_t>)
    return "int8";
  else if constexpr (std::is_same_v<V, std::int16_t>)
    return "int16";
  else if constexpr (std::is_same_v<V, std::int32_t>)
    return "int32";
  else if constexpr (std::is_same_v<V, std::int64_t>)
    return "int64";
  else if constexpr (std::is_same_v<V, std::uint8_t>)
    return "uint8";
  else if constexpr (std::is_same_v<V, std::uint16_t>)
    return "uint16";
  else if constexpr (std::is_same_v<V, std::uint32_t>)
    return "uint32";
  else if constexpr (std::is_same_v<V, std::uint64_t>)
    return "uint64";
  else if constexpr (std::is_same_v<V, float>)
    return "float32";
  else if constexpr (std::is_same_v<V, double>)
    return "float64";
  else if constexpr (std::is_same_v<V, std::string>)
    return "string";
  else if constexpr (IsVector<V>::value || IsOptional<V>::value)
    return "list";
  else if constexpr (IsMap<V>::value)
    return "map";
  else
    return "object";
}
Error TypeError(const boost::json::value& v, std::string_view type, std::string_view field);
// `literal`: the number as written, when known; used for one beyond the double range.
Error NumberError(const boost::json::value& v, std::string_view type, std::string_view field,
                  std::string_view literal = {});
// Equality ignoring letter case (ASCII letters, and the long s and Kelvin sign
// that fold to them), used for the second round of key matching.
bool EqualFold(std::string_view a, std::string_view b);
std::string Serialize(const boost::json::value& v);

}  // namespace detail

template <class V>
void WriteValue(Writer& w, const V& v);

template <Record T>
void WriteRecord(Writer& w, const T& r) {
  w.BeginObject();
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          const auto& value = r.*(field.member);
          if (field.omit_empty && detail::IsEmpty(value)) return;
          w.PlainKey(field.name);
          WriteValue(w, value);
        };
        (one(f), ...);
      },
      T::JsonFields());
  w.EndObject();
}

template <class V>
void WriteValue(Writer& w, const V& v) {
  if constexpr (std::is_same_v<V, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_same_v<V, float>) {
    w.Float(v);
  } else if constexpr (std::is_same_v<V, double>) {
    w.Double(v);
  } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<V>) {
    w.Uint(v);
  } else if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, std::string_view>) {
    w.String(v);
  } else if constexpr (std::is_same_v<V, std::chrono::system_clock::time_point>) {
    w.Time(v);
  } else if constexpr (std::is_same_v<V, RawJson>) {
    if (v.text.empty()) {
      w.Null();
    } else {
      w.Raw(v.text);
    }
  } else if constexpr (std::is_same_v<V, boost::json::value>) {
    w.Value(v);
  } else if constexpr (detail::IsOptional<V>::value) {
    if (!v) {
      w.Null();
    } else {
      WriteValue(w, *v);
    }
  } else if constexpr (detail::IsVector<V>::value) {
    w.BeginArray();
    for (const auto& e : v) WriteValue(w, e);
    w.EndArray();
  } else if constexpr (detail::IsMap<V>::value) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      WriteValue(w, e);
    }
    w.EndObject();
  } else {
    static_assert(Record<V>, "type has no JSON form");
    WriteRecord(w, v);
  }
}

// Encodes a value. On failure (NaN, infinity) returns an empty text and sets *err.
template <class V>
std::string Encode(const V& v, Error* err = nullptr) {
  // Large documents are built in a per-thread scratch buffer that keeps its
  // capacity, then copied once: growing a fresh string costs more than the copy.
  thread_local std::string scratch;
  scratch.clear();
  Writer w(scratch);
  WriteValue(w, v);
  if (!w.Ok()) {
    if (err) *err = Error(w.ErrorText());
    return {};
  }
  std::string out(scratch);
  if (scratch.capacity() > (std::size_t{8} << 20)) std::string().swap(scratch);
  return out;
}

// `literal`: a number's text as written, for error texts (empty when not known).
template <class V>
Error ReadValue(const boost::json::value& j, V& out, std::string_view field,
                std::string_view literal = {});

template <Record T>
Error ReadRecord(const boost::json::value& j, T& out, std::string_view field) {
  if (j.is_null()) return {};
  if (!j.is_object()) return detail::TypeError(j, "object", field);
  constexpr auto fields = T::JsonFields();
  Error err;
  for (const auto& member : j.get_object()) {
    std::string_view key(member.key().data(), member.key().size());
    bool done = false;
    // An exact match first, then one that ignores letter case.
    for (int round = 0; round < 2 && !done; ++round) {
      std::apply(
          [&](const auto&... f) {
            auto one = [&](const auto& fd) {
              if (done) return;
              bool match = round == 0 ? fd.name == key : detail::EqualFold(fd.name, key);
              if (!match) return;
              done = true;
              Error e = ReadValue(member.value(), out.*(fd.member), fd.name);
              if (e && !err) err = std::move(e);
            };
            (one(f), ...);
          },
          fields);
    }
    if (err) return err;
  }
  return err;
}

template <class V>
Error ReadValue(const boost::json::value& j, V& out, std::string_view field,
                std::string_view literal) {
  if constexpr (detail::IsOptional<V>::value) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    typename V::value_type inner{};
    Error e = ReadValue(j, inner, field, literal);
    if (e) return e;
    out = std::move(inner);
    return {};
  } else if constexpr (std::is_same_v<V, boost::json::value>) {
    out = j;
    return {};
  } else if constexpr (std::is_same_v<V, RawJson>) {
    out.text = detail::Serialize(j);
    return {};
  } else {
    if (j.is_null()) return {};  // null leaves the zero value
    if constexpr (std::is_same_v<V, bool>) {
      if (!j.is_bool()) return detail::TypeError(j, "bool", field);
      out = j.get_bool();
    } else if constexpr (std::is_integral_v<V>) {
      if (j.is_int64()) {
        std::int64_t x = j.get_int64();
        if constexpr (std::is_signed_v<V>) {
          if (x < std::numeric_limits<V>::min() || x > std::numeric_limits<V>::max())
            return detail::NumberError(j, detail::TypeName<V>(), field, literal);
        } else {
          if (x < 0 || static_cast<std::uint64_t>(x) > std::numeric_limits<V>::max())
            return detail::NumberError(j, detail::TypeName<V>(), field, literal);
        }
        out = static_cast<V>(x);
      } else if (j.is_uint64()) {
        std::uint64_t x = j.get_uint64();
        if (x > static_cast<std::uint64_t>(std::numeric_limits<V>::max()))
          return detail::NumberError(j, detail::TypeName<V>(), field, literal);
        out = static_cast<V>(x);
      } else if (j.is_double()) {
        return detail::NumberError(j, detail::TypeName<V>(), field, literal);
      } else {
        return detail::TypeError(j, detail::TypeName<V>(), field);
      }
    } else if constexpr (std::is_floating_point_v<V>) {
      if constexpr (std::is_same_v<V, float>) {
        // From the text when it is known: rounding first to a double and then to a float
        // can land on a midpoint and end one step off.
        if (!literal.empty() && (j.is_double() || j.is_int64() || j.is_uint64())) {
          float f;
          const char* end = literal.data() + literal.size();
          auto [p, ec] = std::from_chars(literal.data(), end, f);
          if (ec == std::errc() && p == end) {
            out = f;
            return {};
          }
        }
      }
      double x;
      if (j.is_double()) {
        x = j.get_double();
      } else if (j.is_int64()) {
        x = static_cast<double>(j.get_int64());
      } else if (j.is_uint64()) {
        x = static_cast<double>(j.get_uint64());
      } else {
        return detail::TypeError(j, detail::TypeName<V>(), field);
      }
      if constexpr (std::is_same_v<V, float>) {
        // Rounds to the nearest float; only a value that would round beyond the
        // largest float (max + half an ulp, 2^103) fails.
        constexpr double kLimit = 3.4028234663852886e38 + 0x1p103;
        if (!(x < kLimit && x > -kLimit)) return detail::NumberError(j, "float32", field, literal);
        double clamped = x > std::numeric_limits<float>::max() ? std::numeric_limits<float>::max()
                         : x < -std::numeric_limits<float>::max()
                             ? -std::numeric_limits<float>::max()
                             : x;
        out = static_cast<float>(clamped);
      } else {
        // A number beyond the double range reads as infinity: it does not fit.
        if (!std::isfinite(x)) return detail::NumberError(j, "float64", field, literal);
        out = x;
      }
    } else if constexpr (std::is_same_v<V, std::string>) {
      if (!j.is_string()) return detail::TypeError(j, "string", field);
      out.assign(j.get_string().data(), j.get_string().size());
    } else if constexpr (detail::IsVector<V>::value) {
      if (!j.is_array()) return detail::TypeError(j, detail::TypeName<V>(), field);
      out.clear();
      out.reserve(j.get_array().size());
      for (const auto& e : j.get_array()) {
        typename V::value_type item{};
        Error err = ReadValue(e, item, field);
        if (err) return err;
        out.push_back(std::move(item));
      }
    } else if constexpr (detail::IsMap<V>::value) {
      if (!j.is_object()) return detail::TypeError(j, "map", field);
      for (const auto& m : j.get_object()) {
        typename V::mapped_type item{};
        Error err = ReadValue(m.value(), item, field);
        if (err) return err;
        out[std::string(m.key())] = std::move(item);
      }
    } else {
      static_assert(Record<V>, "type has no JSON form");
      return ReadRecord(j, out, field);
    }
    return {};
  }
}

// Parses a whole text as one JSON value (invalid UTF-8 accepted, as on the wire).
Result<boost::json::value> Parse(std::string_view text);
// Parses the first JSON value of a text and ignores what follows it.
// `*end_inside_value` is set when the text ends inside the value or holds
// nothing but white space.
Result<boost::json::value> ParseFirst(std::string_view text, bool* end_inside_value = nullptr);

// Decodes a text into a value by the record-reading rules: keys matched exactly,
// then ignoring case; unknown keys skipped; null or absent leaves zero values;
// wrong types, fractions for integers and values out of width are errors.
template <class V>
Error Decode(std::string_view text, V& out) {
  auto parsed = Parse(text);
  if (parsed.err) return parsed.err;
  return ReadValue(parsed.value, out, "");
}

template <class V>
Error DecodeValue(const boost::json::value& j, V& out) {
  return ReadValue(j, out, "");
}

}  // namespace morla::json
