// The CLAP side of our host: loads a .clap through clap_entry and plays the host's part honestly:
// the main thread (the one that loaded) owns creation, activation, state, timers, callbacks and
// the editor (clap.gui, "x11" embedded); process runs on whichever thread the caller makes the
// audio thread; the editor's own thread may only ask (request_resize, request_flush), and the
// main thread acts on those requests in idle().
#include "framework/clap_api.hpp"
#include "kelvorra/Version.h"
#include "tools/host/DynLib.hpp"
#include "tools/host/HostedPlugin.hpp"

#include <clap/ext/gui.h>
#include <clap/ext/thread-check.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace host {

namespace {

// The window system editors are embedded in.
#ifdef _WIN32
constexpr const char* kWindowApi = CLAP_WINDOW_API_WIN32;
constexpr const char* kWindowKind = "a Win32 window";
#else
constexpr const char* kWindowApi = CLAP_WINDOW_API_X11;
constexpr const char* kWindowKind = "an X11 window";
#endif

// One loaded module per path, shared by its instances; deinit and dlclose with the last one.
struct LoadedModule {
  void* handle = nullptr;
  const clap_plugin_entry* entry = nullptr;
  int refs = 0;
};
std::mutex gModulesMutex;
std::map<std::string, LoadedModule> gModules;

const clap_plugin_entry* acquireModule(const std::string& path, std::string& error) {
  std::lock_guard<std::mutex> lock(gModulesMutex);
  LoadedModule& m = gModules[path];
  if (m.refs == 0) {
    std::string reason;
    m.handle = dynlib::open(path, reason);
    if (!m.handle) {
      error = std::string("cannot load ") + path + ": " + reason;
      gModules.erase(path);
      return nullptr;
    }
    m.entry = static_cast<const clap_plugin_entry*>(dynlib::symbol(m.handle, "clap_entry"));
    if (!m.entry || !m.entry->init || !m.entry->init(path.c_str())) {
      error = path + ": no usable clap_entry";
      dynlib::close(m.handle);
      gModules.erase(path);
      return nullptr;
    }
  }
  ++m.refs;
  return m.entry;
}

void releaseModule(const std::string& path) {
  std::lock_guard<std::mutex> lock(gModulesMutex);
  auto it = gModules.find(path);
  if (it == gModules.end() || --it->second.refs > 0) return;
  it->second.entry->deinit();
  dynlib::close(it->second.handle);
  gModules.erase(it);
}

// What the plug-in's editor sent the host; bumped on the audio thread (process) or the main
// thread (flush), read from any thread.
struct EditorCounters {
  std::atomic<int> begun{0}, values{0}, ended{0}, resizes{0};

  // Never allocates: called on the audio thread too.
  void count(const clap_event_header* e) noexcept {
    if (!e || e->space_id != CLAP_CORE_EVENT_SPACE_ID) return;
    if (e->type == CLAP_EVENT_PARAM_GESTURE_BEGIN) ++begun;
    if (e->type == CLAP_EVENT_PARAM_VALUE) ++values;
    if (e->type == CLAP_EVENT_PARAM_GESTURE_END) ++ended;
  }
};

// Queued parameter changes, handed to the plug-in as events of the next process call; what the
// plug-in sends back is counted.
struct EventList {
  std::vector<clap_event_param_value> events;
  clap_input_events in{};
  clap_output_events out{};
  EditorCounters* counters = nullptr;
  explicit EventList(EditorCounters* c) : counters(c) {
    in.ctx = this;
    in.size = [](const clap_input_events* l) {
      return uint32_t(static_cast<EventList*>(l->ctx)->events.size());
    };
    in.get = [](const clap_input_events* l, uint32_t i) -> const clap_event_header* {
      auto* self = static_cast<EventList*>(l->ctx);
      return i < self->events.size() ? &self->events[i].header : nullptr;
    };
    out.ctx = this;
    out.try_push = [](const clap_output_events* l, const clap_event_header* e) {
      static_cast<EventList*>(l->ctx)->counters->count(e);
      return true;
    };
  }
};

class ClapPlugin final : public HostedPlugin {
public:
  ClapPlugin(std::string path, const clap_plugin_entry* entry, HostLike like)
      : mPath(std::move(path)), mEntry(entry) {
    mHost.clap_version = CLAP_VERSION_INIT;
    mHost.host_data = this;
    mHost.name = "kelvorra-host";
    mHost.vendor = "RavoAudio";
    mHost.url = "";
    mHost.version = KELVORRA_VERSION;
    mHost.get_extension = getExtension;
    mHost.request_restart = [](const clap_host*) {};
    mHost.request_process = [](const clap_host*) {};
    mHost.request_callback = [](const clap_host* h) {
      ++self(h)->mCallbackRequests;
      self(h)->mCallbackRequested = true;
    };
    // qtractor takes the request and never calls on_main_thread.
    if (like == HostLike::Qtractor)
      mHost.request_callback = [](const clap_host* h) { ++self(h)->mCallbackRequests; };
    mKeepsProject = like == HostLike::Qtractor;
    mTimersOnlyWithEditor = like == HostLike::Qtractor;
  }

