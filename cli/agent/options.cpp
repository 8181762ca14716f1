/*
 * Turns a command line and optional YAML files into one checked AgentOptions. ParseOptions first
 * splits argv into Flag entries, then applies the --config files through ApplyYaml, WalkYaml and
 * SetFromYaml, then the remaining flags, and last calls CheckOptions on the merged result.
 * ParsePort and ParseDuration serve both sources, so a value reads the same in a file and in a
 * flag. Failures travel back as an Error or in the err of a Result; exceptions from yaml-cpp are
 * caught in ApplyYaml and turned into the same form.
 */
#include "cli/agent/options.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <vector>

namespace morla::agent {
namespace {

// Runs on the merged options, since a rule such as reconnect_max >= reconnect_min can span a value
// from a file and one from a flag. It stops at the first broken rule, so the order of the checks
// decides which message the user sees.
Error CheckOptions(const AgentOptions& o) {
  if (o.server_host.empty()) return Error("server host must not be empty");
  // Parses the list only to find a bad entry; the addresses are dropped, and whoever needs them
  // calls Servers() again.
  if (auto servers = o.Servers(); servers.err) return servers.err;
  // ParsePort accepts any int, so 0, 70000 and -1 get as far as this check. It applies even when
  // every host entry carries its own port.
  if (o.server_port < 1 || o.server_port > 65535) {
    return Error("server port must be between 1 and 65535");
  }
  // A tiny duration such as 0.4ms is rounded to zero by ParseDuration and refused here.
  if (o.heartbeat_interval.count() <= 0) return Error("heartbeat interval must be positive");
  if (o.reconnect_min.count() <= 0) return Error("reconnect minimum delay must be positive");
  if (o.reconnect_max < o.reconnect_min) {
    return Error("reconnect maximum delay must not be below the minimum delay");
  }
  if (o.proc_root.empty()) return Error("proc root must not be empty");
  if (o.log_level != "debug" && o.log_level != "info" && o.log_level != "warn" &&
      o.log_level != "error") {
    return Error("log level must be one of debug, info, warn, error");
  }
  // Enabled() is true as soon as one of the three files is set, so a lone --tls-cert is refused
  // here instead of passing as plain TCP.
  if (o.tls.Enabled() &&
      (o.tls.cert_file.empty() || o.tls.key_file.empty() || o.tls.ca_file.empty())) {
    return Error("TLS needs all of --tls-cert, --tls-key and --tls-ca");
  }
  // A server name does not count for Enabled(), so given alone it is refused rather than accepted
  // with no TLS in effect.
  if (!o.tls.server_name.empty() && !o.tls.Enabled()) {
    return Error("--tls-server-name needs --tls-cert, --tls-key and --tls-ca");
  }
  return {};
}

// Reads a whole decimal int and leaves the range to CheckOptions and Servers(). from_chars skips
// no blanks and takes no plus sign, so " 80", "+80" and an empty text are errors.
Result<int> ParsePort(std::string_view text) {
  int port = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // For "7a" from_chars succeeds with 7 and stops at the a, so the end pointer has to be compared
  // as well.
  if (ec != std::errc() || p != text.data() + text.size()) {
    return {0, Error("invalid port \"" + std::string(text) + "\"")};
  }
  return {port, {}};
}

// The scalar text of a YAML node, or an error naming the key.
Result<std::string> Scalar(const YAML::Node& node, const std::string& key) {
  if (!node.IsScalar()) return {{}, Error(key + ": expected a single value")};
  return {node.Scalar(), {}};
}

// Stores one setting under its full dotted key, such as "reconnect.minDelay". Only the form of a
// value is checked here; ranges wait for CheckOptions. A new setting needs a branch here, and a
// new section also needs its name in WalkYaml.
Error SetFromYaml(const std::string& key, const YAML::Node& value, AgentOptions& o) {
  // Only server.host may be a list, so this case has to come before Scalar, which refuses
  // sequences.
  if (key == "server.host" && value.IsSequence()) {
    // Several servers: joined as the command line writes them.
    std::string joined;
    // [a, 'b:9'] becomes "a,b:9", which Servers() splits again.
    for (const auto& item : value) {
      auto one = Scalar(item, key);
      if (one.err) return one.err;
      if (!joined.empty()) joined += ",";
      joined += one.value;
    }
    o.server_host = joined;
    return {};
  }
  auto text = Scalar(value, key);
  if (text.err) return text.err;
  const std::string& v = text.value;
  if (key == "server.host") {
    o.server_host = v;
  } else if (key == "server.port") {
    auto port = ParsePort(v);
    if (port.err) return Error(key + ": " + port.err.Text());
    o.server_port = port.value;
  } else if (key == "clientId") {
    o.client_id = v;
  } else if (key == "heartbeatInterval" || key == "reconnect.minDelay" ||
             key == "reconnect.maxDelay") {
    auto d = ParseDuration(v);
    if (d.err) return Error(key + ": " + d.err.Text());
    if (key == "heartbeatInterval") o.heartbeat_interval = d.value;
    if (key == "reconnect.minDelay") o.reconnect_min = d.value;
    if (key == "reconnect.maxDelay") o.reconnect_max = d.value;
  } else if (key == "procRoot") {
    o.proc_root = v;
  } else if (key == "log.level") {
    o.log_level = v;
  } else if (key == "tls.certFile") {
    o.tls.cert_file = v;
  } else if (key == "tls.keyFile") {
    o.tls.key_file = v;
  } else if (key == "tls.caFile") {
    o.tls.ca_file = v;
  } else if (key == "tls.serverName") {
    o.tls.server_name = v;
  } else {
    return Error("unknown key \"" + key + "\"");
  }
  return {};
}

// Flattens nested mappings into dotted keys: port under server becomes "server.port". It returns
// at the first error, and settings applied before the bad key stay in o.
Error WalkYaml(const YAML::Node& map, const std::string& prefix, AgentOptions& o) {
  for (const auto& item : map) {
    // as<std::string>() throws for a key that is itself a list or a mapping; ApplyYaml catches
    // that.
    std::string key = prefix + item.first.as<std::string>();
    const YAML::Node& value = item.second;
    // A key with nothing behind it keeps the earlier value. The test must precede the section
    // check, which would refuse an empty "server:" as not being a mapping.
    if (value.IsNull()) continue;
    // The full key is compared, so a section name counts only at the top level and the recursion
    // goes one level deep.
    if ((key == "server" || key == "reconnect" || key == "log" || key == "tls")) {
      if (!value.IsMap()) return Error(key + ": expected a mapping");
      if (Error e = WalkYaml(value, key + ".", o)) return e;
      continue;
    }
    if (Error e = SetFromYaml(key, value, o)) return e;
  }
  return {};
}

// One flag, split but not yet interpreted. The views point into argv or, for -c, at a string
// literal, so no text is copied.
struct Flag {
  std::string_view name;
  std::string_view value;
  bool has_value;
};

}  // namespace

// Splits server_host at commas, trims each piece and then looks for a port of its own. With
// server_port 7000, "a, b:7072 ,[::1]:7073" gives a with 7000, b with 7072 and ::1 with 7073. The
// first bad entry ends the work, so on an error the value may hold just the entries before it.
Result<std::vector<ServerAddress>> AgentOptions::Servers() const {
  Result<std::vector<ServerAddress>> out;
  std::vector<std::string> hosts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = server_host.find(',', start);
    std::string one =
        server_host.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const std::size_t first = one.find_first_not_of(" \t");
    const std::size_t last = one.find_last_not_of(" \t");
    // A blank piece is kept as an empty string, so that "a,,b" is refused below instead of
    // shrinking to two servers.
    hosts.push_back(first == std::string::npos ? std::string()
                                               : one.substr(first, last - first + 1));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  for (const std::string& entry : hosts) {
    ServerAddress a{entry, server_port};
    // The last colon is the one before the port, even in "[::1]:7073". Comparing it with the first
    // colon tells one from several: in "::1" they stand at 1 and 0, so that entry stays whole.
    const std::size_t colon = entry.rfind(':');
    const bool bracketed = entry.starts_with('[');
    // "host:port" has one colon; "[v6]:port" brackets its address; a bare IPv6
    // address has several colons and no port.
    if (colon != std::string::npos && (bracketed || entry.find(':') == colon)) {
      a.host = entry.substr(0, colon);
      if (bracketed) {
        if (!a.host.ends_with(']')) {
          out.err = Error("server host \"" + entry + "\": invalid address");
          return out;
        }
        // Drops both brackets: "[::1]" has 5 characters, and substr(1, 3) leaves "::1".
        a.host = a.host.substr(1, a.host.size() - 2);
      }
      auto port = ParsePort(std::string_view(entry).substr(colon + 1));
      // An entry's own port needs its range check here, because the one in CheckOptions looks at
      // server_port alone.
      if (port.err || port.value < 1 || port.value > 65535) {
        out.err = Error("server host \"" + entry + "\": port must be between 1 and 65535");
        return out;
      }
      a.port = port.value;
    }
    // Also catches ":7072" and "[]:7072", where the host turns out empty only after the port is
    // cut off.
    if (a.host.empty()) {
      out.err = Error("server host must not be empty");
      return out;
    }
    out.value.push_back(std::move(a));
  }
  return out;
}

// Splits the text into a number and a unit and rounds to whole milliseconds. "1.5m" gives 1.5 *
// 60000 = 90000; "0.25" counts as seconds and gives 250.
Result<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  Result<std::chrono::milliseconds> r;
  double number = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  // from_chars leaves p behind the number, so the rest is the unit. In "10 s" that is " s" with
  // its blank, which matches no unit.
  std::string_view unit(p, text.data() + text.size() - p);
  // Stays 0 for an unknown unit, which the check below takes as an error.
  double ms_per_unit = 0;
  if (unit.empty() || unit == "s") {
    ms_per_unit = 1000;
  } else if (unit == "ms") {
    ms_per_unit = 1;
  } else if (unit == "m") {
    ms_per_unit = 60'000;
  } else if (unit == "h") {
    ms_per_unit = 3'600'000;
  }
  // from_chars also reads "inf" and "nan", hence isfinite. The limit of 1e12 ms, about 31.7 years,
  // keeps the product well inside std::int64_t.
  if (ec != std::errc() || p == text.data() || ms_per_unit == 0 || !std::isfinite(number) ||
      number < 0 || number * ms_per_unit > 1e12) {
    r.err = Error("invalid duration \"" + std::string(text) + "\" (use e.g. 10s, 500ms, 1m)");
    return r;
  }
  r.value =
      std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(number * ms_per_unit)));
  return r;
}

