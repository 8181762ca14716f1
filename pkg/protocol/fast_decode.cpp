#include "pkg/protocol/fast_decode.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <simdjson.h>

#include "pkg/protocol/scan.h"
#include "pkg/protocol/system.h"

namespace morla::protocol {
namespace {

namespace od = simdjson::ondemand;

// Every reader returns false where the reference decoder could give anything but
// the value it stores; the caller then abandons the fast path.

// A key as written (without escapes) equal to `name`.
bool KeyIs(const char* raw, std::string_view name) {
  return std::memcmp(raw, name.data(), name.size()) == 0 && raw[name.size()] == '"';
}

// The index of the field whose name the key spells exactly, trying `hint` first;
// -1 for any other key (escaped, unknown, or one that matches only ignoring case).
template <std::size_t N>
int FieldIndex(const char* raw, const std::string_view (&names)[N], std::size_t hint) {
  if (hint < N && KeyIs(raw, names[hint])) return static_cast<int>(hint);
  for (std::size_t i = 0; i < N; ++i) {
    if (KeyIs(raw, names[i])) return static_cast<int>(i);
  }
  return -1;
}

bool Kind(od::value& v, od::json_type& type) { return !v.type().get(type); }

bool IsNull(od::value& v) {
  bool null = false;
  return !v.is_null().get(null) && null;
}

// The number's text as written, when it follows JSON's grammar; `integer` is set
// when it has neither fraction nor exponent. Long literals are left to the
// reference decoder.
bool NumberLiteral(od::value& v, std::string_view& literal, bool& integer) {
  std::string_view raw = v.raw_json_token();
  while (!raw.empty() &&
         (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\n' || raw.back() == '\r')) {
    raw.remove_suffix(1);
  }
  if (raw.empty() || raw.size() > 40) return false;
  std::size_t i = 0;
  const std::size_t n = raw.size();
  auto digit = [&](std::size_t k) { return k < n && raw[k] >= '0' && raw[k] <= '9'; };
  if (raw[i] == '-') ++i;
  if (!digit(i)) return false;
  if (raw[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  integer = true;
  if (i < n && raw[i] == '.') {
    integer = false;
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < n && (raw[i] == 'e' || raw[i] == 'E')) {
    integer = false;
    ++i;
    if (i < n && (raw[i] == '+' || raw[i] == '-')) ++i;
    const std::size_t first = i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
    if (i - first > 4) return false;  // huge exponents: the reference rewrites those
  }
  if (i != n) return false;
  literal = raw;
  return true;
}

template <class I>
bool ReadInt(od::value& v, I& out) {
  od::json_type type;
  if (!Kind(v, type)) return false;
  if (type == od::json_type::null) return IsNull(v);  // null leaves the value as it was
  if (type != od::json_type::number) return false;
  std::string_view literal;
  bool integer = false;
  if (!NumberLiteral(v, literal, integer) || !integer) return false;
  if (literal == "-0") return false;
  std::int64_t x = 0;
  auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), x);
  if (ec != std::errc() || end != literal.data() + literal.size()) return false;
  if constexpr (std::is_signed_v<I>) {
    if (x < std::numeric_limits<I>::min() || x > std::numeric_limits<I>::max()) return false;
  } else {
    if (x < 0 || static_cast<std::uint64_t>(x) > std::numeric_limits<I>::max()) return false;
  }
  out = static_cast<I>(x);
  return true;
}

// A float or double from the text as written, as the reference reads it (from the
// literal for a float, the nearest double otherwise).
template <class F>
bool ReadFloat(od::value& v, F& out) {
  od::json_type type;
  if (!Kind(v, type)) return false;
  if (type == od::json_type::null) return IsNull(v);
  if (type != od::json_type::number) return false;
  std::string_view literal;
  bool integer = false;
  if (!NumberLiteral(v, literal, integer)) return false;
  if (integer && literal == "-0") return false;
  F x = 0;
  auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), x);
  if (ec != std::errc() || end != literal.data() + literal.size() || !std::isfinite(x)) {
    return false;
  }
  out = x;
  return true;
}

// True when an escape produced a UTF-16 surrogate (the input itself is valid UTF-8:
// the scanner checks that first).
bool HasSurrogate(std::string_view s) {
  for (std::size_t i = s.find('\xED'); i != std::string_view::npos; i = s.find('\xED', i + 1)) {
    if (i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0xA0) return true;
  }
  return false;
}

bool ReadString(od::value& v, std::string& out) {
  od::json_type type;
  if (!Kind(v, type)) return false;
  if (type == od::json_type::null) return IsNull(v);
  if (type != od::json_type::string) return false;
  std::string_view s;
  if (v.get_string().get(s) || HasSurrogate(s)) return false;
  out.assign(s.data(), s.size());
  return true;
}

// Reads an object's members, `read(index, value)` for each.
template <std::size_t N, class Read>
bool ReadMembers(od::object& obj, const std::string_view (&names)[N], Read read) {
  static_assert(N <= 32);
  std::uint32_t seen = 0;
  std::size_t hint = 0;
  for (auto member : obj) {
    od::field field;
    if (std::move(member).get(field)) return false;
    const int index = FieldIndex(field.key().raw(), names, hint);
    if (index < 0) return false;
    const std::uint32_t bit = std::uint32_t{1} << index;
    if (seen & bit) return false;
    seen |= bit;
    hint = static_cast<std::size_t>(index) + 1;
    if (!read(index, field.value())) return false;
  }
  return true;
}

// A nested record; null leaves it as it was, as the reference does.
template <std::size_t N, class Read>
bool ReadRecord(od::value& v, const std::string_view (&names)[N], Read read) {
  od::json_type type;
  if (!Kind(v, type)) return false;
  if (type == od::json_type::null) return IsNull(v);
  if (type != od::json_type::object) return false;
  od::object obj;
  if (v.get_object().get(obj)) return false;
  return ReadMembers(obj, names, read);
}

// A list: null drops it, an array replaces it with fresh elements, each read by
// `read` (null elements stay zero values).
template <class E, class Read>
bool ReadList(od::value& v, std::optional<std::vector<E>>& out, Read read) {
  od::json_type type;
  if (!Kind(v, type)) return false;
  if (type == od::json_type::null) {
    if (!IsNull(v)) return false;
    out.reset();
    return true;
  }
  if (type != od::json_type::array) return false;
  od::array arr;
  if (v.get_array().get(arr)) return false;
  std::vector<E>& list = out.emplace();
  for (auto element : arr) {
    od::value e;
    if (std::move(element).get(e)) return false;
    if (list.capacity() == 0) list.reserve(4);
    list.emplace_back();
    if (!read(e, list.back())) return false;
  }
  return true;
}

constexpr std::string_view kAddrFields[] = {"ip", "port"};
constexpr std::string_view kConnectionFields[] = {"fd",        "family",     "type",
                                                  "localaddr", "remoteaddr", "status"};
constexpr std::string_view kProcessFields[] = {"pid",         "name",           "cmdline",
                                               "cpu_percent", "memory_percent", "status",
                                               "create_time", "connections"};
constexpr std::string_view kScanFields[] = {"processes"};
constexpr std::string_view kOSInfoFields[] = {"hostname", "os", "arch", "cpus"};
constexpr std::string_view kHeartbeatFields[] = {"timestamp", "client_id", "load"};

bool ReadAddr(od::value& v, Addr& a) {
  return ReadRecord(v, kAddrFields, [&](int i, od::value& m) {
    return i == 0 ? ReadString(m, a.IP) : ReadInt(m, a.Port);
  });
}

bool ReadConnection(od::value& v, ConnectionInfo& c) {
  return ReadRecord(v, kConnectionFields, [&](int i, od::value& m) {
    switch (i) {
      case 0:
        return ReadInt(m, c.FD);
      case 1:
        return ReadInt(m, c.Family);
      case 2:
        return ReadInt(m, c.Type);
      case 3:
        return ReadAddr(m, c.Laddr);
      case 4:
        return ReadAddr(m, c.Raddr);
      default:
        return ReadString(m, c.Status);
    }
  });
}

bool ReadProcess(od::value& v, ProcessInfo& p) {
  return ReadRecord(v, kProcessFields, [&](int i, od::value& m) {
    switch (i) {
      case 0:
        return ReadInt(m, p.PID);
      case 1:
        return ReadString(m, p.Name);
      case 2:
        return ReadString(m, p.Cmdline);
      case 3:
        return ReadFloat(m, p.CPUPercent);
      case 4:
        return ReadFloat(m, p.MemoryPercent);
      case 5:
        return ReadString(m, p.Status);
      case 6:
        return ReadInt(m, p.CreateTime);
      default:
        return ReadList(m, p.Connections, ReadConnection);
    }
  });
}

// The scanner reads up to SIMDJSON_PADDING bytes past the text, so it works on a
// copy with room behind it. Each thread keeps its parser and copy for answers up to
// kKeptBytes; larger ones get their own, freed at once.
constexpr std::size_t kKeptBytes = std::size_t{1} << 20;
// No record here nests deeper than 6; deeper text goes the long way.
constexpr std::size_t kMaxDepth = 64;

struct Scratch {
  od::parser parser;
  std::unique_ptr<char[]> buf;
  std::size_t capacity = 0;
};

struct Padded {
  Scratch* scratch;
  std::unique_ptr<Scratch> own;
};

Padded PaddedCopy(std::string_view text) {
  thread_local Scratch kept;
  Padded p{&kept, nullptr};
  if (text.size() > kKeptBytes) {
    p.own = std::make_unique<Scratch>();
    p.scratch = p.own.get();
  }
  Scratch& s = *p.scratch;
  const std::size_t need = text.size() + simdjson::SIMDJSON_PADDING;
  if (s.capacity < need) {
    s.capacity = p.own ? need : std::max(need + need / 4, kKeptBytes / 8);
    s.buf = std::make_unique<char[]>(s.capacity);
  }
  std::memcpy(s.buf.get(), text.data(), text.size());
  std::memset(s.buf.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
  return p;
}

// Runs `read` over the root value; `whole`: nothing but white space may follow it.
template <class T, class Read>
bool Run(std::string_view text, T& out, bool whole, Read read) {
  if (text.empty() || text.size() > kFastDecodeMaxBytes) return false;
  try {
    Padded p = PaddedCopy(text);
    od::parser& parser = p.scratch->parser;
    if (parser.capacity() < text.size()) {
      // Room for somewhat larger answers than this one, which come next as often as not.
      const std::size_t room = std::min(text.size() + text.size() / 4, kFastDecodeMaxBytes);
      if (parser.allocate(room, kMaxDepth)) return false;
    }
    od::document doc;
    if (parser.iterate(p.scratch->buf.get(), text.size(), p.scratch->capacity).get(doc)) {
      return false;
    }
    // Only an object at the root: a null result and anything else go the long way.
    od::json_type type;
    if (doc.type().get(type) || type != od::json_type::object) return false;
    od::object obj;
    if (doc.get_object().get(obj)) return false;
    T work = out;  // `out` stays as it was when the fast path gives up halfway
    if (!read(obj, work)) return false;
    // Past the end of the root value, nothing but white space is left.
    if (whole && doc.current_location().error() != simdjson::OUT_OF_BOUNDS) return false;
    out = std::move(work);
    return true;
  } catch (const std::exception&) {
    return false;  // out of memory: the reference decoder reports it
  }
}

}  // namespace

bool TryFastDecodeAnswer(std::string_view text, ScanResponse& out) {
  return Run(text, out, false, [](od::object& obj, ScanResponse& r) {
    return ReadMembers(obj, kScanFields,
                       [&](int, od::value& m) { return ReadList(m, r.Processes, ReadProcess); });
  });
}

bool TryFastDecodeAnswer(std::string_view text, OSInfoResponse& out) {
  return Run(text, out, false, [](od::object& obj, OSInfoResponse& r) {
    return ReadMembers(obj, kOSInfoFields, [&](int i, od::value& m) {
      switch (i) {
        case 0:
          return ReadString(m, r.Hostname);
        case 1:
          return ReadString(m, r.OS);
        case 2:
          return ReadString(m, r.Arch);
        default:
          return ReadInt(m, r.CPUs);
      }
    });
  });
}

bool TryFastDecodeParams(std::string_view text, HeartbeatRequest& out) {
  return Run(text, out, true, [](od::object& obj, HeartbeatRequest& r) {
    return ReadMembers(obj, kHeartbeatFields, [&](int i, od::value& m) {
      switch (i) {
        case 0:
          return ReadInt(m, r.Timestamp);
        case 1:
          return ReadString(m, r.ClientID);
        default:
          return ReadInt(m, r.Load);
      }
    });
  });
}

}  // namespace morla::protocol
