#include "tools/host/ModuleSearch.hpp"

#include <cstdlib>

namespace host::search {

std::optional<std::string> processEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string join(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

std::vector<std::string> folders(Kind kind, const Env& env) {
  std::vector<std::string> out;
  const std::optional<std::string> home = env("HOME");
  const bool haveHome = home && !home->empty();
  if (kind == Kind::Vst3) {
    if (haveHome) out.push_back(join(*home, ".vst3"));
    out.push_back("/usr/lib/vst3");
    out.push_back("/usr/local/lib/vst3");
    return out;
  }
  if (const std::optional<std::string> list = env("CLAP_PATH")) {
    size_t start = 0;
    while (start <= list->size()) {
      size_t end = list->find(':', start);
      if (end == std::string::npos) end = list->size();
      if (end > start) out.push_back(list->substr(start, end - start));
      start = end + 1;
    }
  }
  if (haveHome) out.push_back(join(*home, ".clap"));
  out.push_back("/usr/lib/clap");
  return out;
}

const char* rules(Kind kind) {
  return kind == Kind::Vst3 ? "~/.vst3, /usr/lib/vst3, /usr/local/lib/vst3"
                            : "$CLAP_PATH, ~/.clap, /usr/lib/clap";
}

} // namespace host::search
