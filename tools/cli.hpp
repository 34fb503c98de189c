// Command-line plumbing shared by the tools: leaving early with an exit status, usage errors, and
// "--flag value" / "--flag=value" options.
#pragma once

#include "kelvorra/Version.h"

#include <cstdio>
#include <string>

namespace cli {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// "--version": prints "<prog> (Kelvorra) <version>" on stdout and returns true, after which the tool
// exits with status 0; any other argument returns false. Inline, so that every tool, even one that
// links nothing else of these, answers it the same way.
inline bool printVersion(const char* prog, const std::string& arg) {
  if (arg != "--version") return false;
  std::printf("%s (%s) %s\n", prog, KELVORRA_PRODUCT, KELVORRA_VERSION);
  return true;
}

// Thrown to leave early with an exit status; unwinding destroys the instances first, so they
// leave the machine-wide registry as they should. Caught in main.
struct ExitNow {
  int status;
};

// Prints "prog: message" and the hint to --help, then throws ExitNow{kExitUsage}.
[[noreturn]] void usageError(const char* prog, const std::string& message);

// Whether arg is --flag or --flag=value.
bool matchesFlag(const std::string& arg, const std::string& flag);

// The value of "--flag=value", or of "--flag value" (the next argument, even when it begins with
// '-', so that negative numbers work); a usage error when there is none. May allocate.
std::string takeValue(const char* prog, int argc, char** argv, int& i, const std::string& flag,
                      const std::string& arg);

// A whole finite number, nothing after it.
bool parseNumber(const std::string& text, double& v);

// Whether argv holds the flag before a "--" (for what must be known before the options are
// parsed).
bool hasFlag(int argc, char** argv, const char* flag);

// Keeps this process's Kelvorra instances off the user's session: unless shared, it points
// KELVORRA_REGISTRY at a registry of this process's own, "ra_kelvorra_<tool>_<pid>", and removes
// that registry when destroyed. The instances read the name once, when the first of them opens
// the registry, so this is made before any instance exists or any module is loaded; shared
// leaves the environment as it is (the machine's registry, or the one KELVORRA_REGISTRY names).
// [main] May allocate.
class PrivateRegistry {
public:
  PrivateRegistry(const char* tool, bool shared);
  ~PrivateRegistry();
  PrivateRegistry(const PrivateRegistry&) = delete;
  PrivateRegistry& operator=(const PrivateRegistry&) = delete;

private:
  std::string own; // empty when shared
};

} // namespace cli
