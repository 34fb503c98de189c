// The editor of each built module, opened the way a Linux host opens it: VST3 through IPlugView
// ("X11EmbedWindowID") with an IPlugFrame and a run loop, CLAP through the "clap.gui" extension
// ("x11", embedded) with the host's gui, params and timer extensions. The host side here is small
// and plays the host's main thread on the test's thread; input reaches the editor as synthetic X
// events, and what the host sees (gestures, values, resize requests) is recorded.
// Run under a virtual X display (ctest starts one with xvfb-run).
#include "framework/clap_api.hpp"
#include "framework/vst3_interfaces.hpp"
#include "shipped_segment.hpp"
#include "stage/shm/Registry.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gui_editor_x11.hpp" // last: Xlib's macros

namespace {

using namespace guitest;
using iplug::vst3::addRef;
using iplug::vst3::query;
using iplug::vst3::release;
using iplug::vst3::tableOf;

// What the editor told the host, in order. Values are normalised for both formats (CLAP's plain
// values are mapped back through the parameter's range).
struct Edit {
  // Begin and End entries carry no value and record 0; a Value entry carries the normalised value
  // the host was given.
  enum Kind { Begin, Value, End } kind;
  uint32_t param;
  double value;
};

// Panel points at scale 1: the Trim knob, the Capture block, the grip, the track area.
constexpr int kTrimX = 482, kTrimY = 107;
// Positions are in the editor window's own pixels at scale 1, so they hold only while the editor
// is 720 x 440, which is the size open() uses by default.
constexpr int kCaptureX = 114, kCaptureY = 103;
constexpr int kGripX = 712, kGripY = 432;

// One instance of one module, hosted on the test's thread.
class ModuleHost {
public:
  // Virtual so that the unique_ptr<ModuleHost> in the fixture runs the derived destructor, which
  // drops the instance and unloads the module.
  virtual ~ModuleHost() = default;
  virtual bool loaded() const = 0;
  // Creates the editor and gives it the parent window, checking the format's negotiation.
  virtual bool openEditor(Window parent) = 0;
  // The host closes the editor (VST3 removed and release; CLAP destroy).
  virtual void closeEditor() = 0;
  // The host deletes the instance without closing its editor first.
  virtual void dropInstance() = 0;
  // The plug-in's current editor size in pixels; ASSERT failures inside return early and leave w
  // and h unchanged.
  virtual void editorSize(int& w, int& h) = 0;
  // Asks the plug-in to fit a proposed size and writes the size it settles on back into w and h.
  virtual void constrain(int& w, int& h) = 0;
  virtual double paramNormalised(uint32_t id) = 0;
  // The host's main-thread turn: timers, requested callbacks, parameter flushes.
  virtual void pump() = 0;

  // Returns a copy taken under the lock, so a test can inspect it while the plug-in may still be
  // appending from another thread.
  std::vector<Edit> edits() {
    std::lock_guard<std::mutex> lock(mLock);
    return mEdits;
  }
  std::vector<std::pair<int, int>> resizes() {
    std::lock_guard<std::mutex> lock(mLock);
    return mResizes;
  }
  // True once any resize request arrived on a thread other than the one that constructed this
  // host.
  bool resizedOffMainThread() const { return mResizeOffMain; }
  bool editedOffMainThread() const { return mEditOffMain; }

protected:
  // The calling thread is compared with mMainThread on every call, so a single off-thread edit
  // sets the flag for the rest of the instance's life.
  void record(Edit e) {
    std::lock_guard<std::mutex> lock(mLock);
    mEdits.push_back(e);
    if (std::this_thread::get_id() != mMainThread) mEditOffMain = true;
  }
  void recordResize(int w, int h) {
    std::lock_guard<std::mutex> lock(mLock);
    mResizes.emplace_back(w, h);
    if (std::this_thread::get_id() != mMainThread) mResizeOffMain = true;
  }
  // Captured at construction: the test thread that builds the host is the one that plays the
  // host's main thread.
  std::thread::id mMainThread = std::this_thread::get_id();
  // Atomic because the flags are written under mLock but read by the accessors without it.
  std::atomic<bool> mResizeOffMain{false};
  std::atomic<bool> mEditOffMain{false};

private:
  std::mutex mLock;
  std::vector<Edit> mEdits;
  std::vector<std::pair<int, int>> mResizes;
};

// ---- VST3 --------------------------------------------------------------------------------------------

class Vst3Host final : public ModuleHost {
public:
  // Loads the bundle's Linux binary, runs ModuleEntry with the library handle, takes the factory,
  // creates class 0 as a component, asks that same object for the edit controller, initialises it
  // with the host-application facet and installs the handler facet. Any failed step returns early
  // and leaves mController null, so loaded() reports false.
  explicit Vst3Host(Display* display) : mDisplay(display) {
    const std::string binary = std::string(KELVORRA_VST3_BUNDLE) + "/Contents/x86_64-linux/Kelvorra.so";
    mLib = dlopen(binary.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!mLib) return;
    auto entry = reinterpret_cast<bool (*)(void*)>(dlsym(mLib, "ModuleEntry"));
    auto getFactory = reinterpret_cast<v3_plugin_factory** (*)()>(dlsym(mLib, "GetPluginFactory"));
    // mFactory is assigned inside the condition; short-circuiting means the factory is fetched
    // only after ModuleEntry succeeded.
    if (!entry || !getFactory || !entry(mLib) || !(mFactory = getFactory())) return;
    v3_class_info ci{};
    // Only the factory's first class is used.
    if (tableOf<v3_plugin_factory_cpp>(mFactory)->v1.get_class_info(mFactory, 0, &ci) != V3_OK) return;
    void* obj = nullptr;
    if (tableOf<v3_plugin_factory_cpp>(mFactory)->v1.create_instance(mFactory, ci.class_id, v3_component_iid,
                                                                     &obj) != V3_OK)
      return;
    mComponent = static_cast<v3_component**>(obj);
    mController = query<v3_edit_controller>(mComponent, v3_edit_controller_iid);
    if (!mController) return;
    tableOf<v3_component_cpp>(mComponent)
        ->base.initialize(mComponent, reinterpret_cast<v3_funknown**>(&mApp));
    ctrl().set_component_handler(mController, reinterpret_cast<v3_component_handler**>(&mHandler));
  }
  // The instance is dropped before the factory is released, and ModuleExit runs before dlclose,
  // because every object involved runs code from the library.
  ~Vst3Host() override {
    dropInstance();
    release(mFactory);
    if (mLib) {
      if (auto exitFn = reinterpret_cast<bool (*)()>(dlsym(mLib, "ModuleExit"))) exitFn();
      dlclose(mLib);
    }
  }
  bool loaded() const override { return mController != nullptr; }

