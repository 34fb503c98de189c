#include "tools/host/DynLib.hpp"

#include <windows.h>

namespace host::dynlib {

void* open(const std::string& path, std::string& error) {
  // The module's own folder is searched for what it needs, as Windows hosts load plug-ins.
  HMODULE library = ::LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!library) {
    const DWORD code = ::GetLastError();
    char text[256] = {};
    const DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                     code, 0, text, sizeof text, nullptr);
    std::string reason(text, n);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' '))
      reason.pop_back();
    error = reason.empty() ? "error " + std::to_string(code) : reason;
  }
  return reinterpret_cast<void*>(library);
}

void* symbol(void* library, const char* name) {
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

void close(void* library) {
  ::FreeLibrary(static_cast<HMODULE>(library));
}

std::string vst3BundleBinary(const std::string& bundlePath) {
  std::string bundle = bundlePath;
  while (bundle.size() > 1 && (bundle.back() == '/' || bundle.back() == '\\')) bundle.pop_back();
  std::string stem = bundle.substr(bundle.find_last_of("/\\") + 1);
  return bundle + "/Contents/x86_64-win/" + stem;
}

const char* const kVst3EntryName = "InitDll";
const char* const kVst3ExitName = "ExitDll";

bool callVst3Entry(void* entry, void*) {
  return reinterpret_cast<bool (*)()>(entry)();
}

} // namespace host::dynlib
