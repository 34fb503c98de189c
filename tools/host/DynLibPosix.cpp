#include "tools/host/DynLib.hpp"

#include <dlfcn.h>

namespace host::dynlib {

void* open(const std::string& path, std::string& error) {
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) error = dlerror();
  return library;
}

void* symbol(void* library, const char* name) {
  return dlsym(library, name);
}

void close(void* library) {
  dlclose(library);
}

std::string vst3BundleBinary(const std::string& bundlePath) {
  std::string bundle = bundlePath;
  while (bundle.size() > 1 && bundle.back() == '/') bundle.pop_back();
  std::string stem = bundle.substr(bundle.find_last_of('/') + 1);
  if (stem.size() > 5 && stem.compare(stem.size() - 5, 5, ".vst3") == 0) stem.resize(stem.size() - 5);
  return bundle + "/Contents/x86_64-linux/" + stem + ".so";
}

const char* const kVst3EntryName = "ModuleEntry";
const char* const kVst3ExitName = "ModuleExit";

bool callVst3Entry(void* entry, void* library) {
  return reinterpret_cast<bool (*)(void*)>(entry)(library);
}

} // namespace host::dynlib
