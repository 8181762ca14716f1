// The Debian packages as CPack makes them from this build tree's binaries (no second
// build): their files, control fields and maintainer scripts, their systemd units, the
// agent binary from its package on its own, and the server package installed into a
// throw-away root, started there as its system user with the shipped configuration.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "morla_version.h"
#include "tests/support/support.h"

namespace morla::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

std::string Quote(std::string_view s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

// A YAML single-quoted scalar.
std::string YamlQuote(std::string_view s) {
  std::string q = "'";
  for (char c : s) {
    q += c;
    if (c == '\'') q += '\'';
  }
  return q + "'";
}

struct Output {
  int status = -1;
  std::string text;  // standard output and standard error together
};

// Runs a shell command line with no input, bounded by timeout(1).
Output Shell(const std::string& command) {
  const std::string line = "timeout -k 5 300 sh -c " + Quote(command) + " </dev/null 2>&1";
  Output out;
  FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.text.append(buf, n);
  const int raw = ::pclose(pipe);
  out.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> Split(const std::string& text, std::string_view sep) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (size_t at; (at = text.find(sep, from)) != std::string::npos; from = at + sep.size()) {
    parts.push_back(text.substr(from, at - from));
  }
  parts.push_back(text.substr(from));
  return parts;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// "2.35" -> {2, 35}
std::vector<int> VersionParts(const std::string& v) {
  std::vector<int> parts;
  for (const std::string& p : Split(v, ".")) parts.push_back(std::stoi(p));
  return parts;
}

// One control field of a package.
std::string Field(const fs::path& deb, const std::string& name) {
  Output o = Shell("dpkg-deb --field " + Quote(deb.string()) + " " + name);
  EXPECT_EQ(o.status, 0) << o.text;
  return Trim(o.text);
}

// Replaces the one occurrence of `from` in `text`; a shipped line that is not there (or
// is there twice) fails the test.
void ReplaceOnce(std::string& text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << "not in the shipped file: " << from;
  ASSERT_EQ(text.find(from, at + 1), std::string::npos) << "twice in the shipped file: " << from;
  text.replace(at, from.size(), to);
}

class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Output arch = Shell("dpkg --print-architecture");
    ASSERT_EQ(arch.status, 0) << arch.text;
    arch_ = Trim(arch.text);
    // CPack installs the two components of this build tree and packs them.
    Output made = Shell(std::string("cpack --config ") + Quote(MORLA_CPACK_CONFIG) + " -B " +
                        Quote(out_.Path().string()));
    ASSERT_EQ(made.status, 0) << made.text;
    server_deb_ = out_ / ("morla-server_" + std::string(kVersion) + "_" + arch_ + ".deb");
    agent_deb_ = out_ / ("morla-agent_" + std::string(kVersion) + "_" + arch_ + ".deb");
    ASSERT_TRUE(fs::is_regular_file(server_deb_)) << made.text;
    ASSERT_TRUE(fs::is_regular_file(agent_deb_)) << made.text;
  }

  // Unpacks a package's files under `root`.
  static void Extract(const fs::path& deb, const fs::path& root) {
    Output o = Shell("dpkg-deb -x " + Quote(deb.string()) + " " + Quote(root.string()));
    ASSERT_EQ(o.status, 0) << o.text;
  }

  TempDir out_{"morla-packages"};
  std::string arch_;
  fs::path server_deb_;
  fs::path agent_deb_;
};

