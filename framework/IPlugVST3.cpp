/*
 * Presents the plug-in to a VST3 host as a single object that is both component and edit
 * controller. Each interface is a facet whose first word points at a static function table in
 * Tables; the table's entries find the owning IPlugVST3 and forward to its methods, and
 * QueryInterface hands out the facets under one shared reference count. Audio flows from
 * setupProcessing (buffers, rate) and setActive into process, which applies the block's parameter
 * changes and then runs ProcessBuffers or the bypass copy. Editor edits from other threads wait in
 * a ring and reach the component handler on the main thread, driven by the host's run loop or a
 * private idle timer. State is the serialized parameters followed by a bypass word.
 */
#include "framework/IPlugVST3.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace iplug {

using vst3::query;
using vst3::release;
using vst3::tableOf;

namespace {

// A VST3 speaker arrangement is a bit mask with one bit per speaker, so the count of set bits is
// the channel count: a mask with the left and right bits set gives 2, an empty mask 0.
int channelsOf(v3_speaker_arrangement arr) noexcept {
  return std::popcount(arr);
}

// C entry points must not let an exception through: allocation failures become error codes.
template <class F> v3_result guarded(F&& f) noexcept {
  // f must return a v3_result; a bad_alloc becomes V3_NOMEM and any other exception
  // V3_INTERNAL_ERR, so no exception crosses the C boundary into the host.
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return V3_NOMEM;
  } catch (...) {
    return V3_INTERNAL_ERR;
  }
}

} // namespace

// The function tables, one per interface; each entry finds the object through its facet.
struct IPlugVST3::Tables {
  // FUnknown, shared by every facet.
  static v3_result V3_API queryInterface(void* self, const v3_tuid iid, void** obj) {
    // Every facet leads to the same owner, so asking any facet for any interface yields the same
    // object's facets.
    return ownerOf(self)->QueryInterface(iid, obj);
  }
  static uint32_t V3_API ref(void* self) { return ownerOf(self)->AddRef(); }
  static uint32_t V3_API unref(void* self) { return ownerOf(self)->Release(); }

  // IPluginBase.
  static v3_result V3_API initialize(void* self, v3_funknown** context) {
    // Guarded because setting up may allocate, for instance the host's name as a string.
    return guarded([&] { return ownerOf(self)->initialize(context); });
  }
  static v3_result V3_API terminate(void* self) { return ownerOf(self)->terminate(); }

  // IComponent.
  static v3_result V3_API getControllerClassId(void*, v3_tuid classId) {
    // Single component: the component is its own controller, so there is no class to name.
    if (classId) std::memset(classId, 0, sizeof(v3_tuid));
    // The id is zeroed first so a host that reads it anyway finds a defined value.
    return V3_NOT_IMPLEMENTED;
  }
  static v3_result V3_API setIoMode(void*, int32_t) { return V3_NOT_IMPLEMENTED; }
  // Answers one bus for audio input and one for audio output, and none for any other media type or
  // direction.
  static int32_t V3_API getBusCount(void* self, int32_t type, int32_t dir) {
    return ownerOf(self)->busCount(type, dir);
  }
  static v3_result V3_API getBusInfo(void* self, int32_t type, int32_t dir, int32_t idx, v3_bus_info* info) {
    return ownerOf(self)->busInfo(type, dir, idx, info);
  }
  static v3_result V3_API getRoutingInfo(void*, v3_routing_info*, v3_routing_info*) {
    return V3_NOT_IMPLEMENTED;
  }
  static v3_result V3_API activateBus(void* self, int32_t type, int32_t dir, int32_t idx, v3_bool state) {
    return ownerOf(self)->activateBus(type, dir, idx, state != 0);
  }
  static v3_result V3_API setActive(void* self, v3_bool state) {
    // Activating may allocate buffers, so an allocation failure must become a code here.
    return guarded([&] { return ownerOf(self)->setActive(state != 0); });
  }
  static v3_result V3_API setState(void* self, v3_bstream** stream) {
    return guarded([&] { return ownerOf(self)->setState(stream); });
  }
  static v3_result V3_API getState(void* self, v3_bstream** stream) {
    return guarded([&] { return ownerOf(self)->getState(stream); });
  }

  // IAudioProcessor.
  static v3_result V3_API setBusArrangements(void* self, v3_speaker_arrangement* in, int32_t nIn,
                                             v3_speaker_arrangement* out, int32_t nOut) {
    return ownerOf(self)->setBusArrangements(in, nIn, out, nOut);
  }
  static v3_result V3_API getBusArrangement(void* self, int32_t dir, int32_t idx,
                                            v3_speaker_arrangement* arr) {
    return ownerOf(self)->getBusArrangement(dir, idx, arr);
  }
  static v3_result V3_API canProcessSampleSize(void*, int32_t size) {
    // Both sample sizes are accepted; runBlock picks the double or float path for each block from
    // the process data.
    return (size == V3_SAMPLE_32 || size == V3_SAMPLE_64) ? V3_OK : V3_FALSE;
  }
  static uint32_t V3_API getLatencySamples(void* self) {
    // The latency is the configuration's fixed value.
    return uint32_t(ownerOf(self)->GetConfig().latency);
  }
  static v3_result V3_API setupProcessing(void* self, v3_process_setup* setup) {
    return guarded([&] { return ownerOf(self)->setupProcessing(setup); });
  }
  static v3_result V3_API setProcessing(void* self, v3_bool state) {
    return guarded([&] { return ownerOf(self)->setProcessing(state != 0); });
  }
  // Not guarded: process is itself noexcept, so it is handed straight through.
  static v3_result V3_API process(void* self, v3_process_data* data) { return ownerOf(self)->process(data); }
  // No tail: output is reported as ending with the input.
  static uint32_t V3_API getTailSamples(void*) { return 0; }

  // IProcessContextRequirements: the plug-in reads nothing from the process context.
  static uint32_t V3_API getProcessContextRequirements(void*) { return 0; }