  ~ClapPlugin() override {
    closeEditor();
    if (mPlugin) {
      if (mActive) mPlugin->deactivate(mPlugin);
      mPlugin->destroy(mPlugin);
    }
    releaseModule(mPath);
  }

  bool create(std::string& error) {
    const auto* factory =
        static_cast<const clap_plugin_factory*>(mEntry->get_factory(CLAP_PLUGIN_FACTORY_ID));
    if (!factory || factory->get_plugin_count(factory) < 1) {
      error = mPath + ": no plug-in factory";
      return false;
    }
    mDesc = factory->get_plugin_descriptor(factory, 0);
    if (!mDesc) {
      error = mPath + ": no descriptor";
      return false;
    }
    mPlugin = factory->create_plugin(factory, &mHost, mDesc->id);
    if (!mPlugin || !mPlugin->init(mPlugin)) {
      error = mPath + ": the plug-in could not be created";
      return false;
    }
    mParams = static_cast<const clap_plugin_params*>(mPlugin->get_extension(mPlugin, CLAP_EXT_PARAMS));
    mState = static_cast<const clap_plugin_state*>(mPlugin->get_extension(mPlugin, CLAP_EXT_STATE));
    mPorts =
        static_cast<const clap_plugin_audio_ports*>(mPlugin->get_extension(mPlugin, CLAP_EXT_AUDIO_PORTS));
    mTimer = static_cast<const clap_plugin_timer_support*>(
        mPlugin->get_extension(mPlugin, CLAP_EXT_TIMER_SUPPORT));
    mGui = static_cast<const clap_plugin_gui*>(mPlugin->get_extension(mPlugin, CLAP_EXT_GUI));
    // qtractor's copy of the values starts at the defaults the plug-in declares.
    const uint32_t n = mParams ? mParams->count(mPlugin) : 0;
    for (uint32_t i = 0; i < n; ++i) {
      clap_param_info info{};
      if (mParams->get_info(mPlugin, i, &info)) mHeldValues[info.id] = info.default_value;
    }
    return true;
  }

  std::string describe() override {
    std::string s;
    char line[512];
    std::snprintf(line, sizeof line,
                  "CLAP %u.%u.%u  id %s\n  name \"%s\", vendor \"%s\", version \"%s\"\n  description "
                  "\"%s\"\n  features:",
                  mDesc->clap_version.major, mDesc->clap_version.minor, mDesc->clap_version.revision,
                  mDesc->id, mDesc->name, mDesc->vendor, mDesc->version,
                  mDesc->description ? mDesc->description : "");
    s += line;
    for (const char* const* f = mDesc->features; f && *f; ++f) s += std::string(" ") + *f;
    s += "\n";
    for (bool input : {true, false}) {
      const uint32_t n = mPorts ? mPorts->count(mPlugin, input) : 0;
      for (uint32_t i = 0; i < n; ++i) {
        clap_audio_port_info info{};
        if (!mPorts->get(mPlugin, i, input, &info)) continue;
        std::snprintf(line, sizeof line, "  %s port %u \"%s\": %u channels, %s\n", input ? "input" : "output",
                      i, info.name, info.channel_count, info.port_type ? info.port_type : "");
        s += line;
      }
    }
    return s;
  }

