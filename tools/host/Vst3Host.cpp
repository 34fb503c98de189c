// host::loadVst3: the VST3 side of kelvorra-host, on the travesty C interfaces. It does what a
// Linux VST3 host does, in the same order and on the same threads: the module's entry points,
// the factory, initialize with a host context (IHostApplication, and IRunLoop where the options
// put it: that context, the factory's context or the editor's IPlugFrame), a component handler, bus
// arrangements, processing set-up, activation, process calls with queued parameter changes, state through
// IBStream, the editor (IPlugView "X11EmbedWindowID", on Windows "HWND", in a window of ours, with our
// IPlugFrame), terminate, ModuleExit and unloading.
//
// Threads: the loading thread is the host's main thread (everything but process); process may
// run on another thread, as an audio thread would.
#include "tools/host/Vst3Host.hpp"

#include "framework/vst3_interfaces.hpp"

#include "tools/host/DynLib.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace host {

using iplug::vst3::fromUtf16;
using iplug::vst3::query;
using iplug::vst3::release;
using iplug::vst3::tableOf;
using iplug::vst3::toUtf16;

namespace {

// ---- objects the host hands to the plug-in -----------------------------------------------------
// Each lives inside the loader and only counts references; the plug-in drops its references
// in terminate, long before the loader goes.

template <class Owner> struct Facet {
  // The table pointer comes first, so a Facet's address can serve as the interface pointer (a
  // pointer to a pointer to the function table) the plug-in calls through; owner leads each static
  // callback back to its object.
  const void* table;
  Owner* owner;
};
// Valid only for a self pointer that is the address of a Facet<Owner>, as every callback of these
// tables receives.
template <class Owner> Owner* ownerOf(void* self) {
  return static_cast<Facet<Owner>*>(self)->owner;
}

// IBStream over a byte vector; reads may be limited to a few bytes at a time, as some hosts do.
class MemoryStream {
public:
  // A readChunk above zero caps the bytes each read hands back; zero means no cap. Writes are
  // never capped.
  explicit MemoryStream(std::vector<uint8_t> data = {}, int readChunk = 0)
      : mData(std::move(data)), mReadChunk(readChunk) {}
  v3_bstream** iface() { return reinterpret_cast<v3_bstream**>(&mFacet); }
  const std::vector<uint8_t>& data() const { return mData; }
  // Lets the same bytes be read a second time, as loadState does for the controller.
  void rewind() { mPos = 0; }

private:
  static MemoryStream* self(void* s) { return ownerOf<MemoryStream>(s); }
  static v3_result V3_API queryIface(void* s, const v3_tuid iid, void** obj) {
    if (!obj) return V3_INVALID_ARG;
    *obj = nullptr;
    // Answers FUnknown and IBStream with the same facet and counts the reference it hands out.
    if (!v3_tuid_match(iid, v3_funknown_iid) && !v3_tuid_match(iid, v3_bstream_iid)) return V3_NO_INTERFACE;
    ++self(s)->mRefs;
    *obj = s;
    return V3_OK;
  }
  static uint32_t V3_API ref(void* s) { return ++self(s)->mRefs; }
  // The count reaching zero frees nothing: the stream's lifetime is that of the object that owns
  // it.
  static uint32_t V3_API unref(void* s) { return --self(s)->mRefs; }
  static v3_result V3_API read(void* s, void* buffer, int32_t num, int32_t* got) {
    MemoryStream* m = self(s);
    if (!buffer || num < 0) return V3_INVALID_ARG;
    // The bytes left after the position, at most num and at most the chunk: with 10 bytes,
    // position 8 and num 5 this gives 2, and a chunk of 1 gives 1. A position past the end gives a
    // negative count, clamped to 0 below, so got is 0.
    int64_t n = std::min<int64_t>(num, int64_t(m->mData.size()) - m->mPos);
    if (m->mReadChunk > 0) n = std::min<int64_t>(n, m->mReadChunk);
    n = std::max<int64_t>(n, 0);
    if (n > 0) std::memcpy(buffer, m->mData.data() + m->mPos, size_t(n));
    m->mPos += n;
    if (got) *got = int32_t(n);
    return V3_OK;
  }
  static v3_result V3_API write(void* s, void* buffer, int32_t num, int32_t* written) {
    MemoryStream* m = self(s);
    if (!buffer || num < 0) return V3_INVALID_ARG;
    // Grows the buffer to reach the write's end; a gap left by a seek past the end is filled with
    // zero bytes.
    if (size_t(m->mPos) + size_t(num) > m->mData.size()) m->mData.resize(size_t(m->mPos) + size_t(num));
    std::memcpy(m->mData.data() + m->mPos, buffer, size_t(num));
    m->mPos += num;
    if (written) *written = num;
    return V3_OK;
  }
  static v3_result V3_API seek(void* s, int64_t pos, int32_t mode, int64_t* result) {
    MemoryStream* m = self(s);
    // V3_SEEK_SET uses pos as given; the other modes add it to the position or to the size. A
    // target past the end is accepted, only a negative one fails.
    int64_t to = pos;
    if (mode == V3_SEEK_CUR) to = m->mPos + pos;
    if (mode == V3_SEEK_END) to = int64_t(m->mData.size()) + pos;
    if (to < 0) return V3_INVALID_ARG;
    m->mPos = to;
    if (result) *result = to;
    return V3_OK;
  }
  static v3_result V3_API tell(void* s, int64_t* pos) {
    if (!pos) return V3_INVALID_ARG;
    *pos = self(s)->mPos;
    return V3_OK;
  }
  static constexpr v3_bstream_table kTable{{queryIface, ref, unref}, {read, write, seek, tell}};