  // IEditController.
  static v3_result V3_API setComponentState(void* self, v3_bstream**) {
    // The component and the controller are one object: IComponent::setState, which the host
    // calls first with the same data, has restored everything already.
    ownerOf(self)->mainThreadCall();
    return V3_OK;
  }
  // The controller keeps no state of its own.
  static v3_result V3_API setControllerState(void*, v3_bstream**) { return V3_OK; }
  static v3_result V3_API getControllerState(void*, v3_bstream**) { return V3_OK; }
  static int32_t V3_API getParameterCount(void* self) {
    IPlugVST3* p = ownerOf(self);
    p->mainThreadCall();
    // One more than the plug-in's parameters: the last index is the bypass parameter, which
    // parameterInfo describes. With 5 parameters the host sees 6, and index 5 is bypass.
    return p->NParams() + 1;
  }
  static v3_result V3_API getParameterInfo(void* self, int32_t idx, v3_param_info* info) {
    return ownerOf(self)->parameterInfo(idx, info);
  }
  static v3_result V3_API getParamStringByValue(void* self, v3_param_id id, double normalized,
                                                v3_str_128 out) {
    // Formatting builds a std::string, which may allocate.
    return guarded([&] { return ownerOf(self)->stringForValue(id, normalized, out); });
  }
  static v3_result V3_API getParamValueByString(void* self, v3_param_id id, int16_t* in, double* out) {
    return guarded([&] { return ownerOf(self)->valueForString(id, in, out); });
  }
  static double V3_API normalizedParamToPlain(void* self, v3_param_id id, double normalized) {
    return ownerOf(self)->normalizedToPlain(id, normalized);
  }
  static double V3_API plainParamToNormalized(void* self, v3_param_id id, double plain) {
    return ownerOf(self)->plainToNormalized(id, plain);
  }
  static double V3_API getParamNormalized(void* self, v3_param_id id) {
    IPlugVST3* p = ownerOf(self);
    p->mainThreadCall();
    return p->paramNormalized(id);
  }
  static v3_result V3_API setParamNormalized(void* self, v3_param_id id, double normalized) {
    IPlugVST3* p = ownerOf(self);
    p->mainThreadCall();
    return p->SetParamNormalizedVST3(id, normalized);
  }
  static v3_result V3_API setComponentHandler(void* self, v3_component_handler** handler) {
    return ownerOf(self)->setComponentHandler(handler);
  }
  static v3_plugin_view** V3_API createView(void* self, const char* name) {
    try {
      return ownerOf(self)->createView(name);
    } catch (...) {
      return nullptr;
    }
  }

  // IConnectionPoint: nothing to connect to in a single-component plug-in.
  static v3_result V3_API connect(void*, v3_connection_point**) { return V3_OK; }
  static v3_result V3_API disconnect(void*, v3_connection_point**) { return V3_OK; }
  static v3_result V3_API notify(void*, v3_message**) { return V3_OK; }

  // IInfoListener.
  static v3_result V3_API setChannelContextInfos(void* self, v3_attribute_list** list) {
    return guarded([&] { return ownerOf(self)->setChannelContextInfos(list); });
  }

  // ITimerHandler (the host's run loop).
  static void V3_API onTimer(void* self) { ownerOf(self)->onTimer(); }

  // kUnknown opens every table, so each facet answers FUnknown calls; the order of entries in each
  // table must match the layout the host calls through.
  static constexpr v3_funknown kUnknown{queryInterface, ref, unref};
  static constexpr v3_plugin_base kBase{initialize, terminate};

  static constexpr v3_component_cpp kComponent{kUnknown,
                                               kBase,
                                               {getControllerClassId, setIoMode, getBusCount, getBusInfo,
                                                getRoutingInfo, activateBus, setActive, setState, getState}};
  static constexpr v3_audio_processor_cpp kProcessor{
      kUnknown,
      {setBusArrangements, getBusArrangement, canProcessSampleSize, getLatencySamples, setupProcessing,
       setProcessing, process, getTailSamples}};
  static constexpr v3_process_context_requirements_cpp kContextReq{kUnknown, {getProcessContextRequirements}};
  static constexpr v3_edit_controller_cpp kController{
      kUnknown,
      kBase,
      {setComponentState, setControllerState, getControllerState, getParameterCount, getParameterInfo,
       getParamStringByValue, getParamValueByString, normalizedParamToPlain, plainParamToNormalized,
       getParamNormalized, setParamNormalized, setComponentHandler, createView}};
  static constexpr v3_connection_point_cpp kConnection{kUnknown, {connect, disconnect, notify}};
  static constexpr v3_info_listener_cpp kInfoListener{kUnknown, {setChannelContextInfos}};
  static constexpr v3_timer_handler_cpp kTimer{kUnknown, {onTimer}};
};

// ---- the editor view ------------------------------------------------------------------------------

struct IPlugVST3::View {
  // Must stay the first member: handle() hands the host this object's address as a pointer to this
  // table pointer.
  const v3_plugin_view_cpp* table = &kTable; // what the host's pointer points at
  // Starts at 1 for the reference createView returns to the host.
  std::atomic<uint32_t> refs{1};
  IPlugVST3* owner;
  v3_plugin_frame** frame = nullptr;
  bool open = false; // between attached and removed

  // The view keeps its owner alive with a reference that destroy gives back.
  explicit View(IPlugVST3* p) : owner(p) { owner->AddRef(); }

  static View* of(void* self) noexcept { return static_cast<View*>(self); }
  v3_plugin_view** handle() noexcept { return reinterpret_cast<v3_plugin_view**>(this); }

  // [main] The last reference: an editor the host forgot to remove closes here.
  void destroy() {
    // A host that drops its last reference without calling removed still gets the editor closed.
    if (open) owner->CloseWindow();
    // A newer view from createView may have replaced this one as mView; only its own entry is
    // cleared.
    if (owner->mView == this) owner->mView = nullptr;
    // If this view's frame supplied the run loop that drives the idle tick, the driver moves back
    // to the private timer.
    owner->viewFrameGone(this);
    release(frame);
    // The owner is saved before the view is deleted, and released last, because that release may
    // delete the owner.
    IPlugVST3* p = owner;
    delete this;
    p->Release();
  }

