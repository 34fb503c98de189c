// libsndfile found at run time, for the shipping build of the tools (cmake/Portable.cmake): they
// then load on a system without it and still stage the built-in demo sounds; audio files need
// libsndfile 1 installed (Debian and Ubuntu: libsndfile1). These are the few functions the tools
// call, with libsndfile's own names and types, each forwarded to the library once it is loaded.
//
// [main] The library is looked up on first use, under a once flag; it stays loaded.
#include <sndfile.h>

#include <dlfcn.h>

#include <cstdio>
#include <mutex>

// The library looked for (tests name one that is not there).
#ifndef KELVORRA_SNDFILE_SONAME
#define KELVORRA_SNDFILE_SONAME "libsndfile.so.1"
#endif

namespace {

char loadError[512] = {}; // why the library did not load, set once

void* library() {
  static std::once_flag once;
  static void* handle = nullptr;
  std::call_once(once, [] {
    handle = dlopen(KELVORRA_SNDFILE_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = dlerror();
      std::snprintf(loadError, sizeof loadError,
                    "%s could not be loaded (%s); Debian and Ubuntu: install libsndfile1",
                    KELVORRA_SNDFILE_SONAME, why ? why : "not found");
    }
  });
  return handle;
}

template <typename Fn> Fn entry(const char* name) {
  void* h = library();
  return h ? reinterpret_cast<Fn>(dlsym(h, name)) : nullptr;
}

} // namespace

extern "C" {

SNDFILE* sf_open(const char* path, int mode, SF_INFO* info) {
  static const auto fn = entry<SNDFILE* (*)(const char*, int, SF_INFO*)>("sf_open");
  return fn ? fn(path, mode, info) : nullptr;
}

int sf_close(SNDFILE* f) {
  static const auto fn = entry<int (*)(SNDFILE*)>("sf_close");
  return fn ? fn(f) : 0;
}

const char* sf_strerror(SNDFILE* f) {
  static const auto fn = entry<const char* (*)(SNDFILE*)>("sf_strerror");
  if (fn) return fn(f);
  library();
  return loadError;
}

// Null when the library is not loaded: the tools tell a missing library from a bad file by it.
const char* sf_version_string(void) {
  static const auto fn = entry<const char* (*)(void)>("sf_version_string");
  return fn ? fn() : nullptr;
}

int sf_error(SNDFILE* f) {
  static const auto fn = entry<int (*)(SNDFILE*)>("sf_error");
  return fn ? fn(f) : SF_ERR_SYSTEM;
}

sf_count_t sf_readf_double(SNDFILE* f, double* data, sf_count_t frames) {
  static const auto fn = entry<sf_count_t (*)(SNDFILE*, double*, sf_count_t)>("sf_readf_double");
  return fn ? fn(f, data, frames) : 0;
}

sf_count_t sf_writef_double(SNDFILE* f, const double* data, sf_count_t frames) {
  static const auto fn = entry<sf_count_t (*)(SNDFILE*, const double*, sf_count_t)>("sf_writef_double");
  return fn ? fn(f, data, frames) : 0;
}

sf_count_t sf_seek(SNDFILE* f, sf_count_t frames, int whence) {
  static const auto fn = entry<sf_count_t (*)(SNDFILE*, sf_count_t, int)>("sf_seek");
  return fn ? fn(f, frames, whence) : -1;
}

int sf_command(SNDFILE* f, int command, void* data, int size) {
  static const auto fn = entry<int (*)(SNDFILE*, int, void*, int)>("sf_command");
  return fn ? fn(f, command, data, size) : 0;
}

} // extern "C"
