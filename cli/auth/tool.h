#pragma once

// morla-auth: prints what the auth settings hold. Its commands are functions over
// streams so that tests run them without a terminal.

#include <iosfwd>
#include <string>
#include <vector>

namespace morla::authtool {

// Runs one command line (without the program name); returns the exit status.
// `in` gives the password for hash-password (its first line); `tty_in` says that
// `in` is a terminal, where the password is asked for twice without echo.
int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
        std::ostream& err, bool tty_in);

std::string Usage();

}  // namespace morla::authtool