  static v3_result V3_API queryInterface(void* self, const v3_tuid iid, void** obj) {
    if (!obj) return V3_INVALID_ARG;
    *obj = nullptr;
    if (!iid || !(v3_tuid_match(iid, v3_funknown_iid) || v3_tuid_match(iid, v3_plugin_view_iid)))
      return V3_NO_INTERFACE;
    // Relaxed is enough: the caller already holds a reference, so the count cannot reach zero
    // meanwhile.
    of(self)->refs.fetch_add(1, std::memory_order_relaxed);
    *obj = self;
    return V3_OK;
  }
  static uint32_t V3_API ref(void* self) {
    return of(self)->refs.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  static uint32_t V3_API unref(void* self) {
    // acq_rel makes every other thread's last use of the view happen before destroy runs.
    const uint32_t left = of(self)->refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) of(self)->destroy();
    return left;
  }
  static v3_result V3_API isPlatformTypeSupported(void*, const char* type) {
    // X11 on Linux, HWND on Windows.
    return (type && std::strcmp(type, V3_VIEW_PLATFORM_TYPE_NATIVE) == 0) ? V3_TRUE : V3_FALSE;
  }
  static v3_result V3_API attached(void* self, void* parent, const char* type) {
    View* v = of(self);
    // Only the native platform type is accepted; anything else is refused before any state
    // changes.
    if (isPlatformTypeSupported(self, type) != V3_TRUE) return V3_FALSE;
    if (!parent) return V3_INVALID_ARG;
    return guarded([&] {
      // mView is set before the window opens so that a resize the editor asks for while opening
      // finds its view.
      v->owner->mView = v;
      // A host that hands its run loop to the frame only once the editor is embedded.
      v->owner->viewFrameArrived(v, v->frame);
      // The parent is the host's X11 window id (an HWND on Windows). Null back: no X server to show
      // an editor on.
      if (!v->owner->OpenWindow(parent)) return V3_FALSE;
      // Set only when the window really opened; removed and destroy close the window only when it
      // is set.
      v->open = true;
      return V3_OK;
    });
  }
  static v3_result V3_API removed(void* self) {
    View* v = of(self);
    if (v->open) v->owner->CloseWindow();
    v->open = false;
    // Edits the closing editor queued, such as a gesture's end, are delivered at once rather than
    // waiting for the next idle tick.
    v->owner->deliverEdits(); // a gesture the closing editor ended reaches the host now
    return V3_OK;
  }
  // Keys and the wheel reach the editor's own window directly.
  static v3_result V3_API onWheel(void*, float) { return V3_FALSE; }
  static v3_result V3_API onKey(void*, int16_t, int16_t, int16_t) { return V3_FALSE; }
  // Reports the editor's current size with the origin at 0,0.
  static v3_result V3_API getSize(void* self, v3_view_rect* r) {
    if (!r) return V3_INVALID_ARG;
    const IPlugVST3* p = of(self)->owner;
    *r = v3_view_rect{0, 0, p->GetEditorWidth(), p->GetEditorHeight()};
    return V3_OK;
  }
  // The host resized its frame; the editor follows the frame's window by itself.
  static v3_result V3_API onSize(void* self, v3_view_rect* r) {
    if (!r) return V3_INVALID_ARG;
    // Width and height come from the rect's corners: {10, 20, 810, 620} sets an 800 by 600 editor.
    of(self)->owner->SetEditorSize(r->right - r->left, r->bottom - r->top);
    return V3_OK;
  }
  static v3_result V3_API onFocus(void*, v3_bool) { return V3_OK; }
  // The Linux convention: the frame also offers the host's IRunLoop.
  static v3_result V3_API setFrame(void* self, v3_plugin_frame** frame) {
    View* v = of(self);
    // The same frame again changes nothing, so the run loop driving the tick is neither dropped
    // nor re-registered.
    if (frame == v->frame) return V3_OK;
    v->owner->viewFrameGone(v); // the old frame's loop, if it drove the tick, goes with it
    // The new frame gains its reference before the old one is released; the view holds one
    // reference to whichever frame it has.
    vst3::addRef(frame);
    release(v->frame);
    v->frame = frame;
    v->owner->viewFrameArrived(v, frame);
    return V3_OK;
  }
  static v3_result V3_API canResize(void*) { return V3_TRUE; }
  // The nearest size the editor allows, written back into the host's proposal.
  static v3_result V3_API checkSizeConstraint(void* self, v3_view_rect* r) {
    if (!r) return V3_INVALID_ARG;
    // The editor may change w and h; the proposal keeps its left and top corner and takes the new
    // right and bottom. From {0, 0, 333, 222}, a constrained 400 by 300 becomes {0, 0, 400, 300}.
    int w = r->right - r->left, h = r->bottom - r->top;
    of(self)->owner->ConstrainEditorResize(w, h);
    r->right = r->left + w;
    r->bottom = r->top + h;
    // Always V3_TRUE: the answer is the adjusted rect, not whether the proposal was acceptable.
    return V3_TRUE;
  }

  // onKey fills both the key-down and key-up slots, since both decline the same way.
  static constexpr v3_plugin_view_cpp kTable{{queryInterface, ref, unref},
                                             {isPlatformTypeSupported, attached, removed, onWheel, onKey,
                                              onKey, getSize, onSize, onFocus, setFrame, canResize,
                                              checkSizeConstraint}};
};

// Only a plug-in configured with a UI and only the "editor" view is offered; other names get null.
v3_plugin_view** IPlugVST3::createView(const char* name) {
  mainThreadCall();
  if (!GetConfig().plugHasUI || !name || std::strcmp(name, "editor") != 0) return nullptr;
  View* v = new View(this);
  // The newest view becomes mView; the host owns the one reference the view starts with.
  mView = v;
  return v->handle();
}

// The size is packed as w << 32 | h: 800 by 600 becomes 800 * 2^32 + 600. Both parts are at least
// 1, so the packed value is never 0, which means "no request"; needsPlatformResize is ignored and
// the request always counts as accepted.
bool IPlugVST3::EditorResizeFromUI(int w, int h, bool /*needsPlatformResize*/) {
  if (w < 1 || h < 1) return false;
  SetEditorSize(w, h);
  mPendingResize.store((uint64_t(uint32_t(w)) << 32) | uint32_t(h), std::memory_order_release);
  return true;
}

