#pragma once

// Decoding a record straight from the parser's events, without building a tree
// first. The rules are those of ReadValue in record.h (keys matched exactly, then
// ignoring case; unknown keys skipped; null or absent leaves zero values; the same
// error texts), and the scalar conversions are ReadValue's own:
//
//   protocol::ScanResponse r;
//   Error err = json::DecodeFirstStreaming(text, r);
//
// Only the first JSON value of `text` is read; what follows it is ignored. Members
// of type boost::json::value, RawJson or time points cannot be streamed
// (Streamable<V> is false): decode those through a tree.
//
// One difference from decoding a tree: when an object repeats a key, every
// occurrence is decoded in turn (a tree keeps only the last). A repeated field
// is reset to its zero value before it is decoded again, so the last occurrence
// wins as with a tree, but an error in an earlier occurrence is reported.
// A field met again under another spelling of its name ("one", then "One") is
// left to the tree: a tree keeps both spellings, each with the last value it had
// and at the place where it came first, and decodes them in that order, which one
// pass over the text cannot follow. Such a text is decoded through a tree.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/json/value.hpp>

#include "pkg/errors/error.h"
#include "pkg/json/record.h"
#include "pkg/json/tree.h"

namespace morla::json {

namespace stream {

struct Frame;
struct Ops;

// Where the next value goes; ops == nullptr skips it.
struct Target {
  void* p = nullptr;
  const Ops* ops = nullptr;
  std::string_view field;
};

struct Ops {
  // null, booleans and numbers
  // `literal`: a number's text as written (empty for null and booleans)
  Error (*scalar)(void* p, const boost::json::value& v, std::string_view field,
                  std::string_view literal);
  Error (*string)(void* p, std::string_view s, std::string_view field);
  // A container starts: fill in the frame or fail.
  Error (*begin_object)(void* p, std::string_view field, Frame* f);
  Error (*begin_array)(void* p, std::string_view field, Frame* f);
};

struct Frame {
  enum class Kind { kRecord, kMap, kArray, kSkip };
  Kind kind = Kind::kSkip;
  void* p = nullptr;
  std::string_view field;
  // Records and maps: the target of a member. Arrays: the next element.
  Target (*member)(void* p, std::string_view key, Frame* f) = nullptr;
  Target (*element)(void* p, std::string_view field) = nullptr;
  Target pending;             // the member whose key came last
  std::size_t next = 0;       // records: the field after the one matched last
  std::uint64_t seen = 0;     // records: the fields met so far, one bit each
  std::uint64_t variant = 0;  // records: the fields met under a spelling not their name's
  bool needs_tree = false;    // a field came again under another spelling
};

// `*needs_tree` is set, and decoding stopped, when the text must be decoded
// through a tree instead.
Error Decode(std::string_view text, Target root, StringRepair repair, std::size_t max_depth,
             bool* needs_tree);

template <class V>
constexpr bool StreamableType();

template <class T>
constexpr bool StreamableFields() {
  return std::apply(
      [](auto... f) { return (StreamableType<typename decltype(f)::Member>() && ...); },
      T::JsonFields());
}

template <class V>
constexpr bool StreamableType() {
  if constexpr (std::is_same_v<V, boost::json::value> || std::is_same_v<V, RawJson> ||
                std::is_same_v<V, std::chrono::system_clock::time_point>) {
    return false;
  } else if constexpr (detail::IsOptional<V>::value || detail::IsVector<V>::value) {
    return StreamableType<typename V::value_type>();
  } else if constexpr (detail::IsMap<V>::value) {
    return StreamableType<typename V::mapped_type>();
  } else if constexpr (Record<V>) {
    return StreamableFields<V>();
  } else {
    return true;
  }
}

template <class V>
struct OpsFor {
  static Error Scalar(void* p, const boost::json::value& v, std::string_view field,
                      std::string_view literal) {
    return ReadValue(v, *static_cast<V*>(p), field, literal);
  }

  static Error String(void* p, std::string_view s, std::string_view field) {
    V& out = *static_cast<V*>(p);
    if constexpr (std::is_same_v<V, std::string>) {
      out.assign(s);
      return {};
    } else if constexpr (detail::IsOptional<V>::value) {
      out.emplace();
      return OpsFor<typename V::value_type>::String(&*out, s, field);
    } else {
      // Only the kind matters for the error.
      return ReadValue(boost::json::value(boost::json::string_kind), out, field);
    }
  }

  static Error BeginObject(void* p, std::string_view field, Frame* f) {
    V& out = *static_cast<V*>(p);
    if constexpr (detail::IsOptional<V>::value) {
      out.emplace();
      return OpsFor<typename V::value_type>::BeginObject(&*out, field, f);
    } else if constexpr (detail::IsMap<V>::value) {
      f->kind = Frame::Kind::kMap;
      f->p = p;
      f->field = field;
      f->member = &MapMember;
      return {};
    } else if constexpr (Record<V>) {
      f->kind = Frame::Kind::kRecord;
      f->p = p;
      f->field = field;
      f->member = &RecordMember;
      return {};
    } else {
      return ReadValue(boost::json::value(boost::json::object_kind), out, field);
    }
  }