  // Checks the negotiation in order: the view accepts X11EmbedWindowID and refuses HWND, can
  // resize, and refuses an attach with the wrong type; the frame is set before the real attach so
  // the view can call resizeView during or right after attached.
  bool openEditor(Window parent) override {
    mParent = parent;
    mView = ctrl().create_view(mController, "editor");
    if (!mView) return false;
    auto& v = view();
    EXPECT_EQ(v.is_platform_type_supported(mView, "X11EmbedWindowID"), V3_TRUE);
    EXPECT_EQ(v.is_platform_type_supported(mView, "HWND"), V3_FALSE);
    EXPECT_EQ(v.can_resize(mView), V3_TRUE);
    // A failed attach with the wrong platform type must leave the view usable for the X11 attach
    // that follows.
    EXPECT_EQ(v.attached(mView, reinterpret_cast<void*>(parent), "HWND"), V3_FALSE);
    v.set_frame(mView, reinterpret_cast<v3_plugin_frame**>(&mFrame));
    return v.attached(mView, reinterpret_cast<void*>(parent), "X11EmbedWindowID") == V3_OK;
  }
  // removed comes before set_frame(nullptr) and release, the reverse of the open order, and mView
  // is cleared so a second call does nothing.
  void closeEditor() override {
    if (!mView) return;
    view().removed(mView);
    view().set_frame(mView, nullptr);
    release(mView);
    mView = nullptr;
  }
  void dropInstance() override {
    if (mView) release(mView); // without removed: the plug-in closes the editor itself
    mView = nullptr;
    // Order matters here: view first, then the handler is detached, then terminate, then both
    // references are released, and only then the timers the plug-in left registered.
    if (mController) ctrl().set_component_handler(mController, nullptr);
    if (mComponent) tableOf<v3_component_cpp>(mComponent)->base.terminate(mComponent);
    release(mController);
    release(mComponent);
    mController = nullptr;
    mComponent = nullptr;
    // Balances the addRef taken in addTimer for every timer the plug-in never removed.
    for (v3_timer_handler** t : mTimers) release(t);
    mTimers.clear();
  }
  // The size is the rectangle's width and height, so a view reporting a non-zero origin still
  // gives the right numbers.
  void editorSize(int& w, int& h) override {
    v3_view_rect r{};
    ASSERT_EQ(view().get_size(mView, &r), V3_OK);
    w = r.right - r.left;
    h = r.bottom - r.top;
  }
  // The rectangle starts at the origin, so right and bottom are the adjusted width and height; the
  // call's result is not checked and whatever the view wrote is taken.
  void constrain(int& w, int& h) override {
    v3_view_rect r{0, 0, w, h};
    view().check_size_constraint(mView, &r);
    w = r.right;
    h = r.bottom;
  }
  double paramNormalised(uint32_t id) override { return ctrl().get_parameter_normalised(mController, id); }
  // Indexes and rereads the size on each pass, since a timer callback may add or remove timers and
  // so change or reallocate the vector. Every registered timer fires once per pump, whatever
  // interval it asked for.
  void pump() override {
    for (size_t i = 0; i < mTimers.size(); ++i)
      tableOf<v3_timer_handler_cpp>(mTimers[i])->timer.on_timer(mTimers[i]);
  }

private:
  // Each host interface pointer handed to the plug-in points at a Facet: its first word is the
  // function table the plug-in calls through, and owner lets the static callbacks reach this host.
  struct Facet {
    const void* table;
    Vst3Host* owner;
  };
  // The void* each callback receives is the Facet the plug-in called through.
  static Vst3Host* self(void* s) { return static_cast<Facet*>(s)->owner; }
  v3_edit_controller& ctrl() { return tableOf<v3_edit_controller_cpp>(mController)->ctrl; }
  v3_plugin_view& view() { return tableOf<v3_plugin_view_cpp>(mView)->view; }