  Facet<MemoryStream> mFacet{&kTable, this};
  std::vector<uint8_t> mData;
  int64_t mPos = 0;
  int mReadChunk = 0;
  uint32_t mRefs = 0;
};

// IAttributeList holding the channel context a host reports: strings and integers.
class AttributeList {
public:
  v3_attribute_list** iface() { return reinterpret_cast<v3_attribute_list**>(&mFacet); }
  // Stores the value as UTF-16 units plus a terminating zero; one unit per UTF-8 byte is enough,
  // since no text needs more UTF-16 units than UTF-8 bytes. Repeated keys are kept, and lookups
  // take the first.
  void setString(const std::string& key, const std::string& value) {
    std::vector<int16_t> units(value.size() + 1, 0);
    toUtf16(value, units.data(), int(units.size()));
    mStrings.emplace_back(key, std::move(units));
  }
  void setInt(const std::string& key, int64_t value) { mInts.emplace_back(key, value); }

private:
  static AttributeList* self(void* s) { return ownerOf<AttributeList>(s); }
  static v3_result V3_API queryIface(void* s, const v3_tuid iid, void** obj) {
    if (!obj) return V3_INVALID_ARG;
    *obj = nullptr;
    if (!v3_tuid_match(iid, v3_funknown_iid) && !v3_tuid_match(iid, v3_attribute_list_iid))
      return V3_NO_INTERFACE;
    *obj = s;
    return V3_OK;
  }
  // Counting is constant: the list is never freed through release, and lives only as long as its
  // owner.
  static uint32_t V3_API ref(void*) { return 1; }
  static uint32_t V3_API unref(void*) { return 1; }
  // The plug-in may only read the list: each setter answers V3_NOT_IMPLEMENTED, and an unknown key
  // reads as V3_FALSE.
  static v3_result V3_API setInt(void*, const char*, int64_t) { return V3_NOT_IMPLEMENTED; }
  static v3_result V3_API getInt(void* s, const char* id, int64_t* value) {
    if (!id || !value) return V3_INVALID_ARG;
    for (const auto& [k, v] : self(s)->mInts)
      if (k == id) {
        *value = v;
        return V3_OK;
      }
    return V3_FALSE;
  }
  static v3_result V3_API setFloat(void*, const char*, double) { return V3_NOT_IMPLEMENTED; }
  static v3_result V3_API getFloat(void*, const char*, double*) { return V3_FALSE; }
  static v3_result V3_API setString(void*, const char*, const int16_t*) { return V3_NOT_IMPLEMENTED; }
  // size is in bytes, as the SDK's attribute lists count it.
  static v3_result V3_API getString(void* s, const char* id, int16_t* out, uint32_t size) {
    // Copies at most size / 2 units and always ends the copy with a zero: a 6-byte buffer and a
    // stored "abcd" (5 units with its zero) give "ab" and a zero.
    if (!id || !out || size < sizeof(int16_t)) return V3_INVALID_ARG;
    for (const auto& [k, v] : self(s)->mStrings)
      if (k == id) {
        const size_t units = std::min<size_t>(v.size(), size / sizeof(int16_t));
        std::memcpy(out, v.data(), units * sizeof(int16_t));
        out[units - 1] = 0;
        return V3_OK;
      }
    return V3_FALSE;
  }
  static v3_result V3_API setBinary(void*, const char*, const void*, uint32_t) { return V3_NOT_IMPLEMENTED; }
  static v3_result V3_API getBinary(void*, const char*, const void**, uint32_t*) { return V3_FALSE; }
  static constexpr v3_attribute_list_cpp kTable{
      {queryIface, ref, unref},
      {setInt, getInt, setFloat, getFloat, setString, getString, setBinary, getBinary}};

  Facet<AttributeList> mFacet{&kTable, this};
  std::vector<std::pair<std::string, std::vector<int16_t>>> mStrings;
  std::vector<std::pair<std::string, int64_t>> mInts;
};

// IParameterChanges for one block: up to kMaxQueues parameters with up to kMaxPoints points each,
// in the order the main thread queued them, at sample offsets 0, 1, 2, ... (the last at most the
// block's last frame). Filled on the audio thread; never allocates.
class ParamChanges {
public:
  // Fixed capacity, so the audio thread never allocates: 16 parameters per block, 8 points each.
  static constexpr int kMaxQueues = 16;
  static constexpr int kMaxPoints = 8;
  struct Change {
    uint32_t id = 0;
    int points = 0;
    double normalized[kMaxPoints] = {};
  };
  v3_param_changes** iface() { return reinterpret_cast<v3_param_changes**>(&mFacet); }
  // Takes at most kMaxQueues changes; the last offset is nFrames - 1, or 0 for an empty block.
  void set(const Change* changes, int count, int nFrames) noexcept {
    mCount = std::min(count, kMaxQueues);
    for (int i = 0; i < mCount; ++i) mChanges[i] = changes[i];
    mLastOffset = std::max(0, nFrames - 1);
  }

private:
  // Each queue has a facet of its own that carries its index, so a queue callback finds its Change
  // without a search.
  struct QueueFacet {
    const void* table;
    ParamChanges* owner;
    int index;
  };
  static ParamChanges* self(void* s) { return ownerOf<ParamChanges>(s); }
  static const Change& changeOf(void* q) {
    const auto* f = static_cast<QueueFacet*>(q);
    return f->owner->mChanges[f->index];
  }
  // Neither the list nor its queues answer any query; the plug-in reaches them only through the
  // process data's pointers.
  static v3_result V3_API queryIface(void*, const v3_tuid, void** obj) {
    if (obj) *obj = nullptr;
    return V3_NO_INTERFACE;
  }
  static uint32_t V3_API ref(void*) { return 1; }
  static uint32_t V3_API unref(void*) { return 1; }
  static int32_t V3_API paramCount(void* s) { return self(s)->mCount; }
  static v3_param_value_queue** V3_API paramData(void* s, int32_t idx) {
    ParamChanges* p = self(s);
    if (idx < 0 || idx >= p->mCount) return nullptr;
    return reinterpret_cast<v3_param_value_queue**>(&p->mQueues[idx]);
  }
  // Input only: adding queues or points is refused.
  static v3_param_value_queue** V3_API addParamData(void*, v3_param_id*, int32_t*) { return nullptr; }
  static v3_param_id V3_API queueId(void* q) { return changeOf(q).id; }
  static int32_t V3_API pointCount(void* q) { return changeOf(q).points; }
  // Point idx sits at offset idx, held to the block's last frame: in a 4-frame block eight points
  // fall at 0, 1, 2, 3, 3, 3, 3, 3, and in an empty block all at 0.
  static v3_result V3_API point(void* q, int32_t idx, int32_t* offset, double* value) {
    const Change& c = changeOf(q);
    if (idx < 0 || idx >= c.points || !offset || !value) return V3_INVALID_ARG;
    *offset = std::min(idx, static_cast<QueueFacet*>(q)->owner->mLastOffset);
    *value = c.normalized[idx];
    return V3_OK;
  }
  static v3_result V3_API addPoint(void*, int32_t, double, int32_t*) { return V3_FALSE; }
  static constexpr v3_param_changes_cpp kTable{{queryIface, ref, unref},
                                               {paramCount, paramData, addParamData}};
  static constexpr v3_param_value_queue_cpp kQueueTable{{queryIface, ref, unref},
                                                        {queueId, pointCount, point, addPoint}};