  std::vector<ParamInfo> params() override {
    std::vector<ParamInfo> out;
    const uint32_t n = mParams ? mParams->count(mPlugin) : 0;
    for (uint32_t i = 0; i < n; ++i) {
      clap_param_info info{};
      if (!mParams->get_info(mPlugin, i, &info)) continue;
      ParamInfo p;
      p.id = info.id;
      p.name = info.name;
      p.min = info.min_value;
      p.max = info.max_value;
      p.defaultValue = info.default_value;
      char text[256] = {};
      if (mParams->value_to_text(mPlugin, info.id, info.default_value, text, sizeof text))
        p.defaultText = text;
      out.push_back(p);
    }
    return out;
  }

  double paramValue(uint32_t id) override {
    double v = 0;
    return (mParams && mParams->get_value(mPlugin, id, &v)) ? v : 0.0;
  }

  void setParam(uint32_t id, double plainValue) override {
    clap_event_param_value ev{};
    ev.header.size = sizeof ev;
    ev.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
    ev.header.type = CLAP_EVENT_PARAM_VALUE;
    ev.param_id = id;
    ev.note_id = -1;
    ev.port_index = -1;
    ev.channel = -1;
    ev.key = -1;
    ev.value = plainValue;
    std::lock_guard<std::mutex> lock(mEventsMutex);
    mPending.push_back(ev);
    mHeldValues[id] = plainValue; // [main] the host's copy, as its generic controls show it
  }

  bool activate(double sampleRate, int maxBlock, int channels, bool doublePrecision) override {
    if (mActive) deactivate();
    mChannels = std::clamp(channels, 1, 2);
    if (!setUpMainPorts()) return false;
    mDouble = doublePrecision;
    mActive = mPlugin->activate(mPlugin, sampleRate, 1, uint32_t(maxBlock));
    mEvents.events.reserve(64);
    return mActive;
  }

  // [main] As a host would: select the port configuration of mChannels in and out when the
  // plug-in offers configurations, then accept only main ports of exactly that width.
  bool setUpMainPorts() {
    const auto* configs = static_cast<const clap_plugin_audio_ports_config*>(
        mPlugin->get_extension(mPlugin, CLAP_EXT_AUDIO_PORTS_CONFIG));
    const uint32_t want = uint32_t(mChannels);
    const uint32_t n = configs && configs->count ? configs->count(mPlugin) : 0;
    for (uint32_t i = 0; i < n; ++i) {
      clap_audio_ports_config c{};
      if (configs->get(mPlugin, i, &c) && c.has_main_input && c.has_main_output &&
          c.main_input_channel_count == want && c.main_output_channel_count == want) {
        if (!configs->select(mPlugin, c.id)) return false;
        break;
      }
    }
    if (!mPorts) return false;
    for (bool input : {true, false}) {
      clap_audio_port_info info{};
      if (mPorts->count(mPlugin, input) < 1 || !mPorts->get(mPlugin, 0, input, &info) ||
          info.channel_count != want)
        return false;
    }
    return true;
  }

  void deactivate() override {
    if (!mActive) return;
    // CLAP calls this on the audio thread; the host's audio thread has stopped by now and this
    // loader has no other hold on it, so the main thread stands in for it.
    if (mProcessing) mPlugin->stop_processing(mPlugin);
    mProcessing = false;
    mPlugin->deactivate(mPlugin);
    mActive = false;
  }

  bool process(float** in, float** out, double** in64, double** out64, int n) override {
    if (!mActive) return false;
    mAudioThread = std::this_thread::get_id();
    if (!mProcessing) mProcessing = mPlugin->start_processing(mPlugin); // on the audio thread
    {
      std::unique_lock<std::mutex> lock(mEventsMutex, std::try_to_lock); // never wait on audio
      if (lock.owns_lock()) {
        mEvents.events.swap(mPending);
        mPending.clear();
      }
    }
    clap_audio_buffer inBuf{}, outBuf{};
    inBuf.channel_count = outBuf.channel_count = uint32_t(mChannels);
    inBuf.data32 = mDouble ? nullptr : in;
    outBuf.data32 = mDouble ? nullptr : out;
    inBuf.data64 = mDouble ? in64 : nullptr;
    outBuf.data64 = mDouble ? out64 : nullptr;
    clap_process pr{};
    pr.steady_time = mSteadyTime;
    pr.frames_count = uint32_t(n);
    pr.audio_inputs = &inBuf;
    pr.audio_outputs = &outBuf;
    pr.audio_inputs_count = 1;
    pr.audio_outputs_count = 1;
    pr.in_events = &mEvents.in;
    pr.out_events = &mEvents.out;
    const clap_process_status status = mPlugin->process(mPlugin, &pr);
    mEvents.events.clear();
    mSteadyTime += n;
    return status != CLAP_PROCESS_ERROR;
  }

