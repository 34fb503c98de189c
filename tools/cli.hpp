// Command-line plumbing shared by the tools: leaving early with an exit status, usage errors, and
// "--flag value" / "--flag=value" options.
#pragma once

#include <string>

namespace cli {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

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

} // namespace cli
