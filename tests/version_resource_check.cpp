// Reads the version resource of each file named on the command line, as Explorer's "Details" tab
// does, and checks it against the project's version and names. Exit status 0 when all agree.
#include "kelvorra/Version.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Looks only in the string table under this one block name, so a string stored under any other
// block reads as "<missing>" and fails the comparison.
std::string value(const std::vector<char>& block, const char* name) {
  const std::string path = std::string("\\StringFileInfo\\040904B0\\") + name;
  void* text = nullptr;
  UINT size = 0;
  // A failed query or a null pointer both give "<missing>" instead of an error, so every field
  // still prints a line.
  if (!VerQueryValueA(block.data(), path.c_str(), &text, &size) || !text) return "<missing>";
  return std::string(static_cast<const char*>(text));
}

bool check(const char* file) {
  DWORD ignored = 0;
  // A size of 0 covers both a file without the resource and a file that cannot be opened; the
  // second argument is an out value that is never used.
  const DWORD size = GetFileVersionInfoSizeA(file, &ignored);
  if (size == 0) {
    std::printf("%s: no version resource\n", file);
    return false;
  }
  std::vector<char> block(size);
  if (!GetFileVersionInfoA(file, 0, size, block.data())) {
    std::printf("%s: version resource unreadable\n", file);
    return false;
  }
  bool ok = true;
  // Prints every field's actual value and clears ok on a mismatch, but keeps going, so one run
  // reports all the fields that disagree.
  const auto expect = [&](const char* name, const std::string& want) {
    const std::string got = value(block, name);
    std::printf("%s: %s \"%s\"\n", file, name, got.c_str());
    if (got != want) {
      std::printf("  expected \"%s\"\n", want.c_str());
      ok = false;
    }
  };
  expect("ProductName", KELVORRA_PRODUCT);
  expect("ProductVersion", KELVORRA_VERSION);
  expect("FileVersion", KELVORRA_VERSION);
  expect("CompanyName", KELVORRA_VENDOR);
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixedSize = 0;
  // The root path "\\" yields the binary VS_FIXEDFILEINFO rather than a string; without it the
  // version words cannot be compared, so the file fails outright.
  if (!VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&fixed), &fixedSize) || !fixed) {
    std::printf("%s: no fixed file information\n", file);
    return false;
  }
  // Packs major and minor into the high word and patch into the low word's upper half, with 0
  // below it; for 1.2.3 the words must be 0x00010002 and 0x00030000.
  const DWORD ms = (DWORD(KELVORRA_VERSION_MAJOR) << 16) | KELVORRA_VERSION_MINOR;
  const DWORD ls = DWORD(KELVORRA_VERSION_PATCH) << 16;
  if (fixed->dwFileVersionMS != ms || fixed->dwFileVersionLS != ls) {
    std::printf("%s: fixed file version %lx.%lx, expected %lx.%lx\n", file,
                static_cast<unsigned long>(fixed->dwFileVersionMS),
                static_cast<unsigned long>(fixed->dwFileVersionLS), static_cast<unsigned long>(ms),
                static_cast<unsigned long>(ls));
    ok = false;
  }
  return ok;
}

} // namespace

int main(int argc, char** argv) {
  // No files is a usage error with status 2, kept apart from status 1 for a mismatch.
  if (argc < 2) {
    std::printf("usage: %s FILE...\n", argv[0]);
    return 2;
  }
  bool ok = true;
  // check runs before the &&, so every file is checked and printed even after an earlier one has
  // failed.
  for (int i = 1; i < argc; ++i) ok = check(argv[i]) && ok;
  return ok ? 0 : 1;
}
