// Instances in a registry segment of the test's own, and an editor bound to one of them without a
// window: what the panel-state and input tests drive.
#pragma once

#include "core/Kelvorra.hpp"
#include "stage/shm/Registry.hpp"
#include "ui/KelvorraUI.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace test {

struct EditorFixture : ::testing::Test {
  std::string processName = stage::shm::Client::segmentName();
  std::string name;
  int64_t t0 = int64_t(std::time(nullptr));
  std::vector<std::unique_ptr<Kelvorra>> plugs;

  void SetUp() override {
    name = processName + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    boost::interprocess::shared_memory_object::remove(name.c_str());
    stage::shm::Client::setSegmentNameForTests(name);
  }
  void TearDown() override {
    plugs.clear(); // every slot released before the segment goes
    stage::shm::Client::setSegmentNameForTests(processName);
    boost::interprocess::shared_memory_object::remove(name.c_str());
  }

  Kelvorra& make() {
    plugs.push_back(std::make_unique<Kelvorra>(iplug::InstanceInfo{}));
    return *plugs.back();
  }
  // n instances, each published once at t0 (slots 0..n-1).
  void makePublished(int n) {
    for (int i = 0; i < n; ++i) publish(make());
  }
  // The registry tick's publication and heartbeat, at t0.
  void publish(Kelvorra& k) { k.runRemote(t0); }

  static stage::shm::Slot* slotOf(const Kelvorra& k) { return k.client.slotAt(k.client.slotIndex()); }
  static void beat(const Kelvorra& k, int64_t when) {
    stage::shm::Slot* s = slotOf(k);
    ASSERT_NE(s, nullptr);
    stage::shm::store(s->heartbeat, when);
  }
  // k's owner stopped in the middle of a status write (preempted, say): the box's sequence stays
  // odd, so every read attempt meets the write, until endWrite finishes it.
  static void beginWrite(const Kelvorra& k) { std::atomic_ref<uint64_t>(slotOf(k)->status.seq).fetch_add(1); }
  static void endWrite(const Kelvorra& k) { beginWrite(k); }
  // Writes a status record into k's slot as a (possibly hostile) other process would, and beats.
  void publishRaw(const Kelvorra& k, const kelvorra::SlotStatus& st, int64_t beat) {
    stage::shm::Slot* s = slotOf(k);
    ASSERT_NE(s, nullptr);
    s->status.store(st);
    stage::shm::store(s->heartbeat, beat);
  }
};

// An editor without a window, bound to a plug-in; hits and placement set by the test.
struct Editor {
  KelvorraUI ui;
  explicit Editor(Kelvorra& k) { ui.plugin = &k; }
  stui::PanelState build(int64_t now) {
    stui::PanelState s;
    ui.buildState(s, now);
    return s;
  }
};

} // namespace test
