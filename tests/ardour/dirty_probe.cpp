// Preloaded into Ardour's headless Lua session by the Ardour session test. Ardour 7's Lua bindings
// can mark a session modified but not read the mark, so this library stands between Ardour and its
// own ARDOUR::Session::set_dirty(): every call (the one way Ardour marks a session modified,
// including when a plug-in reports a changed state) appends a line to the file named by
// KELVORRA_DIRTY_LOG, then runs Ardour's function. The test script counts the lines.
//
// Threads: whichever thread Ardour calls set_dirty on; each line is one write() to an O_APPEND
// file, so lines never mix.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using SetDirty = void (*)(void*);

SetDirty ardourSetDirty() {
  static const SetDirty real = reinterpret_cast<SetDirty>(dlsym(RTLD_NEXT, "_ZN6ARDOUR7Session9set_dirtyEv"));
  return real;
}

void note() {
  const char* path = std::getenv("KELVORRA_DIRTY_LOG");
  if (!path || !*path) return;
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  static const char kLine[] = "set_dirty\n";
  if (::write(fd, kLine, sizeof kLine - 1) < 0) {
    // Nothing to do: a missing line shows in the test as a session that was never marked.
  }
  ::close(fd);
}

} // namespace

// ARDOUR::Session::set_dirty(), called through the PLT from libardour itself.
extern "C" __attribute__((visibility("default"))) void
kelvorraProbeSetDirty(void* session) __asm__("_ZN6ARDOUR7Session9set_dirtyEv");

extern "C" void kelvorraProbeSetDirty(void* session) {
  note();
  if (const SetDirty real = ardourSetDirty()) {
    real(session);
  } else {
    static const char kMissing[] = "dirty_probe: ARDOUR::Session::set_dirty not found\n";
    if (::write(2, kMissing, sizeof kMissing - 1) < 0) {
    }
    std::abort();
  }
}