  void idle() override {
    // The host's main thread: due timers, then a requested callback.
    const auto now = std::chrono::steady_clock::now();
    const bool timersRun = !mTimersOnlyWithEditor || mGuiCreated.load();
    if (mTimerId != CLAP_INVALID_ID && mTimer && timersRun && now >= mNextTimer) {
      mNextTimer = now + std::chrono::milliseconds(mTimerPeriodMs);
      mTimer->on_timer(mPlugin, mTimerId);
    }
    if (mCallbackRequested.exchange(false)) mPlugin->on_main_thread(mPlugin);
    editorTurn();
  }

  bool saveState(std::vector<uint8_t>& out) override {
    out.clear();
    if (!mState) return false;
    struct Ctx {
      std::vector<uint8_t>* data;
      size_t chunk;
    } ctx{&out, streamChunk};
    clap_ostream stream{&ctx, [](const clap_ostream* s, const void* buffer, uint64_t size) -> int64_t {
                          auto* c = static_cast<Ctx*>(s->ctx);
                          const size_t n = c->chunk ? std::min<size_t>(c->chunk, size) : size;
                          const auto* b = static_cast<const uint8_t*>(buffer);
                          c->data->insert(c->data->end(), b, b + n);
                          return int64_t(n);
                        }};
    return mState->save(mPlugin, &stream);
  }

  bool loadState(const std::vector<uint8_t>& data) override {
    if (!mState) return false;
    struct Ctx {
      const std::vector<uint8_t>* data;
      size_t pos;
      size_t chunk;
    } ctx{&data, 0, streamChunk};
    clap_istream stream{&ctx, [](const clap_istream* s, void* buffer, uint64_t size) -> int64_t {
                          auto* c = static_cast<Ctx*>(s->ctx);
                          size_t n = std::min<size_t>(size, c->data->size() - c->pos);
                          if (c->chunk) n = std::min(n, c->chunk);
                          if (n > 0) std::memcpy(buffer, c->data->data() + c->pos, n);
                          c->pos += n;
                          return int64_t(n);
                        }};
    return mState->load(mPlugin, &stream);
  }

  int dirtyCount() const override { return mDirty; }
  int dirtyOffMainThread() const override { return mDirtyOffMain; }
  int valueRescans() const override { return mValueRescans; }
  bool rescanOffMainThread() const override { return mRescanOffMain; }
  // A value event from the plug-in (process or flush) is taken into qtractor's copy and marks the
  // project modified as well.
  int callbackRequests() const override { return mCallbackRequests.load(); }
  bool projectModified() const override {
    return mProjectModified || (mKeepsProject && mCounters.values.load() > 0);
  }

  // ---- editor ----------------------------------------------------------------------------------

  bool createEditor(std::string& error) override {
    if (mGuiCreated) return true;
    if (!mGui || !mGui->is_api_supported || !mGui->create) {
      error = mPath + ": the plug-in has no editor (no clap.gui extension)";
      return false;
    }
    if (!mGui->is_api_supported(mPlugin, kWindowApi, false)) {
      error = mPath + ": the editor cannot be embedded in " + kWindowKind;
      return false;
    }
    if (!mGui->create(mPlugin, kWindowApi, false)) {
      error = mPath + ": the plug-in could not create its editor";
      return false;
    }
    mGuiCreated = true;
    mPendingResize.store(0);
    return true;
  }

  bool editorSize(int& w, int& h) override {
    uint32_t uw = 0, uh = 0;
    if (!mGuiCreated || !mGui->get_size || !mGui->get_size(mPlugin, &uw, &uh) || uw < 1 || uh < 1)
      return false;
    w = mFrameW = int(std::min<uint32_t>(uw, 1u << 15));
    h = mFrameH = int(std::min<uint32_t>(uh, 1u << 15));
    return true;
  }