void IPlugVST3::deliverEditorResize() {
  // The exchange takes and clears the request at once; several requests before one tick leave only
  // the latest.
  const uint64_t size = mPendingResize.exchange(0, std::memory_order_acq_rel);
  // A request with no open, framed view is dropped, not kept for later.
  if (size == 0 || !mView || !mView->frame || !mView->open) return;
  v3_view_rect r{0, 0, int32_t(size >> 32), int32_t(size & 0xFFFFFFFFu)};
  v3_plugin_frame** frame = mView->frame;
  v3_plugin_view** view = mView->handle();
  // The host may call onSize back from inside; the view stays referenced meanwhile.
  View::ref(mView);
  vst3::addRef(frame);
  tableOf<v3_plugin_frame_cpp>(frame)->frame.resize_view(frame, view, &r);
  release(frame);
  View::unref(view);
}

// Each facet is bound to its table and to this object; the constructing thread counts as the main
// thread until initialize records the host's.
IPlugVST3::IPlugVST3(const Config& config, const InstanceInfo& info)
    : IPlugAPIBase(config, info), mComponentFacet{&Tables::kComponent, this},
      mProcessorFacet{&Tables::kProcessor, this}, mControllerFacet{&Tables::kController, this},
      mConnectionFacet{&Tables::kConnection, this}, mContextReqFacet{&Tables::kContextReq, this},
      mInfoListenerFacet{&Tables::kInfoListener, this}, mTimerFacet{&Tables::kTimer, this},
      mMainThread(std::this_thread::get_id()) {
  // Publishes the channel counts for the starting arrangement and bus states before any host call.
  updateConnections();
}

// Also covers a host that releases the instance without terminating it: the idle driver stops and
// every held host object is released.
IPlugVST3::~IPlugVST3() {
  // A host that released the instance without terminating it.
  stopIdleDriver();
  release(swapHandler(nullptr));
  release(mHostContext);
  release(mFactoryContext);
}

// FUnknown, IPluginBase and IComponent all map to the component facet; an unknown interface leaves
// *obj null.
v3_result IPlugVST3::QueryInterface(const v3_tuid iid, void** obj) {
  if (!obj) return V3_INVALID_ARG;
  *obj = nullptr;
  if (!iid) return V3_NO_INTERFACE;
  Facet* facet = nullptr;
  if (v3_tuid_match(iid, v3_funknown_iid) || v3_tuid_match(iid, v3_plugin_base_iid) ||
      v3_tuid_match(iid, v3_component_iid))
    facet = &mComponentFacet;
  else if (v3_tuid_match(iid, v3_audio_processor_iid))
    facet = &mProcessorFacet;
  else if (v3_tuid_match(iid, v3_process_context_requirements_iid))
    facet = &mContextReqFacet;
  else if (v3_tuid_match(iid, v3_edit_controller_iid))
    facet = &mControllerFacet;
  else if (v3_tuid_match(iid, v3_connection_point_iid))
    facet = &mConnectionFacet;
  else if (v3_tuid_match(iid, v3_info_listener_iid))
    facet = &mInfoListenerFacet;
  else if (v3_tuid_match(iid, v3_timer_handler_iid))
    facet = &mTimerFacet;
  if (!facet) return V3_NO_INTERFACE;
  // Each facet handed out counts one reference on the shared count, which the host gives back
  // through any facet's unref.
  AddRef();
  *obj = facet;
  return V3_OK;
}

uint32_t IPlugVST3::Release() {
  const uint32_t left = mRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
  // The last reference from any facet or view deletes the whole object.
  if (left == 0) delete this;
  return left;
}

// ---- IPluginBase --------------------------------------------------------------------------------

v3_result IPlugVST3::initialize(v3_funknown** context) {
  // Hosts that treat the component and the controller as two objects initialize this one twice;
  // only the first call sets it up, and the matching last terminate tears it down.
  if (mInitCount++ > 0) return V3_OK;
  // The main thread is recorded again here, as the thread the host initializes on.
  mMainThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
  if (context) {
    vst3::addRef(context);
    mHostContext = context;
    // The host application's name, if it answers, is passed on as the host's name; a failing query
    // or get_name leaves the host unnamed.
    if (auto** app = query<v3_host_application>(context, v3_host_application_iid)) {
      v3_str_128 name = {};
      if (tableOf<v3_host_application_cpp>(app)->app.get_name(app, name) == V3_OK)
        SetHost(vst3::fromUtf16(name, 128).c_str(), 0);
      release(app);
    }
  }
  // Runs after the context is kept, so its run loop can be tried first.
  startIdleDriver(context);
  return V3_OK;
}

v3_result IPlugVST3::terminate() {
  // Without a matching initialize this does nothing. Initialized twice, the count goes 2 to 1 on
  // the first terminate, which returns, and 1 to 0 on the second, which tears down.
  if (mInitCount == 0 || --mInitCount > 0) return V3_OK;
  mainThreadCall(); // a change still waiting reaches the host before its handler is dropped
  stopIdleDriver();
  // swapHandler takes the handler out under its lock; the old reference is released outside it.
  release(swapHandler(nullptr));
  release(mHostContext);
  mHostContext = nullptr;
  return V3_OK;
}

// The new context gains its reference before the old is released, so passing the current context
// again keeps it alive.
void IPlugVST3::SetFactoryHostContext(v3_funknown** context) {
  vst3::addRef(context);
  release(mFactoryContext);
  mFactoryContext = context;
}

void IPlugVST3::startIdleDriver(v3_funknown** context) {
  // Tries the initialize context first, then the factory's; the first run loop that accepts the
  // timer drives the idle tick, and with none the private timer does.
  for (v3_funknown** source : {context, mFactoryContext})
    if (auto** loop = query<v3_run_loop>(source, v3_run_loop_iid); loop && driveFrom(loop, nullptr)) return;
  StartIdleTimer();
}