TEST_F(PackageTest, FilesControlFieldsAndMaintainerScripts) {
  struct Case {
    std::string package;
    fs::path deb;
    std::set<std::string> files;  // every regular file of the package
    std::string conffiles;
    std::vector<std::string> depends;  // packages that Depends must name
  } cases[] = {
      {"morla-server",
       server_deb_,
       {"./usr/bin/morla-server", "./etc/morla/config.yaml",
        "./lib/systemd/system/morla-server.service"},
       "/etc/morla/config.yaml\n",
       {"libc6", "libstdc++6", "libmariadb3", "libyaml-cpp0.7", "libboost-json1.81.0", "passwd"}},
      {"morla-agent",
       agent_deb_,
       {"./usr/bin/morla-agent", "./etc/morla/agent.yaml",
        "./lib/systemd/system/morla-agent.service"},
       "/etc/morla/agent.yaml\n",
       {"libc6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.package);
    EXPECT_EQ(Field(c.deb, "Package"), c.package);
    EXPECT_EQ(Field(c.deb, "Version"), kVersion);
    EXPECT_EQ(Field(c.deb, "Architecture"), arch_);

    // Files, all owned by root.
    Output listing = Shell("dpkg-deb --contents " + Quote(c.deb.string()));
    ASSERT_EQ(listing.status, 0) << listing.text;
    std::set<std::string> files;
    for (const std::string& line : Lines(listing.text)) {
      std::istringstream fields(line);
      std::string mode, owner, size, date, time, path;
      fields >> mode >> owner >> size >> date >> time >> path;
      EXPECT_EQ(owner, "root/root") << line;
      if (mode.starts_with('-')) files.insert(path);
    }
    EXPECT_EQ(files, c.files);

    // Depends: computed from the binaries' libraries, each with its lowest version.
    std::map<std::string, std::string> depends;
    for (const std::string& entry : Split(Field(c.deb, "Depends"), ", ")) {
      const size_t space = entry.find(' ');
      depends[entry.substr(0, space)] = space == std::string::npos ? "" : entry.substr(space + 1);
    }
    for (const std::string& name : c.depends) {
      ASSERT_TRUE(depends.contains(name)) << name << " missing in " << Field(c.deb, "Depends");
      if (name != "passwd") {
        EXPECT_THAT(depends[name], HasSubstr("(>= ")) << name;
      }
    }

    // Control files: the configuration as conffile, the maintainer scripts.
    TempDir control("morla-control");
    Output ctl = Shell("dpkg-deb --control " + Quote(c.deb.string()) + " " +
                       Quote((control / "DEBIAN").string()));
    ASSERT_EQ(ctl.status, 0) << ctl.text;
    EXPECT_EQ(ReadFile(control / "DEBIAN/conffiles"), c.conffiles);
    for (const char* script : {"postinst", "prerm", "postrm"}) {
      const fs::path p = control / "DEBIAN" / script;
      struct stat st {};
      ASSERT_EQ(::stat(p.c_str(), &st), 0) << script;
      EXPECT_EQ(st.st_mode & 07777, 0755u) << script;
      EXPECT_TRUE(ReadFile(p).starts_with("#!/bin/sh\n")) << script;
      Output syntax = Shell("sh -n " + Quote(p.string()));
      EXPECT_EQ(syntax.status, 0) << script << ": " << syntax.text;
    }
  }
  // The agent needs the C library and nothing else.
  EXPECT_THAT(Field(agent_deb_, "Depends"), ::testing::StartsWith("libc6 (>= "));
  EXPECT_THAT(Field(agent_deb_, "Depends"), Not(HasSubstr(",")));
}

TEST_F(PackageTest, UnitsPassSystemdAnalyzeVerify) {
  TempDir root("morla-units");
  Extract(server_deb_, root.Path());
  Extract(agent_deb_, root.Path());

  struct Case {
    std::string unit;
    std::vector<std::string> lines;  // lines the unit must hold
  } cases[] = {
      {"morla-server.service",
       {"User=morla", "Group=morla", "WorkingDirectory=/etc/morla",
        "ExecStart=/usr/bin/morla-server", "Restart=on-failure", "TimeoutStopSec=310s",
        "NoNewPrivileges=yes", "ProtectSystem=strict", "ProtectHome=yes", "PrivateTmp=yes",
        "CapabilityBoundingSet=", "WantedBy=multi-user.target"}},
      {"morla-agent.service",
       {"ExecStart=/usr/bin/morla-agent --config /etc/morla/agent.yaml", "DynamicUser=yes",
        "AmbientCapabilities=CAP_SYS_PTRACE CAP_DAC_READ_SEARCH",
        "CapabilityBoundingSet=CAP_SYS_PTRACE CAP_DAC_READ_SEARCH", "Restart=on-failure",
        "NoNewPrivileges=yes", "ProtectSystem=strict", "PrivateTmp=yes",
        "WantedBy=multi-user.target"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unit);
    const std::vector<std::string> lines = Lines(ReadFile(root / "lib/systemd/system" / c.unit));
    for (const std::string& want : c.lines) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
    }
  }

  // systemd-analyze verify looks up the units the packaged ones refer to (targets) and
  // their commands under --root: the system's own units go beside the packaged ones.
  ASSERT_TRUE(fs::exists("/lib/systemd/system/multi-user.target"))
      << "systemd's units are missing (scripts/deps.sh installs systemd)";
  Output copied =
      Shell("cp -an /lib/systemd/system/. " + Quote((root / "lib/systemd/system").string() + "/"));
  ASSERT_EQ(copied.status, 0) << copied.text;
  // A unit with a fault, to show that the check finds one: no such command.
  root.WriteFile("lib/systemd/system/morla-broken.service",
                 "[Service]\nExecStart=/usr/bin/morla-missing\n");

  const std::string verify = "systemd-analyze verify --root=" + Quote(root.Path().string()) + " ";
  for (const char* unit : {"morla-server.service", "morla-agent.service"}) {
    Output o = Shell(verify + "lib/systemd/system/" + unit);
    EXPECT_EQ(o.status, 0) << unit << ": " << o.text;
    EXPECT_EQ(o.text, "") << unit;  // no warning either (unknown keys only warn)
  }
  Output broken = Shell(verify + "lib/systemd/system/morla-broken.service");
  EXPECT_NE(broken.status, 0) << broken.text;
  EXPECT_THAT(broken.text, HasSubstr("morla-missing"));
}

// A TCP listener on 127.0.0.1 that takes one connection and collects what it sends.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 4) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len)) {
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() {
    if (conn_ >= 0) ::close(conn_);
    if (fd_ >= 0) ::close(fd_);
  }
  int Port() const { return port_; }

  // Accepts one connection and reads from it until `text` has arrived or `timeout` passed.
  std::string ReadUntil(std::string_view text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string got;
    while (got.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{conn_ >= 0 ? conn_ : fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      if (conn_ < 0) {
        conn_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        continue;
      }
      char buf[4096];
      const ssize_t n = ::read(conn_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
  int conn_ = -1;
  int port_ = 0;
};

TEST_F(PackageTest, AgentFromThePackageRunsOnTheCLibraryAlone) {
  TempDir root("morla-agent-root");
  Extract(agent_deb_, root.Path());
  const std::string agent = (root / "usr/bin/morla-agent").string();

  // An empty environment: no PATH, no locale, no library path.
  Output version = Shell("env -i " + Quote(agent) + " --version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.text, "morla-agent " + std::string(kVersion) + "\n");

  // Shared libraries: the C library family only, found by the loader and by ELF needs.
  const std::set<std::string> c_library = {"linux-vdso.so.1", "libc.so.6", "libm.so.6",
                                           "/lib64/ld-linux-x86-64.so.2", "ld-linux-x86-64.so.2"};
  Output ldd = Shell("ldd " + Quote(agent));
  ASSERT_EQ(ldd.status, 0) << ldd.text;
  EXPECT_THAT(ldd.text, HasSubstr("libc.so.6"));
  for (const std::string& line : Lines(ldd.text)) {
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    EXPECT_TRUE(c_library.contains(name)) << "ldd: " << line;
  }
  Output dynamic = Shell("readelf --dynamic " + Quote(agent));
  ASSERT_EQ(dynamic.status, 0) << dynamic.text;
  for (const std::string& line : Lines(dynamic.text)) {
    const size_t open = line.find("Shared library: [");
    if (open == std::string::npos) continue;
    const std::string name = line.substr(open + 17, line.find(']', open) - open - 17);
    EXPECT_TRUE(c_library.contains(name)) << "needed: " << name;
  }

  // Symbol versions: only glibc's (libstdc++ and libgcc are inside the binary), and the
  // newest of them is the glibc the package depends on: 2.35 from this build (the
  // unwinder of GCC's static libgcc asks glibc for _dl_find_object).
  Output symbols = Shell("objdump -T " + Quote(agent));
  ASSERT_EQ(symbols.status, 0) << symbols.text;
  // Undefined symbols: "0...0      DF *UND*  0...0 (GLIBC_2.34) pthread_create"; the
  // weak ones the C runtime start files may leave unversioned show "Base".
  const std::regex versioned(R"(\*UND\*\s+[0-9a-f]+\s+\(([A-Z]+)_([0-9.]+)\)\s)");
  const std::regex weak_base(R"(^[0-9a-f]+\s+w\s+D\s+\*UND\*\s+[0-9a-f]+\s+Base\s)");
  std::string newest = "0";
  for (const std::string& line : Lines(symbols.text)) {
    if (line.find("*UND*") == std::string::npos) continue;
    std::smatch m;
    if (std::regex_search(line, m, versioned)) {
      EXPECT_EQ(m[1], "GLIBC") << "a symbol of another library: " << line;
      if (VersionParts(m[2]) > VersionParts(newest)) newest = m[2];
    } else {
      EXPECT_TRUE(std::regex_search(line, weak_base)) << "unversioned: " << line;
    }
  }
  EXPECT_LE(VersionParts(newest), VersionParts("2.35")) << "needs glibc " << newest;
  EXPECT_EQ(Field(agent_deb_, "Depends"), "libc6 (>= " + newest + ")");

  // Shipped without debug sections.
  Output sections = Shell("readelf --section-headers --wide " + Quote(agent));
  ASSERT_EQ(sections.status, 0) << sections.text;
  EXPECT_THAT(sections.text, Not(HasSubstr(".debug_info")));

  // The shipped configuration is accepted (all its keys are commented out): the flag
  // after it is what fails.
  Output config = Shell("env -i " + Quote(agent) + " --config " +
                        Quote((root / "etc/morla/agent.yaml").string()) + " --port 0");
  EXPECT_EQ(config.status, 2);
  EXPECT_EQ(config.text, "morla-agent: server port must be between 1 and 65535\n");

  // And it does its work in the empty environment: connects and sends heartbeats.
  Listener server;
  ASSERT_GT(server.Port(), 0);
  const std::string port = std::to_string(server.Port());
  std::vector<std::string> args = {agent,  "--host",      "127.0.0.1", "--port",
                                   port,   "--client-id", "pkg-01",    "--heartbeat-interval",
                                   "100ms"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char* envp[] = {nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, agent.c_str(), nullptr, nullptr, argv.data(), envp), 0);
  const std::string sent = server.ReadUntil("pkg-01", std::chrono::seconds(20));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_THAT(sent, HasSubstr("Content-Length: "));
  EXPECT_THAT(sent, HasSubstr("\"method\":\"system.heartbeat\""));
  EXPECT_THAT(sent, HasSubstr("pkg-01"));
}

TEST_F(PackageTest, ServerPackageInstallsIntoAThrowAwayRootAndServes) {
  if (::geteuid() != 0) GTEST_SKIP() << "the maintainer scripts make a user: root only";
  auto db = TestDatabase::Create("morla_pkg");
  ASSERT_FALSE(db.err) << db.err.Text();
  const MySQLEnv& mysql = db.value->Env();

  // The root: the package's files, the account files of a minimal system, and the
  // control files beside it. Others must be able to enter it: the server runs as morla.
  TempDir root("morla-root");
  fs::permissions(root.Path(), fs::perms(0755));
  Extract(server_deb_, root.Path());
  root.WriteFile("etc/passwd", "root:x:0:0:root:/root:/bin/sh\n");
  root.WriteFile("etc/group", "root:x:0:\n");
  root.WriteFile("etc/shadow", "root:*:19000:0:99999:7:::\n");
  root.WriteFile("etc/gshadow", "root:*::\n");
  TempDir control("morla-control");
  Output ctl = Shell("dpkg-deb --control " + Quote(server_deb_.string()) + " " +
                     Quote((control / "DEBIAN").string()));
  ASSERT_EQ(ctl.status, 0) << ctl.text;
  const std::string host_passwd = ReadFile("/etc/passwd");
  const std::string host_group = ReadFile("/etc/group");

  // The maintainer scripts as dpkg --root runs them: DPKG_ROOT names the root.
  auto script = [&](const std::string& name, const std::string& args) {
    return Shell("DPKG_ROOT=" + Quote(root.Path().string()) +
                 " DPKG_MAINTSCRIPT_PACKAGE=morla-server DPKG_MAINTSCRIPT_NAME=" + name + " sh " +
                 Quote((control / "DEBIAN" / name).string()) + " " + args);
  };
  Output postinst = script("postinst", "configure ''");
  ASSERT_EQ(postinst.status, 0) << postinst.text;
  EXPECT_EQ(postinst.text, "");  // nothing for systemd under another root

  // The system user and group, in the root only.
  std::vector<std::string> user;
  for (const std::string& line : Lines(ReadFile(root / "etc/passwd"))) {
    if (line.starts_with("morla:")) user = Split(line, ":");
  }
  ASSERT_EQ(user.size(), 7u) << ReadFile(root / "etc/passwd");
  const int uid = std::stoi(user[2]);
  const int gid = std::stoi(user[3]);
  EXPECT_GT(uid, 0);
  EXPECT_LT(uid, 1000);  // a system user
  EXPECT_EQ(user[5], "/var/lib/morla");
  EXPECT_EQ(user[6], "/usr/sbin/nologin");
  EXPECT_THAT(ReadFile(root / "etc/group"), HasSubstr("morla:x:" + std::to_string(gid) + ":"));
  EXPECT_EQ(ReadFile("/etc/passwd"), host_passwd);
  EXPECT_EQ(ReadFile("/etc/group"), host_group);

  // The configuration holds the database password: readable by root and the service.
  struct stat st {};
  ASSERT_EQ(::stat((root / "etc/morla/config.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, static_cast<gid_t>(gid));
  ASSERT_EQ(::stat((root / "var/lib/morla/workflow-logs").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, static_cast<uid_t>(uid));

  // The shipped configuration, pointed at the test database, free ports and the root.
  const int http_port = FreePort();
  const int rpc_port = FreePort();
  std::string config = ReadFile(root / "etc/morla/config.yaml");
  ReplaceOnce(config, "\n  port: 8080\n", "\n  port: " + std::to_string(http_port) + "\n");
  ReplaceOnce(config, "\n  rpcPort: 7071\n", "\n  rpcPort: " + std::to_string(rpc_port) + "\n");
  ReplaceOnce(config,
              "mysql:\n  host: 127.0.0.1\n  port: 3306\n  user: morla\n  password: \"change-me\"\n"
              "  dbname: morla\n",
              "mysql:\n  host: " + YamlQuote(mysql.host) +
                  "\n  port: " + std::to_string(mysql.port) + "\n  user: " + YamlQuote(mysql.user) +
                  "\n  password: " + YamlQuote(mysql.password) +
                  "\n  dbname: " + YamlQuote(mysql.db) + "\n");
  ReplaceOnce(
      config, "workflowLogDir: /var/lib/morla/workflow-logs\n",
      "workflowLogDir: " + YamlQuote((root / "var/lib/morla/workflow-logs").string()) + "\n");
  {
    std::ofstream out(root / "etc/morla/config.yaml", std::ios::trunc);
    out << config;
  }

  // As the unit starts it: in /etc/morla, as morla (setpriv execs the server in place).
  TempDir bin("morla-wrapper");
  const fs::path wrapper =
      bin.WriteFile("morla-server", "#!/bin/sh\nexec setpriv --reuid=" + std::to_string(uid) +
                                        " --regid=" + std::to_string(gid) + " --clear-groups -- " +
                                        Quote((root / "usr/bin/morla-server").string()) + "\n");
  fs::permissions(wrapper, fs::perms(0755));
  auto server = ServerProcess::Start(root / "etc/morla", wrapper.string());
  ASSERT_FALSE(server.err) << server.err.Text();
  ServerProcess& proc = *server.value;
  ASSERT_TRUE(proc.WaitForOutput("http server is running on")) << proc.Stdout() << "\n--- stderr:\n"
                                                               << proc.Stderr();

  auto ping = HttpGet(http_port, "/ping");
  ASSERT_FALSE(ping.err) << ping.err.Text();
  EXPECT_EQ(ping.value.status, 200);
  EXPECT_EQ(ping.value.body, R"({"message":"pong"})");
  // Running as the system user.
  EXPECT_THAT(ReadFile("/proc/" + std::to_string(proc.Pid()) + "/status"),
              HasSubstr("\nUid:\t" + std::to_string(uid) + "\t"));
  EXPECT_TRUE(ProcessListensOn(proc.Pid(), rpc_port));

  // systemctl stop sends SIGTERM: an orderly stop with status 0.
  ASSERT_TRUE(proc.WaitUntilCatching(SIGTERM));
  ASSERT_TRUE(proc.Signal(SIGTERM));
  EXPECT_EQ(proc.Wait(std::chrono::seconds(60)), 0);
  EXPECT_THAT(proc.Stdout(), HasSubstr("morla-ops server stopped."));

  // Removal and purge take the user, its group and its directory away again.
  Output prerm = script("prerm", "remove");
  EXPECT_EQ(prerm.status, 0) << prerm.text;
  Output purge = script("postrm", "purge");
  EXPECT_EQ(purge.status, 0) << purge.text;
  EXPECT_THAT(ReadFile(root / "etc/passwd"), Not(HasSubstr("morla:")));
  EXPECT_THAT(ReadFile(root / "etc/group"), Not(HasSubstr("morla:")));
  EXPECT_FALSE(fs::exists(root / "var/lib/morla"));
  EXPECT_EQ(ReadFile("/etc/passwd"), host_passwd);
}

}  // namespace
}  // namespace morla::test