  Facet<ParamChanges> mFacet{&kTable, this};
  QueueFacet mQueues[kMaxQueues] = {};
  Change mChanges[kMaxQueues] = {};
  int mCount = 0;
  int mLastOffset = 0;

public:
  // Binds each queue facet to its slot once; set() later changes only the Change contents.
  ParamChanges() {
    for (int i = 0; i < kMaxQueues; ++i) mQueues[i] = {&kQueueTable, this, i};
  }
};

// ---- the module ------------------------------------------------------------------------------

struct Module {
  // Filled in load order; the destructor undoes them backwards: the factory released, the module's
  // exit called, then the library closed.
  void* handle = nullptr;
  // Set only after the module's entry call succeeded, so a failed entry is never followed by the
  // exit call.
  bool (*exit)() = nullptr;
  v3_plugin_factory** factory = nullptr;
  // Held only when the plug-in accepted our factory context; the instance's destructor withdraws
  // that context and releases it before the Module goes.
  v3_plugin_factory_3** factory3 = nullptr; // IPlugFactory3 once the host gave it a context

  ~Module() {
    release(factory);
    if (exit) exit();
    if (handle) dynlib::close(handle);
  }
};

std::string bundleBinary(const std::string& bundlePath) {
  return dynlib::vst3BundleBinary(bundlePath);
}

// One bit per speaker: stereo's two bits give 2.
int channelsOf(v3_speaker_arrangement a) {
  return __builtin_popcountll(a);
}
// Beyond mono and stereo, the lowest `channels` bits are set: 3 gives 0b111.
v3_speaker_arrangement arrangementFor(int channels) {
  return channels == 1   ? iplug::vst3::kSpeakerMono
         : channels == 2 ? iplug::vst3::kSpeakerStereo
                         : v3_speaker_arrangement((1ull << channels) - 1);
}

// ---- the loaded plug-in ------------------------------------------------------------------------

class Vst3Instance final : public Vst3Plugin {
public:
  // The constructing thread counts as the host's main thread for every later thread check.
  explicit Vst3Instance(const Vst3Options& options)
      : mOptions(options), mMainThread(std::this_thread::get_id()) {}
  ~Vst3Instance() override;

  bool load(const std::string& bundlePath, std::string& error);

  std::string describe() override;
  std::vector<ParamInfo> params() override;
  // Reads the controller's normalized value and converts it to plain, so a value still queued for
  // the next block does not show yet.
  double paramValue(uint32_t id) override {
    return toPlain(id, ctrl().get_parameter_normalised(mController, id));
  }
  void setParam(uint32_t id, double plainValue) override;
  bool activate(double sampleRate, int maxBlock, int channels, bool doublePrecision) override;
  void deactivate() override;
  bool process(float** in, float** out, double** in64, double** out64, int n) override;
  void idle() override;
  bool saveState(std::vector<uint8_t>& out) override;
  bool loadState(const std::vector<uint8_t>& data) override;
  int dirtyCount() const override { return mDirtyCount.load(); }
  int dirtyOffMainThread() const override { return mDirtyOffMain.load(); }

  bool createEditor(std::string& error) override;
  bool editorSize(int& w, int& h) override;
  bool attachEditor(uintptr_t window, std::string& error) override;
  void editorFrameResized(int w, int h) override;
  void closeEditor() override;
  bool editorOpen() const override { return mView != nullptr; }
  EditorActivity editorActivity() const override {
    EditorActivity a;
    a.gesturesBegun = mBegun.load();
    a.values = mValues.load();
    a.gesturesEnded = mEnded.load();
    a.resizeRequests = mResizes.load();
    a.offMainThread = mEditOffMain.load();
    return a;
  }

  const Vst3ClassInfo& classInfo() const override { return mInfo; }
  bool setBusArrangement(int inChannels, int outChannels) override;
  int busChannels(bool output) override;
  int32_t paramFlags(uint32_t id) override;
  std::string paramText(uint32_t id, double plainValue) override;
  bool textToPlain(uint32_t id, const std::string& text, double& plainValue) override;
  bool setTrackName(const std::string& name) override;
  bool flushParams(bool zeroChannelBuses) override;
  int runLoopTimers() const override { return int(mTimers.size()); }

private:
  using Self = Vst3Instance;
  // All six facets share this owner; callbacks that must know which facet was used compare its
  // address with theirs.
  static Self* self(void* s) { return ownerOf<Self>(s); }

  v3_component& comp() { return tableOf<v3_component_cpp>(mComponent)->comp; }
  v3_plugin_base& base() { return tableOf<v3_component_cpp>(mComponent)->base; }
  v3_audio_processor& proc() { return tableOf<v3_audio_processor_cpp>(mProcessor)->proc; }
  v3_edit_controller& ctrl() { return tableOf<v3_edit_controller_cpp>(mController)->ctrl; }
  v3_plugin_view& view() { return tableOf<v3_plugin_view_cpp>(mView)->view; }
  double toPlain(uint32_t id, double normalized) {
    return ctrl().normalised_parameter_to_plain(mController, id, normalized);
  }
  bool onMainThread() const { return std::this_thread::get_id() == mMainThread; }
  // Once any gesture, value or resize call comes off the main thread, the flag stays set.
  void noteThread() {
    if (!onMainThread()) mEditOffMain.store(true);
  }
  bool offers(Vst3Options::RunLoopAt at) const { return mOptions.runLoopAt == at; }
  bool runProcess(v3_process_data& data);
  void queueNormalized(uint32_t id, double normalized);

