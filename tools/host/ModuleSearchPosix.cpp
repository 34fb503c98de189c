/*
 * Builds the POSIX search folders: folders() reads HOME and CLAP_PATH only through the Env it is
 * given, puts CLAP_PATH's ':'-separated entries first for CLAP, and builds each home folder with
 * join().
 */
#include "tools/host/ModuleSearch.hpp"

namespace host::search {

std::string join(const std::string& folder, const std::string& name) {
  // A folder that already ends in '/' gets no second one: "/home/u/" and "/home/u" both give
  // "/home/u/.vst3".
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

std::vector<std::string> folders(Kind kind, const Env& env) {
  std::vector<std::string> out;
  const std::optional<std::string> home = env("HOME");
  // An unset or empty HOME leaves out the home folder rather than making "/.vst3".
  const bool haveHome = home && !home->empty();
  if (kind == Kind::Vst3) {
    if (haveHome) out.push_back(join(*home, ".vst3"));
    out.push_back("/usr/lib/vst3");
    out.push_back("/usr/local/lib/vst3");
    return out;
  }
  if (const std::optional<std::string> list = env("CLAP_PATH")) appendList(*list, ':', out);
  if (haveHome) out.push_back(join(*home, ".clap"));
  out.push_back("/usr/lib/clap");
  return out;
}

const char* rules(Kind kind) {
  return kind == Kind::Vst3 ? "~/.vst3, /usr/lib/vst3, /usr/local/lib/vst3"
                            : "$CLAP_PATH, ~/.clap, /usr/lib/clap";
}

} // namespace host::search
