/*
 * Builds the Windows search folders: folders() puts CLAP_PATH's ';'-separated entries first for
 * CLAP, then the common and the per-user folder, each named by an environment variable read
 * through the Env and built with join().
 */
#include "tools/host/ModuleSearch.hpp"

namespace host::search {

std::string join(const std::string& folder, const std::string& name) {
  // Either slash counts as a separator already there, so "X:\L\" and "X:/L/" get nothing added.
  if (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) return folder + name;
  return folder + "\\" + name;
}

std::vector<std::string> folders(Kind kind, const Env& env) {
  std::vector<std::string> out;
  const char* sub = kind == Kind::Vst3 ? "VST3" : "CLAP";
  if (kind == Kind::Clap) {
    if (const std::optional<std::string> list = env("CLAP_PATH")) appendList(*list, ';', out);
  }
  // Where the installer puts the modules for every user, then where a user installs alone.
  const std::optional<std::string> common = env("COMMONPROGRAMFILES");
  if (common && !common->empty()) out.push_back(join(*common, sub));
  const std::optional<std::string> local = env("LOCALAPPDATA");
  // Three joins, so LOCALAPPDATA "X:\L" gives "X:\L\Programs\Common\VST3" or
  // "X:\L\Programs\Common\CLAP".
  if (local && !local->empty()) out.push_back(join(join(join(*local, "Programs"), "Common"), sub));
  return out;
}

const char* rules(Kind kind) {
  return kind == Kind::Vst3
             ? "%COMMONPROGRAMFILES%\\VST3, %LOCALAPPDATA%\\Programs\\Common\\VST3"
             : "%CLAP_PATH%, %COMMONPROGRAMFILES%\\CLAP, %LOCALAPPDATA%\\Programs\\Common\\CLAP";
}

} // namespace host::search
