#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace morla::db {

// The error of a lookup that matched no row.
inline constexpr std::string_view kRecordNotFound = "record not found";

// "record not found", of kind not found.
inline Error RecordNotFoundError() {
  return Error(ErrorKind::kNotFound, std::string(kRecordNotFound));
}

inline bool IsRecordNotFound(const Error& err) { return err.Is(ErrorKind::kNotFound); }

// The kind of an error the server or the client library reports, from its
// number and SQLSTATE:
//   duplicate      a unique key taken (1062, 1022, 1586)
//   invalid input  a value the table refuses: data exceptions (SQLSTATE 22), other
//                  integrity constraints (23), a wrong string value (1366), a value
//                  beyond max_allowed_packet (1153)
//   timeout        lock wait (1205), statement time limits (1969, 3024), SQLSTATE HYT
//   unavailable    the server cannot be reached or dropped the connection: the
//                  connection-exception class (08), the client's connection errors
//                  (2001-2006, 2012, 2013, 2026, 2055), too many connections, shutdown,
//                  killed or idle connections
//   cancelled      a statement interrupted (1317)
//   protocol       a packet the client library cannot read (2027)
//   internal       everything else: bad statements, unknown tables or databases,
//                  refused logins, the client running out of memory
ErrorKind MySQLErrorKind(unsigned int code, std::string_view sqlstate);

}  // namespace morla::db