  // Host objects live as long as the host: reference counts are not needed to free them.
  static v3_result V3_API contextQuery(void* s, const v3_tuid iid, void** obj) {
    *obj = nullptr;
    // One query function serves both the application and the run-loop facets, so a plug-in can
    // reach the run loop from the host context it was given at initialize.
    if (v3_tuid_match(iid, v3_funknown_iid) || v3_tuid_match(iid, v3_host_application_iid))
      *obj = &self(s)->mApp;
    else if (v3_tuid_match(iid, v3_run_loop_iid))
      *obj = &self(s)->mLoop;
    // Unknown interfaces leave obj null and report V3_NO_INTERFACE.
    return *obj ? V3_OK : V3_NO_INTERFACE;
  }
  static v3_result V3_API handlerQuery(void* s, const v3_tuid iid, void** obj) {
    *obj = nullptr;
    if (v3_tuid_match(iid, v3_funknown_iid) || v3_tuid_match(iid, v3_component_handler_iid))
      *obj = &self(s)->mHandler;
    return *obj ? V3_OK : V3_NO_INTERFACE;
  }
  static v3_result V3_API frameQuery(void* s, const v3_tuid iid, void** obj) {
    *obj = nullptr;
    if (v3_tuid_match(iid, v3_funknown_iid) || v3_tuid_match(iid, v3_plugin_frame_iid))
      *obj = &self(s)->mFrame;
    return *obj ? V3_OK : V3_NO_INTERFACE;
  }
  // Reference counting is a no-op: every facet is a member of this host, so its lifetime is the
  // host's.
  static uint32_t V3_API noRef(void*) { return 1; }
  static v3_result V3_API appName(void*, v3_str_128 name) {
    // The name is written as UTF-16 into the 128-unit buffer the interface provides.
    iplug::vst3::toUtf16("kelvorra editor test", name, 128);
    return V3_OK;
  }
  // The host creates no objects for the plug-in; any request gets a null pointer and
  // V3_NOT_IMPLEMENTED.
  static v3_result V3_API appCreate(void*, v3_tuid, v3_tuid, void** obj) {
    *obj = nullptr;
    return V3_NOT_IMPLEMENTED;
  }
  // File-descriptor callbacks are refused; removing one is accepted whatever is passed.
  static v3_result V3_API addFd(void*, v3_event_handler**, int) { return V3_NOT_IMPLEMENTED; }
  static v3_result V3_API removeFd(void*, v3_event_handler**) { return V3_OK; }
  // The interval is ignored; the added reference keeps the handler alive while it stays
  // registered.
  static v3_result V3_API addTimer(void* s, v3_timer_handler** t, uint64_t) {
    addRef(t);
    self(s)->mTimers.push_back(t);
    return V3_OK;
  }
  // Removes the first matching entry and drops the reference addTimer took; a handler that was
  // never added gives V3_INVALID_ARG.
  static v3_result V3_API removeTimer(void* s, v3_timer_handler** t) {
    auto& timers = self(s)->mTimers;
    for (auto it = timers.begin(); it != timers.end(); ++it)
      if (*it == t) {
        timers.erase(it);
        release(t);
        return V3_OK;
      }
    return V3_INVALID_ARG;
  }
  // Edit callbacks record on whichever thread the plug-in calls from; record() notes any thread
  // that is not the test's.
  static v3_result V3_API beginEdit(void* s, v3_param_id id) {
    self(s)->record({Edit::Begin, id, 0});
    return V3_OK;
  }
  static v3_result V3_API performEdit(void* s, v3_param_id id, double v) {
    self(s)->record({Edit::Value, id, v});
    return V3_OK;
  }
  static v3_result V3_API endEdit(void* s, v3_param_id id) {
    self(s)->record({Edit::End, id, 0});
    return V3_OK;
  }
  // Restart requests are accepted and ignored.
  static v3_result V3_API restart(void*, int32_t) { return V3_OK; }
  // A host resizes its frame window, then tells the view.
  static v3_result V3_API resizeView(void* s, v3_plugin_view** view, v3_view_rect* r) {
    // Records the requested size, resizes the parent window and flushes so the X server applies
    // it, then reports the same rectangle back through on_size before returning.
    Vst3Host* h = self(s);
    h->recordResize(r->right - r->left, r->bottom - r->top);
    XResizeWindow(h->mDisplay, h->mParent, unsigned(r->right - r->left), unsigned(r->bottom - r->top));
    XFlush(h->mDisplay);
    tableOf<v3_plugin_view_cpp>(view)->view.on_size(view, r);
    return V3_OK;
  }

  // The tables are static and shared by every Vst3Host; only the Facets that pair a table with its
  // owner are per instance.
  static constexpr v3_host_application_cpp kApp{{contextQuery, noRef, noRef}, {appName, appCreate}};
  static constexpr v3_run_loop_cpp kLoop{{contextQuery, noRef, noRef},
                                         {addFd, removeFd, addTimer, removeTimer}};
  static constexpr v3_component_handler_table kHandler{{handlerQuery, noRef, noRef},
                                                       {beginEdit, performEdit, endEdit, restart}};
  static constexpr v3_plugin_frame_cpp kFrame{{frameQuery, noRef, noRef}, {resizeView}};

