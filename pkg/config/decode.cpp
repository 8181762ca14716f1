// Decoding of the configuration YAML into the Config record. Keys are matched exactly,
// mapping entries are applied in order (so a repeated key's later value wins), unknown
// keys are skipped, and null values leave fields at their zero value.
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/auth/digest.h"
#include "pkg/auth/password.h"
#include "pkg/auth/role.h"
#include "pkg/config/config.h"

namespace morla::config {
namespace {

// yaml-cpp reports a scalar that carries an explicit !!int tag under this full name. Int accepts
// it beside plain scalars, so !!int "42" is read as the number 42 although it is quoted.
constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";

// Walks the node tree and writes recognised keys straight into the caller's record. A wrong value
// does not end the walk: its message goes to errors_ with a line number, so one run can report
// several mistakes. Document has to run before Result, and errors_ is not cleared between
// documents, so use a fresh Decoder for each one.
class Decoder {
 public:
  void Document(const YAML::Node& root, Config& c) {
    if (IsNull(root)) return;
    if (!root.IsMap()) {
      Fail(root, "cannot unmarshal " + Kind(root) + " into the configuration (a mapping)");
      return;
    }
    // A section that appears twice is applied twice to the same record: fields named only in the
    // first keep their values, and fields named again take the later ones.
    for (const auto& entry : root) {
      const std::string key = KeyOf(entry.first);
      const YAML::Node& v = entry.second;
      if (key == "server") {
        // Section calls this lambda once per entry. The tests compare with distinct names, so no
        // more than one of them acts on an entry. The dotted name passed along is used for error
        // messages only; the lookup uses k.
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
          if (k == "tls") ServerTls(f, c.Server.Tls);
          // Null keeps the default, as for the limits.
          if (k == "metrics" && !IsNull(f)) Bool(f, "server.metrics", c.Server.Metrics);
        });
      } else if (key == "mysql") {
        Section(v, key, [&](const std::string& k, const YAML::Node& f) {
          if (k == "user") Text(f, "mysql.user", c.MySQL.User);
          if (k == "password") Text(f, "mysql.password", c.MySQL.Password);
          if (k == "host") Text(f, "mysql.host", c.MySQL.Host);
          if (k == "port") Int(f, "mysql.port", c.MySQL.Port);
          if (k == "dbname") Text(f, "mysql.dbname", c.MySQL.DBName);
          if (k == "connectTimeout")
            Limit(f, "mysql.connectTimeout", c.MySQL.ConnectTimeout, kDefaultDbConnectTimeout);
          if (k == "readTimeout")
            Limit(f, "mysql.readTimeout", c.MySQL.ReadTimeout, kDefaultDbReadTimeout);
          if (k == "writeTimeout")
            Limit(f, "mysql.writeTimeout", c.MySQL.WriteTimeout, kDefaultDbWriteTimeout);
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
          if (k == "tls") RpcTls(f, c.Rpc.Tls);
        });
      } else if (key == "auth") {
        Auth(v, c.Auth);
      } else if (key == "cluster") {
        Cluster(v, c.Cluster);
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
  // cluster: the internal endpoint's addresses, the secret and the lease timing.
  void Cluster(const YAML::Node& v, ClusterConfig& out) {
    // The entries may come in any order, so the checks that compare fields have to wait until
    // Section has gone through them all.
    Section(v, "cluster", [&](const std::string& k, const YAML::Node& f) {
      if (k == "advertise") Text(f, "cluster.advertise", out.Advertise);
      if (k == "listen") Text(f, "cluster.listen", out.Listen);
      if (k == "instanceId") Text(f, "cluster.instanceId", out.InstanceId);
      if (k == "secret") Text(f, "cluster.secret", out.Secret);
      if (k == "leaseSeconds")
        Limit(f, "cluster.leaseSeconds", out.LeaseSeconds, kDefaultClusterLeaseSeconds);
      if (k == "renewSeconds")
        Limit(f, "cluster.renewSeconds", out.RenewSeconds, kDefaultClusterRenewSeconds);
    });
    // Section has already reported a value that is not a mapping, and a null section sets nothing.
    // Going on would add messages about fields nobody wrote.
    if (IsNull(v) || !v.IsMap()) return;
    if (!out.Advertise.empty() && !HasPort(out.Advertise)) {
      Fail(v, "cluster.advertise: must be host:port, not \"" + out.Advertise + "\"");
    }
    if (!out.Listen.empty() && !HasPort(out.Listen)) {
      Fail(v, "cluster.listen: must be host:port or :port, not \"" + out.Listen + "\"");
    }
    if (out.Advertise.empty() &&
        (!out.Listen.empty() || !out.Secret.empty() || !out.InstanceId.empty())) {
      Fail(v, "cluster: listen, instanceId and secret need advertise");
    }
    if (!out.Advertise.empty() && out.Secret.empty()) {
      Fail(v, "cluster.secret: required with cluster.advertise");
    }
    // Limit lets 0 through, so zero is refused here. A lease of 30 with a renewal of 10 passes,
    // while 10 with 10 fails. If only one of the two keys is given, it is compared with the value
    // the other field already holds.
    if (out.LeaseSeconds == 0 || out.RenewSeconds == 0 || out.RenewSeconds >= out.LeaseSeconds) {
      Fail(v, "cluster: renewSeconds must be at least 1 and less than leaseSeconds");
    }
  }

  // "host:port", "[v6]:port" or ":port", with a port of 1 to 65535.
  static bool HasPort(std::string_view address) {
    // The last colon separates the port, since an IPv6 host holds colons of its own: "[::1]:8080"
    // splits into "[::1]" and "8080".
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view host = address.substr(0, colon);
    // A host that still holds a colon must be in brackets. Otherwise "::1" would pass as host ":"
    // with port 1.
    if (host.find(':') != std::string_view::npos &&
        !(host.starts_with('[') && host.ends_with(']'))) {
      return false;
    }
    std::int64_t port = 0;
    if (!ParseInt(address.substr(colon + 1), port)) return false;
    // ParseInt also takes a sign and base prefixes, so "+80" and "0x50" both give 80. The digit
    // test refuses such spellings and leaves only plain decimal ports.
    return port >= 1 && port <= 65535 &&
           address.substr(colon + 1).find_first_not_of("0123456789") == std::string_view::npos;
  }

  // server.tls: certFile and keyFile, both or neither.
  void ServerTls(const YAML::Node& v, TlsConfig& out) {
    Section(v, "server.tls", [&](const std::string& k, const YAML::Node& f) {
      if (k == "certFile") Text(f, "server.tls.certFile", out.CertFile);
      if (k == "keyFile") Text(f, "server.tls.keyFile", out.KeyFile);
    });
    // Compared after the whole section is read, because either key may come first. The test is
    // true when exactly one of the two is empty.
    if (out.CertFile.empty() != out.KeyFile.empty()) {
      Fail(v, "server.tls: certFile and keyFile go together");
    }
  }

  // rpc.tls: certFile, keyFile and clientCAFile, all three or none.
  void RpcTls(const YAML::Node& v, RpcTlsConfig& out) {
    Section(v, "rpc.tls", [&](const std::string& k, const YAML::Node& f) {
      if (k == "certFile") Text(f, "rpc.tls.certFile", out.CertFile);
      if (k == "keyFile") Text(f, "rpc.tls.keyFile", out.KeyFile);
      if (k == "clientCAFile") Text(f, "rpc.tls.clientCAFile", out.ClientCAFile);
      if (k == "allowAnyAddress") Bool(f, "rpc.tls.allowAnyAddress", out.AllowAnyAddress);
    });
    // Each bool counts as 0 or 1, so the sum is the number of files named. Only 0 and 3 are
    // accepted, and with 0 allowAnyAddress must stay false.
    const int given = !out.CertFile.empty() + !out.KeyFile.empty() + !out.ClientCAFile.empty();
    if (given != 0 && given != 3) {
      Fail(v, "rpc.tls: certFile, keyFile and clientCAFile go together");
    } else if (given == 0 && out.AllowAnyAddress) {
      Fail(v, "rpc.tls: allowAnyAddress needs certFile, keyFile and clientCAFile");
    }
  }

  void Auth(const YAML::Node& v, AuthConfig& a) {
    Section(v, "auth", [&](const std::string& k, const YAML::Node& f) {
      if (k == "users") Users(f, a.Users);
      if (k == "tokens") Tokens(f, a.Tokens);
      if (k == "sessionIdleTimeout")
        Limit(f, "auth.sessionIdleTimeout", a.SessionIdleTimeout, kDefaultSessionIdleTimeout);
      if (k == "loginAttemptsPerMinute")
        Limit(f, "auth.loginAttemptsPerMinute", a.LoginAttemptsPerMinute,
              kDefaultLoginAttemptsPerMinute);
      if (k == "maxSessions") Limit(f, "auth.maxSessions", a.MaxSessions, kDefaultMaxSessions);
      if (k == "publicPaths") PublicPaths(f, a.PublicPaths);
    });
  }

  // auth.publicPaths: a list of the paths that may be public, each at most once.
  void PublicPaths(const YAML::Node& v, std::vector<std::string>& out) {
    TextList(v, "auth.publicPaths", out);
    for (const std::string& p : out) {
      // The comparison is exact, so "/metrics/" is refused. The loop ends at the first refused
      // path and so adds at most one message.
      if (p != "/metrics" && p != "/ready") {
        Fail(v, "auth.publicPaths: only /metrics and /ready may be public, not \"" + p + "\"");
        return;
      }
    }
  }

  // The entries of a list of mappings; `each` gets the entry, its label and its fields.
  void Entries(const YAML::Node& v, const std::string& name,
               const std::function<void(const YAML::Node&, const std::string&)>& each) {
    if (IsNull(v)) return;
    if (!v.IsSequence()) {
      Fail(v, name + ": cannot unmarshal " + Kind(v) + " into a list");
      return;
    }
    std::size_t i = 0;
    for (const auto& item : v) {
      // The index advances before the entry is checked, so labels match positions in the file: if
      // entry 0 is malformed, the next one is still called "auth.users[1]".
      const std::string label = name + "[" + std::to_string(i++) + "]";
      if (!item.IsMap()) {
        Fail(item, label + ": cannot unmarshal " + Kind(item) + " into an entry (a mapping)");
        // Skips only this entry, so mistakes in later entries are reported in the same run.
        continue;
      }
      each(item, label);
    }
  }

  // A name, unique within its list: no colon (Basic authentication splits there), no
  // control characters.
  void Name(const YAML::Node& entry, const std::optional<YAML::Node>& given,
            const std::string& label, std::string& out, std::vector<std::string>& seen) {
    // A missing name has no node of its own, so the message takes its line from the entry. The
    // later failures point at the name itself.
    if (!given || IsNull(*given)) {
      Fail(entry, label + ".name: missing");
      return;
    }
    const YAML::Node& v = *given;
    Text(v, label + ".name", out);
    if (out.empty()) {
      Fail(v, label + ".name: empty");
      return;
    }
    for (char ch : out) {
      // Plain char may be signed. Without the cast a UTF-8 byte such as 0xC3 could be -61, fall
      // below 0x20 and be refused as a control character.
      const auto b = static_cast<unsigned char>(ch);
      if (b == ':' || b < 0x20 || b == 0x7f) {
        Fail(v, label + ".name: may not hold a colon or control characters");
        return;
      }
    }
    // Names are compared byte for byte, so "Ann" and "ann" count as different.
    for (const std::string& s : seen) {
      if (s == out) {
        Fail(v, label + ".name: \"" + out + "\" is given twice");
        return;
      }
    }
    // Reached only by a name that passed every check, so a rejected name does not make a later
    // entry a duplicate.
    seen.push_back(out);
  }

  void RoleOf(const YAML::Node& entry, const std::optional<YAML::Node>& given,
              const std::string& label, std::string& out) {
    // Absent and null are treated alike and reported as missing, which keeps them apart from a
    // role that is given but not recognised.
    if (!given || IsNull(*given)) {
      Fail(entry, label + ".role: missing (viewer or admin)");
      return;
    }
    const YAML::Node& v = *given;
    Text(v, label + ".role", out);
    if (!auth::ParseRole(out)) {
      Fail(v, label + ".role: must be viewer or admin, not \"" + out + "\"");
    }
  }

  void Users(const YAML::Node& v, std::vector<AuthUser>& out) {
    // Clearing first means that a repeated key replaces the earlier list instead of adding to it,
    // and that null leaves the list empty.
    out.clear();
    // Local to this list, so a user and a token may have the same name.
    std::vector<std::string> seen;
    Entries(v, "auth.users", [&](const YAML::Node& entry, const std::string& label) {
      AuthUser u;
      // Assigning to an existing YAML::Node changes the node it refers to, so a repeated key could
      // alter the document tree. emplace builds a new handle instead, and an empty optional marks
      // a key that was not given.
      std::optional<YAML::Node> name, hash, role;
      for (const auto& field : entry) {
        const std::string k = KeyOf(field.first);
        if (k == "name") name.emplace(field.second);
        if (k == "passwordHash") hash.emplace(field.second);
        if (k == "role") role.emplace(field.second);
      }
      Name(entry, name, label, u.Name, seen);
      if (!hash || IsNull(*hash)) {
        Fail(entry, label + ".passwordHash: missing");
      } else {
        // Text itself reports a list or mapping. The IsScalar test below then prevents a second
        // message about the same value.
        Text(*hash, label + ".passwordHash", u.PasswordHash);
        // The value is not repeated: it may be the very password.
        if (hash->IsScalar() && !auth::IsBcryptHash(u.PasswordHash)) {
          Fail(*hash, label +
                          ".passwordHash: not a bcrypt hash; a plain-text password is "
                          "refused (make a hash with morla-auth hash-password)");
        }
      }
      RoleOf(entry, role, label, u.Role);
      // The entry is stored even if some of its fields failed. Each failure is in errors_, and
      // ParseConfig discards the whole record when that is not empty.
      out.push_back(std::move(u));
    });
  }

  void Tokens(const YAML::Node& v, std::vector<AuthToken>& out) {
    out.clear();
    std::vector<std::string> seen;
    Entries(v, "auth.tokens", [&](const YAML::Node& entry, const std::string& label) {
      AuthToken t;
      std::optional<YAML::Node> name, digest, role;
      for (const auto& field : entry) {
        const std::string k = KeyOf(field.first);
        if (k == "name") name.emplace(field.second);
        if (k == "sha256") digest.emplace(field.second);
        if (k == "role") role.emplace(field.second);
      }
      Name(entry, name, label, t.Name, seen);
      if (!digest || IsNull(*digest)) {
        Fail(entry, label + ".sha256: missing");
      } else {
        Text(*digest, label + ".sha256", t.Sha256);
        if (digest->IsScalar() && !auth::IsSha256Hex(t.Sha256)) {
          Fail(*digest, label +
                            ".sha256: must be 64 hex digits (the SHA-256 of the token; "
                            "make one with morla-auth new-token)");
        }
        // Brings the digest to lower case, so one hash has one stored form: 'C' (67) becomes 67 -
        // 65 + 97 = 99, which is 'c'.
        for (char& ch : t.Sha256) {
          if (ch >= 'A' && ch <= 'F') ch = static_cast<char>(ch - 'A' + 'a');
        }
      }
      RoleOf(entry, role, label, t.Role);
      out.push_back(std::move(t));
    });
  }

  // Null means false here. A caller whose default is not false has to test for null first, as
  // Document does for server.metrics.
  void Bool(const YAML::Node& v, const std::string& name, bool& out) {
    if (IsNull(v)) {
      out = false;
      return;
    }
    // yaml-cpp gives an untagged plain scalar the tag "?" and a quoted one "!". So true is a
    // boolean, but "true" in quotes is refused.
    const bool plain = v.IsScalar() && v.Tag() == "?";
    const std::string& s = plain ? v.Scalar() : std::string();
    if (plain && (s == "true" || s == "True" || s == "TRUE")) {
      out = true;
    } else if (plain && (s == "false" || s == "False" || s == "FALSE")) {
      out = false;
    } else {
      const std::string kind =
          v.IsScalar() && !plain ? "quoted !!str `" + v.Scalar() + "`" : Kind(v);
      Fail(v, name + ": cannot unmarshal " + kind + " into a boolean (true or false)");
    }
  }

  // IsDefined is tested first, so a node that does not exist is treated like an explicit null.
  static bool IsNull(const YAML::Node& n) { return !n.IsDefined() || n.IsNull(); }

  // A key that is a list or mapping becomes the empty string, which matches no known key, so its
  // entry is skipped.
  static std::string KeyOf(const YAML::Node& key) { return key.IsScalar() ? key.Scalar() : ""; }

  // yaml-cpp counts lines from 0, while messages count from 1.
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
    // Entries are passed on in file order, repeated keys included, which is what lets the later
    // value win.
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
    // The scalar's text is taken whatever its tag, so an unquoted 123 becomes "123".
    out = v.Scalar();
  }