  // Host contexts (the initialize context, the factory's): IHostApplication, and IRunLoop where
  // the options put it.
  static v3_result V3_API contextQuery(void* s, const v3_tuid iid, void** obj) {
    Self* h = self(s);
    if (!obj) return V3_INVALID_ARG;
    *obj = nullptr;
    // The run loop answers through its own facet, through the initialize context when the options
    // say Context, and through the factory's context when they say FactoryContext.
    const bool loopHere =
        s == &h->mRunLoopFacet || (s == &h->mAppFacet && h->offers(Vst3Options::RunLoopAt::Context)) ||
        (s == &h->mFactoryContextFacet && h->offers(Vst3Options::RunLoopAt::FactoryContext));
    // FUnknown or IHostApplication asked of the run loop facet gives the application facet, so a
    // run loop is never handed out as an application.
    if (v3_tuid_match(iid, v3_funknown_iid) || v3_tuid_match(iid, v3_host_application_iid))
      *obj = s == &h->mRunLoopFacet ? &h->mAppFacet : s;
    else if (v3_tuid_match(iid, v3_run_loop_iid) && loopHere)
      *obj = &h->mRunLoopFacet;
    if (!*obj) return V3_NO_INTERFACE;
    // All context facets share one count, which frees nothing.
    ++h->mContextRefs;
    return V3_OK;
  }
  static uint32_t V3_API contextRef(void* s) { return ++self(s)->mContextRefs; }
  static uint32_t V3_API contextUnref(void* s) { return --self(s)->mContextRefs; }
  static v3_result V3_API appName(void* s, v3_str_128 name) {
    // Writes the name Vst3Options::like chose into the 128-unit buffer.
    toUtf16(self(s)->mOptions.name, name, 128);
    return V3_OK;
  }
  static v3_result V3_API appCreateInstance(void*, v3_tuid, v3_tuid, void** obj) {
    if (obj) *obj = nullptr;
    return V3_NOT_IMPLEMENTED;
  }
  // Event handlers are refused; timers are the only run-loop service, and idle() fires them.
  static v3_result V3_API registerEventHandler(void*, v3_event_handler**, int) { return V3_NOT_IMPLEMENTED; }
  static v3_result V3_API unregisterEventHandler(void*, v3_event_handler**) { return V3_OK; }
  // Holds a reference to the handler until it is unregistered or the instance goes; the first call
  // is due one period after registering. A zero period is refused.
  static v3_result V3_API registerTimer(void* s, v3_timer_handler** handler, uint64_t ms) {
    Self* h = self(s);
    if (!handler || ms == 0) return V3_INVALID_ARG;
    iplug::vst3::addRef(handler);
    const auto period = std::chrono::milliseconds(ms);
    h->mTimers.push_back({handler, period, std::chrono::steady_clock::now() + period});
    return V3_OK;
  }
  // Removes the first entry with this handler and drops its reference; a handler that was never
  // registered gives V3_INVALID_ARG.
  static v3_result V3_API unregisterTimer(void* s, v3_timer_handler** handler) {
    auto& timers = self(s)->mTimers;
    for (auto it = timers.begin(); it != timers.end(); ++it)
      if (it->handler == handler) {
        timers.erase(it);
        release(handler);
        return V3_OK;
      }
    return V3_INVALID_ARG;
  }

  // Component handler: IComponentHandler and IComponentHandler2.
  static v3_result V3_API handlerQuery(void* s, const v3_tuid iid, void** obj) {
    Self* h = self(s);
    if (!obj) return V3_INVALID_ARG;
    *obj = nullptr;
    // FUnknown and IComponentHandler give the first facet, IComponentHandler2 the second; both
    // lead to the same instance.
    if (v3_tuid_match(iid, v3_funknown_iid) || v3_tuid_match(iid, v3_component_handler_iid))
      *obj = &h->mHandlerFacet;
    else if (v3_tuid_match(iid, v3_component_handler2_iid))
      *obj = &h->mHandler2Facet;
    if (!*obj) return V3_NO_INTERFACE;
    ++h->mHandlerRefs;
    return V3_OK;
  }
  static uint32_t V3_API handlerRef(void* s) { return ++self(s)->mHandlerRefs; }
  static uint32_t V3_API handlerUnref(void* s) { return --self(s)->mHandlerRefs; }
  // The editor's parameter gestures: counted; each value also goes to the processor with the next
  // block, as a host passes what it records on. Any thread but the audio thread.
  static v3_result V3_API beginEdit(void* s, v3_param_id) {
    self(s)->noteThread();
    ++self(s)->mBegun;
    return V3_OK;
  }
  // Counts the value, then queues it as setParam does, so the processor receives the edit with the
  // next block.
  static v3_result V3_API performEdit(void* s, v3_param_id id, double normalized) {
    self(s)->noteThread();
    ++self(s)->mValues;
    self(s)->queueNormalized(id, normalized);
    return V3_OK;
  }
  static v3_result V3_API endEdit(void* s, v3_param_id) {
    self(s)->noteThread();
    ++self(s)->mEnded;
    return V3_OK;
  }
  static v3_result V3_API restartComponent(void*, int32_t) { return V3_OK; }
  // Only a true state counts; a call that clears it is accepted and ignored.
  static v3_result V3_API setDirty(void* s, v3_bool state) {
    Self* h = self(s);
    if (state) {
      h->mDirtyCount.fetch_add(1);
      if (!h->onMainThread()) h->mDirtyOffMain.fetch_add(1);
    }
    return V3_OK;
  }
  static v3_result V3_API requestOpenEditor(void*, const char*) { return V3_NOT_IMPLEMENTED; }
  static v3_result V3_API startGroupEdit(void*) { return V3_OK; }
  static v3_result V3_API finishGroupEdit(void*) { return V3_OK; }

  // IPlugFrame: the editor asks for another size. [main] The host resizes its window, then tells
  // the view (onSize). It offers the run loop when the options put it here.
  static v3_result V3_API frameQuery(void* s, const v3_tuid iid, void** obj) {
    Self* h = self(s);
    if (!obj) return V3_INVALID_ARG;
    *obj = nullptr;
    // The run loop comes through the frame only when the options say Frame; its reference goes to
    // the contexts' count.
    if (v3_tuid_match(iid, v3_run_loop_iid) && h->offers(Vst3Options::RunLoopAt::Frame)) {
      ++h->mContextRefs;
      *obj = &h->mRunLoopFacet;
      return V3_OK;
    }
    if (!v3_tuid_match(iid, v3_funknown_iid) && !v3_tuid_match(iid, v3_plugin_frame_iid))
      return V3_NO_INTERFACE;
    ++h->mFrameRefs;
    *obj = &h->mFrameFacet;
    return V3_OK;
  }
  static uint32_t V3_API frameRef(void* s) { return ++self(s)->mFrameRefs; }
  static uint32_t V3_API frameUnref(void* s) { return --self(s)->mFrameRefs; }
  // Every request for the current view counts, refused or not. It fails for an empty rect, a call
  // off the main thread, or an onEditorResize that is unset or refuses; otherwise the host's
  // window already has the new size and the view gets on_size at origin 0.
  static v3_result V3_API resizeView(void* s, v3_plugin_view** view, v3_view_rect* r) {
    Self* h = self(s);
    if (!view || !r || view != h->mView) return V3_INVALID_ARG;
    h->noteThread();
    ++h->mResizes;
    const int w = r->right - r->left, hh = r->bottom - r->top;
    if (w < 1 || hh < 1 || !h->onMainThread() || !h->onEditorResize || !h->onEditorResize(w, hh))
      return V3_FALSE;
    v3_view_rect size{0, 0, w, hh};
    tableOf<v3_plugin_view_cpp>(view)->view.on_size(view, &size);
    return V3_OK;
  }