  bool attachEditor(uintptr_t parent, std::string& error) override {
    if (!mGuiCreated) {
      error = "no editor to attach";
      return false;
    }
    clap_window window{};
    window.api = kWindowApi;
#ifdef _WIN32
    window.win32 = reinterpret_cast<clap_hwnd>(parent);
#else
    window.x11 = clap_xwnd(parent);
#endif
    if (!mGui->set_parent || !mGui->set_parent(mPlugin, &window)) {
      error = mPath + ": the editor refused the host's window";
      return false;
    }
    if (mGui->show) mGui->show(mPlugin);
    mGuiShown = true;
    return true;
  }

  void editorFrameResized(int w, int h) override {
    if (!mGuiCreated || w < 1 || h < 1) return;
    mFrameW = w;
    mFrameH = h;
    if (mGui->set_size) mGui->set_size(mPlugin, uint32_t(w), uint32_t(h));
  }

  void closeEditor() override {
    if (!mGuiCreated) return;
    if (mGuiShown && mGui->hide) mGui->hide(mPlugin);
    mGuiShown = false;
    mGui->destroy(mPlugin);
    mGuiCreated = false;
    mPendingResize.store(0);
  }

  bool editorOpen() const override {
    return mGuiCreated;
  }

  EditorActivity editorActivity() const override {
    EditorActivity a;
    a.gesturesBegun = mCounters.begun.load();
    a.values = mCounters.values.load();
    a.gesturesEnded = mCounters.ended.load();
    a.resizeRequests = mCounters.resizes.load();
    return a;
  }

private:
  static ClapPlugin* self(const clap_host* h) {
    return static_cast<ClapPlugin*>(h->host_data);
  }

  // [main] qtractor's answer to a values rescan: read every value and mark the project modified
  // when one differs from the host's copy, whenever the rescan comes (a state load included).
  void takeValuesFromPlugin() {
    bool changed = false;
    for (auto& [id, held] : mHeldValues) {
      double v = 0;
      if (mParams && mParams->get_value(mPlugin, id, &v) && v != held) {
        held = v;
        changed = true;
      }
    }
    if (changed) mProjectModified = true;
  }

  // [main] What the editor asked for since the last turn: the parameter events it queued (the
  // flush is the main thread's only while the plug-in is not active; active, process carries
  // them), a new size, or the end of its window.
  void editorTurn() {
    if (!mActive && mFlushRequested.exchange(false) && mParams && mParams->flush) {
      const clap_input_events in{
          nullptr, [](const clap_input_events*) -> uint32_t { return 0; },
          [](const clap_input_events*, uint32_t) -> const clap_event_header* { return nullptr; }};
      mParams->flush(mPlugin, &in, &mEvents.out);
    }
    if (mGuiLost.exchange(false)) closeEditor();
    const uint64_t size = mPendingResize.exchange(0);
    if (size == 0 || !mGuiCreated) return;
    const int w = int(size >> 32), h = int(size & 0xFFFFFFFFu);
    // The host makes its window that size, then confirms it; when it cannot, set_size takes the
    // plug-in back to the size the window has.
    if (onEditorResize && onEditorResize(w, h))
      editorFrameResized(w, h);
    else
      editorFrameResized(mFrameW, mFrameH);
  }