// Takes ownership of the loop's reference: kept in mRunLoop on success, released on failure. view
// records whose frame the loop came from (null for a context's loop), so only that view's going
// drops it.
bool IPlugVST3::driveFrom(v3_run_loop** loop, const View* view) {
  auto** timer = reinterpret_cast<v3_timer_handler**>(&mTimerFacet);
  // The loop calls the timer facet every kIdlePeriodMs milliseconds.
  if (tableOf<v3_run_loop_cpp>(loop)->loop.register_timer(loop, timer, uint64_t(kIdlePeriodMs)) != V3_OK) {
    release(loop);
    return false;
  }
  mRunLoop = loop;
  mRunLoopView = view;
  return true;
}

// startPrivate restarts the private timer only while the instance is still initialized, so a loop
// dropped during teardown starts nothing.
void IPlugVST3::dropRunLoop(bool startPrivate) {
  if (!mRunLoop) return;
  deliverEdits(); // the last gesture calls reach the handler while this is still the main thread's turn
  auto** timer = reinterpret_cast<v3_timer_handler**>(&mTimerFacet);
  tableOf<v3_run_loop_cpp>(mRunLoop)->loop.unregister_timer(mRunLoop, timer);
  release(mRunLoop);
  mRunLoop = nullptr;
  mRunLoopView = nullptr;
  if (startPrivate && mInitCount > 0) StartIdleTimer();
}

void IPlugVST3::stopIdleDriver() {
  // The order matters: the loop is dropped without restarting the timer, then the timer stops,
  // then whatever edits remain are delivered.
  dropRunLoop(false);
  StopIdleTimer();
  deliverEdits();
}

void IPlugVST3::viewFrameArrived(const View* view, v3_plugin_frame** frame) {
  // Only a frame with a run loop is used, and only when no loop drives yet and the instance is
  // initialized.
  if (!frame || mRunLoop || mInitCount == 0) return;
  auto** loop = query<v3_run_loop>(frame, v3_run_loop_iid);
  if (!loop) return;
  // One driver at a time: the private thread has ended before the loop's first tick.
  StopIdleTimer();
  // A loop that refuses the timer leaves the private timer to drive again.
  if (!driveFrom(loop, view)) StartIdleTimer();
}

void IPlugVST3::viewFrameGone(const View* view) {
  // Only the view whose frame supplied the current loop can take it away.
  if (mRunLoop && mRunLoopView == view) dropRunLoop(true);
}

void IPlugVST3::onTimer() {
  // A tick that arrives while no run loop is held does nothing.
  if (!mRunLoop) return;
  // Queued edits reach the handler before the resize and before the plug-in's own idle work.
  deliverEdits();
  deliverEditorResize();
  OnIdle();
}

// ---- IComponent ---------------------------------------------------------------------------------

int32_t IPlugVST3::busCount(int32_t mediaType, int32_t dir) const noexcept {
  return (mediaType == V3_AUDIO && (dir == V3_INPUT || dir == V3_OUTPUT)) ? 1 : 0;
}

// Only index 0 of the input or output audio bus exists; its channel count follows the current
// arrangement.
v3_result IPlugVST3::busInfo(int32_t mediaType, int32_t dir, int32_t idx, v3_bus_info* info) {
  if (!info || mediaType != V3_AUDIO || (dir != V3_INPUT && dir != V3_OUTPUT) || idx != 0)
    return V3_INVALID_ARG;
  std::memset(info, 0, sizeof *info);
  info->media_type = V3_AUDIO;
  info->direction = dir;
  info->channel_count = channelsOf(mArrangement);
  vst3::toUtf16(dir == V3_INPUT ? "Input" : "Output", info->bus_name, 128);
  info->bus_type = V3_MAIN;
  info->flags = V3_DEFAULT_ACTIVE;
  return V3_OK;
}

v3_result IPlugVST3::activateBus(int32_t mediaType, int32_t dir, int32_t idx, bool state) {
  mainThreadCall();
  if (mediaType != V3_AUDIO || (dir != V3_INPUT && dir != V3_OUTPUT) || idx != 0) return V3_INVALID_ARG;
  // dir indexes mBusActive directly, which the check above keeps to V3_INPUT or V3_OUTPUT.
  mBusActive[dir] = state;
  updateConnections();
  return V3_OK;
}

void IPlugVST3::updateConnections() noexcept {
  const int channels = channelsOf(mArrangement);
  // An inactive bus reports no connected channels, whatever the arrangement.
  SetChannelConnections(kInput, mBusActive[V3_INPUT] ? channels : 0);
  SetChannelConnections(kOutput, mBusActive[V3_OUTPUT] ? channels : 0);
}

v3_result IPlugVST3::setActive(bool state) {
  mainThreadCall();
  if (state) {
    // A host that activates without setting up processing gets buffers for a common block size
    // now rather than allocations on its audio thread.
    if (mBuffers.maxFrames() == 0) mBuffers.prepare(1024);
    // Every activation starts the plug-in from a clean state.
    OnReset();
  }
  // While active, setBusArrangements refuses changes.
  mActive = state;
  return V3_OK;
}

// The saved bytes are the serialized state followed by one int32 bypass word, the layout setState
// reads back.
v3_result IPlugVST3::getState(v3_bstream** stream) {
  mainThreadCall();
  if (!stream) return V3_INVALID_ARG;
  IByteChunk chunk;
  if (!SerializeState(chunk)) return V3_FALSE;
  const int32_t bypass = GetBypassed() ? 1 : 0;
  if (chunk.Put(&bypass) < 0) return V3_NOMEM;
  auto& s = tableOf<v3_bstream_table>(stream)->stream;
  // The stream may take the bytes in pieces; a write that fails or takes nothing ends the save
  // with V3_FALSE rather than looping forever.
  for (int done = 0; done < chunk.Size();) {
    int32_t written = 0;
    const v3_result r = s.write(stream, chunk.GetData() + done, chunk.Size() - done, &written);
    if (r != V3_OK || written <= 0) return V3_FALSE;
    done += written;
  }
  return V3_OK;
}

