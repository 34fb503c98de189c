// The registry segment where the instances of the built modules live, mapped by a test as another
// process's editor would map it: the one KELVORRA_REGISTRY names (the test runner gives each test
// process its own), never the user's session. The test process's own instances keep using the
// per-process segment the test runner names.
#pragma once

#include "stage/shm/Client.hpp"
#include "stage/shm/Registry.hpp"

#include <cstdlib>
#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace test {

struct ShippedSegment {
  stage::shm::Client client;
  bool mapped = false;

  ShippedSegment() {
    const std::string own = stage::shm::Client::segmentName();
    stage::shm::Client::setSegmentNameForTests(name());
    mapped = client.mapSegment(int64_t(std::time(nullptr)));
    stage::shm::Client::setSegmentNameForTests(own);
  }
  // The name the modules read, as they read it.
  static std::string name() { return stage::shm::Client::registryName(std::getenv("KELVORRA_REGISTRY")); }
  // The live slots of every segment, in slot order (none when the segment could not be mapped).
  std::vector<stage::shm::LiveSlot> rows() {
    client.followSegments(); // the segments beside the first that instances made since the last look
    std::vector<stage::shm::LiveSlot> out(stage::shm::kMaxInstances);
    out.resize(mapped ? size_t(stage::shm::readLiveSlots(client, int64_t(std::time(nullptr)), out.data()))
                      : 0);
    return out;
  }
  std::set<uint64_t> owners() {
    std::set<uint64_t> s;
    for (const auto& r : rows()) s.insert(r.owner);
    return s;
  }

  // What another process's editor can do to a listed instance, each change posted once.
  struct Change {
    const char* what;
    std::function<bool()> post;
  };
  std::vector<Change> remoteChanges(const stage::shm::LiveSlot& row) {
    using stage::shm::Cmd;
    const auto now = [] { return int64_t(std::time(nullptr)); };
    return {
        {"mode",
         [this, row] { return stage::shm::postCommand(client, row.slot, row.owner, Cmd::SetMode, 2); }},
        {"rename",
         [this, row, now] { return stage::shm::writeRename(client, row.slot, row.owner, "renamed", now()); }},
        {"lock", [this, row] { return stage::shm::postCommand(client, row.slot, row.owner, Cmd::Lock, 1); }},
        {"unlock",
         [this, row] { return stage::shm::postCommand(client, row.slot, row.owner, Cmd::Lock, 0); }},
        {"Capture all", [this, now] { return stage::shm::postCaptureAll(client, now()); }},
    };
  }
};

} // namespace test