  static Error BeginArray(void* p, std::string_view field, Frame* f) {
    V& out = *static_cast<V*>(p);
    if constexpr (detail::IsOptional<V>::value) {
      out.emplace();
      return OpsFor<typename V::value_type>::BeginArray(&*out, field, f);
    } else if constexpr (detail::IsVector<V>::value) {
      out.clear();
      f->kind = Frame::Kind::kArray;
      f->p = p;
      f->field = field;
      f->element = &Element;
      return {};
    } else {
      return ReadValue(boost::json::value(boost::json::array_kind), out, field);
    }
  }

  static Target Element(void* p, std::string_view field) {
    if constexpr (detail::IsVector<V>::value) {
      using E = typename V::value_type;
      auto& out = *static_cast<V*>(p);
      // Skips the smallest steps of the vector's growth.
      if (out.capacity() == 0) out.reserve(4);
      out.emplace_back();
      return {&out.back(), &OpsFor<E>::kOps, field};
    } else {
      return {};
    }
  }

  static Target MapMember(void* p, std::string_view key, Frame*) {
    if constexpr (detail::IsMap<V>::value) {
      using E = typename V::mapped_type;
      auto& out = *static_cast<V*>(p);
      E& slot = out[std::string(key)];
      slot = E{};
      // A map's values report errors under the map's own field name, which the
      // frame keeps; the decoder fills it in.
      return {&slot, &OpsFor<E>::kOps, {}};
    } else {
      return {};
    }
  }

  // Members usually arrive in the order their fields are declared, so the field
  // after the last match is tried first; then an exact match, then one that
  // ignores letter case, each in declaration order.
  static Target RecordMember(void* p, std::string_view key, Frame* f) {
    if constexpr (Record<V>) {
      static constexpr auto kNames = std::apply(
          [](const auto&... fd) { return std::array<std::string_view, sizeof...(fd)>{fd.name...}; },
          V::JsonFields());
      constexpr std::size_t n = kNames.size();
      static_assert(n <= 64, "Frame::seen has one bit per field");
      std::size_t found = n;
      bool exact = true;
      if (f->next < n && kNames[f->next] == key) {
        found = f->next;
      } else {
        for (std::size_t i = 0; i < n && found == n; ++i) {
          if (kNames[i] == key) found = i;
        }
        for (std::size_t i = 0; i < n && found == n; ++i) {
          if (detail::EqualFold(kNames[i], key)) {
            found = i;
            exact = false;
          }
        }
      }
      if (found == n) return {};
      f->next = found + 1;
      const std::uint64_t bit = std::uint64_t{1} << found;
      const bool again = (f->seen & bit) != 0;
      if (again && (!exact || (f->variant & bit) != 0)) {
        f->needs_tree = true;
        return {};
      }
      f->seen |= bit;
      if (!exact) f->variant |= bit;
      return FieldAt(p, found, again);
    } else {
      return {};
    }
  }

  // The target of the record's field number `index`, reset to its zero value
  // first when it was met before in the same object.
  static Target FieldAt(void* p, std::size_t index, bool reset) {
    V& out = *static_cast<V*>(p);
    Target found;
    std::size_t i = 0;
    std::apply(
        [&](const auto&... fd) {
          auto one = [&](const auto& d) {
            if (i++ != index) return;
            using M = typename std::decay_t<decltype(d)>::Member;
            if (reset) out.*(d.member) = M{};
            found = {&(out.*(d.member)), &OpsFor<M>::kOps, d.name};
          };
          (one(fd), ...);
        },
        V::JsonFields());
    return found;
  }

  static constexpr Ops kOps{&Scalar, &String, &BeginObject, &BeginArray};
};

}  // namespace stream

template <class V>
constexpr bool Streamable = stream::StreamableType<V>();

// Decodes the first JSON value of `text` into `out` from the parser's events.
template <class V>
Error DecodeFirstStreaming(std::string_view text, V& out, StringRepair repair = nullptr,
                           std::size_t max_depth = 10000) {
  static_assert(Streamable<V>, "decode this type through a tree");
  V before = out;
  bool needs_tree = false;
  Error err =
      stream::Decode(text, {&out, &stream::OpsFor<V>::kOps, {}}, repair, max_depth, &needs_tree);
  if (!needs_tree) return err;
  out = std::move(before);
  TreeParse tree = ParseTree(text, repair, max_depth);
  if (!tree.fault.empty()) return Error("json: " + tree.fault);
  if (tree.ec) return Error("json: " + tree.ec.message());
  return DecodeValue(tree.value, out);
}

}  // namespace morla::json