// yaml-cpp reports errors by throwing, both while loading and while converting nodes, so each step
// sits in a try block of its own.
Error ApplyYaml(std::string_view yaml_text, AgentOptions& options) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml_text));
  } catch (const YAML::Exception& e) {
    return Error(e.what());
  }
  // An empty document loads as a null node. It is valid and changes nothing.
  if (root.IsNull()) return {};
  if (!root.IsMap()) return Error("expected a mapping at the top level");
  try {
    return WalkYaml(root, "", options);
  } catch (const YAML::Exception& e) {
    return Error(e.what());
  }
}

// Splits all arguments before applying one, which is what lets --config act first wherever it
// stands. When err is set, the options may be half filled.
Result<ParsedOptions> ParseOptions(int argc, const char* const* argv) {
  Result<ParsedOptions> r;
  std::vector<Flag> flags;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Returns before values are checked, so "--port 0 --help" succeeds. A malformed argument
    // further left is still reported first.
    if (arg == "-h" || arg == "--help") {
      r.value.help = true;
      return r;
    }
    if (arg == "--version") {
      r.value.version = true;
      return r;
    }
    if (arg == "-c") arg = "--config";
    if (arg.substr(0, 2) != "--" || arg.size() == 2) {
      r.err = Error("unexpected argument \"" + std::string(arg) + "\"");
      return r;
    }
    Flag f{arg.substr(2), {}, false};
    // Splits at the first =, so the value may contain more of them. "--client-id=" counts as
    // having a value, an empty one.
    if (auto eq = f.name.find('='); eq != std::string_view::npos) {
      f.value = f.name.substr(eq + 1);
      f.name = f.name.substr(0, eq);
      f.has_value = true;
    } else if (i + 1 < argc && std::string_view(argv[i + 1]).substr(0, 2) != "--") {
      // Consumes the next argument, so the loop skips it. Only a leading "--" rules an argument
      // out, so -1 is taken as a value; one that starts with "--" has to be written with =.
      f.value = argv[++i];
      f.has_value = true;
    }
    if (!f.has_value) {
      r.err = Error("flag --" + std::string(f.name) + " needs a value");
      return r;
    }
    flags.push_back(f);
  }

  AgentOptions& o = r.value.options;
  // Several --config files are read in the order given, a later one overriding an earlier one.
  for (const Flag& f : flags) {
    if (f.name != "config") continue;
    std::ifstream in{std::string(f.value)};
    if (!in) {
      r.err = Error("cannot read config file " + std::string(f.value));
      return r;
    }
    std::stringstream text;
    // Inserting an empty file sets failbit on text, but text.str() is then simply empty, which
    // ApplyYaml accepts.
    text << in.rdbuf();
    if (Error e = ApplyYaml(text.str(), o)) {
      r.err = Error("config file " + std::string(f.value) + ": " + e.Text());
      return r;
    }
  }
  // A flag given twice keeps its last value. An unknown name is noticed only in this pass, after
  // the files have been read.
  for (const Flag& f : flags) {
    std::string name(f.name);
    if (name == "config") continue;
    if (name == "host") {
      o.server_host = f.value;
    } else if (name == "port") {
      auto port = ParsePort(f.value);
      if (port.err) {
        r.err = Error("--port: " + port.err.Text());
        return r;
      }
      o.server_port = port.value;
    } else if (name == "client-id") {
      o.client_id = f.value;
    } else if (name == "heartbeat-interval" || name == "reconnect-min" || name == "reconnect-max") {
      auto d = ParseDuration(f.value);
      if (d.err) {
        r.err = Error("--" + name + ": " + d.err.Text());
        return r;
      }
      if (name == "heartbeat-interval") o.heartbeat_interval = d.value;
      if (name == "reconnect-min") o.reconnect_min = d.value;
      if (name == "reconnect-max") o.reconnect_max = d.value;
    } else if (name == "proc-root") {
      o.proc_root = f.value;
    } else if (name == "log-level") {
      o.log_level = f.value;
    } else if (name == "tls-cert") {
      o.tls.cert_file = f.value;
    } else if (name == "tls-key") {
      o.tls.key_file = f.value;
    } else if (name == "tls-ca") {
      o.tls.ca_file = f.value;
    } else if (name == "tls-server-name") {
      o.tls.server_name = f.value;
    } else {
      r.err = Error("unknown flag --" + name + " (see --help)");
      return r;
    }
  }
  r.err = CheckOptions(o);
  return r;
}

