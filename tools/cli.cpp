#include "tools/cli.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace cli {

void usageError(const char* prog, const std::string& message) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", prog, message.c_str(), prog);
  throw ExitNow{kExitUsage};
}

bool matchesFlag(const std::string& arg, const std::string& flag) {
  return arg == flag ||
         (arg.size() > flag.size() && arg.compare(0, flag.size(), flag) == 0 && arg[flag.size()] == '=');
}

std::string takeValue(const char* prog, int argc, char** argv, int& i, const std::string& flag,
                      const std::string& arg) {
  if (arg.size() > flag.size()) return arg.substr(flag.size() + 1); // --flag=value
  if (i + 1 >= argc) usageError(prog, flag + " needs a value");
  return argv[++i];
}

bool parseNumber(const std::string& text, double& v) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  v = std::strtod(text.c_str(), &end);
  return end && *end == '\0' && errno != ERANGE && std::isfinite(v);
}

} // namespace cli