  static constexpr v3_plugin_frame_cpp kFrameTable{{frameQuery, frameRef, frameUnref}, {resizeView}};
  static constexpr v3_host_application_cpp kAppTable{{contextQuery, contextRef, contextUnref},
                                                     {appName, appCreateInstance}};
  static constexpr v3_run_loop_cpp kRunLoopTable{
      {contextQuery, contextRef, contextUnref},
      {registerEventHandler, unregisterEventHandler, registerTimer, unregisterTimer}};
  static constexpr v3_component_handler_table kHandlerTable{
      {handlerQuery, handlerRef, handlerUnref}, {beginEdit, performEdit, endEdit, restartComponent}};
  static constexpr v3_component_handler2_table kHandler2Table{
      {handlerQuery, handlerRef, handlerUnref},
      {setDirty, requestOpenEditor, startGroupEdit, finishGroupEdit}};

  // A registered run-loop timer: its handler, held with a reference, and the earliest time idle()
  // fires it.
  struct Timer {
    v3_timer_handler** handler;
    std::chrono::milliseconds period;
    std::chrono::steady_clock::time_point due;
  };

  Vst3Options mOptions;
  std::thread::id mMainThread;
  std::shared_ptr<Module> mModule;
  Vst3ClassInfo mInfo;
  v3_component** mComponent = nullptr;
  v3_audio_processor** mProcessor = nullptr;
  v3_edit_controller** mController = nullptr;
  bool mInitialized = false;
  bool mActive = false;
  // Set by activate(); process() builds one input and one output bus of this many channels.
  int mChannels = 2;
  bool mDouble = false;
  double mSampleRate = 48000;

  Facet<Self> mAppFacet{&kAppTable, this};
  Facet<Self> mFactoryContextFacet{&kAppTable, this};
  Facet<Self> mRunLoopFacet{&kRunLoopTable, this};
  Facet<Self> mHandlerFacet{&kHandlerTable, this};
  Facet<Self> mHandler2Facet{&kHandler2Table, this};
  Facet<Self> mFrameFacet{&kFrameTable, this};
  std::atomic<uint32_t> mFrameRefs{0};
  v3_plugin_view** mView = nullptr; // [main] the editor's view while it exists
  bool mViewAttached = false;
  std::atomic<int> mBegun{0}, mValues{0}, mEnded{0}, mResizes{0};
  std::atomic<bool> mEditOffMain{false};
  uint32_t mContextRefs = 0;
  std::atomic<uint32_t> mHandlerRefs{0};
  std::vector<Timer> mTimers;
  std::atomic<int> mDirtyCount{0};
  std::atomic<int> mDirtyOffMain{0};

