// Where plug-in hosts look for installed modules, in the order our tools search them: what differs
// between platforms, in one place per platform (ModuleSearchPosix.cpp, ModuleSearchWindows.cpp);
// what does not, in ModuleSearch.cpp.
//   Linux    VST3: ~/.vst3, /usr/lib/vst3, /usr/local/lib/vst3
//            CLAP: each folder of $CLAP_PATH (':'), ~/.clap, /usr/lib/clap
//   Windows  VST3: %COMMONPROGRAMFILES%\VST3, %LOCALAPPDATA%\Programs\Common\VST3
//            CLAP: each folder of %CLAP_PATH% (';'), %COMMONPROGRAMFILES%\CLAP,
//                  %LOCALAPPDATA%\Programs\Common\CLAP
// CLAP_PATH comes first: a user who sets it means those folders.
//
// Threads: any; reads the environment only through the Env it is given. May allocate.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace host::search {

enum class Kind { Vst3, Clap };

// An environment variable's value, or nullopt when it is not set. Tests hand in a table.
using Env = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> processEnv(const char* name);

// The folders searched for a module of this kind, in order. A rule whose variable is unset or
// empty gives no folder (never a path made from nothing, such as "/.vst3").
std::vector<std::string> folders(Kind kind, const Env& env = processEnv);

// The folders a path list such as CLAP_PATH names, split at separator, appended in order; empty
// entries give none.
void appendList(const std::string& list, char separator, std::vector<std::string>& out);

// A file or bundle name inside a folder, with this platform's separator.
std::string join(const std::string& folder, const std::string& name);

// The search rules as the help names them, for instance "~/.vst3, /usr/lib/vst3, /usr/local/lib/vst3".
const char* rules(Kind kind);

} // namespace host::search
