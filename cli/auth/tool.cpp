/*
 * Turns a command line into a bcrypt password hash or a random bearer token. Run picks the command
 * by args[0] and passes on the whole vector, so each command reads its own arguments from index 1.
 * Results go to `out` and prompts and complaints to `err`, so redirected output holds the result
 * alone. The status is 0 for success, 1 for a password that could not be read or hashed, and 2 for
 * a wrong command line.
 */
#include "cli/auth/tool.h"

#include <termios.h>
#include <unistd.h>

#include <charconv>
#include <istream>
#include <ostream>

#include "pkg/auth/digest.h"
#include "pkg/auth/password.h"

namespace morla::authtool {
namespace {

// A token: 32 random bytes as hex, usable as is in "Authorization: Bearer <token>".
constexpr std::size_t kTokenBytes = 32;

// Turns the terminal's echo off while it lives.
class NoEcho {
 public:
  NoEcho() {
    if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also discards input typed before the switch. When either call fails, active_ stays
    // false and the destructor leaves the terminal alone.
    active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  ~NoEcho() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

// Fails only when nothing at all could be read: "pw" without a newline counts as a line, and "\n"
// gives an empty one. One trailing '\r' is dropped, so "pw\r\n" gives "pw".
bool ReadLine(std::istream& in, std::string& line) {
  if (!std::getline(in, line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

int HashPasswordCommand(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                        std::ostream& err, bool tty_in) {
  int cost = auth::kDefaultBcryptCost;
  for (std::size_t i = 1; i < args.size(); ++i) {
    // A trailing --cost without a value falls through to the "unexpected argument" branch; of
    // several --cost options the last one wins.
    if (args[i] == "--cost" && i + 1 < args.size()) {
      const std::string& v = args[++i];
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), cost);
      // The pointer check refuses trailing characters: "12x" parses as 12 but stops at the 'x'.
      if (ec != std::errc() || p != v.data() + v.size() || cost < 4 || cost > 31) {
        err << "morla-auth: --cost takes a number from 4 to 31\n";
        return 2;
      }
    } else {
      err << "morla-auth: unexpected argument \"" << args[i] << "\"\n" << Usage();
      return 2;
    }
  }
  std::string password;
  if (tty_in) {
    std::string again;
    // Lives to the end of this block, so echo comes back on the early returns too. The user's
    // Enter is not echoed either, hence the newlines written to `err`.
    NoEcho quiet;
    err << "Password: " << std::flush;
    const bool got = ReadLine(in, password);
    err << "\nAgain: " << std::flush;
    const bool got_again = got && ReadLine(in, again);
    err << "\n";
    if (!got_again) {
      err << "morla-auth: no password read\n";
      return 1;
    }
    if (password != again) {
      err << "morla-auth: the two passwords differ\n";
      return 1;
    }
  } else if (!ReadLine(in, password)) {
    err << "morla-auth: no password on standard input\n";
    return 1;
  }
  auto hash = auth::HashPassword(password, cost);
  if (hash.err) {
    err << "morla-auth: " << hash.err.Text() << "\n";
    return 1;
  }
  out << hash.value << "\n";
  return 0;
}

int NewTokenCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() > 1) {
    err << "morla-auth: unexpected argument \"" << args[1] << "\"\n" << Usage();
    return 2;
  }
  const std::string token = auth::RandomHex(kTokenBytes);
  out << "token: " << token << "\n";
  // The digest covers the 64 hex characters as printed, not the 32 bytes behind them.
  out << "sha256: " << auth::Sha256Hex(token) << "\n";
  return 0;
}

}  // namespace

std::string Usage() {
  return R"(Usage:
  morla-auth hash-password [--cost N]
      Reads a password (from the terminal, asked twice without echo, or the first
      line of standard input) and prints its bcrypt hash for auth.users[].passwordHash.
      N is the bcrypt cost, 4 to 31 (default 12).
  morla-auth new-token
      Prints a new random bearer token and its SHA-256. The token goes to the
      script ("Authorization: Bearer <token>"); only the SHA-256 goes into
      auth.tokens[].sha256. The token is shown once and kept nowhere.
)";
}

int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
        std::ostream& err, bool tty_in) {
  if (args.empty()) {
    err << Usage();
    return 2;
  }
  if (args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    out << Usage();
    return 0;
  }
  if (args[0] == "hash-password") return HashPasswordCommand(args, in, out, err, tty_in);
  if (args[0] == "new-token") return NewTokenCommand(args, out, err);
  err << "morla-auth: unknown command \"" << args[0] << "\"\n" << Usage();
  return 2;
}

}  // namespace morla::authtool
