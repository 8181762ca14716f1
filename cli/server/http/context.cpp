#include "cli/server/http/context.h"

#include <boost/beast/http/string_body.hpp>

#include "cli/server/http/context_state.h"
#include "cli/server/http/url.h"

namespace morla::http {
namespace {

const std::string kEmpty;
const Limits kDefaultLimits;

}  // namespace

bool EqualsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

void Context::State::Reset() {
  head = nullptr;
  body = nullptr;
  path.clear();
  target = {};
  raw_query = {};
  params.clear();
  stream = nullptr;
  buffer = nullptr;
  parser = nullptr;
  taken = false;
  status = 200;
  written = false;
  handler_wrote = false;
  handler_keep_alive = false;
  headers.clear();
  body_out.clear();
  body_view = {};
  errors.clear();
}

const std::string* Context::State::FindHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsFold(k, name)) return &v;
  }
  return nullptr;
}

void Context::State::SendView(unsigned code, std::string_view content_type,
                              std::string_view content) {
  if (written) {
    errors.emplace_back("the answer was already written; a second answer was dropped");
    return;
  }
  written = true;
  if (code < 100 || code > 999) {
    errors.emplace_back("invalid status code " + std::to_string(code));
    code = 500;
    content = {};
  }
  status = code;
  if (!content_type.empty() && FindHeader("Content-Type") == nullptr) {
    headers.emplace_back("Content-Type", content_type);
  }
  body_view = content;
}

// ---- request ----

boost::beast::http::verb Context::Method() const { return s_.head->method(); }

std::string_view Context::MethodText() const { return s_.head->method_string(); }

std::string_view Context::Target() const { return s_.target; }

const std::string& Context::Path() const { return s_.path; }

std::string_view Context::RawQuery() const { return s_.raw_query; }

std::optional<std::string> Context::Query(std::string_view key) const {
  return QueryValue(s_.raw_query, key);
}

std::string_view Context::Param(std::string_view name) const {
  for (const auto& p : s_.params) {
    if (p.name == name) return p.value;
  }
  return {};
}

const boost::beast::http::request_header<>& Context::Head() const { return *s_.head; }

std::string_view Context::Header(std::string_view name) const {
  auto it = s_.head->find(name);
  if (it == s_.head->end()) return {};
  return it->value();
}

const std::string& Context::Body() const { return s_.body ? *s_.body : kEmpty; }

const boost::asio::ip::tcp::endpoint& Context::Peer() const { return s_.peer; }

// ---- answer ----

void Context::SetHeader(std::string_view name, std::string_view value) {
  for (auto& [k, v] : s_.headers) {
    if (EqualsFold(k, name)) {
      v.assign(value);
      return;
    }
  }
  s_.headers.emplace_back(name, value);
}

void Context::Send(unsigned status, std::string_view content_type, std::string body) {
  if (s_.written) {
    s_.SendView(status, content_type, {});  // records the dropped answer
    return;
  }
  s_.body_out = std::move(body);
  s_.SendView(status, content_type, s_.body_out);
}

void Context::AddError(std::string text) { s_.errors.push_back(std::move(text)); }

unsigned Context::Status() const { return s_.status; }

bool Context::Written() const { return s_.written; }

// ---- limits ----

const Limits& Context::Limits() const { return s_.limits != nullptr ? *s_.limits : kDefaultLimits; }

// ---- streaming routes ----

void Context::SetTimeout(std::chrono::steady_clock::duration after) {
  if (s_.deadline == nullptr) return;
  std::int64_t at = 0;
  if (after.count() > 0) {
    at = std::chrono::duration_cast<std::chrono::nanoseconds>(
             (std::chrono::steady_clock::now() + after).time_since_epoch())
             .count();
  }
  s_.deadline->store(at, std::memory_order_relaxed);
}

boost::beast::tcp_stream& Context::Stream() {
  s_.taken = true;
  return *s_.stream;
}

boost::beast::flat_buffer& Context::ReadBuffer() {
  s_.taken = true;
  return *s_.buffer;
}

void Context::Detach() {
  if (s_.detach) s_.detach();
}

Context::HeadParser& Context::Parser() {
  s_.taken = true;
  return *s_.parser;
}

void Context::MarkWritten(unsigned status, bool keep_alive) {
  s_.written = true;
  s_.handler_wrote = true;
  s_.status = status;
  s_.handler_keep_alive = keep_alive;
}

}  // namespace morla::http
