/*
 * Builds OpenFailure records and renders them as text. judgeFacts derives a refusal from an
 * object's facts, and systemFailure records a refused system step. describe gives the long tool
 * message and shortHint the short editor line. Text enters the record only through copyText, so
 * each char field stays NUL-terminated, and the renderers read an empty field as not given.
 */
#include "stage/shm/OpenFailure.hpp"

#include "stage/shm/Layout.hpp"

#include <cstdio>
#include <cstring>

namespace stage::shm {

namespace {

// Truncates to size - 1 bytes and always terminates: a 100-byte owner name keeps its first 63
// bytes in the 64-byte field.
void copyText(char* to, size_t size, const std::string& text) {
  std::snprintf(to, size, "%s", text.c_str());
}

std::string octal(uint32_t mode) {
  char buf[16];
  // Four octal digits with leading zeros: mode 0620 gives "0620".
  std::snprintf(buf, sizeof buf, "%04o", unsigned(mode));
  return buf;
}

} // namespace

OpenFailure judgeFacts(const std::string& name, const segfile::Facts& facts) {
  OpenFailure f;
  // A missing object keeps fault None. The checks run in order, so a non-regular object is
  // NotPlainFile whoever owns it.
  if (!facts.exists) return f;
  if (!facts.regular) {
    f.fault = OpenFault::NotPlainFile;
  } else if (!facts.sameUser) {
    f.fault = OpenFault::OtherUser;
    copyText(f.owner, sizeof f.owner, segfile::ownerName(name, facts));
  } else if (!facts.ours) {
    f.fault = OpenFault::SharedWrite;
    f.mode = facts.mode;
  }
  return f;
}

OpenFailure systemFailure(const char* step, const char* osText, int64_t osError) {
  OpenFailure f;
  f.fault = OpenFault::System;
  // Null texts become empty, which the renderers treat as not given.
  copyText(f.step, sizeof f.step, step ? step : "");
  copyText(f.osText, sizeof f.osText, osText ? osText : "");
  f.osError = osError;
  return f;
}

std::string describe(const OpenFailure& f) {
  switch (f.fault) {
  case OpenFault::None:
    return "it is open";
  case OpenFault::Absent:
    return "it does not exist: no Kelvorra instance is running in it";
  case OpenFault::OtherUser:
    return std::string("it belongs to ") + (f.owner[0] ? "user " + std::string(f.owner) : "another user") +
           ", and only a registry of this user's own is used: the instances of this user run alone";
  case OpenFault::SharedWrite:
    return "other users may write to it (mode " + octal(f.mode) +
           "), so it is refused: the instances of this user run alone until it is removed";
  case OpenFault::NotPlainFile:
    return "it is not a plain file (a link, FIFO, folder or device), so it is refused: the instances run "
           "alone";
  case OpenFault::TooShort:
    return "it holds " + std::to_string(f.size) + " bytes, not the " + std::to_string(kSegmentSize) +
           " of a registry (damaged, or its maker died; an instance replaces it)";
  case OpenFault::NotReady:
    return "it is not a ready Kelvorra registry (being made, or its maker died; an instance replaces it)";
  case OpenFault::OtherLayout:
    return "it holds registry layout " + std::to_string(f.layout) + ", not " +
           std::to_string(kLayoutVersion) +
           " (another Kelvorra version's instances are using it): the instances of this version run alone "
           "until it has been unused for " +
           std::to_string(kReplaceAfterSec) + " s";
  case OpenFault::Full:
    return "all " + std::to_string(kMaxInstances) + " of its slots are held by live instances";
  case OpenFault::System: {
    // Example: step "opening it", osText "Permission denied" and osError 13 give "opening it
    // failed: Permission denied (error 13)".
    std::string text = f.step[0] ? std::string(f.step) + " failed" : std::string("the system refused it");
    if (f.osText[0]) text += std::string(": ") + f.osText;
    if (f.osError != 0) text += " (error " + std::to_string(f.osError) + ")";
    return text;
  }
  }
  // Reached only for a fault value outside the enumerators.
  return "the reason is unknown";
}

std::string shortHint(const OpenFailure& f) {
  switch (f.fault) {
  case OpenFault::None:
  case OpenFault::Absent:
    return {};
  case OpenFault::OtherUser:
    return std::string("The instance registry belongs to ") +
           (f.owner[0] ? std::string(f.owner).substr(0, 16) : std::string("another user")) +
           ": this user's instances run alone.";
  case OpenFault::SharedWrite:
    return "The instance registry is writable by other users and refused: this one runs alone.";
  case OpenFault::NotPlainFile:
    return "The instance registry is not a plain file and refused: this instance runs alone.";
  case OpenFault::TooShort:
  case OpenFault::NotReady:
    return "The instance registry is being made or replaced: this instance joins in a moment.";
  case OpenFault::OtherLayout:
    return "Another Kelvorra version holds the instance registry: this instance runs alone.";
  case OpenFault::Full:
    return "The instance registry is full: this instance runs alone until a place is free.";
  case OpenFault::System:
    // A step refused by the system is what a host that keeps its plug-ins apart causes: the usual
    // words say it. A folder that cannot be reached or named is this system's own fault.
    if (std::strcmp(f.step, kFolderStep) != 0) return {};
    return std::string("No instance registry (") + kFolderStep + " failed): this instance runs alone.";
  }
  return {};
}

} // namespace stage::shm
