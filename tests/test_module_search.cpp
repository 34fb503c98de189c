// Where kelvorra-host looks for installed modules: the folders hosts search on this platform, in
// order, for a table of environments. The environment is a table here, never the process's, so no
// real system folder is read.
#include "tools/host/ModuleSearch.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using host::search::Kind;
using Folders = std::vector<std::string>;

struct Case {
  const char* name;
  std::map<std::string, std::string> env; // variables not listed are unset
  Folders vst3, clap;
};

host::search::Env tableEnv(const std::map<std::string, std::string>& env) {
  return [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

#ifdef _WIN32
const char* const kCommon = "C:\\Program Files\\Common Files";
const char* const kLocal = "C:\\Users\\Ana\\AppData\\Local";
const std::vector<Case> kCases = {
    {"installer and user folders, common files first",
     {{"COMMONPROGRAMFILES", kCommon}, {"LOCALAPPDATA", kLocal}},
     {"C:\\Program Files\\Common Files\\VST3", "C:\\Users\\Ana\\AppData\\Local\\Programs\\Common\\VST3"},
     {"C:\\Program Files\\Common Files\\CLAP", "C:\\Users\\Ana\\AppData\\Local\\Programs\\Common\\CLAP"}},
    {"CLAP_PATH before both, split at ';', empty entries skipped; VST3 ignores it",
     {{"COMMONPROGRAMFILES", kCommon}, {"LOCALAPPDATA", kLocal}, {"CLAP_PATH", "D:\\a;;E:\\b c\\;"}},
     {"C:\\Program Files\\Common Files\\VST3", "C:\\Users\\Ana\\AppData\\Local\\Programs\\Common\\VST3"},
     {"D:\\a", "E:\\b c\\", "C:\\Program Files\\Common Files\\CLAP",
      "C:\\Users\\Ana\\AppData\\Local\\Programs\\Common\\CLAP"}},
    {"a folder variable ending in a separator gets no second one",
     {{"COMMONPROGRAMFILES", "C:\\CF\\"}},
     {"C:\\CF\\VST3"},
     {"C:\\CF\\CLAP"}},
    {"unset or empty variables give no folder, never a Unix path",
     {{"COMMONPROGRAMFILES", ""}, {"HOME", "/home/ana"}},
     {},
     {}},
};
#else
const std::vector<Case> kCases = {
    {"user folder, then the system's",
     {{"HOME", "/home/ana"}},
     {"/home/ana/.vst3", "/usr/lib/vst3", "/usr/local/lib/vst3"},
     {"/home/ana/.clap", "/usr/lib/clap"}},
    {"CLAP_PATH first, split at ':', empty entries skipped; VST3 ignores it",
     {{"HOME", "/home/ana/"}, {"CLAP_PATH", "/opt/a::/opt/b c/:"}},
     {"/home/ana/.vst3", "/usr/lib/vst3", "/usr/local/lib/vst3"},
     {"/opt/a", "/opt/b c/", "/home/ana/.clap", "/usr/lib/clap"}},
    {"no HOME: no user folder, never \"/.vst3\"",
     {},
     {"/usr/lib/vst3", "/usr/local/lib/vst3"},
     {"/usr/lib/clap"}},
    {"empty HOME and CLAP_PATH count as unset",
     {{"HOME", ""}, {"CLAP_PATH", ""}},
     {"/usr/lib/vst3", "/usr/local/lib/vst3"},
     {"/usr/lib/clap"}},
    {"Windows variables mean nothing here",
     {{"HOME", "/h"}, {"COMMONPROGRAMFILES", "C:\\CF"}, {"LOCALAPPDATA", "C:\\L"}},
     {"/h/.vst3", "/usr/lib/vst3", "/usr/local/lib/vst3"},
     {"/h/.clap", "/usr/lib/clap"}},
};
#endif

TEST(ModuleSearch, FoldersInHostOrder) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(host::search::folders(Kind::Vst3, tableEnv(c.env)), c.vst3);
    EXPECT_EQ(host::search::folders(Kind::Clap, tableEnv(c.env)), c.clap);
  }
}

TEST(ModuleSearch, JoinUsesThePlatformSeparator) {
#ifdef _WIN32
  EXPECT_EQ(host::search::join("C:\\Program Files\\Common Files\\VST3", "Kelvorra.vst3"),
            "C:\\Program Files\\Common Files\\VST3\\Kelvorra.vst3");
  EXPECT_EQ(host::search::join("C:\\x\\", "Kelvorra.clap"), "C:\\x\\Kelvorra.clap");
#else
  EXPECT_EQ(host::search::join("/usr/lib/vst3", "Kelvorra.vst3"), "/usr/lib/vst3/Kelvorra.vst3");
  EXPECT_EQ(host::search::join("/opt/b/", "Kelvorra.clap"), "/opt/b/Kelvorra.clap");
#endif
}

} // namespace
