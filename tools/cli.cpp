/*
 * Shared option parsing for the tools, plus a private registry for their instances. A usage error
 * prints a message and throws ExitNow, so destructors run during unwinding before main returns
 * kExitUsage. matchesFlag accepts "--flag" or "--flag=value", and takeValue then reads the value
 * from the same argument or from the next one, moving i past it. PrivateRegistry points
 * KELVORRA_REGISTRY at a per-process name when built and removes that registry's segments when
 * destroyed, so it must outlive every instance.
 */
#include "tools/cli.hpp"

#include "stage/shm/SegmentFile.hpp"
#include "stage/shm/Segments.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cli {

void usageError(const char* prog, const std::string& message) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", prog, message.c_str(), prog);
  throw ExitNow{kExitUsage};
}

bool matchesFlag(const std::string& arg, const std::string& flag) {
  // Example: "--rate=5" matches "--rate", but "--rates" does not, because the next character must
  // be '='.
  return arg == flag ||
         (arg.size() > flag.size() && arg.compare(0, flag.size(), flag) == 0 && arg[flag.size()] == '=');
}

std::string takeValue(const char* prog, int argc, char** argv, int& i, const std::string& flag,
                      const std::string& arg) {
  // Relies on matchesFlag having passed, so a longer arg is the "=value" form; "--rate=" yields an
  // empty value.
  if (arg.size() > flag.size()) return arg.substr(flag.size() + 1); // --flag=value
  if (i + 1 >= argc) usageError(prog, flag + " needs a value");
  return argv[++i];
}

bool parseNumber(const std::string& text, double& v) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  v = std::strtod(text.c_str(), &end);
  // Rejects trailing text ("12abc"), overflow ("1e999" sets ERANGE) and infinities or NaN ("inf");
  // strtod still accepts leading whitespace.
  return end && *end == '\0' && errno != ERANGE && std::isfinite(v);
}

bool hasFlag(int argc, char** argv, const char* flag) {
  // Only an exact match counts, so "--flag=x" is not found, and nothing after "--" is looked at.
  for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
    if (std::strcmp(argv[i], flag) == 0) return true;
  return false;
}

PrivateRegistry::PrivateRegistry(const char* tool, bool shared) {
  if (shared) return;
  own = std::string("ra_kelvorra_") + tool + "_" + std::to_string(stage::shm::segfile::processId());
#ifdef _WIN32
  ::_putenv_s("KELVORRA_REGISTRY", own.c_str());
#else
  ::setenv("KELVORRA_REGISTRY", own.c_str(), 1);
#endif
}

PrivateRegistry::~PrivateRegistry() {
  // The instances are gone by now; the segments have no other user.
  if (own.empty()) return;
  // Removes every segment name from 0 to kMaxSegments-1, whether or not it was created.
  for (int k = 0; k < stage::shm::kMaxSegments; ++k)
    stage::shm::segfile::removeObject(stage::shm::segments::nameOf(own, k));
}

} // namespace cli
