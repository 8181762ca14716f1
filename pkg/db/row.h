#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "pkg/db/local_time.h"
#include "pkg/errors/error.h"

namespace morla::db {

namespace detail {
struct ResultSet;
}

// One fetched row. It is valid only during the call of the row function that
// receives it; copy what you keep. Reading a column of another kind converts
// where that makes sense (a number column read as text gives its digits) and
// gives the zero value otherwise; NULL reads as the zero value.
class Row {
 public:
  explicit Row(const detail::ResultSet& set) : set_(set) {}

  std::size_t Size() const;
  bool IsNull(std::size_t i) const;
  std::string_view Text(std::size_t i) const;
  std::int64_t Int(std::size_t i) const;
  std::uint64_t Uint(std::size_t i) const;
  double Double(std::size_t i) const;
  Time TimeAt(std::size_t i) const;

 private:
  const detail::ResultSet& set_;
};

// Called once per row, on the database layer's own thread; an error stops the
// fetch and fails the statement with that error.
using RowFunc = std::function<Error(const Row&)>;

}  // namespace morla::db
