// The LV2 module's editor as an LV2 host opens it on a virtual display: the UI from the built
// bundle's binary (lv2ui_descriptor), the plug-in from lilv, a real parent window, the plug-in
// object through instance access. The host records port writes, touches and resize requests with
// the thread each came on; the UI's idle turns come from the host's idle calls or, where the host
// makes none, from the module's timer thread.
#include "lv2_host.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <lv2/instance-access/instance-access.h>
#include <lv2/ui/ui.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gui_editor_x11.hpp" // last: Xlib's macros

namespace {

using namespace guitest;
using test::lv2::Instance;
using test::lv2::UridMap;
using test::lv2::World;

// Panel coordinates at 720 x 440, as in the other modules' editor tests.
constexpr int kTrimX = 482, kTrimY = 107;
constexpr int kGripX = 712, kGripY = 432;
constexpr float kTrimMin = -24, kTrimMax = 24;

// The host's side of one UI: what the UI told it, and on which thread.
struct UiHost {
  struct Write {
    uint32_t port;
    float value;
    bool mainThread;
  };
  struct Touch {
    uint32_t port;
    bool grabbed;
  };
  std::thread::id main = std::this_thread::get_id();
  std::mutex lock;
  std::vector<Write> writes;
  std::vector<Touch> touches;
  std::vector<std::pair<int, int>> resizes;

