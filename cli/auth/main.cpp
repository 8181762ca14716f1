// morla-auth: makes password hashes and bearer tokens for the auth settings.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "cli/auth/tool.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return morla::authtool::Run(args, std::cin, std::cout, std::cerr, ::isatty(STDIN_FILENO) == 1);
}
