// The registry segment on Windows: Boost's portable shared-memory object is a file in a folder of
// its own under the machine's common application data, opened with every sharing mode, mapped.
#include "stage/shm/SegmentFile.hpp"

#include <boost/interprocess/detail/shared_dir_helpers.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

namespace stage::shm::segfile {

namespace {

// One SID of this process's token (its user, or the default owner it gives new objects), copied.
bool tokenSid(TOKEN_INFORMATION_CLASS which, std::vector<unsigned char>& sid) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  ::GetTokenInformation(token, which, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  const bool ok = size != 0 && ::GetTokenInformation(token, which, buffer.data(), size, &size);
  ::CloseHandle(token);
  if (!ok) return false;
  PSID found = which == TokenUser ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid
                                  : reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner;
  if (!found || !::IsValidSid(found)) return false;
  sid.assign(static_cast<unsigned char*>(found), static_cast<unsigned char*>(found) + ::GetLengthSid(found));
  return true;
}

// The file belongs to this process's user, or to the owner this process gives the objects it
// makes (an elevated administrator's files belong to the Administrators group). Who else may write
// it is the access list the file inherits from Boost's folder, where a file one user made is not
// writable by another unless an administrator changed the folder; the list is not inspected.
bool ownedByUs(HANDLE file) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS)
    return false;
  std::vector<unsigned char> user, defaultOwner;
  const bool same = owner && ((tokenSid(TokenUser, user) && ::EqualSid(owner, user.data())) ||
                              (tokenSid(TokenOwner, defaultOwner) && ::EqualSid(owner, defaultOwner.data())));
  ::LocalFree(descriptor);
  return same;
}

// Windows file times count 100 ns since 1601.
constexpr int64_t kFileTimeTo1970 = 116444736000000000LL;

int64_t nsSince1970(const FILETIME& t) {
  const int64_t ticks = int64_t((uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime);
  return (ticks - kFileTimeTo1970) * 100;
}

} // namespace

Facts ofHandle(Handle fd) noexcept {
  try {
    HANDLE file = static_cast<HANDLE>(fd);
    BY_HANDLE_FILE_INFORMATION info{};
    if (file == nullptr || file == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(file, &info))
      return {};
    Facts f;
    f.exists = true;
    f.regular = (info.dwFileAttributes &
                 (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
    f.sameUser = ownedByUs(file);
    f.ours = f.sameUser; // who else may write it is the folder's access list (see ownedByUs)
    f.device = info.dwVolumeSerialNumber;
    f.inode = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    f.size = (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    f.modifiedNs = nsSince1970(info.ftLastWriteTime);
    return f;
  } catch (...) {
    return {};
  }
}

Facts ofName(const std::string& name) noexcept {
  try {
    std::string path;
    boost::interprocess::ipcdetail::shared_filepath(name.c_str(), path);
    // Attributes only, whatever sits there (a link is examined, not followed).
    HANDLE file =
        ::CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {};
    const Facts f = ofHandle(file);
    ::CloseHandle(file);
    return f;
  } catch (...) {
    return {};
  }
}

std::string ownerName(const std::string& name, const Facts&) {
  try {
    std::string path;
    boost::interprocess::ipcdetail::shared_filepath(name.c_str(), path);
    HANDLE file = ::CreateFileA(
        path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {};
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const bool got = ::GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                       nullptr, nullptr, &descriptor) == ERROR_SUCCESS;
    ::CloseHandle(file);
    if (!got) return {};
    std::string result;
    char account[256], domain[256];
    DWORD accountSize = sizeof account, domainSize = sizeof domain;
    SID_NAME_USE use{};
    if (owner && ::LookupAccountSidA(nullptr, owner, account, &accountSize, domain, &domainSize, &use)) {
      result = domainSize > 0 && domain[0] ? std::string(domain) + "\\" + account : std::string(account);
    } else if (char* text = nullptr; owner && ::ConvertSidToStringSidA(owner, &text)) {
      result = text;
      ::LocalFree(text);
    }
    ::LocalFree(descriptor);
    return result;
  } catch (...) {
    return {};
  }
}

// Boost keeps its objects in a folder under the common application data named after the system's
// last boot time, which it reads from the System event log: a system without that entry (a fresh
// Wine prefix, say) gives no folder, and every object fails to open.
std::string folderProblem() {
  try {
    std::string path;
    boost::interprocess::ipcdetail::shared_filepath("probe", path);
    return {};
  } catch (const boost::interprocess::interprocess_exception& e) {
    std::string why = "Boost names the folder after the last boot time in the System event log, and "
                      "Windows gave none";
    if (e.what() && e.what()[0] != '\0') why += std::string(" (") + e.what() + ")";
    if (e.get_native_error() != 0) why += " (Windows error " + std::to_string(e.get_native_error()) + ")";
    return why;
  } catch (...) {
    return "the shared-memory folder cannot be named";
  }
}

bool sameObject(const Facts& a, const Facts& b) noexcept {
  return a.exists && b.exists && a.device == b.device && a.inode == b.inode;
}

int64_t wallClockNs() noexcept {
  FILETIME now{};
  ::GetSystemTimePreciseAsFileTime(&now);
  return nsSince1970(now);
}

// The read-only tool is not built for Windows.
int openForReading(const std::string&) noexcept {
  errno = ENOSYS;
  return -1;
}
void closeHandle(int) noexcept {}
const void* mapReadOnly(int, size_t) noexcept {
  return nullptr;
}
void unmapReadOnly(const void*, size_t) noexcept {}

// Boost removes the file the way Unix unlinks (renamed, then deleted when its last user closes
// it) with calls that some Windows layers lack; a plain delete is the fallback.
bool removeObject(const std::string& name) noexcept {
  try {
    if (boost::interprocess::shared_memory_object::remove(name.c_str())) return true;
    std::string path;
    boost::interprocess::ipcdetail::shared_filepath(name.c_str(), path);
    return ::DeleteFileA(path.c_str()) != 0;
  } catch (...) {
    return false;
  }
}

uint32_t processId() noexcept {
  return uint32_t(::GetCurrentProcessId());
}

// Windows sleeps in steps of its timer tick (up to 15.6 ms): a pause shorter than that yields
// the processor until it is over instead.
void pauseMicroseconds(int us) noexcept {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
  if (us >= 20000) {
    std::this_thread::sleep_for(std::chrono::microseconds(us));
    return;
  }
  while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

// Windows refuses to shorten a file while a view of it is mapped, so a mapping never loses pages
// to a truncation: nothing to guard.
void guardMapping(const void*, size_t) noexcept {}
void unguardMapping(const void*) noexcept {}
uint64_t absorbedFaults() noexcept {
  return 0;
}

} // namespace stage::shm::segfile