v3_result IPlugVST3::setState(v3_bstream** stream) {
  mainThreadCall();
  if (!stream) return V3_INVALID_ARG;
  IByteChunk chunk;
  auto& s = tableOf<v3_bstream_table>(stream)->stream;
  uint8_t buf[4096];
  // Hosts may hand the data over in pieces: read until the stream has nothing more. More than
  // the cap is no state of ours: refused whole, nothing applied (reading stops one piece past it).
  for (;;) {
    int32_t got = 0;
    const v3_result r = s.read(stream, buf, int32_t(sizeof buf), &got);
    // got is capped at the buffer's size, so a stream that reports more than it could have written
    // adds no stray bytes.
    if (got > 0) chunk.PutBytes(buf, std::min<int32_t>(got, int32_t(sizeof buf)));
    // Checked after each piece, so an oversized state is refused before its remaining pieces are
    // read.
    if (chunk.Size() > kMaxStateBytes) return V3_FALSE;
    if (r != V3_OK || got <= 0) break;
  }
  // A negative result means the bytes are not a state; otherwise it is the offset just past the
  // state, where the bypass word sits.
  const int pos = UnserializeState(chunk, 0);
  if (pos < 0) return V3_FALSE;
  // The bypass comes back as saved (a host's on/off switch is this parameter); a state without
  // the word (saved by the other format) plays.
  int32_t bypass = 0;
  // A missing word leaves bypass at 0, as the comment above says.
  chunk.Get(&bypass, pos);
  SetBypassed(bypass != 0);
  return V3_OK;
}

// ---- IAudioProcessor ----------------------------------------------------------------------------

v3_result IPlugVST3::setBusArrangements(const v3_speaker_arrangement* in, int32_t nIn,
                                        const v3_speaker_arrangement* out, int32_t nOut) {
  mainThreadCall();
  // Mono to mono or stereo to stereo; anything else is refused and the buses stay as they are.
  if (mActive || nIn != 1 || nOut != 1 || !in || !out || in[0] != out[0]) return V3_FALSE;
  if (in[0] != vst3::kSpeakerMono && in[0] != vst3::kSpeakerStereo) return V3_FALSE;
  // Input and output always share the one arrangement, checked equal above.
  mArrangement = in[0];
  updateConnections();
  return V3_OK;
}

v3_result IPlugVST3::getBusArrangement(int32_t dir, int32_t idx, v3_speaker_arrangement* arr) const {
  if (!arr || (dir != V3_INPUT && dir != V3_OUTPUT) || idx != 0) return V3_INVALID_ARG;
  *arr = mArrangement;
  return V3_OK;
}

v3_result IPlugVST3::setupProcessing(const v3_process_setup* setup) {
  mainThreadCall();
  if (!setup) return V3_INVALID_ARG;
  // Any other sample size is refused before the rate, the block size or the buffers change.
  if (setup->symbolic_sample_size != V3_SAMPLE_32 && setup->symbolic_sample_size != V3_SAMPLE_64)
    return V3_FALSE;
  // A host's block size of zero or below becomes 1, so the buffers always hold at least one frame.
  const int maxFrames = std::max(1, setup->max_block_size);
  SetSampleRate(setup->sample_rate);
  SetBlockSize(maxFrames);
  mBuffers.prepare(maxFrames); // allocates: processing never does
  OnReset();
  return V3_OK;
}

v3_result IPlugVST3::setProcessing(bool state) {
  // Starting needs no reset of its own; only stopping resets.
  if (!state) OnReset(); // processing stops: the next start begins from a clean state
  return V3_OK;
}

v3_result IPlugVST3::process(v3_process_data* data) noexcept {
  if (!data) return V3_INVALID_ARG;
  // Parameter changes apply before the frame checks, so a flush with no audio still updates the
  // parameters.
  applyParamChanges(data->input_params);
  // A parameter flush comes with no frames or no buffers.
  if (data->nframes <= 0 || data->num_output_buses <= 0 || !data->outputs) return V3_OK;
  if (data->symbolic_sample_size != V3_SAMPLE_32 && data->symbolic_sample_size != V3_SAMPLE_64)
    return V3_INVALID_ARG;
  runBlock(*data);
  return V3_OK;
}

void IPlugVST3::applyParamChanges(v3_param_changes** changes) noexcept {
  if (!changes) return;
  auto& c = tableOf<v3_param_changes_cpp>(changes)->changes;
  const int32_t count = c.get_param_count(changes);
  for (int32_t i = 0; i < count; ++i) {
    v3_param_value_queue** q = c.get_param_data(changes, i);
    if (!q) continue;
    auto& queue = tableOf<v3_param_value_queue_cpp>(q)->queue;
    const int32_t points = queue.get_point_count(q);
    int32_t offset = 0;
    double value = 0;
    // Changes take effect at block boundaries: the last point of the block wins.
    if (points <= 0 || queue.get_point(q, points - 1, &offset, &value) != V3_OK) continue;
    const v3_param_id id = queue.get_param_id(q);
    // The bypass switch has its own id; a value of 0.5 or more turns it on.
    if (id == kBypassParamId)
      SetBypassed(value >= 0.5);
    else if (IParam* p = GetParam(int(id)))
      p->SetNormalized(value);
  }
}

void IPlugVST3::runBlock(v3_process_data& data) noexcept {
  // Only the first output bus and the first input bus are used.
  v3_audio_bus_buffers& outBus = data.outputs[0];
  const v3_audio_bus_buffers* inBus = (data.num_input_buses > 0 && data.inputs) ? &data.inputs[0] : nullptr;
  const bool is64 = data.symbolic_sample_size == V3_SAMPLE_64;
  const bool hasIn =
      inBus && (is64 ? inBus->channel_buffers_64 != nullptr : inBus->channel_buffers_32 != nullptr);
  const bool hasOut = is64 ? outBus.channel_buffers_64 != nullptr : outBus.channel_buffers_32 != nullptr;
  // Channel counts are clamped to what ProcessBuffers can hold, and are 0 when the host gave no
  // buffers for the block's sample size.
  const int nIn = hasIn ? std::clamp(inBus->num_channels, 0, ProcessBuffers::kMaxChannels) : 0;
  const int nOut = hasOut ? std::clamp(outBus.num_channels, 0, ProcessBuffers::kMaxChannels) : 0;
  // Cleared first, so every early return reports no channel as silent.
  outBus.channel_silence_bitset = 0;
  // No output channels means nothing to write, even when bypassed.
  if (nOut == 0) return;
  if (GetBypassed()) {
    bypassCopy(data);
    return;
  }
  // Only a host that never set up processing gets here unprepared; then this allocates once.
  if (mBuffers.maxFrames() == 0) mBuffers.prepare(data.nframes);
  // The host's silence flags spare reading a silent input; silent outputs are flagged back, so
  // the host can skip what follows this track as well.
  const uint64_t silentIn = hasIn ? inBus->channel_silence_bitset : 0;
  uint32_t zeroOut = 0;
  if (is64) {
    zeroOut = mBuffers.processDouble(*this, hasIn ? inBus->channel_buffers_64 : nullptr, nIn,
                                     outBus.channel_buffers_64, nOut, data.nframes, silentIn);
  } else {
    zeroOut = mBuffers.processFloat(*this, hasIn ? inBus->channel_buffers_32 : nullptr, nIn,
                                    outBus.channel_buffers_32, nOut, data.nframes, silentIn);
  }
  // Only the bits of existing output channels are reported: with nOut 2 the mask is 0b11, so a bit
  // for channel 5 is dropped.
  outBus.channel_silence_bitset = zeroOut & ((1u << nOut) - 1);
}