  static const void* getExtension(const clap_host* h, const char* id) {
    static const clap_host_state kState = {[](const clap_host* host) {
      ClapPlugin* p = self(host);
      ++p->mDirty;
      if (std::this_thread::get_id() != p->mMainThread) ++p->mDirtyOffMain;
      if (p->mKeepsProject) p->mProjectModified = true;
    }};
    static const clap_host_timer_support kTimer = {
        [](const clap_host* host, uint32_t periodMs, clap_id* timerId) {
          ClapPlugin* p = self(host);
          if (p->mTimerId != CLAP_INVALID_ID || !timerId) return false;
          p->mTimerId = *timerId = 1;
          p->mTimerPeriodMs = std::max<uint32_t>(periodMs, 1);
          return true;
        },
        [](const clap_host* host, clap_id timerId) {
          ClapPlugin* p = self(host);
          if (timerId != p->mTimerId) return false;
          p->mTimerId = CLAP_INVALID_ID;
          return true;
        }};
    static const clap_host_thread_check kThreads = {
        [](const clap_host* host) { return std::this_thread::get_id() == self(host)->mMainThread; },
        [](const clap_host* host) { return std::this_thread::get_id() == self(host)->mAudioThread; }};
    static const clap_host_params kParams = {
        [](const clap_host* host, clap_param_rescan_flags flags) {
          ClapPlugin* p = self(host);
          if (std::this_thread::get_id() != p->mMainThread) p->mRescanOffMain = true;
          if (flags & CLAP_PARAM_RESCAN_VALUES) {
            ++p->mValueRescans;
            if (p->mKeepsProject) p->takeValuesFromPlugin();
          }
        },
        [](const clap_host*, clap_id, clap_param_clear_flags) {},
        [](const clap_host* host) { self(host)->mFlushRequested = true; }};
    // [thread-safe] requests: kept for the main thread's next turn.
    static const clap_host_gui kGui = {
        [](const clap_host*) {},
        [](const clap_host* host, uint32_t w, uint32_t hh) {
          ClapPlugin* p = self(host);
          if (!p->mGuiCreated || w < 1 || hh < 1 || w > (1u << 15) || hh > (1u << 15)) return false;
          ++p->mCounters.resizes;
          p->mPendingResize.store((uint64_t(w) << 32) | hh);
          return true;
        },
        [](const clap_host*) { return false; }, [](const clap_host*) { return false; },
        [](const clap_host* host, bool wasDestroyed) {
          if (wasDestroyed) self(host)->mGuiLost = true;
        }};
    if (!id || !h) return nullptr;
    if (!std::strcmp(id, CLAP_EXT_STATE)) return &kState;
    if (!std::strcmp(id, CLAP_EXT_TIMER_SUPPORT)) return &kTimer;
    if (!std::strcmp(id, CLAP_EXT_THREAD_CHECK)) return &kThreads;
    if (!std::strcmp(id, CLAP_EXT_PARAMS)) return &kParams;
    if (!std::strcmp(id, CLAP_EXT_GUI)) return &kGui;
    return nullptr;
  }

  std::string mPath;
  const clap_plugin_entry* mEntry;
  clap_host mHost{};
  const clap_plugin_descriptor* mDesc = nullptr;
  const clap_plugin* mPlugin = nullptr;
  const clap_plugin_params* mParams = nullptr;
  const clap_plugin_state* mState = nullptr;
  const clap_plugin_audio_ports* mPorts = nullptr;
  const clap_plugin_timer_support* mTimer = nullptr;
  const clap_plugin_gui* mGui = nullptr;
  std::thread::id mMainThread = std::this_thread::get_id();
  std::thread::id mAudioThread{};
  clap_id mTimerId = CLAP_INVALID_ID;
  uint32_t mTimerPeriodMs = 20;
  std::chrono::steady_clock::time_point mNextTimer{};
  std::atomic<bool> mCallbackRequested{false};
  std::atomic<int> mCallbackRequests{0};
  bool mTimersOnlyWithEditor = false; // qtractor mode: the timer pump runs while an editor is open
  std::mutex mEventsMutex;
  std::vector<clap_event_param_value> mPending;
  EditorCounters mCounters;
  EventList mEvents{&mCounters};
  std::atomic<bool> mGuiCreated{false}; // read by request_resize on the editor's thread
  bool mGuiShown = false;
  int mFrameW = 0, mFrameH = 0;            // the host window's size as last set or told
  std::atomic<uint64_t> mPendingResize{0}; // width << 32 | height, 0 none
  std::atomic<bool> mFlushRequested{false};
  std::atomic<bool> mGuiLost{false};
  bool mActive = false;
  bool mProcessing = false;
  bool mDouble = false;
  int mChannels = 2;
  int64_t mSteadyTime = 0;
  std::atomic<int> mDirty{0};
  std::atomic<int> mDirtyOffMain{0};
  std::atomic<int> mValueRescans{0};
  std::atomic<bool> mRescanOffMain{false};
  bool mKeepsProject = false;                // qtractor mode: the host's own project flag
  std::map<uint32_t, double> mHeldValues;    // [main] the host's copy of the values
  std::atomic<bool> mProjectModified{false}; // set on the main thread or, for value events, the audio one
};

} // namespace

std::unique_ptr<HostedPlugin> loadClap(const std::string& clapPath, std::string& error, HostLike like) {
  const clap_plugin_entry* entry = acquireModule(clapPath, error);
  if (!entry) return nullptr;
  auto plugin = std::make_unique<ClapPlugin>(clapPath, entry, like);
  if (!plugin->create(error)) return nullptr;
  return plugin;
}

} // namespace host
