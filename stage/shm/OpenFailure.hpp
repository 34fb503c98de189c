// Why the registry could not be opened, in one record that every party formats the same way: the
// instance's client fills it when an open fails, the read-only tool fills it from what it finds,
// and the tools (long form) and the editor's hint (short form) turn it into words. Nothing here
// prints or logs.
//
// A plain record of fixed size: copied between the main and the editor thread without allocating.
#pragma once

#include "stage/shm/SegmentFile.hpp"

#include <cstdint>
#include <string>

namespace stage::shm {

enum class OpenFault : uint8_t {
  None,         // opened
  Absent,       // no object under the name (no instance is running in it)
  OtherUser,    // the object belongs to another user
  SharedWrite,  // ours, but other users may write it
  NotPlainFile, // a link, FIFO, directory or device
  TooShort,     // fewer bytes than the layout
  NotReady,     // no magic or ready mark (being made, or its maker died; replaced when old)
  OtherLayout,  // a registry of another layout that is still in use
  Full,         // every slot held by a live instance
  System,       // the system refused a step: step and osText say which and why
};

struct OpenFailure {
  OpenFault fault = OpenFault::None;
  char owner[64] = {};   // OtherUser: the owning user's name, or "uid N"
  char step[48] = {};    // System: the step that failed ("creating it", "opening it", ...)
  char osText[160] = {}; // System: the system's own words
  int64_t osError = 0;   // System: the system's error number, 0 when none was given
  uint64_t size = 0;     // TooShort: the object's size
  uint32_t layout = 0;   // OtherLayout: the layout it holds
  uint32_t mode = 0;     // SharedWrite: the object's permission bits (Linux)
};

// The refusal the object's facts alone call for (OtherUser, SharedWrite, NotPlainFile), else
// None. The owner's name is looked up for OtherUser (name: the object's). May allocate.
OpenFailure judgeFacts(const std::string& name, const segfile::Facts& facts);

OpenFailure systemFailure(const char* step, const char* osText, int64_t osError);
// The step of a failure to reach the folder the shared-memory objects live in (segfile::folderProblem).
inline constexpr const char* kFolderStep = "reaching the shared-memory folder";

// The long form, for a tool's message after "...registry "NAME"": "it belongs to user ..." etc.
// Names no registry; the caller does. May allocate.
std::string describe(const OpenFailure& f);
// The editor's hint for an instance that runs alone: one short line, or empty when the failure
// has nothing more to say than the usual hint (None, no object, a step the system refused: what a
// host that keeps its plug-ins apart causes).
std::string shortHint(const OpenFailure& f);

} // namespace stage::shm
