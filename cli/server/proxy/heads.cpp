#include "cli/server/proxy/heads.h"

#include <boost/beast/core/string.hpp>

#include "cli/server/http/wire.h"

namespace morla::proxy {

namespace bhttp = boost::beast::http;

namespace {

std::string LowerName(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + 32) : ch;
  return out;
}

}  // namespace

FieldCounts CountFields(const bhttp::fields& f) {
  FieldCounts counts;
  for (const auto& field : f) ++counts[LowerName(field.name_string())];
  return counts;
}

std::string TrailerLines(const bhttp::fields& f, const FieldCounts& head) {
  std::string out;
  FieldCounts seen;
  for (const auto& field : f) {
    std::string name = LowerName(field.name_string());
    auto it = head.find(name);
    std::size_t index = seen[name]++;
    if (it != head.end() && index < it->second) continue;
    http::AppendHeaderLine(out, field.name_string(), field.value());
  }
  return out;
}

std::string HeaderLines(const bhttp::fields& f) {
  std::string out;
  for (const auto& field : f) http::AppendHeaderLine(out, field.name_string(), field.value());
  return out;
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

std::string StatusLine(unsigned code, std::string_view upstream_reason) {
  std::string line;
  http::AppendStatusLine(line, code, upstream_reason.empty() ? "Unknown" : upstream_reason);
  return line;
}

std::string_view ConnectionLine(bool client_http11, bool keep_alive) {
  if (client_http11 && !keep_alive) return "Connection: close\r\n";
  if (!client_http11 && keep_alive) return "Connection: keep-alive\r\n";
  return "";
}

std::string ChunkSize(std::size_t n) {
  std::string out;
  http::AppendHex(out, n);
  out += "\r\n";
  return out;
}

bool IsEventStream(const bhttp::fields& f) {
  auto it = f.find(bhttp::field::content_type);
  if (it == f.end()) return false;
  std::string_view v = it->value();
  v = v.substr(0, v.find(';'));
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  return boost::beast::iequals(v, "text/event-stream");
}

}  // namespace morla::proxy
