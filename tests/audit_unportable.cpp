// A module linked the ordinary way: the C++ runtime from the system and this glibc's symbol
// versions (fstat is fstat@GLIBC_2.33 here). scripts/audit-binaries must refuse it;
// the portable.audit_refuses test checks that it does, and says why.
#include <sys/stat.h>

#include <string>
#include <thread>

extern "C" __attribute__((visibility("default"))) int clap_entry_like() {
  std::string s = "kelvorra";
  std::thread t([&s] { s += "!"; });
  t.join();
  struct stat st {};
  return int(s.size()) + fstat(0, &st);
}
