// Loading a plug-in module and finding its entry points: what differs between platforms, in one
// place per platform (DynLibPosix.cpp, DynLibWindows.cpp).
//
// Threads: the host's main thread.
#pragma once

#include <string>

namespace host::dynlib {

// Loads the module at path; null with the system's reason in error.
void* open(const std::string& path, std::string& error);
// An exported symbol, or null.
void* symbol(void* library, const char* name);
void close(void* library);

// The binary inside a VST3 bundle for this platform
// (Contents/x86_64-linux/<name>.so, Contents/x86_64-win/<name>.vst3).
std::string vst3BundleBinary(const std::string& bundlePath);

// The VST3 module's entry and exit as this platform's hosts call them (Linux: ModuleEntry(handle),
// ModuleExit(); Windows: InitDll(), ExitDll()).
extern const char* const kVst3EntryName;
extern const char* const kVst3ExitName;
bool callVst3Entry(void* entry, void* library);

} // namespace host::dynlib