void IPlugVST3::bypassCopy(v3_process_data& data) noexcept {
  const v3_audio_bus_buffers* inBus = (data.num_input_buses > 0 && data.inputs) ? &data.inputs[0] : nullptr;
  v3_audio_bus_buffers& outBus = data.outputs[0];
  const int n = data.nframes;
  // Not clamped: nIn is only compared with the channel index c.
  const int nIn = inBus ? inBus->num_channels : 0;
  // A copied channel is as silent as the host said its input was; a filled one is silent.
  uint64_t silent = 0;
  for (int c = 0; c < std::min(outBus.num_channels, ProcessBuffers::kMaxChannels); ++c) {
    bool copied = false;
    if (data.symbolic_sample_size == V3_SAMPLE_64) {
      double* o = outBus.channel_buffers_64[c];
      const double* i = (c < nIn && inBus->channel_buffers_64) ? inBus->channel_buffers_64[c] : nullptr;
      if (!o) continue;
      copied = i != nullptr;
      // memmove, so an input and output that share memory still copy correctly.
      if (i)
        std::memmove(o, i, size_t(n) * sizeof(double));
      else
        std::fill(o, o + n, 0.0);
    } else {
      float* o = outBus.channel_buffers_32[c];
      const float* i = (c < nIn && inBus->channel_buffers_32) ? inBus->channel_buffers_32[c] : nullptr;
      if (!o) continue;
      copied = i != nullptr;
      if (i)
        std::memmove(o, i, size_t(n) * sizeof(float));
      else
        std::fill(o, o + n, 0.0f);
    }
    // When copied is true, inBus is non-null, so reading its silence flags is reached only for a
    // copied channel.
    if (!copied || (inBus->channel_silence_bitset >> c & 1u)) silent |= uint64_t(1) << c;
  }
  outBus.channel_silence_bitset = silent;
}

// ---- IEditController ----------------------------------------------------------------------------

v3_result IPlugVST3::parameterInfo(int32_t idx, v3_param_info* info) {
  mainThreadCall();
  // Valid indices run from 0 to NParams() inclusive; the last one is bypass.
  if (!info || idx < 0 || idx > NParams()) return V3_INVALID_ARG;
  std::memset(info, 0, sizeof *info);
  info->unit_id = 0; // the root unit
  if (idx == NParams()) {
    info->param_id = kBypassParamId;
    vst3::toUtf16("Bypass", info->title, 128);
    vst3::toUtf16("Bypass", info->short_title, 128);
    info->step_count = 1;
    info->default_normalised_value = 0;
    // V3_PARAM_IS_BYPASS tells the host this is the plug-in's bypass switch.
    info->flags = V3_PARAM_CAN_AUTOMATE | V3_PARAM_IS_BYPASS;
    return V3_OK;
  }
  const IParam* p = GetParam(idx);
  info->param_id = v3_param_id(idx);
  vst3::toUtf16(p->GetName(), info->title, 128);
  vst3::toUtf16(p->GetName(), info->short_title, 128);
  vst3::toUtf16(p->GetLabel(), info->units, 128);
  // A nonzero count makes the host step the parameter rather than sweep it.
  info->step_count = p->StepCount(); // 0: continuous
  info->default_normalised_value = p->GetDefault(true);
  info->flags = V3_PARAM_CAN_AUTOMATE;
  return V3_OK;
}

v3_result IPlugVST3::stringForValue(v3_param_id id, double normalized, int16_t* out) const {
  if (!out) return V3_INVALID_ARG;
  std::string text;
  if (id == kBypassParamId) {
    // Bypass reads On at 0.5 or more, Off below.
    text = normalized >= 0.5 ? "On" : "Off";
  } else if (const IParam* p = GetParam(int(id))) {
    // The normalized value is turned plain and kept in range before display.
    p->GetDisplay(p->Constrain(p->FromNormalized(normalized)), text);
  } else {
    return V3_INVALID_ARG;
  }
  vst3::toUtf16(text, out, 128);
  return V3_OK;
}

v3_result IPlugVST3::valueForString(v3_param_id id, const int16_t* in, double* out) const {
  if (!in || !out) return V3_INVALID_ARG;
  const std::string text = vst3::fromUtf16(in, 128);
  if (id == kBypassParamId) {
    // Bypass takes On or on, Off or off, or a number read against 0.5: "0.7" gives 1, "0.2" gives
    // 0, and "abc" gives V3_FALSE.
    if (text == "On" || text == "on") {
      *out = 1;
    } else if (text == "Off" || text == "off") {
      *out = 0;
    } else {
      char* end = nullptr;
      const double v = std::strtod(text.c_str(), &end);
      if (end == text.c_str() || !std::isfinite(v)) return V3_FALSE;
      *out = v >= 0.5 ? 1 : 0;
    }
    return V3_OK;
  }
  const IParam* p = GetParam(int(id));
  if (!p) return V3_INVALID_ARG;
  double v = 0;
  if (!p->StringToValue(text.c_str(), v)) return V3_FALSE;
  *out = p->ToNormalized(p->Constrain(v));
  return V3_OK;
}