  // Parameter changes: queued on the main thread, taken by the next process call.
  std::mutex mPendingLock;
  // Guarded by mPendingLock: filled by queueNormalized, taken and emptied by runProcess.
  ParamChanges::Change mPending[ParamChanges::kMaxQueues];
  int mPendingCount = 0;
  ParamChanges mBlockChanges;
  // Zero at first; each block adds its frame count to both times.
  v3_process_context mContext{};
};

// Order matters: the editor first, then processing stops, the handler is withdrawn and terminate
// runs, and only then are the interfaces released; timers the plug-in left registered lose their
// reference here.
Vst3Instance::~Vst3Instance() {
  closeEditor();
  if (mActive) deactivate();
  if (mController) ctrl().set_component_handler(mController, nullptr);
  if (mInitialized) base().terminate(mComponent);
  release(mController);
  release(mProcessor);
  release(mComponent);
  for (Timer& t : mTimers) release(t.handler); // a plug-in that left a timer behind
  mTimers.clear();
  // The factory's context is one of this loader's members: the module lets go of it first.
  if (mModule && mModule->factory3) {
    // Withdraws our factory context while this instance, which owns the facet, still exists;
    // mModule is destroyed after this body, which releases the factory and calls the exit entry.
    tableOf<v3_plugin_factory_cpp>(mModule->factory3)->v3.set_host_context(mModule->factory3, nullptr);
    release(mModule->factory3);
    mModule->factory3 = nullptr;
  }
}

// Follows a host's order: open the library, resolve the entry, exit and factory symbols, call the
// entry, take the factory, read class information, create the component and initialize it. Before
// mModule is set, a failure lets the local Module close the library on return.
bool Vst3Instance::load(const std::string& bundlePath, std::string& error) {
  const std::string binary = bundleBinary(bundlePath);
  auto module = std::make_shared<Module>();
  std::string reason;
  module->handle = dynlib::open(binary, reason);
  if (!module->handle) {
    error = std::string("cannot load ") + binary + ": " + reason;
    return false;
  }
  using ExitFn = bool (*)();
  using FactoryFn = v3_plugin_factory** (*)();
  void* entry = dynlib::symbol(module->handle, dynlib::kVst3EntryName);
  auto exitFn = reinterpret_cast<ExitFn>(dynlib::symbol(module->handle, dynlib::kVst3ExitName));
  auto getFactory = reinterpret_cast<FactoryFn>(dynlib::symbol(module->handle, "GetPluginFactory"));
  if (!entry || !exitFn || !getFactory) {
    error = std::string("the module lacks ") + dynlib::kVst3EntryName + ", " + dynlib::kVst3ExitName +
            " or GetPluginFactory";
    return false;
  }
  if (!dynlib::callVst3Entry(entry, module->handle)) {
    error = std::string(dynlib::kVst3EntryName) + " failed";
    return false;
  }
  module->exit = exitFn;
  module->factory = getFactory();
  if (!module->factory) {
    error = "GetPluginFactory returned null";
    return false;
  }
  mModule = module;
  auto** factory = module->factory;
  auto* f = tableOf<v3_plugin_factory_cpp>(factory);

  v3_factory_info fi{};
  if (f->v1.get_factory_info(factory, &fi) == V3_OK) {
    // strnlen bounds each fixed-size field, so a field filled to its end without a terminator is
    // read whole and no further.
    mInfo.factoryVendor.assign(fi.vendor, strnlen(fi.vendor, sizeof fi.vendor));
    mInfo.factoryUrl.assign(fi.url, strnlen(fi.url, sizeof fi.url));
    mInfo.factoryEmail.assign(fi.email, strnlen(fi.email, sizeof fi.email));
    mInfo.factoryFlags = fi.flags;
  }
  int index = -1;
  const int32_t count = f->v1.num_classes(factory);
  // The first class in the "Audio Module Class" category is the one loaded; a found index ends the
  // loop.
  for (int32_t i = 0; i < count && index < 0; ++i) {
    v3_class_info ci{};
    if (f->v1.get_class_info(factory, i, &ci) != V3_OK) continue;
    if (std::strncmp(ci.category, "Audio Module Class", sizeof ci.category) != 0) continue;
    index = i;
    std::memcpy(mInfo.classId, ci.class_id, sizeof mInfo.classId);
    mInfo.cardinality = ci.cardinality;
    mInfo.category.assign(ci.category, strnlen(ci.category, sizeof ci.category));
    mInfo.name.assign(ci.name, strnlen(ci.name, sizeof ci.name));
  }
  if (index < 0) {
    error = "the factory has no \"Audio Module Class\" class";
    return false;
  }
  // IPlugFactory2 and 3 are optional: their details fill mInfo only when offered, and each queried
  // reference is released afterwards.
  if (auto** f2 = query<v3_plugin_factory_2>(factory, v3_plugin_factory_2_iid)) {
    v3_class_info_2 ci{};
    if (tableOf<v3_plugin_factory_cpp>(f2)->v2.get_class_info_2(f2, index, &ci) == V3_OK) {
      mInfo.classFlags = ci.class_flags;
      mInfo.subCategories.assign(ci.sub_categories, strnlen(ci.sub_categories, sizeof ci.sub_categories));
      mInfo.vendor.assign(ci.vendor, strnlen(ci.vendor, sizeof ci.vendor));
      mInfo.version.assign(ci.version, strnlen(ci.version, sizeof ci.version));
      mInfo.sdkVersion.assign(ci.sdk_version, strnlen(ci.sdk_version, sizeof ci.sdk_version));
    }
    release(f2);
  }
  if (auto** f3 = query<v3_plugin_factory_3>(factory, v3_plugin_factory_3_iid)) {
    v3_class_info_3 ci{};
    if (tableOf<v3_plugin_factory_cpp>(f3)->v3.get_class_info_utf16(f3, index, &ci) == V3_OK) {
      mInfo.nameUtf16 = fromUtf16(ci.name, 64);
      mInfo.vendorUtf16 = fromUtf16(ci.vendor, 64);
      mInfo.versionUtf16 = fromUtf16(ci.version, 64);
      mInfo.sdkVersionUtf16 = fromUtf16(ci.sdk_version, 64);
    }
    // Kept only when the options put the run loop in the factory's context and the factory accepts
    // ours; in any other case IPlugFactory3 is released here.
    if (offers(Vst3Options::RunLoopAt::FactoryContext) &&
        tableOf<v3_plugin_factory_cpp>(f3)->v3.set_host_context(
            f3, reinterpret_cast<v3_funknown**>(&mFactoryContextFacet)) == V3_OK)
      module->factory3 = f3; // the destructor takes the context back
    else
      release(f3);
  }

  void* obj = nullptr;
  // The component must also be the processor and the controller: both are queried from the
  // component itself.
  if (f->v1.create_instance(factory, mInfo.classId, v3_component_iid, &obj) != V3_OK || !obj) {
    error = "createInstance failed";
    return false;
  }
  mComponent = static_cast<v3_component**>(obj);
  mProcessor = query<v3_audio_processor>(mComponent, v3_audio_processor_iid);
  mController = query<v3_edit_controller>(mComponent, v3_edit_controller_iid);
  if (!mProcessor || !mController) {
    error = "the component is not also an audio processor and an edit controller";
    return false;
  }
  // The application facet is the initialize context; it also answers IRunLoop when the options say
  // Context.
  if (base().initialize(mComponent, reinterpret_cast<v3_funknown**>(&mAppFacet)) != V3_OK) {
    error = "initialize failed";
    return false;
  }
  mInitialized = true;
  // Set after initialize, so edits and setDirty calls reach the host from then on.
  ctrl().set_component_handler(mController, reinterpret_cast<v3_component_handler**>(&mHandlerFacet));
  return true;
}

std::string Vst3Instance::describe() {
  std::ostringstream s;
  s << "VST3 factory: vendor \"" << mInfo.factoryVendor << "\", url \"" << mInfo.factoryUrl << "\", e-mail \""
    << mInfo.factoryEmail << "\", flags " << mInfo.factoryFlags << "\n";
  s << "class: \"" << mInfo.name << "\", category \"" << mInfo.category << "\", sub-categories \""
    << mInfo.subCategories << "\", flags " << mInfo.classFlags << ", cardinality 0x" << std::hex
    << mInfo.cardinality << ", id ";
  // Each class id byte in hex with two digits: 0x0A prints as 0a.
  for (uint8_t b : mInfo.classId) s << (b < 16 ? "0" : "") << int(b);
  s << std::dec << "\n";
  s << "version \"" << mInfo.version << "\", SDK \"" << mInfo.sdkVersion << "\", vendor \"" << mInfo.vendor
    << "\"\n";
  // Lists audio buses only, inputs then outputs; a bus whose information cannot be read is left
  // out.
  for (int dir = V3_INPUT; dir <= V3_OUTPUT; ++dir) {
    const int n = comp().get_bus_count(mComponent, V3_AUDIO, dir);
    for (int i = 0; i < n; ++i) {
      v3_bus_info bi{};
      if (comp().get_bus_info(mComponent, V3_AUDIO, dir, i, &bi) != V3_OK) continue;
      s << (dir == V3_INPUT ? "input" : "output") << " bus " << i << ": \"" << fromUtf16(bi.bus_name, 128)
        << "\", " << bi.channel_count << " channel(s)" << (bi.bus_type == V3_MAIN ? ", main" : ", aux")
        << ((bi.flags & V3_DEFAULT_ACTIVE) ? ", active by default" : "") << "\n";
    }
  }
  return s.str();
}

std::vector<ParamInfo> Vst3Instance::params() {
  std::vector<ParamInfo> out;
  const int32_t n = ctrl().get_parameter_count(mController);
  for (int32_t i = 0; i < n; ++i) {
    v3_param_info pi{};
    if (ctrl().get_parameter_info(mController, i, &pi) != V3_OK) continue;
    ParamInfo p;
    p.id = pi.param_id;
    p.name = fromUtf16(pi.title, 128);
    p.unit = fromUtf16(pi.units, 128);
    // The plain range comes from the ends of the normalized range, 0 and 1.
    p.min = toPlain(pi.param_id, 0.0);
    p.max = toPlain(pi.param_id, 1.0);
    p.defaultValue = toPlain(pi.param_id, pi.default_normalised_value);
    p.stepCount = pi.step_count;
    v3_str_128 text = {};
    if (ctrl().get_parameter_string_for_value(mController, pi.param_id, pi.default_normalised_value, text) ==
        V3_OK)
      p.defaultText = fromUtf16(text, 128);
    out.push_back(std::move(p));
  }
  return out;
}

// Searches by id through every parameter's information; -1 when none has that id.
int32_t Vst3Instance::paramFlags(uint32_t id) {
  const int32_t n = ctrl().get_parameter_count(mController);
  for (int32_t i = 0; i < n; ++i) {
    v3_param_info pi{};
    if (ctrl().get_parameter_info(mController, i, &pi) == V3_OK && pi.param_id == id) return pi.flags;
  }
  return -1;
}

std::string Vst3Instance::paramText(uint32_t id, double plainValue) {
  v3_str_128 text = {};
  const double normalized = ctrl().plain_parameter_to_normalised(mController, id, plainValue);
  // An empty string when the controller gives no text for the value.
  if (ctrl().get_parameter_string_for_value(mController, id, normalized, text) != V3_OK) return {};
  return fromUtf16(text, 128);
}

bool Vst3Instance::textToPlain(uint32_t id, const std::string& text, double& plainValue) {
  v3_str_128 units = {};
  toUtf16(text, units, 128);
  double normalized = 0;
  // False when the controller cannot parse the text; plainValue is then left as it was.
  if (ctrl().get_parameter_value_for_string(mController, id, units, &normalized) != V3_OK) return false;
  plainValue = toPlain(id, normalized);
  return true;
}

void Vst3Instance::setParam(uint32_t id, double plainValue) {
  queueNormalized(id, ctrl().plain_parameter_to_normalised(mController, id, plainValue));
}

// One Change per parameter until the next block takes them; a 17th distinct parameter queued
// before then is dropped.
void Vst3Instance::queueNormalized(uint32_t id, double normalized) {
  std::lock_guard<std::mutex> lock(mPendingLock);
  ParamChanges::Change* change = nullptr;
  for (int i = 0; i < mPendingCount && !change; ++i)
    if (mPending[i].id == id) change = &mPending[i];
  if (!change) {
    if (mPendingCount == ParamChanges::kMaxQueues) return;
    change = &mPending[mPendingCount++];
    *change = {};
    change->id = id;
  }
  // Every change since the last block goes with the next one, oldest first; when there are more
  // than a queue holds, the newest replaces the last.
  const int at = std::min(change->points, ParamChanges::kMaxPoints - 1);
  // With ten values for one parameter, the points grow to 8 and the ninth and tenth each overwrite
  // slot 7, so the tenth is the last point sent.
  change->normalized[at] = normalized;
  change->points = at + 1;
}

bool Vst3Instance::setBusArrangement(int inChannels, int outChannels) {
  v3_speaker_arrangement in = arrangementFor(inChannels), out = arrangementFor(outChannels);
  return proc().set_bus_arrangements(mProcessor, &in, 1, &out, 1) == V3_OK;
}

int Vst3Instance::busChannels(bool output) {
  v3_speaker_arrangement a = 0;
  // The arrangement of bus 0, or -1 when the processor does not give it.
  if (proc().get_bus_arrangement(mProcessor, output ? V3_OUTPUT : V3_INPUT, 0, &a) != V3_OK) return -1;
  return channelsOf(a);
}

// Steps in a host's order: stop a running activation, bus arrangement, activate the main buses,
// sample size check, setup, set_active, then set_processing. On a failure mActive stays false and
// the process settings stay those of the last success.
bool Vst3Instance::activate(double sampleRate, int maxBlock, int channels, bool doublePrecision) {
  if (mActive) deactivate();
  if (!setBusArrangement(channels, channels)) return false;
  comp().activate_bus(mComponent, V3_AUDIO, V3_INPUT, 0, 1);
  comp().activate_bus(mComponent, V3_AUDIO, V3_OUTPUT, 0, 1);
  const int32_t size = doublePrecision ? V3_SAMPLE_64 : V3_SAMPLE_32;
  if (proc().can_process_sample_size(mProcessor, size) != V3_OK) return false;
  v3_process_setup setup{V3_REALTIME, size, maxBlock, sampleRate};
  if (proc().setup_processing(mProcessor, &setup) != V3_OK) return false;
  if (comp().set_active(mComponent, 1) != V3_OK) return false;
  mActive = true;
  mChannels = channels;
  mDouble = doublePrecision;
  mSampleRate = sampleRate;
  proc().set_processing(mProcessor, 1);
  return true;
}

// The reverse of activate: processing stops, then the component is deactivated.
void Vst3Instance::deactivate() {
  if (!mActive) return;
  proc().set_processing(mProcessor, 0);
  comp().set_active(mComponent, 0);
  mActive = false;
}

bool Vst3Instance::runProcess(v3_process_data& data) {
  {
    // Takes and empties the queue under the lock, so a value queued while process runs goes with
    // the next block.
    std::lock_guard<std::mutex> lock(mPendingLock);
    mBlockChanges.set(mPending, mPendingCount, data.nframes);
    mPendingCount = 0;
  }
  mContext.sample_rate = mSampleRate;
  data.input_params = mBlockChanges.iface();
  data.ctx = &mContext;
  const bool ok = proc().process(mProcessor, &data) == V3_OK;
  // Time moves on by the block's length whether process succeeded or not, and stays put for an
  // empty flush.
  mContext.project_time_in_samples += data.nframes;
  mContext.continuous_time_in_samples += data.nframes;
  return ok;
}

bool Vst3Instance::process(float** in, float** out, double** in64, double** out64, int n) {
  v3_audio_bus_buffers inBus{}, outBus{};
  // Both buses take the activated channel count; the other precision's pointers stay null from the
  // zero initialization.
  inBus.num_channels = outBus.num_channels = mChannels;
  if (mDouble) {
    inBus.channel_buffers_64 = in64;
    outBus.channel_buffers_64 = out64;
  } else {
    inBus.channel_buffers_32 = in;
    outBus.channel_buffers_32 = out;
  }
  v3_process_data data{};
  data.process_mode = V3_REALTIME;
  data.symbolic_sample_size = mDouble ? V3_SAMPLE_64 : V3_SAMPLE_32;
  data.nframes = n;
  data.num_input_buses = 1;
  data.num_output_buses = 1;
  data.inputs = &inBus;
  data.outputs = &outBus;
  return runProcess(data);
}

// A zero-frame process call that only delivers queued parameter changes; zeroChannelBuses chooses
// between one bus each way with no channels and no buses at all.
bool Vst3Instance::flushParams(bool zeroChannelBuses) {
  v3_audio_bus_buffers inBus{}, outBus{};
  v3_process_data data{};
  data.process_mode = V3_REALTIME;
  data.symbolic_sample_size = mDouble ? V3_SAMPLE_64 : V3_SAMPLE_32;
  data.nframes = 0;
  if (zeroChannelBuses) {
    data.num_input_buses = data.num_output_buses = 1;
    data.inputs = &inBus;
    data.outputs = &outBus;
  }
  return runProcess(data);
}

// Fires each due timer at most once per call; a late timer's next due time moves to now rather
// than catching up: period 50, due 100 and now 260 give due 260, not 150.
void Vst3Instance::idle() {
  const auto now = std::chrono::steady_clock::now();
  // A handler may unregister itself (or another) while it runs: look each one up afresh.
  for (size_t i = 0; i < mTimers.size(); ++i) {
    if (now < mTimers[i].due) continue;
    mTimers[i].due = std::max(mTimers[i].due + mTimers[i].period, now);
    v3_timer_handler** h = mTimers[i].handler;
    tableOf<v3_timer_handler_cpp>(h)->timer.on_timer(h);
  }
}

// The stream grows as the component writes; out receives what was written.
bool Vst3Instance::saveState(std::vector<uint8_t>& out) {
  MemoryStream stream;
  if (comp().get_state(mComponent, stream.iface()) != V3_OK) return false;
  out = stream.data();
  return true;
}

bool Vst3Instance::loadState(const std::vector<uint8_t>& data) {
  // streamChunk is clamped to 2^30 to fit the int read chunk; 0 still means no cap.
  MemoryStream stream(data, int(std::min<size_t>(streamChunk, 1u << 30)));
  if (comp().set_state(mComponent, stream.iface()) != V3_OK) return false;
  // Then the controller side, from the same data, as hosts do.
  stream.rewind();
  // False when the controller refuses the state, even though the component already took it.
  return ctrl().set_component_state(mController, stream.iface()) == V3_OK;
}

bool Vst3Instance::createEditor(std::string& error) {
  // An existing view is kept and reported as success.
  if (mView) return true;
  mView = ctrl().create_view(mController, "editor");
  if (!mView) {
    error = "the plug-in has no editor (createView(\"editor\") returned null)";
    return false;
  }
  // A view that cannot embed in this platform's native window is released at once, leaving no
  // editor.
  if (view().is_platform_type_supported(mView, V3_VIEW_PLATFORM_TYPE_NATIVE) != V3_TRUE) {
    error = "the editor cannot be embedded in a window of ours (\"" V3_VIEW_PLATFORM_TYPE_NATIVE "\")";
    release(mView);
    mView = nullptr;
    return false;
  }
  // The frame goes in before attach, so resize requests and, with the Frame option, the run loop
  // are reachable from the start.
  view().set_frame(mView, reinterpret_cast<v3_plugin_frame**>(&mFrameFacet));
  return true;
}

bool Vst3Instance::editorSize(int& w, int& h) {
  v3_view_rect r{};
  if (!mView || view().get_size(mView, &r) != V3_OK || r.right - r.left < 1 || r.bottom - r.top < 1)
    return false;
  // Each side is capped at 32768 pixels; a rect with a width or height below 1 fails.
  w = std::min(r.right - r.left, 1 << 15);
  h = std::min(r.bottom - r.top, 1 << 15);
  return true;
}

bool Vst3Instance::attachEditor(uintptr_t window, std::string& error) {
  if (!mView) {
    error = "no editor to attach";
    return false;
  }
  // The X11 window id travels in the pointer argument, as VST3 hosts on Linux pass it; on Windows
  // the HWND.
  if (view().attached(mView, reinterpret_cast<void*>(window), V3_VIEW_PLATFORM_TYPE_NATIVE) != V3_OK) {
    error = "the editor refused the host's window";
    return false;
  }
  mViewAttached = true;
  return true;
}

// Ignored without a view or for a side below 1; otherwise the view gets the size at origin 0.
void Vst3Instance::editorFrameResized(int w, int h) {
  if (!mView || w < 1 || h < 1) return;
  v3_view_rect r{0, 0, w, h};
  view().on_size(mView, &r);
}

void Vst3Instance::closeEditor() {
  if (!mView) return;
  // removed only when attached succeeded; the frame is taken away before the last release.
  if (mViewAttached) view().removed(mView);
  mViewAttached = false;
  view().set_frame(mView, nullptr);
  release(mView);
  mView = nullptr;
}

// Passes the track name through IInfoListener when the component offers it: the name, its UTF-8
// byte count and channel index 1, in a list that lives only for this call.
bool Vst3Instance::setTrackName(const std::string& name) {
  auto** listener = query<v3_info_listener>(mComponent, v3_info_listener_iid);
  if (!listener) return false;
  AttributeList list;
  list.setString(iplug::vst3::kChannelNameKey, name);
  list.setInt(iplug::vst3::kChannelNameLengthKey, int64_t(name.size()));
  list.setInt(iplug::vst3::kChannelIndexKey, 1);
  const bool ok = tableOf<v3_info_listener_cpp>(listener)->listener.set_channel_context_infos(
                      listener, list.iface()) == V3_OK;
  release(listener);
  return ok;
}

} // namespace

// Null with the reason in error when a load step fails; the partly loaded instance is destroyed,
// its destructor undoing only what its flags show was done.
std::unique_ptr<Vst3Plugin> loadVst3Plugin(const std::string& bundlePath, std::string& error,
                                           const Vst3Options& options) {
  auto plug = std::make_unique<Vst3Instance>(options);
  if (!plug->load(bundlePath, error)) return nullptr;
  return plug;
}

// Only HostLike::Ardour changes anything: the run loop moves to the editor's IPlugFrame and the
// host name changes; the other modes keep the defaults.
Vst3Options Vst3Options::like(HostLike host) {
  Vst3Options o;
  if (host == HostLike::Ardour) {
    o.runLoopAt = RunLoopAt::Frame;
    o.name = "Ardour";
  }
  return o;
}

// Maps the mode to options and hands the plug-in back as a HostedPlugin.
std::unique_ptr<HostedPlugin> loadVst3(const std::string& bundlePath, std::string& error, HostLike like) {
  return loadVst3Plugin(bundlePath, error, Vst3Options::like(like));
}

} // namespace host