  static void write(LV2UI_Controller c, uint32_t port, uint32_t size, uint32_t format, const void* buf) {
    auto* h = static_cast<UiHost*>(c);
    if (size != sizeof(float) || format != 0) return;
    float v = 0;
    std::memcpy(&v, buf, sizeof v);
    std::lock_guard<std::mutex> l(h->lock);
    h->writes.push_back({port, v, std::this_thread::get_id() == h->main});
  }
  static int resize(LV2UI_Feature_Handle f, int w, int hh) {
    auto* h = static_cast<UiHost*>(f);
    std::lock_guard<std::mutex> l(h->lock);
    h->resizes.emplace_back(w, hh);
    return 0;
  }
  static void touch(LV2UI_Feature_Handle f, uint32_t port, bool grabbed) {
    auto* h = static_cast<UiHost*>(f);
    std::lock_guard<std::mutex> l(h->lock);
    h->touches.push_back({port, grabbed});
  }
  std::vector<Write> writesNow() {
    std::lock_guard<std::mutex> l(lock);
    return writes;
  }
  std::vector<Touch> touchesNow() {
    std::lock_guard<std::mutex> l(lock);
    return touches;
  }
  std::vector<std::pair<int, int>> resizesNow() {
    std::lock_guard<std::mutex> l(lock);
    return resizes;
  }
};

// The binary the bundle names, opened as a host opens a UI's binary (the same object lilv loaded).
struct UiBinary {
  void* lib = dlopen((std::string(KELVORRA_LV2_BUNDLE) + "/Kelvorra.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  const LV2UI_Descriptor* desc = nullptr;
  UiBinary() {
    if (!lib) return;
    auto entry = reinterpret_cast<LV2UI_DescriptorFunction>(dlsym(lib, "lv2ui_descriptor"));
    if (entry) desc = entry(0);
  }
  ~UiBinary() {
    if (lib) dlclose(lib);
  }
};

enum class Idle { Host, Timer };

struct OpenUi {
  LV2UI_Handle handle = nullptr;
  Window widget = 0;
};

class Lv2Editor : public ::testing::TestWithParam<Idle> {
protected:
  static void SetUpTestSuite() { XSetErrorHandler(recordXError); }
  void SetUp() override {
    ASSERT_NE(x.d, nullptr) << "no X display";
    xErrors = 0;
    ASSERT_NE(bin.desc, nullptr) << "no lv2ui_descriptor in the bundle's binary";
    ASSERT_NE(inst->inst, nullptr);
    inst->connectAll(64);
  }
  void TearDown() override {
    close();
    inst.reset();
    EXPECT_EQ(xErrors.load(), 0) << "X errors";
  }

  // Instantiates the UI in a new parent window; with access, the plug-in object is offered.
  OpenUi open(bool access = true, int w = 720, int h = 440) {
    parent = x.makeParent(w, h);
    parentF = {LV2_UI__parent, reinterpret_cast<void*>(parent)};
    resizeFeature = {&host, UiHost::resize};
    resizeF = {LV2_UI__resize, &resizeFeature};
    touchFeature = {&host, UiHost::touch};
    touchF = {LV2_UI__touch, &touchFeature};
    accessF = {LV2_INSTANCE_ACCESS_URI, lilv_instance_get_handle(inst->inst)};
    int n = 0;
    features[n++] = &parentF;
    features[n++] = &resizeF;
    features[n++] = &touchF;
    if (access) features[n++] = &accessF;
    features[n] = nullptr;
    LV2UI_Widget widget = nullptr;
    ui.handle = bin.desc->instantiate(bin.desc, test::lv2::kStereo, KELVORRA_LV2_BUNDLE, UiHost::write, &host,
                                      &widget, features);
    ui.widget = Window(reinterpret_cast<uintptr_t>(widget));
    if (GetParam() == Idle::Host)
      idle = static_cast<const LV2UI_Idle_Interface*>(bin.desc->extension_data(LV2_UI__idleInterface));
    return ui;
  }
  void close() {
    if (!ui.handle) return;
    bin.desc->cleanup(ui.handle);
    ui = {};
  }
  // The host's loop: idle calls where it makes them, and a look at pred.
  bool pumpUntil(const std::function<bool()>& pred) {
    return waitFor([&] {
      if (idle && ui.handle) {
        EXPECT_EQ(idle->idle(ui.handle), 0);
      }
      return pred();
    });
  }
  // Waits until the panel is drawn in the editor's view.
  Window openDrawn() {
    open();
    EXPECT_NE(ui.handle, nullptr);
    EXPECT_TRUE(pumpUntil([&] { return (view = x.childOf(parent)) != 0; })) << "no view";
    EXPECT_TRUE(pumpUntil([&] {
      const Image img = x.grab(view);
      if (img.w < 720 || img.h < 440) return false;
      const uint8_t* p = img.at(180, 210); // the track area's colour
      return std::abs(p[0] - 22) <= 3 && std::abs(p[1] - 29) <= 3 && std::abs(p[2] - 35) <= 3;
    })) << "the panel is not drawn";
    return view;
  }
  void dragTrim(int dy, Time t) {
    x.button(view, true, kTrimX, kTrimY, Button1, t);
    x.motion(view, kTrimX, kTrimY + dy / 2, Button1Mask, t + 10);
    x.motion(view, kTrimX, kTrimY + dy, Button1Mask, t + 20);
    x.button(view, false, kTrimX, kTrimY + dy, Button1, t + 30, Button1Mask);
  }
  bool touchEnded() {
    const auto t = host.touchesNow();
    return !t.empty() && !t.back().grabbed;
  }
  // Every write came on the thread the idle turns run on: the host's main thread when it makes
  // idle calls, the module's timer thread when it does not.
  void expectWritesOnTheTurnsThread() {
    for (const UiHost::Write& w : host.writesNow())
      EXPECT_EQ(w.mainThread, GetParam() == Idle::Host) << "a port write on the other driver's thread";
  }

  XHost x;
  UiBinary bin;
  World world;
  UridMap urids;
  std::unique_ptr<Instance> inst = std::make_unique<Instance>(world, urids, test::lv2::kStereo, 48000.0);
  UiHost host;
  LV2UI_Resize resizeFeature{};
  LV2UI_Touch touchFeature{};
  LV2_Feature parentF{}, resizeF{}, touchF{}, accessF{};
  const LV2_Feature* features[5] = {};
  const LV2UI_Idle_Interface* idle = nullptr;
  OpenUi ui;
  Window parent = 0, view = 0;
};

TEST_P(Lv2Editor, OpensAsTheHostWindowsChildTellsItsSizeAndClosesWithoutATrace) {
  // A first editor and instance: the GL driver's threads stay with the process, as in a host.
  openDrawn();
  close();
  inst.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int threadsBefore = threadCount();
  inst = std::make_unique<Instance>(world, urids, test::lv2::kStereo, 48000.0);
  inst->connectAll(64);
  host.resizes.clear();

  openDrawn();
  EXPECT_EQ(ui.widget, x.directChildOf(parent)) << "the widget is the editor's own window in the host's";
  const auto r = host.resizesNow();
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.front(), std::make_pair(720, 440)) << "the host hears the editor's size at instantiate";
  close();
  EXPECT_EQ(x.directChildOf(parent), Window(0)) << "the editor's window is gone";
  // The plug-in's own tick keeps the module's timer thread while the instance lives; once it is
  // gone too, no timer of the UI may keep that thread alive, and the editor's thread has ended.
  inst.reset();
  EXPECT_TRUE(waitFor([&] { return threadCount() <= threadsBefore; }))
      << threadCount() << " threads, " << threadsBefore << " before: a timer or editor thread still runs";
}

TEST_P(Lv2Editor, AKnobDragReachesTheHostAsPortWritesBetweenTouches) {
  openDrawn();
  dragTrim(-80, 1000);
  if (GetParam() == Idle::Host) {
    // A host that makes idle calls is the one driver: between its calls nothing reaches it.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_TRUE(host.writesNow().empty()) << "a port write without an idle call";
    EXPECT_TRUE(host.touchesNow().empty()) << "a touch without an idle call";
  }
  ASSERT_TRUE(pumpUntil([&] { return touchEnded(); }));
  const auto w = host.writesNow();
  const auto t = host.touchesNow();
  ASSERT_FALSE(w.empty());
  EXPECT_EQ(w.back().port, 0u) << "Trim is port 0";
  EXPECT_FLOAT_EQ(w.back().value, kTrimMax) << "80 pixels up from the middle: the top, in dB";
  ASSERT_GE(t.size(), 2u);
  EXPECT_EQ(t.front().port, 0u);
  EXPECT_TRUE(t.front().grabbed);
  EXPECT_EQ(t.back().port, 0u);
  expectWritesOnTheTurnsThread();
}

// The host's value of a port reaches the plug-in: a drag starts from it.
TEST_P(Lv2Editor, PortEventSetsThePluginsValueThatTheEditorMovesFrom) {
  openDrawn();
  const float sixDb = 6.0f;
  bin.desc->port_event(ui.handle, 0, sizeof(float), 0, &sixDb);
  dragTrim(-16, 1000); // a tenth of the range up: 4.8 dB
  ASSERT_TRUE(pumpUntil([&] { return touchEnded(); }));
  const auto w = host.writesNow();
  ASSERT_FALSE(w.empty());
  EXPECT_NEAR(w.back().value, 6.0f + 0.1f * (kTrimMax - kTrimMin), 0.35f) << "moved from 6 dB, not from 0";
  // Values that are not the host's to give are ignored.
  const float nan = std::nanf("");
  bin.desc->port_event(ui.handle, 0, sizeof(float), 0, &nan);
  bin.desc->port_event(ui.handle, 99, sizeof(float), 0, &sixDb);
  bin.desc->port_event(ui.handle, 0, 2, 0, &sixDb);
  expectWritesOnTheTurnsThread();
}

TEST_P(Lv2Editor, TheGripsResizeRequestReachesTheHost) {
  openDrawn();
  x.button(view, true, kGripX, kGripY, Button1, 1000);
  x.motion(view, kGripX + 72, kGripY, Button1Mask, 1010);
  x.button(view, false, kGripX + 72, kGripY, Button1, 1020, Button1Mask);
  EXPECT_TRUE(pumpUntil([&] {
    const auto r = host.resizesNow();
    return r.size() >= 2 && r[1] == std::make_pair(792, 484);
  })) << "the grip's size reached the host through ui:resize";
}

TEST_P(Lv2Editor, TheHostsResizeIsFollowedAndKeptWithTheInstance) {
  openDrawn();
  // Past the editor's first look at the host's frame (it settles for half a second), as a user's
  // resize would come.
  const auto settled = Clock::now() + std::chrono::milliseconds(1500);
  pumpUntil([&] { return Clock::now() > settled; });
  // The host resizes its window and tells the UI (as a GTK host's socket does): the editor follows.
  const auto* iface = static_cast<const LV2UI_Resize*>(bin.desc->extension_data(LV2_UI__resize));
  ASSERT_NE(iface, nullptr);
  XResizeWindow(x.d, parent, 1000, 611);
  XSync(x.d, False);
  EXPECT_EQ(iface->ui_resize(ui.handle, 1000, 611), 0);
  EXPECT_TRUE(pumpUntil([&] {
    int w = 0, h = 0;
    return x.size(view, w, h) && w == 1000 && h == 611;
  })) << "the editor follows the host's window";
  EXPECT_TRUE(pumpUntil([&] { return host.resizesNow().back() == std::make_pair(1000, 611); }))
      << "the editor kept the host's size";
  close();
  // Opened again, the editor asks for the size kept with the instance.
  host.resizes.clear();
  open();
  ASSERT_NE(ui.handle, nullptr);
  ASSERT_FALSE(host.resizesNow().empty());
  EXPECT_EQ(host.resizesNow().front(), std::make_pair(1000, 611));
}

TEST_P(Lv2Editor, WithoutInstanceAccessTheWindowSaysWhatItCannotDo) {
  open(false);
  ASSERT_NE(ui.handle, nullptr) << "the UI opens all the same";
  EXPECT_EQ(ui.widget, x.directChildOf(parent));
  // Its text: pixels of the text's colour on the window's background.
  EXPECT_TRUE(pumpUntil([&] {
    const Image img = x.grab(ui.widget);
    int text = 0, background = 0;
    for (int yy = 0; yy < img.h; ++yy)
      for (int xx = 0; xx < img.w; ++xx) {
        const uint8_t* p = img.at(xx, yy);
        text += p[0] == 0xe6 && p[1] == 0xe9 && p[2] == 0xec;
        background += p[0] == 0x16 && p[1] == 0x20 && p[2] == 0x2a;
      }
    return text > 300 && background > 0;
  })) << "no message drawn";
  const float v = 6.0f;
  bin.desc->port_event(ui.handle, 0, sizeof(float), 0, &v); // nothing to show it on: ignored
  EXPECT_TRUE(host.writesNow().empty());
  close();
  EXPECT_EQ(x.directChildOf(parent), Window(0));
}

INSTANTIATE_TEST_SUITE_P(Drivers, Lv2Editor, ::testing::Values(Idle::Host, Idle::Timer),
                         [](const ::testing::TestParamInfo<Idle>& i) {
                           return i.param == Idle::Host ? "HostIdle" : "TimerThread";
                         });

} // namespace
