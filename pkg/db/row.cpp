/*
 * Converts the bound column buffers of the current row into the type the caller asks for. Each
 * getter looks the column up with at(), so an index past the end throws std::out_of_range, then
 * settles NULL before it looks at the column's kind. Text returns views into the column's own
 * buffers, so they last no longer than the buffers' present contents.
 */
#include "pkg/db/row.h"

#include <charconv>

#include "pkg/db/result_set.h"

namespace morla::db {

std::size_t Row::Size() const { return set_.columns.size(); }

bool Row::IsNull(std::size_t i) const { return set_.columns.at(i).is_null != 0; }

std::string_view Row::Text(std::size_t i) const {
  const detail::Column& c = set_.columns.at(i);
  if (c.is_null) return {};
  // Large enough for each case: a 64-bit integer takes at most 20 characters, a shortest-form
  // double at most 24.
  char buf[32];
  std::to_chars_result r{buf, {}};
  switch (c.kind) {
    case detail::Column::Kind::kText:
      // The size of c.text is the bound capacity, so the value's end comes from c.length.
      return std::string_view(c.text.data(), c.length);
    case detail::Column::Kind::kInt:
      r = c.is_unsigned ? std::to_chars(buf, buf + sizeof buf, static_cast<std::uint64_t>(c.i))
                        : std::to_chars(buf, buf + sizeof buf, c.i);
      break;
    case detail::Column::Kind::kDouble:
      r = std::to_chars(buf, buf + sizeof buf, c.d);
      break;
    case detail::Column::Kind::kTime:
      return {};
  }
  // buf dies with this call, so the digits move into the column, where the returned view can point
  // at them.
  c.digits.assign(buf, r.ptr);
  return c.digits;
}

std::int64_t Row::Int(std::size_t i) const {
  const detail::Column& c = set_.columns.at(i);
  if (c.is_null) return 0;
  switch (c.kind) {
    case detail::Column::Kind::kInt:
      return c.i;
    case detail::Column::Kind::kDouble:
      // The fraction is dropped: 2.9 gives 2 and -2.9 gives -2.
      return static_cast<std::int64_t>(c.d);
    case detail::Column::Kind::kText: {
      std::int64_t v = 0;
      // Parsing stops at the first character that does not fit: "12abc" gives 12, while "abc"
      // leaves v at 0.
      std::from_chars(c.text.data(), c.text.data() + c.length, v);
      return v;
    }
    case detail::Column::Kind::kTime:
      return 0;
  }
  return 0;
}

std::uint64_t Row::Uint(std::size_t i) const {
  const detail::Column& c = set_.columns.at(i);
  if (c.is_null) return 0;
  // Text is parsed as unsigned here because Int would give 0 for values above the signed range,
  // such as 18446744073709551615.
  if (c.kind == detail::Column::Kind::kText) {
    std::uint64_t v = 0;
    std::from_chars(c.text.data(), c.text.data() + c.length, v);
    return v;
  }
  return static_cast<std::uint64_t>(Int(i));
}

double Row::Double(std::size_t i) const {
  const detail::Column& c = set_.columns.at(i);
  if (c.is_null) return 0;
  switch (c.kind) {
    case detail::Column::Kind::kDouble:
      return c.d;
    case detail::Column::Kind::kInt:
      // An unsigned value is stored in the signed field, so bits that read as -1 must be cast back
      // first to give about 1.8e19.
      return c.is_unsigned ? static_cast<double>(static_cast<std::uint64_t>(c.i))
                           : static_cast<double>(c.i);
    case detail::Column::Kind::kText: {
      double v = 0;
      std::from_chars(c.text.data(), c.text.data() + c.length, v);
      return v;
    }
    case detail::Column::Kind::kTime:
      return 0;
  }
  return 0;
}

Time Row::TimeAt(std::size_t i) const {
  const detail::Column& c = set_.columns.at(i);
  if (c.is_null || c.kind != detail::Column::Kind::kTime) return Time{};
  CivilTime civil;
  civil.year = static_cast<int>(c.t.year);
  civil.month = static_cast<int>(c.t.month);
  civil.day = static_cast<int>(c.t.day);
  civil.hour = static_cast<int>(c.t.hour);
  civil.minute = static_cast<int>(c.t.minute);
  civil.second = static_cast<int>(c.t.second);
  civil.microsecond = static_cast<int>(c.t.second_part);
  if (civil.month == 0 || civil.day == 0) return Time{};  // zero or partial dates
  return FromLocal(civil);
}

}  // namespace morla::db
