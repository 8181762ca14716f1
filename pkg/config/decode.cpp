// Decoding of the configuration YAML into the Config record. Keys are matched exactly,
// mapping entries are applied in order (so a repeated key's later value wins), unknown
// keys are skipped, and null values leave fields at their zero value.
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/config/config.h"

namespace morla::config {
namespace {

constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";

class Decoder {
 public:
  void Document(const YAML::Node& root, Config& c) {
    if (IsNull(root)) return;
    if (!root.IsMap()) {
      Fail(root, "cannot unmarshal " + Kind(root) + " into the configuration (a mapping)");
      return;
    }
    for (const auto& entry : root) {
      const std::string key = KeyOf(entry.first);
      const YAML::Node& v = entry.second;
      if (key == "server") {
        Section(v, key, [&](const std::string& k, const YAML::Node& f) {
          if (k == "host") Text(f, "server.host", c.Server.Host);
          if (k == "port") Int(f, "server.port", c.Server.Port);
          if (k == "rpcPort") Int(f, "server.rpcPort", c.Server.RpcPort);
          if (k == "headerTimeout")
            Limit(f, "server.headerTimeout", c.Server.HeaderTimeout, kDefaultHeaderTimeout);
          if (k == "bodyTimeout")
            Limit(f, "server.bodyTimeout", c.Server.BodyTimeout, kDefaultBodyTimeout);
          if (k == "sendTimeout")
            Limit(f, "server.sendTimeout", c.Server.SendTimeout, kDefaultSendTimeout);
          if (k == "idleTimeout")
            Limit(f, "server.idleTimeout", c.Server.IdleTimeout, kDefaultIdleTimeout);
          if (k == "maxConnections")
            Limit(f, "server.maxConnections", c.Server.MaxConnections, kAutoMaxConnections);
          if (k == "maxApiBodyBytes")
            Limit(f, "server.maxApiBodyBytes", c.Server.MaxApiBodyBytes, kDefaultMaxApiBodyBytes);
          if (k == "allowedOrigins") TextList(f, "server.allowedOrigins", c.Server.AllowedOrigins);
        });
      } else if (key == "mysql") {
        Section(v, key, [&](const std::string& k, const YAML::Node& f) {
          if (k == "user") Text(f, "mysql.user", c.MySQL.User);
          if (k == "password") Text(f, "mysql.password", c.MySQL.Password);
          if (k == "host") Text(f, "mysql.host", c.MySQL.Host);
          if (k == "port") Int(f, "mysql.port", c.MySQL.Port);
          if (k == "dbname") Text(f, "mysql.dbname", c.MySQL.DBName);
        });
      } else if (key == "agent") {
        Section(v, key, [&](const std::string& k, const YAML::Node& f) {
          if (k == "host") Text(f, "agent.host", c.Agent.Host);
          if (k == "port") Int(f, "agent.port", c.Agent.Port);
          if (k == "connectTimeout")
            Limit(f, "agent.connectTimeout", c.Agent.ConnectTimeout, kDefaultUpstreamTimeout);
          if (k == "readTimeout")
            Limit(f, "agent.readTimeout", c.Agent.ReadTimeout, kDefaultUpstreamTimeout);
          if (k == "sendTimeout")
            Limit(f, "agent.sendTimeout", c.Agent.SendTimeout, kDefaultUpstreamTimeout);
        });
      } else if (key == "rpc") {
        Section(v, key, [&](const std::string& k, const YAML::Node& f) {
          if (k == "callTimeout")
            Limit(f, "rpc.callTimeout", c.Rpc.CallTimeout, kDefaultCallTimeout);
          if (k == "maxFrameBytes")
            Limit(f, "rpc.maxFrameBytes", c.Rpc.MaxFrameBytes, kDefaultMaxFrameBytes);
          if (k == "maxConnsPerAddress")
            Limit(f, "rpc.maxConnsPerAddress", c.Rpc.MaxConnsPerAddress,
                  kDefaultMaxConnsPerAddress);
        });
      } else if (key == "diagnosis") {
        Section(v, key, [&](const std::string& k, const YAML::Node& f) {
          if (k == "maxLineBytes")
            Limit(f, "diagnosis.maxLineBytes", c.Diagnosis.MaxLineBytes, kDefaultMaxLineBytes);
        });
      } else if (key == "workflowLogDir") {
        Text(v, key, c.WorkflowLogDir);
      } else if (key == "log") {
        // log.output has no file form (the sink is set by code only); it is ignored.
        Section(v, key, [&](const std::string& k, const YAML::Node& f) {
          if (k == "level") Text(f, "log.level", c.Log.Level);
        });
      }
    }
  }

  Error Result() const {
    if (errors_.empty()) return {};
    std::string text = "yaml: ";
    for (std::size_t i = 0; i < errors_.size(); ++i) {
      if (i > 0) text += "; ";
      text += errors_[i];
    }
    return Error(text);
  }

 private:
  static bool IsNull(const YAML::Node& n) { return !n.IsDefined() || n.IsNull(); }