  // The test's X connection, not owned by this host.
  Display* mDisplay;
  // The window given to the last openEditor; resizeView resizes this one.
  Window mParent = 0;
  void* mLib = nullptr;
  v3_plugin_factory** mFactory = nullptr;
  v3_component** mComponent = nullptr;
  v3_edit_controller** mController = nullptr;
  v3_plugin_view** mView = nullptr;
  // Each entry holds one reference taken in addTimer.
  std::vector<v3_timer_handler**> mTimers;
  // The plug-in keeps pointers to these members, so a Vst3Host must stay where it was constructed.
  Facet mApp{&kApp, this}, mLoop{&kLoop, this}, mHandler{&kHandler, this}, mFrame{&kFrame, this};
};

// ---- CLAP --------------------------------------------------------------------------------------------

class ClapHost final : public ModuleHost {
public:
  // Fills in the host struct with host_data pointing back here, so every host callback can find
  // this object, then loads the module, inits its entry with the module path, creates plug-in 0
  // from the factory, inits it and looks up the gui, params and timer-support extensions. Any
  // failed step stops construction there.
  ClapHost() {
    mHost.clap_version = CLAP_VERSION;
    mHost.host_data = this;
    mHost.name = "kelvorra editor test";
    mHost.vendor = mHost.url = mHost.version = "";
    mHost.get_extension = getExtension;
    mHost.request_restart = [](const clap_host*) {};
    mHost.request_process = [](const clap_host*) {};
    // request_callback only sets a flag, which is atomic since a plug-in may call it from any
    // thread; pump() delivers on_main_thread.
    mHost.request_callback = [](const clap_host* h) { self(h)->mCallback = true; };
    mLib = dlopen(KELVORRA_CLAP_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (!mLib) return;
    mEntry = static_cast<const clap_plugin_entry*>(dlsym(mLib, "clap_entry"));
    if (!mEntry || !mEntry->init(KELVORRA_CLAP_MODULE)) return;
    const auto* factory =
        static_cast<const clap_plugin_factory*>(mEntry->get_factory(CLAP_PLUGIN_FACTORY_ID));
    const clap_plugin_descriptor* desc = factory ? factory->get_plugin_descriptor(factory, 0) : nullptr;
    // A missing factory or descriptor leaves mPlugin null, so loaded() fails.
    mPlugin = desc ? factory->create_plugin(factory, &mHost, desc->id) : nullptr;
    if (!mPlugin || !mPlugin->init(mPlugin)) return;
    mGui = static_cast<const clap_plugin_gui*>(mPlugin->get_extension(mPlugin, CLAP_EXT_GUI));
    mParams = static_cast<const clap_plugin_params*>(mPlugin->get_extension(mPlugin, CLAP_EXT_PARAMS));
    mTimerExt = static_cast<const clap_plugin_timer_support*>(
        mPlugin->get_extension(mPlugin, CLAP_EXT_TIMER_SUPPORT));
  }
  // The plug-in is destroyed before the entry is deinitialised and the library closed.
  ~ClapHost() override {
    dropInstance();
    if (mEntry) mEntry->deinit();
    if (mLib) dlclose(mLib);
  }
  // The timer extension is not required for loading.
  bool loaded() const override { return mPlugin && mGui && mParams; }

  // Checks that the editor supports embedded X11 only and prefers it, then creates the gui before
  // asking about resizing, since those queries need a created gui. It attaches to the parent and
  // shows it; only success of both counts as open.
  bool openEditor(Window parent) override {
    EXPECT_TRUE(mGui->is_api_supported(mPlugin, CLAP_WINDOW_API_X11, false));
    EXPECT_FALSE(mGui->is_api_supported(mPlugin, CLAP_WINDOW_API_X11, true)) << "embedded only";
    EXPECT_FALSE(mGui->is_api_supported(mPlugin, CLAP_WINDOW_API_WIN32, false));
    const char* api = nullptr;
    bool floating = true;
    EXPECT_TRUE(mGui->get_preferred_api(mPlugin, &api, &floating));
    EXPECT_STREQ(api, CLAP_WINDOW_API_X11);
    EXPECT_FALSE(floating);
    if (!mGui->create(mPlugin, CLAP_WINDOW_API_X11, false)) return false;
    EXPECT_TRUE(mGui->can_resize(mPlugin));
    clap_gui_resize_hints hints{};
    EXPECT_TRUE(mGui->get_resize_hints(mPlugin, &hints));
    EXPECT_TRUE(hints.preserve_aspect_ratio && hints.can_resize_horizontally && hints.can_resize_vertically);
    // Cross-multiplied so any equivalent ratio passes: hints of 18:11 give 18 × 440 = 7920 and 11
    // × 720 = 7920.
    EXPECT_EQ(hints.aspect_ratio_width * 440, hints.aspect_ratio_height * 720) << "720:440";
    clap_window window{};
    window.api = CLAP_WINDOW_API_X11;
    window.x11 = parent;
    const bool ok = mGui->set_parent(mPlugin, &window) && mGui->show(mPlugin);
    // closeEditor destroys the gui only after a successful open.
    mOpen = ok;
    return ok;
  }
  void closeEditor() override {
    if (mOpen) mGui->destroy(mPlugin);
    mOpen = false;
  }
  // Destroys the plug-in with any editor still open, and clears mOpen so a later closeEditor never
  // calls into the destroyed plug-in.
  void dropInstance() override {
    if (mPlugin) mPlugin->destroy(mPlugin); // an open editor is the plug-in's to close
    mPlugin = nullptr;
    mOpen = false;
  }
  // The plug-in reports unsigned pixels, converted to int for the shared interface.
  void editorSize(int& w, int& h) override {
    uint32_t uw = 0, uh = 0;
    ASSERT_TRUE(mGui->get_size(mPlugin, &uw, &uh));
    w = int(uw);
    h = int(uh);
  }
  void constrain(int& w, int& h) override {
    uint32_t uw = uint32_t(w), uh = uint32_t(h);
    EXPECT_TRUE(mGui->adjust_size(mPlugin, &uw, &uh));
    w = int(uw);
    h = int(uh);
  }
  // CLAP reports the plain value; it is mapped onto 0..1 so both formats compare the same way.
  double paramNormalised(uint32_t id) override {
    double v = 0;
    EXPECT_TRUE(mParams->get_value(mPlugin, id, &v));
    return normalised(id, v);
  }
  // Each turn fires the timers, then a requested main-thread callback, then a requested parameter
  // flush. exchange(false) clears a flag before acting on it, so a request made during the
  // callback waits for the next pump.
  void pump() override {
    if (!mPlugin) return;
    for (clap_id id : mTimers) mTimerExt->on_timer(mPlugin, id);
    if (mCallback.exchange(false)) mPlugin->on_main_thread(mPlugin);
    if (mFlush.exchange(false)) {
      // The input list is empty: size 0 and no event at any index, so the flush carries no changes
      // from the host.
      const clap_input_events in{
          this, [](const clap_input_events*) -> uint32_t { return 0; },
          [](const clap_input_events*, uint32_t) -> const clap_event_header* { return nullptr; }};
      const clap_output_events out{this, tryPush};
      mParams->flush(mPlugin, &in, &out); // not processing: the flush comes on the main thread
    }
  }

private:
  static ClapHost* self(const clap_host* h) { return static_cast<ClapHost*>(h->host_data); }
  // Maps plain onto 0..1 through the parameter's range: with min -24 and max 24, a plain 0 gives
  // 24 / 48 = 0.5. If the info is unavailable or the range is empty or inverted, plain is returned
  // unchanged, so there is no division by zero.
  double normalised(uint32_t id, double plain) {
    clap_param_info info{};
    if (!mParams->get_info(mPlugin, id, &info) || !(info.max_value > info.min_value)) return plain;
    return (plain - info.min_value) / (info.max_value - info.min_value);
  }
  // Records parameter values and gesture begin/end, skips every other event and every non-core
  // event space, and always reports success, so the plug-in never sees a full queue.
  static bool tryPush(const clap_output_events* list, const clap_event_header* e) {
    auto* h = static_cast<ClapHost*>(list->ctx);
    if (e->space_id != CLAP_CORE_EVENT_SPACE_ID) return true;
    if (e->type == CLAP_EVENT_PARAM_VALUE) {
      const auto* v = reinterpret_cast<const clap_event_param_value*>(e);
      h->record({Edit::Value, v->param_id, h->normalised(v->param_id, v->value)});
    } else if (e->type == CLAP_EVENT_PARAM_GESTURE_BEGIN || e->type == CLAP_EVENT_PARAM_GESTURE_END) {
      const auto* g = reinterpret_cast<const clap_event_param_gesture*>(e);
      h->record({e->type == CLAP_EVENT_PARAM_GESTURE_BEGIN ? Edit::Begin : Edit::End, g->param_id, 0});
    }
    return true;
  }
  // The tables are built once and shared by every ClapHost; each lambda reaches its own host
  // through host_data.
  static const void* getExtension(const clap_host* h, const char* id) {
    static const clap_host_gui kGui{[](const clap_host*) {},
                                    [](const clap_host* host, uint32_t w, uint32_t hh) { // [thread-safe]
                                      // Only records the request and reports it granted; the
                                      // parent window is not resized.
                                      self(host)->recordResize(int(w), int(hh));
                                      return true;
                                    },
                                    [](const clap_host*) { return false; },
                                    [](const clap_host*) { return false; }, [](const clap_host*, bool) {}};
    // Rescan and clear are ignored; request_flush only sets a flag, which the next pump acts on.
    static const clap_host_params kParams{[](const clap_host*, clap_param_rescan_flags) {},
                                          [](const clap_host*, clap_id, clap_param_clear_flags) {},
                                          [](const clap_host* host) { self(host)->mFlush = true; }};
    // Ids are the list's size plus one at registration (1, 2, 3, ...); the period is ignored and
    // every timer fires once per pump.
    static const clap_host_timer_support kTimers{
        [](const clap_host* host, uint32_t, clap_id* timerId) {
          auto& timers = self(host)->mTimers;
          *timerId = clap_id(timers.size() + 1);
          timers.push_back(*timerId);
          return true;
        },
        [](const clap_host* host, clap_id timerId) {
          // Removes every entry with that id and reports success even for an unknown id.
          auto& timers = self(host)->mTimers;
          timers.erase(std::remove(timers.begin(), timers.end(), timerId), timers.end());
          return true;
        }};
    (void)h;
    // The host offers gui, params and timer support; any other id gets null.
    if (!std::strcmp(id, CLAP_EXT_GUI)) return &kGui;
    if (!std::strcmp(id, CLAP_EXT_PARAMS)) return &kParams;
    if (!std::strcmp(id, CLAP_EXT_TIMER_SUPPORT)) return &kTimers;
    return nullptr;
  }

  // The plug-in was created with a pointer to this struct, so it must stay in place while the
  // plug-in lives.
  clap_host mHost{};
  void* mLib = nullptr;
  const clap_plugin_entry* mEntry = nullptr;
  const clap_plugin* mPlugin = nullptr;
  const clap_plugin_gui* mGui = nullptr;
  const clap_plugin_params* mParams = nullptr;
  const clap_plugin_timer_support* mTimerExt = nullptr;
  std::vector<clap_id> mTimers;
  // Atomic because the plug-in may request callbacks or flushes from other threads.
  std::atomic<bool> mCallback{false}, mFlush{false};
  bool mOpen = false;
};

// ---- the tests ------------------------------------------------------------------------------------------

using Segment = test::ShippedSegment;

// Parameterised by the format string, so every test below runs once for VST3 and once for CLAP.
class ModuleEditor : public ::testing::TestWithParam<const char*> {
protected:
  // Installed once for the whole suite; recordXError counts errors into xErrors, which each test
  // resets and checks.
  static void SetUpTestSuite() { XSetErrorHandler(recordXError); }
  void SetUp() override {
    ASSERT_NE(x.d, nullptr) << "no X display";
    xErrors = 0;
    // The segment's owners before the instance exists, so ownRow can tell which row the new
    // instance adds.
    before = segment.owners();
    host = make(GetParam());
    ASSERT_TRUE(host->loaded()) << GetParam() << " module did not load";
  }
  void TearDown() override {
    // The host is destroyed before the error count is read, so errors raised while closing are
    // counted too.
    host.reset();
    EXPECT_EQ(xErrors.load(), 0) << "X errors";
  }
  // Any parameter other than "vst3" gives a CLAP host.
  std::unique_ptr<ModuleHost> make(const std::string& format) {
    if (format == "vst3") return std::make_unique<Vst3Host>(x.d);
    return std::make_unique<ClapHost>();
  }
  // Pumps the host's main thread until pred holds.
  bool pumpUntil(const std::function<bool()>& pred) {
    // Each poll first runs a host turn, so timers, callbacks and flushes keep moving while the
    // test waits.
    return waitFor([&] {
      host->pump();
      return pred();
    });
  }
  // Opens the editor in a new parent window and waits until the panel is on screen.
  Window open(int w = 720, int h = 440) {
    parent = x.makeParent(w, h);
    EXPECT_TRUE(host->openEditor(parent));
    // view is assigned inside the predicate: it ends up holding the parent's child window once it
    // exists.
    EXPECT_TRUE(pumpUntil([&] { return (view = x.childOf(parent)) != 0; })) << "no child window";
    // The track area's colour at (180, 210): the panel is drawn.
    EXPECT_TRUE(pumpUntil([&] {
      const Image img = x.grab(view);
      // A grab smaller than 720 x 440 means the editor is not yet at its full size.
      if (img.w < 720 || img.h < 440) return false;
      const uint8_t* p = img.at(180, 210);
      // Each of the three channels may differ by up to 3 from the expected colour.
      return std::abs(p[0] - 22) <= 3 && std::abs(p[1] - 29) <= 3 && std::abs(p[2] - 35) <= 3;
    })) << "the panel is not drawn";
    return view;
  }
  // This instance's row in the shipped segment: the one that was not there before.
  bool ownRow(stage::shm::LiveSlot& out) {
    // The first row whose owner was absent in before; the row is copied out.
    for (const auto& r : segment.rows())
      if (!before.count(r.owner)) {
        out = r;
        return true;
      }
    return false;
  }
  // Drags the Trim knob from its centre by dy pixels (negative: up).
  void dragTrim(int dy, Time t) {
    // Press, a halfway motion, the full motion, then release, 10 ms apart in X event time, so the
    // knob sees a continuous drag.
    x.button(view, true, kTrimX, kTrimY, Button1, t);
    x.motion(view, kTrimX, kTrimY + dy / 2, Button1Mask, t + 10);
    x.motion(view, kTrimX, kTrimY + dy, Button1Mask, t + 20);
    x.button(view, false, kTrimX, kTrimY + dy, Button1, t + 30, Button1Mask);
  }
  static bool endsWith(const std::vector<Edit>& e, Edit::Kind kind) {
    return !e.empty() && e.back().kind == kind;
  }

