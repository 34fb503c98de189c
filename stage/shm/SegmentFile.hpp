// The operating system's side of the registry segment, in one place: what the named object is
// (kind, owner, identity, size, age), the wall clock those ages are measured on, a read-only open
// for tools, and a guard that keeps a truncated mapping from killing the process.
//
// Linux form (SegmentFile.cpp): the object is a file in /dev/shm. Windows form
// (SegmentFileWindows.cpp): the object is a file in Boost's folder under the common application
// data. Threads: any; the guard's handler runs in signal context and touches only its own fixed
// table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace stage::shm::segfile {

// What the file system says about an object. Nothing here is trusted beyond what it says.
struct Facts {
  bool exists = false;         // the name or handle could be examined
  bool regular = false;        // a plain file: no link, FIFO, socket or device
  bool ours = false;           // owned by this user, writable by nobody else
  bool sameUser = false;       // owned by this user (whoever else may write it)
  bool othersMayWrite = false; // group or other users may write it (Linux)
  uint32_t mode = 0;           // permission bits (Linux)
  uint64_t ownerUser = 0;      // the owner's user id (Linux)
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modifiedNs = 0; // last data change (also set by creation and truncation)
};

// The shared-memory library's handle of an open object: a file descriptor, or a Windows HANDLE.
#ifdef _WIN32
using Handle = void*;
#else
using Handle = int;
#endif

// Through an open handle (fstat).
Facts ofHandle(Handle fd) noexcept;
// Through the name, not following a link (lstat). May allocate.
Facts ofName(const std::string& name) noexcept;
// Same object, and both still there.
bool sameObject(const Facts& a, const Facts& b) noexcept;

// Wall-clock time in nanoseconds since 1970, the clock file times are kept in.
int64_t wallClockNs() noexcept;

// Opens the named object read-only for a tool: never follows a link and never blocks (a FIFO
// opens and is then refused by its Facts). Returns -1 with errno set on failure.
int openForReading(const std::string& name) noexcept;
void closeHandle(int fd) noexcept;
// Maps size bytes of an open handle read-only; null on failure. Undone by unmapReadOnly.
const void* mapReadOnly(int fd, size_t size) noexcept;
void unmapReadOnly(const void* address, size_t size) noexcept;

// The name of the user who owns the named object: the account name, else "uid N" (Linux) or
// the owner's SID (Windows); empty when nothing can be said. May allocate.
std::string ownerName(const std::string& name, const Facts& facts);

// Why no shared-memory object can be made or opened at all, whatever its name: the folder the
// objects live in is missing or cannot be named (on Windows, Boost names it after the system's
// last boot time, which some systems do not give). Empty when the folder is there. May allocate.
std::string folderProblem();

// Removes the named object; false when it could not be removed (or was not there).
bool removeObject(const std::string& name) noexcept;

// This process's id (only makes owner ids of two processes unlikely to collide).
uint32_t processId() noexcept;

// A short pause on the calling thread, for the few sub-millisecond waits the registry allows.
void pauseMicroseconds(int us) noexcept;

// Truncation guard. A mapping registered here that loses its pages because the object was
// truncated under it reads as zeros instead of raising SIGBUS; the tick then finds the object
// changed and maps it again. Faults anywhere else go to the handler that was there before.
void guardMapping(const void* address, size_t size) noexcept;
void unguardMapping(const void* address) noexcept;
// How many faults the guard has absorbed in this module (for tests).
uint64_t absorbedFaults() noexcept;

} // namespace stage::shm::segfile
