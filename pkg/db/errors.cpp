#include "pkg/db/errors.h"

namespace morla::db {

ErrorKind MySQLErrorKind(unsigned int code, std::string_view sqlstate) {
  switch (code) {
    case 1022:  // can't write, duplicate key
    case 1062:  // duplicate entry
    case 1586:  // duplicate entry, with the key's name
      return ErrorKind::kDuplicate;
    case 1153:  // packet beyond max_allowed_packet: the value is too large, whatever
                // the server does with the connection afterwards
    case 1366:  // incorrect string value (SQLSTATE HY000 on some servers)
      return ErrorKind::kInvalidInput;
    case 1205:  // lock wait timeout
    case 1969:  // max_statement_time exceeded
    case 3024:  // max_execution_time exceeded
      return ErrorKind::kTimeout;
    case 1040:  // too many connections
    case 1053:  // server shutdown in progress
    case 1152:  // aborted connection
    case 1927:  // connection killed
    case 4031:  // disconnected for being idle too long
    case 2001:  // can't create a socket
    case 2002:  // can't connect
    case 2003:  // can't connect to the host
    case 2004:  // can't create a TCP socket
    case 2005:  // unknown host
    case 2006:  // server has gone away
    case 2012:  // handshake failed
    case 2013:  // lost connection during a query
    case 2026:  // TLS connection error
    case 2055:  // lost connection, with the system error
      return ErrorKind::kUnavailable;
    case 1317:  // query interrupted
      return ErrorKind::kCancelled;
    case 2027:  // malformed packet
      return ErrorKind::kProtocol;
    default:
      break;
  }
  if (sqlstate.starts_with("08")) return ErrorKind::kUnavailable;
  if (sqlstate.starts_with("22") || sqlstate.starts_with("23")) return ErrorKind::kInvalidInput;
  if (sqlstate.starts_with("HYT")) return ErrorKind::kTimeout;
  return ErrorKind::kInternal;
}

}  // namespace morla::db