  void Int(const YAML::Node& v, const std::string& name, std::int64_t& out) {
    if (IsNull(v)) {
      out = 0;
      return;
    }
    // Only a plain (unquoted) scalar, or one tagged !!int, can hold a number.
    const bool plain = v.IsScalar() && (v.Tag() == "?" || v.Tag() == kIntTag);
    // ParseInt is tried only on a plain or !!int scalar, and it writes to out only when it
    // succeeds, so a refused value leaves the field as it was. A port written as "8080" in quotes
    // is refused.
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
    // Int returns nothing, so a grown error count is the only sign that it failed. Stopping there
    // avoids storing the 0 that n started with.
    const std::size_t before = errors_.size();
    Int(v, name, n);
    if (errors_.size() != before) return;
    if (n < 0) {
      Fail(v, name + ": must be 0 or more, not " + std::to_string(n));
      return;
    }
    // Written only once every check has passed. For -5, Int succeeds, the sign test reports it,
    // and out keeps its former value.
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
      // A null item is not a scalar either, so an empty "-" line is reported, whereas a null in
      // place of the whole list gives an empty list.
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
    // More than two characters are required, so a bare "0x" stays in base 10 and fails at the 'x'.
    // A leading zero alone does not mean octal: "017" is 17, and "0o17" is 15.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
      base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
      s.remove_prefix(2);
    }
    if (s.empty()) return false;
    std::uint64_t magnitude = 0;
    // from_chars takes neither a base prefix nor, for an unsigned type, a sign, so both were
    // removed above. It may also stop early: for "30s" it reads 30 and leaves end at the 's',
    // which the next line refuses.
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
    if (ec != std::errc() || end != s.data() + s.size()) return false;
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
    if (negative) {
      if (magnitude > kMax + 1) return false;
      // The lowest value has a magnitude one above INT64_MAX, so negating it as a signed number is
      // not possible. -9223372036854775808 is therefore handled on its own, while the same digits
      // without the minus are refused.
      out = magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    } else {
      if (magnitude > kMax) return false;
      out = static_cast<std::int64_t>(magnitude);
    }
    return true;
  }

  // Messages in the order they were found. Limit also relies on the size growing with each
  // failure.
  std::vector<std::string> errors_;
};

}  // namespace

// Parses the text into nodes, then decodes them into result.value. Syntax errors come as
// exceptions and end the work at the first one; wrong values are collected by the Decoder and
// reported together.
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
    // The '#' has to start its own line. Appended directly to "a: 1" it would give "a: 1#", where
    // it belongs to the value and starts no comment.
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
    // Decoding writes straight into result.value, so it may be half filled by now. The reset keeps
    // refused settings from reaching the caller beside the error.
    result.value = Config{};
    result.err = err;
  }
  return result;
}

}  // namespace morla::config
