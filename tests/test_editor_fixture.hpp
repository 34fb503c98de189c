// Instances in a registry segment of the test's own, and an editor bound to one of them without a
// window: what the panel-state and input tests drive.
#pragma once

#include "core/Kelvorra.hpp"
#include "stage/shm/Registry.hpp"
#include "test_panel_recorder.hpp"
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

// An editor whose every turn builds the state and draws it through the recording back end, so its
// hit regions are exactly the renderer's and synthetic presses resolve against them as the
// window's events would.
struct DrawnEditorFixture : EditorFixture {
  using Ctrl = stui::PanelState::Ctrl;
  paneltest::Recorder rec;
  std::unique_ptr<Editor> ed;
  stui::PanelState shown;

  KelvorraUI& ui() { return ed->ui; }
  void bind(Kelvorra& k) {
    ed = std::make_unique<Editor>(k);
    frame();
  }
  void TearDown() override {
    ed.reset();
    EditorFixture::TearDown();
  }
  // One turn of the frame loop: build, then draw (which records the regions input resolves against).
  const stui::PanelState& frame() {
    shown = stui::PanelState{};
    ui().buildState(shown, t0);
    rec.begin();
    stui::drawPanel(rec.vg, rec.fonts, shown, &ui().hits);
    rec.end();
    return shown;
  }
  const stui::Hit* find(Ctrl c, int32_t index = -1) const {
    for (const stui::Hit& h : ed->ui.hits.hits)
      if (h.ctrl == c && h.index == index) return &h;
    return nullptr;
  }
  // The window point at the centre of a region, through the editor's scale and offset.
  struct Point {
    float x, y;
  };
  Point at(Ctrl c, int32_t index = -1) {
    const stui::Hit* h = find(c, index);
    EXPECT_NE(h, nullptr) << "no region " << int(c) << " " << index;
    if (!h) return {-1000, -1000};
    return {ui().offsetX + (h->rect.x + h->rect.w / 2) * ui().scale,
            ui().offsetY + (h->rect.y + h->rect.h / 2) * ui().scale};
  }
  void click(Ctrl c, int32_t index = -1, bool doubleClick = false) {
    const Point p = at(c, index);
    ui().onPress(p.x, p.y, doubleClick);
    ui().onRelease();
  }
};

} // namespace test