double IPlugVST3::normalizedToPlain(v3_param_id id, double normalized) const noexcept {
  if (id == kBypassParamId) return normalized >= 0.5 ? 1.0 : 0.0;
  const IParam* p = GetParam(int(id));
  // An unknown id passes the value through unchanged.
  return p ? p->FromNormalized(normalized) : normalized;
}

double IPlugVST3::plainToNormalized(v3_param_id id, double plain) const noexcept {
  if (id == kBypassParamId) return plain >= 0.5 ? 1.0 : 0.0;
  const IParam* p = GetParam(int(id));
  return p ? p->ToNormalized(plain) : plain;
}

double IPlugVST3::paramNormalized(v3_param_id id) const noexcept {
  if (id == kBypassParamId) return GetBypassed() ? 1.0 : 0.0;
  const IParam* p = GetParam(int(id));
  // An unknown id reads as 0.
  return p ? p->GetNormalized() : 0.0;
}

v3_result IPlugVST3::SetParamNormalizedVST3(v3_param_id id, double normalized) {
  // NaN is refused before it can reach bypass or a parameter.
  if (std::isnan(normalized)) return V3_INVALID_ARG;
  if (id == kBypassParamId) {
    SetBypassed(normalized >= 0.5);
    return V3_OK;
  }
  IParam* p = GetParam(int(id));
  if (!p) return V3_INVALID_ARG;
  p->SetNormalized(normalized);
  return V3_OK;
}

v3_result IPlugVST3::setComponentHandler(v3_component_handler** handler) {
  // The old handler's reference is released; the same handler set again changes nothing.
  release(swapHandler(handler));
  mainThreadCall(); // a change made before the host gave its handler
  return V3_OK;
}

v3_component_handler** IPlugVST3::swapHandler(v3_component_handler** handler) {
  std::lock_guard<std::mutex> lock(mHandlerLock);
  // The same handler returns null, so the caller releases nothing and the count stays as it was.
  if (handler == mHandler) return nullptr;
  // The new handler gains its reference under the lock; the old one goes back to the caller, who
  // releases it outside the lock.
  vst3::addRef(handler);
  v3_component_handler** old = mHandler;
  mHandler = handler;
  return old;
}

v3_component_handler** IPlugVST3::handlerRef() {
  std::lock_guard<std::mutex> lock(mHandlerLock);
  // The caller gets its own reference, so a concurrent swap cannot free the handler while it is in
  // use; the caller releases it.
  vst3::addRef(mHandler);
  return mHandler;
}

bool IPlugVST3::SetHostDirty() {
  v3_component_handler** handler = handlerRef();
  if (!handler) return false;
  // Marking dirty needs the handler's second interface; false when there is no handler or the host
  // lacks it.
  auto** handler2 = query<v3_component_handler2>(handler, v3_component_handler2_iid);
  release(handler);
  if (!handler2) return false;
  tableOf<v3_component_handler2_table>(handler2)->handler2.set_dirty(handler2, 1);
  release(handler2);
  return true;
}

void IPlugVST3::BeginInformHostOfParamChange(int idx) {
  // Edit kinds: 0 begins a gesture, 1 carries a value, 2 ends a gesture.
  sendEdit({0, v3_param_id(idx), 0});
}

void IPlugVST3::InformHostOfParamChange(int idx, double normalized) {
  sendEdit({1, v3_param_id(idx), normalized});
}

void IPlugVST3::EndInformHostOfParamChange(int idx) {
  sendEdit({2, v3_param_id(idx), 0});
}

void IPlugVST3::sendEdit(const Edit& e) {
  if (!OnHostMainThread()) {
    // head and tail count edits without wrapping back, so head - tail is the queue's length even
    // after uint32 overflow: head 5 and tail 3 mean 2 edits waiting, in slots 3 and 4 modulo the
    // queue's size.
    const uint32_t head = mEditHead.load(std::memory_order_relaxed);
    if (head - mEditTail.load(std::memory_order_acquire) < kEditQueueSize) {
      mEdits[head % kEditQueueSize] = e;
      // The release store publishes the slot before the new head is seen by deliverEdits.
      mEditHead.store(head + 1, std::memory_order_release);
      return;
    }
    // A full queue (a host whose main thread has stalled): tell the handler at once rather than
    // lose the end of a gesture.
  } else {
    // Delivering the queue first keeps the host hearing edits in the order they were made.
    deliverEdits(); // whatever is queued goes first
  }
  callHandler(e);
}

void IPlugVST3::callHandler(const Edit& e) {
  v3_component_handler** h = handlerRef();
  if (!h) return;
  auto& handler = tableOf<v3_component_handler_table>(h)->handler;
  // Any kind other than 0 or 1 is treated as an end.
  if (e.kind == 0)
    handler.begin_edit(h, e.id);
  else if (e.kind == 1)
    handler.perform_edit(h, e.id, e.normalized);
  else
    handler.end_edit(h, e.id);
  release(h);
}

void IPlugVST3::deliverEdits() {
  uint32_t tail = mEditTail.load(std::memory_order_relaxed);
  const uint32_t head = mEditHead.load(std::memory_order_acquire);
  for (; tail != head; ++tail) {
    // The edit is copied out before tail advances, since the producer may reuse the slot once it
    // sees the new tail.
    const Edit e = mEdits[tail % kEditQueueSize];
    mEditTail.store(tail + 1, std::memory_order_release);
    callHandler(e);
  }
}

// ---- channel context ----------------------------------------------------------------------------

v3_result IPlugVST3::setChannelContextInfos(v3_attribute_list** list) {
  mainThreadCall();
  if (!list) return V3_FALSE;
  auto& attrs = tableOf<v3_attribute_list_cpp>(list)->attrlist;
  v3_str_128 name = {};
  // Only the channel name is read; a list without one keeps the previous track name.
  if (attrs.get_string(list, vst3::kChannelNameKey, name, uint32_t(sizeof name)) == V3_OK)
    mTrackName = vst3::fromUtf16(name, 128);
  return V3_OK;
}

} // namespace iplug
