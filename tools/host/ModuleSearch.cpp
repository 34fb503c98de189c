#include "tools/host/ModuleSearch.hpp"

#include <cstdlib>

namespace host::search {

std::optional<std::string> processEnv(const char* name) {
  // On Windows the ANSI spelling, as the modules are loaded by that name (LoadLibraryExA).
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

void appendList(const std::string& list, char separator, std::vector<std::string>& out) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(separator, start);
    if (end == std::string::npos) end = list.size();
    if (end > start) out.push_back(list.substr(start, end - start));
    start = end + 1;
  }
}

} // namespace host::search
