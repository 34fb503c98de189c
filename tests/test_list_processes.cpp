// The bulk buttons on the rows a filter shows, with the rows' instances hosted by processes of their
// own and spread over more than one registry segment: each button reaches exactly the rows shown,
// wherever they live, and never a locked one. The children tick their instances in a loop on the
// real clock; the parent's editor (no window) builds, draws and presses as the frame loop would.
#include "forked_children.hpp"
#include "test_editor_fixture.hpp"
#include "test_panel_recorder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using stui::PanelState;
using Ctrl = PanelState::Ctrl;

namespace {

constexpr int kChildren = 2;
constexpr int kPerChild = 40; // 80 instances and the parent's: more than one segment holds

struct Words {
  uint32_t stop;
  uint32_t ready[kChildren];
};

uint32_t load(const uint32_t& w) {
  return std::atomic_ref<const uint32_t>(w).load();
}
void store(uint32_t& w, uint32_t v) {
  std::atomic_ref<uint32_t>(w).store(v);
}

// Instance i of child c: every fourth a kick, every eighth locked (so half the kicks are).
std::string nameOf(int c, int i) {
  return (i % 4 == 0 ? "Kick " : "Tom ") + std::to_string(c) + "." + std::to_string(i);
}
bool lockedAtStart(int i) {
  return i % 8 == 0;
}

int childMain(Words& w, int c) {
  std::vector<std::unique_ptr<Kelvorra>> plugs;
  for (int i = 0; i < kPerChild; ++i) {
    plugs.push_back(std::make_unique<Kelvorra>(iplug::InstanceInfo{}));
    plugs.back()->setUserName(nameOf(c, i));
    if (lockedAtStart(i)) plugs.back()->setLocked(true);
  }
  store(w.ready[c], 1);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while (!load(w.stop) && std::chrono::steady_clock::now() < until) {
    for (auto& k : plugs) k->runRemote(int64_t(std::time(nullptr)));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  plugs.clear();
  return 0;
}

struct ListProcesses : test::EditorFixture {
  test::SharedMapping<Words> shared;
  test::ForkedChildren children;
  paneltest::Recorder rec;
  std::unique_ptr<test::Editor> ed;
  PanelState shown;

  void TearDown() override {
    if (shared.get()) store(shared.get()->stop, 1);
    children.endAll(std::chrono::seconds(5));
    ed.reset();
    EditorFixture::TearDown();
  }
  KelvorraUI& ui() { return ed->ui; }
  const PanelState& frame() {
    shown = PanelState{};
    ui().buildState(shown, int64_t(std::time(nullptr)));
    rec.begin();
    stui::drawPanel(rec.vg, rec.fonts, shown, &ui().hits);
    rec.end();
    return shown;
  }
  void click(Ctrl c) {
    for (const stui::Hit& h : ui().hits.hits)
      if (h.ctrl == c && h.index == -1) {
        ui().onPress(h.rect.x + h.rect.w / 2, h.rect.y + h.rect.h / 2, false);
        ui().onRelease();
        return;
      }
    ADD_FAILURE() << "no region " << int(c);
  }
  void filter(const std::string& text) {
    ui().filterText = text;
    frame();
  }
  // Waits, building frames of the whole list, until every row satisfies want (bounded).
  bool waitRows(const std::function<bool(const PanelState::Row&)>& want) {
    const std::string kept = ui().filterText;
    ui().filterText.clear();
    bool ok = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ok && std::chrono::steady_clock::now() < until) {
      // The own instance's idle tick maps the further segments as they are made.
      ui().plugin->runRemote(int64_t(std::time(nullptr)));
      frame();
      ok = shown.rows.size() == size_t(kChildren * kPerChild + 1);
      for (const auto& r : shown.rows) ok = ok && want(r);
      if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ui().filterText = kept;
    frame();
    return ok;
  }
};

bool startsWith(const std::string& s, const char* p) {
  return s.rfind(p, 0) == 0;
}
// A child's instance from its row name: the child and the instance number.
int childOf(const std::string& name) {
  return name[name.find(' ') + 1] - '0';
}
int indexOf(const std::string& name) {
  return std::stoi(name.substr(name.find('.') + 1));
}

TEST_F(ListProcesses, TheBulkButtonsActOnExactlyTheShownRowsInEveryProcessAndSegment) {
  ASSERT_NE(shared.get(), nullptr);
  Words& w = *shared.get();
  for (int c = 0; c < kChildren; ++c) ASSERT_GT(children.spawn([&w, c] { return childMain(w, c); }), 0);
  Kelvorra& own = make();
  own.setUserName("Own");
  own.runRemote(int64_t(std::time(nullptr)));
  ed = std::make_unique<test::Editor>(own);
  ASSERT_TRUE(waitRows([](const PanelState::Row&) { return true; })) << shown.rows.size() << " rows listed";
  int maxSlot = 0;
  for (const auto& ref : ui().rowRefs) maxSlot = std::max(maxSlot, ref.slot);
  ASSERT_GE(maxSlot, stage::shm::kSlotCount) << "the rows span more than one segment";
  const auto isOwn = [](const PanelState::Row& r) { return r.self; };

  // Capture shown: the unlocked kicks listen; locked kicks, toms and the own row do not.
  filter("kick");
  ASSERT_EQ(shown.rows.size(), size_t(kChildren * kPerChild / 4));
  ASSERT_TRUE(shown.filtered);
  click(Ctrl::CaptureAll);
  const auto kicksListen = [&](const PanelState::Row& r) {
    if (isOwn(r)) return r.listening == 0;
    const bool want = startsWith(r.name, "Kick") && !lockedAtStart(indexOf(r.name));
    return (r.listening == 1) == want && r.locked == lockedAtStart(indexOf(r.name));
  };
  EXPECT_TRUE(waitRows(kicksListen)) << "Capture shown reached other rows than the unlocked kicks shown";
  std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the children tick forty more times
  EXPECT_TRUE(waitRows(kicksListen));

  // Cancel shown on the second process's kicks only.
  filter("kick 1.");
  click(Ctrl::CancelAll);
  EXPECT_TRUE(waitRows([&](const PanelState::Row& r) {
    if (isOwn(r)) return r.listening == 0;
    const bool want = startsWith(r.name, "Kick 0.") && !lockedAtStart(indexOf(r.name));
    return (r.listening == 1) == want;
  })) << "Cancel shown";

  // Lock shown on the first process's toms: those lock, nothing else changes.
  filter("tom 0.");
  ASSERT_TRUE(frame().anyUnlocked);
  click(Ctrl::LockAll);
  EXPECT_TRUE(waitRows([&](const PanelState::Row& r) {
    if (isOwn(r)) return !r.locked;
    const bool want = lockedAtStart(indexOf(r.name)) || (startsWith(r.name, "Tom") && childOf(r.name) == 0);
    return r.locked == want;
  })) << "Lock shown";

  // The own row shown and captured with the rest of the unlocked toms it matches: "o" finds "Own"
  // and every tom, of which the first process's are now locked.
  filter("o");
  click(Ctrl::CaptureAll);
  EXPECT_TRUE(waitRows([&](const PanelState::Row& r) {
    if (isOwn(r)) return r.listening == 1;
    const bool tom = startsWith(r.name, "Tom");
    const bool want = tom ? childOf(r.name) == 1 && !lockedAtStart(indexOf(r.name))
                          : startsWith(r.name, "Kick 0.") && !lockedAtStart(indexOf(r.name));
    return (r.listening == 1) == want;
  })) << "Capture shown with the own row among the rows";

  store(w.stop, 1);
  for (pid_t pid : std::vector<pid_t>(children.pids))
    EXPECT_EQ(children.reap(pid, std::chrono::seconds(10)), 0);
}

} // namespace