// Only the usage line depends on the program name. The defaults in the text, such as 7071 and 30s,
// are typed by hand and must change along with AgentOptions, as must the flags and keys with
// ParseOptions and SetFromYaml.
std::string HelpText(std::string_view program) {
  std::string p(program);
  return "Usage: " + p + R"( [flags]

morla-agent connects to the morla-ops server's agent port, answers its
system.os_info and process.scan calls from /proc, and sends a
system.heartbeat notification at a fixed interval. When the server is away or
restarts, the agent reconnects with a doubling delay (with random jitter) up
to a cap, and starts over with the shortest delay once a connection has held.

Flags (each also as --flag=value):
  -c, --config FILE             read settings from a YAML file first; the flags
                                below override them
      --host HOST[,HOST...]     server address (default 127.0.0.1); several are
                                tried in random order, the next one whenever the
                                connection fails or ends
      --port PORT               server agent port (default 7071)
      --client-id ID            name sent with heartbeats (default: host name)
      --heartbeat-interval DUR  time between heartbeats (default 10s)
      --reconnect-min DUR       first reconnect delay (default 1s)
      --reconnect-max DUR       longest reconnect delay (default 30s)
      --proc-root DIR           where /proc is mounted (default /proc), e.g.
                                /host/proc when run in a container
      --log-level LEVEL         debug, info, warn or error (default info)
      --tls-cert FILE           connect with TLS, presenting this certificate
                                (PEM); needs --tls-key and --tls-ca
      --tls-key FILE            the certificate's private key (PEM)
      --tls-ca FILE             the CA certificate(s) (PEM) that the server's
                                certificate must be signed by
      --tls-server-name NAME    the name or address the server's certificate
                                must carry (default: the --host value)
  -h, --help                    show this text
      --version                 print the version and exit

Durations: a number with the unit ms, s, m or h (500ms, 10s, 1m); a plain
number is seconds.

Config file (all keys optional):
  server:
    host: 10.0.0.1            # or a list: [10.0.0.1, 10.0.0.2]
    port: 7071
  clientId: web-01
  heartbeatInterval: 10s
  reconnect:
    minDelay: 1s
    maxDelay: 30s
  procRoot: /proc
  log:
    level: info
  tls:                          # all three, or none for plain TCP
    certFile: /etc/morla/agent.crt
    keyFile: /etc/morla/agent.key
    caFile: /etc/morla/ca.crt
    serverName: ops.example     # optional

What process.scan reports: every process that the rule selects (by pid, or by
process name and an optional command-line keyword; every process when the rule
is empty) with its command line, processor use averaged over its lifetime,
resident memory as a percentage of MemTotal, state, start time in milliseconds
since the Unix epoch, and its TCP sockets. Run as root to see the sockets of
every process; otherwise other users' processes are listed without them.

With TLS the agent speaks TLS 1.2 or 1.3 only, checks that the server's
certificate is signed by the CA and names the server (its IP address when
--host is an address), and presents its own certificate; the server registers
it under an address its certificate names. The JSON-RPC messages inside are
the same as without TLS. The files are read again at every reconnect, so a
renewed certificate is taken up without a restart.
)";
}

}  // namespace morla::agent