  // Declared before host, so the X connection is destroyed after the module host.
  XHost x;
  Segment segment;
  std::set<uint64_t> before;
  std::unique_ptr<ModuleHost> host;
  Window parent = 0, view = 0;
};

// open() must have sized the editor to 720 x 440 before any constraint is tried.
TEST_P(ModuleEditor, OpensInTheHostsWindowWithTheSizeRulesAndClosesWithIt) {
  open();
  int w = 0, h = 0;
  host->editorSize(w, h);
  EXPECT_EQ(w, 720);
  EXPECT_EQ(h, 440);
  struct Case {
    int w, h, wantW, wantH;
  };
  // The width decides the scale; a taller window is kept (more list rows) up to 64 rows.
  for (const Case& c : {Case{1000, 700, 1000, 700}, Case{1000, 500, 1000, 611}, Case{400, 300, 504, 308},
                        Case{3000, 2000, 2304, 2000}, Case{1000, 9000, 1000, 2544}, Case{720, 440, 720, 440}}) {
    w = c.w;
    h = c.h;
    host->constrain(w, h);
    EXPECT_EQ(w, c.wantW) << c.w << " x " << c.h;
    EXPECT_EQ(h, c.wantH) << c.w << " x " << c.h;
  }
  host->closeEditor();
  // directChildOf gives 0 once the parent has no child window left.
  EXPECT_TRUE(pumpUntil([&] { return x.directChildOf(parent) == 0; })) << "the editor's window is gone";
}

TEST_P(ModuleEditor, AKnobGestureReachesTheHostAsBeginValuesAndEnd) {
  open();
  // Starts at time 1000 so its X timestamps come before the double-click's.
  dragTrim(-80, 1000);
  ASSERT_TRUE(pumpUntil([&] { return endsWith(host->edits(), Edit::End); }));
  std::vector<Edit> e = host->edits();
  ASSERT_GE(e.size(), 3u);
  EXPECT_EQ(e.front().kind, Edit::Begin);
  EXPECT_EQ(e.front().param, 0u);
  EXPECT_EQ(e.back().param, 0u);
  // The last Value before End carries where the drag came to rest.
  EXPECT_EQ(e[e.size() - 2].kind, Edit::Value);
  EXPECT_NEAR(e[e.size() - 2].value, 1.0, 1e-9) << "80 pixels up from the middle: the top";
  EXPECT_NEAR(host->paramNormalised(0), 1.0, 1e-9);
  EXPECT_FALSE(host->editedOffMainThread()) << "the host hears of gestures on its main thread";

  // A double-click: the first press opens and closes a gesture of its own, the second resets.
  x.click(view, kTrimX, kTrimY, 5000);
  x.click(view, kTrimX, kTrimY, 5200);
  ASSERT_TRUE(pumpUntil([&] {
    const auto now = host->edits();
    // At least five new edits: a begin and end from the first press and a begin, value and end
    // from the reset.
    return now.size() >= e.size() + 5 && endsWith(now, Edit::End) &&
           std::abs(host->paramNormalised(0) - 0.5) < 1e-9;
  }));
  e = host->edits();
  EXPECT_EQ(e[e.size() - 3].kind, Edit::Begin);
  EXPECT_EQ(e[e.size() - 2].kind, Edit::Value);
  EXPECT_NEAR(e[e.size() - 2].value, 0.5, 1e-9) << "Trim's default, 0 dB";
}

TEST_P(ModuleEditor, CaptureInTheEditorMakesTheInstanceListen) {
  open();
  stage::shm::LiveSlot row;
  // The instance must have published its row before Capture is pressed, or the row could not be
  // found.
  ASSERT_TRUE(pumpUntil([&] { return ownRow(row); })) << "the instance never published";
  x.click(view, kCaptureX, kCaptureY, 1000);
  // ownRow copies the latest row on each poll, so listening reflects the current state.
  EXPECT_TRUE(pumpUntil([&] { return ownRow(row) && row.status.listening == 1; }));
  x.click(view, kCaptureX, kCaptureY, 3000);
  EXPECT_TRUE(pumpUntil([&] { return ownRow(row) && row.status.listening == 0; }))
      << "a second press cancels";
}

TEST_P(ModuleEditor, TheGripsResizeRequestReachesTheHost) {
  open();
  x.button(view, true, kGripX, kGripY, Button1, 1000);
  // Dragging the grip 72 pixels right asks for width 792; keeping 720:440, the height is 792 × 440
  // / 720 = 484.
  x.motion(view, kGripX + 72, kGripY, Button1Mask, 1010);
  x.button(view, false, kGripX + 72, kGripY, Button1, 1020, Button1Mask);
  ASSERT_TRUE(pumpUntil([&] { return !host->resizes().empty(); }));
  EXPECT_EQ(host->resizes().front(), std::make_pair(792, 484));
  // VST3's IPlugFrame::resizeView and, in a host that offers callbacks, CLAP's request_resize
  // reach the host on its main thread, so the editor thread never waits on it.
  EXPECT_FALSE(host->resizedOffMainThread()) << "the resize request came on the host's main thread";
}

TEST_P(ModuleEditor, TheHostClosingTheEditorDuringAKnobDragEndsTheGesture) {
  open();
  x.button(view, true, kTrimX, kTrimY, Button1, 1000);
  x.motion(view, kTrimX, kTrimY - 30, Button1Mask, 1010);
  ASSERT_TRUE(pumpUntil([&] {
    const auto e = host->edits();
    // The gesture must be in progress, with a value sent, before the host closes the editor.
    return e.size() >= 2 && e[0].kind == Edit::Begin && e.back().kind == Edit::Value;
  }));
  host->closeEditor();
  // VST3's handler hears it before removed() returns; CLAP's end event travels with the next
  // flush or process call.
  if (std::string(GetParam()) == "vst3") {
    // Checked right after closeEditor with no pump in between.
    EXPECT_TRUE(endsWith(host->edits(), Edit::End)) << "by the end of removed()";
  }
  EXPECT_TRUE(pumpUntil([&] { return endsWith(host->edits(), Edit::End); }))
      << "the host saw the gesture end";
}

TEST_P(ModuleEditor, DeletingTheInstanceWithItsEditorOpenClosesTheEditor) {
  open();
  host->dropInstance();
  // No pump here: the instance is gone, so only waitFor's polling runs.
  EXPECT_TRUE(waitFor([&] { return x.directChildOf(parent) == 0; }));
}

// An XEmbed embedder as the VST3 SDK's editor host is one: it selects SubstructureNotify on the
// window it hands over and, on the CreateNotify of the editor's window, reads its _XEMBED_INFO at
// once (no info: it gives up; info saying "mapped": it gives up too). The embedder runs on a
// thread and a connection of its own, as another process would. Also: when the host's open
// call (attached, set_parent) returns, the editor's window is there.
TEST_P(ModuleEditor, AnEmbedderFindsTheXEmbedInfoOnTheCreateNotifyOfTheEditorsWindow) {
  // Opened many times because whether the embedder sees the info depends on timing between two
  // connections.
  constexpr int kOpens = 20;
  int found = 0, thereOnReturn = 0;
  for (int i = 0; i < kOpens; ++i) {
    SCOPED_TRACE(testing::Message() << "open " << i + 1);
    parent = x.makeParent(720, 440);
    // A connection of its own, so its events arrive as they would in another process.
    Display* e = XOpenDisplay(nullptr);
    ASSERT_NE(e, nullptr);
    const Atom info = XInternAtom(e, "_XEMBED_INFO", False);
    // SubstructureNotify on the parent delivers a CreateNotify for each child window created in
    // it.
    XSelectInput(e, parent, SubstructureNotifyMask);
    // The selection must reach the server before the editor creates its window, or the
    // CreateNotify would be missed.
    XSync(e, False);
    std::atomic<int> verdict{0}; // 1 found and unmapped, -1 missing or marked mapped
    std::atomic<bool> stop{false};
    std::thread embedder([&] {
      pollfd fd{ConnectionNumber(e), POLLIN, 0};
      // Stops at the first verdict or when the test asks, whichever comes first.
      while (!stop.load() && verdict.load() == 0) {
        // With no queued event, waits up to 10 ms on the connection's descriptor, so stop is
        // checked regularly.
        if (!XPending(e)) {
          poll(&fd, 1, 10);
          continue;
        }
        XEvent ev;
        XNextEvent(e, &ev);
        if (ev.type != CreateNotify || ev.xcreatewindow.parent != parent) continue;
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        // Reads two 32-bit items of the property, which Xlib returns as an array of long: index 1
        // is the flags word.
        const int st = XGetWindowProperty(e, ev.xcreatewindow.window, info, 0, 2, False, info, &type, &format,
                                          &items, &after, &data);
        const bool ok = st == Success && data && items == 2 &&
                        (reinterpret_cast<const long*>(data)[1] & 1) == 0; // XEMBED_MAPPED clear
        if (data) XFree(data);
        verdict.store(ok ? 1 : -1);
      }
    });
    const bool opened = host->openEditor(parent);
    // Checked before any pump, so it shows whether the window existed when the open call returned.
    if (x.directChildOf(parent) != 0) ++thereOnReturn;
    EXPECT_TRUE(opened);
    EXPECT_TRUE(pumpUntil([&] { return verdict.load() != 0; })) << "no CreateNotify reached the embedder";
    stop.store(true);
    embedder.join();
    // Closed only after join, since the embedder thread uses this connection.
    XCloseDisplay(e);
    if (verdict.load() == 1) ++found;
    host->closeEditor();
    EXPECT_TRUE(pumpUntil([&] { return x.directChildOf(parent) == 0; })) << "the editor's window is gone";
  }
  EXPECT_EQ(found, kOpens) << "opens whose window carried its XEmbed info when the embedder looked";
  EXPECT_EQ(thereOnReturn, kOpens) << "opens whose window was there when the open call returned";
}

// The name generator makes the test names end in vst3 or clap.
INSTANTIATE_TEST_SUITE_P(Formats, ModuleEditor, ::testing::Values("vst3", "clap"),
                         [](const auto& info) { return std::string(info.param); });

TEST(ModuleEditors, BothModulesInOneProcessWithTheirEditorsOpenAtOnce) {
  // Not part of the fixture, so the error handler is installed and reset here.
  XSetErrorHandler(recordXError);
  xErrors = 0;
  XHost x;
  ASSERT_NE(x.d, nullptr);
  Vst3Host vst3(x.d);
  ClapHost clap;
  ASSERT_TRUE(vst3.loaded() && clap.loaded());
  const Window a = x.makeParent(720, 440), b = x.makeParent(720, 440);
  ASSERT_TRUE(vst3.openEditor(a));
  ASSERT_TRUE(clap.openEditor(b));
  for (Window parent : {a, b})
    EXPECT_TRUE(waitFor([&] {
      vst3.pump();
      clap.pump();
      const Window view = x.childOf(parent);
      const Image img = view ? x.grab(view) : Image{};
      // An empty grab has width 0, so the width test stops evaluation before any pixel is read;
      // only the third channel is checked, between 26 and 44.
      return img.w >= 720 && img.at(180, 210)[2] > 25 && img.at(180, 210)[2] < 45;
    }));
  vst3.closeEditor();
  clap.closeEditor();
  EXPECT_EQ(xErrors.load(), 0);
}

} // namespace