  static std::string KeyOf(const YAML::Node& key) { return key.IsScalar() ? key.Scalar() : ""; }

  static int Line(const YAML::Node& n) { return n.Mark().line + 1; }

  static std::string Kind(const YAML::Node& n) {
    if (n.IsMap()) return "!!map";
    if (n.IsSequence()) return "!!seq";
    return "!!str `" + n.Scalar() + "`";
  }

  void Fail(const YAML::Node& n, const std::string& what) {
    errors_.push_back("line " + std::to_string(Line(n)) + ": " + what);
  }

  void Section(const YAML::Node& v, const std::string& name,
               const std::function<void(const std::string&, const YAML::Node&)>& field) {
    if (IsNull(v)) return;
    if (!v.IsMap()) {
      Fail(v, name + ": cannot unmarshal " + Kind(v) + " into a section (a mapping)");
      return;
    }
    for (const auto& entry : v) field(KeyOf(entry.first), entry.second);
  }

  void Text(const YAML::Node& v, const std::string& name, std::string& out) {
    if (IsNull(v)) {
      out.clear();
      return;
    }
    if (!v.IsScalar()) {
      Fail(v, name + ": cannot unmarshal " + Kind(v) + " into a text value");
      return;
    }
    out = v.Scalar();
  }

  void Int(const YAML::Node& v, const std::string& name, std::int64_t& out) {
    if (IsNull(v)) {
      out = 0;
      return;
    }
    // Only a plain (unquoted) scalar, or one tagged !!int, can hold a number.
    const bool plain = v.IsScalar() && (v.Tag() == "?" || v.Tag() == kIntTag);
    if (!plain || !ParseInt(v.Scalar(), out)) {
      const std::string kind =
          v.IsScalar() && !plain ? "quoted !!str `" + v.Scalar() + "`" : Kind(v);
      Fail(v, name + ": cannot unmarshal " + kind + " into an integer");
    }
  }

  // A limit: a whole number of 0 or more; absent or null keeps the default.
  void Limit(const YAML::Node& v, const std::string& name, std::int64_t& out,
             std::int64_t fallback) {
    if (IsNull(v)) {
      out = fallback;
      return;
    }
    std::int64_t n = 0;
    const std::size_t before = errors_.size();
    Int(v, name, n);
    if (errors_.size() != before) return;
    if (n < 0) {
      Fail(v, name + ": must be 0 or more, not " + std::to_string(n));
      return;
    }
    out = n;
  }

  // A list of texts; a single text is a list of one.
  void TextList(const YAML::Node& v, const std::string& name, std::vector<std::string>& out) {
    out.clear();
    if (IsNull(v)) return;
    if (v.IsScalar()) {
      out.push_back(v.Scalar());
      return;
    }
    if (!v.IsSequence()) {
      Fail(v, name + ": cannot unmarshal " + Kind(v) + " into a list of texts");
      return;
    }
    for (const auto& item : v) {
      if (!item.IsScalar()) {
        Fail(item, name + ": cannot unmarshal " + Kind(item) + " into a text value");
        continue;
      }
      out.push_back(item.Scalar());
    }
  }

  // A signed 64-bit integer: decimal digits, or 0x / 0o / 0b with hex, octal or binary
  // digits, with an optional sign.
  static bool ParseInt(std::string_view s, std::int64_t& out) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
      negative = s[0] == '-';
      s.remove_prefix(1);
    }
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
      base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
      s.remove_prefix(2);
    }
    if (s.empty()) return false;
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
    if (ec != std::errc() || end != s.data() + s.size()) return false;
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
    if (negative) {
      if (magnitude > kMax + 1) return false;
      out = magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    } else {
      if (magnitude > kMax) return false;
      out = static_cast<std::int64_t>(magnitude);
    }
    return true;
  }

  std::vector<std::string> errors_;
};

}  // namespace

Result<Config> ParseConfig(const std::string& yaml_text) {
  Result<Config> result;
  YAML::Node root;
  try {
    // The reader lets two faults pass when they end the text: a quoted value that is
    // never closed (it swallows the rest of the file) and a last line that is a bare
    // word. With a comment line after the text both are the syntax errors they are,
    // so the text is checked that way first. The values are read from the text as it
    // stands: the line break before the comment would give a block scalar (|, >) that
    // ends the file a line feed it does not have.
    std::string checked = yaml_text;
    if (!checked.empty() && checked.back() != '\n') checked += '\n';
    checked += '#';
    YAML::Load(checked);
    root = YAML::Load(yaml_text);
  } catch (const YAML::Exception& e) {
    result.err = Error("yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
    return result;
  }
  Decoder decoder;
  try {
    decoder.Document(root, result.value);
  } catch (const YAML::Exception& e) {
    result.err = Error("yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
    return result;
  }
  if (Error err = decoder.Result()) {
    result.value = Config{};
    result.err = err;
  }
  return result;
}

}  // namespace morla::config
