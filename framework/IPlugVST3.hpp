// The VST3 wrapper: turns the plug-in base into one object that is both the VST3 component and
// its edit controller (a single-component plug-in), on the travesty C interfaces.
//
// Interfaces offered through queryInterface: FUnknown, IPluginBase, IComponent, IAudioProcessor,
// IProcessContextRequirements, IEditController, IConnectionPoint (no-op: there is no separate
// controller to talk to), the channel context's IInfoListener and, for a host run loop, ITimerHandler.
// One reference count covers them all; the object deletes itself when it drops to zero.
//
// Threads, as VST3 hosts on Linux call them:
//   [main]  construction, initialize/terminate, every IComponent and IEditController call, state,
//           the channel context, the run-loop timer;
//   [audio] IAudioProcessor::process (and setProcessing, which some hosts call there).
//
// The idle driver (OnIdle every 20 ms) is one of two, never both: a 20 ms timer in a host
// IRunLoop, or the base's private timer thread. The run loop may come from the initialize context,
// from the context the factory got (IPlugFactory3::setHostContext), or from the IPlugFrame of an
// open editor view (the Linux convention: hosts such as Ardour offer it only there). When the
// view's frame brings the only one, the tick moves onto it at once and back to the private thread
// when that view lets go of its frame. The driver stops in terminate.
//
// Calls into the host's component handler and frame (setDirty, gestures, resizeView) are made on
// the host's main thread: from the run loop's timer, or from the host's own main-thread calls into
// the plug-in (any IEditController or IComponent call) through OnHostMainThreadCall(). The one
// exception is setDirty in a host whose handler takes it from any thread (HostTakesDirtyFromAnyThread).
// The host's main thread is the thread that initialized the instance.
#pragma once

#include "framework/IPlugAPIBase.hpp"
#include "framework/ProcessBuffers.hpp"
#include "framework/vst3_interfaces.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace iplug {

class IPlugVST3 : public IPlugAPIBase {
public:
  // The host-visible Bypass parameter, after the plug-in's own (ids 0 .. NParams-1).
  static constexpr v3_param_id kBypassParamId = 0x10000;

  // [main] May allocate.
  IPlugVST3(const Config& config, const InstanceInfo& info);
  ~IPlugVST3() override;

  // The COM side. The constructor's reference belongs to whoever constructed the object.
  v3_result QueryInterface(const v3_tuid iid, void** obj);
  uint32_t AddRef() noexcept { return mRefCount.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint32_t Release();
  // The audio-processor interface pointer (no reference added).
  v3_audio_processor** AudioProcessorInterface() noexcept {
    return reinterpret_cast<v3_audio_processor**>(&mProcessorFacet);
  }

  // [main] Restores the component state: SerializeState's block through UnserializeState, then
  // the framework's bypass word from the returned position. The stream may deliver its data in
  // pieces of any size.
  virtual v3_result setState(v3_bstream** stream);
  // [main] Reads the host's channel context keys and keeps the track name.
  virtual v3_result setChannelContextInfos(v3_attribute_list** list);
  const std::string& GetTrackName() const noexcept { return mTrackName; }

  // [any] The processor's bypass flag, which the Bypass parameter sets.
  bool GetBypassed() const noexcept { return mBypassed.load(std::memory_order_relaxed); }
  void SetBypassed(bool on) noexcept { mBypassed.store(on, std::memory_order_relaxed); }
  // [main] The edit controller's setParamNormalized.
  v3_result SetParamNormalizedVST3(v3_param_id id, double normalized);

  // [main] Tells the host the project changed (IComponentHandler2::setDirty(true)); false when
  // the host gave no handler or its handler has no IComponentHandler2.
  bool SetHostDirty();
  // [any] Whether the host's handler takes setDirty on a thread other than its main thread.
  // Ardour's does: it only marks the session modified and signals its GUI through its own
  // cross-thread queues, and with no editor open it offers no run loop at all, so a change seen
  // by the private idle thread could otherwise wait for an unrelated host call indefinitely.
  bool HostTakesDirtyFromAnyThread() const noexcept { return GetHost() == kHostArdour; }
  // [main] The factory's host context (IPlugFactory3::setHostContext), asked for IRunLoop in
  // initialize after the initialize context. Referenced while the instance keeps it.
  void SetFactoryHostContext(v3_funknown** context);
  // [main] Whether a host run loop's timer drives OnIdle (else the private thread, or nothing
  // before initialize).
  bool IdleOnHostRunLoop() const noexcept { return mRunLoop != nullptr; }
  // [any] True on the host's main thread (the thread that initialized the instance).
  bool OnHostMainThread() const noexcept {
    return mMainThread.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }
  // [editor] Gestures: IComponentHandler beginEdit / performEdit / endEdit, queued in order and
  // handed to the handler on the host's main thread (the run loop's timer, else the host's next
  // call), as VST3 wants and so that the editor thread never waits on a host thread that may be
  // closing the editor. Only a full queue (a host that stopped turning) makes them go at once.
  void BeginInformHostOfParamChange(int idx) override;
  void EndInformHostOfParamChange(int idx) override;
  // [editor] Asks the host's frame for a new editor size. The request is kept and handed to
  // IPlugFrame::resizeView on the host's main thread (its run-loop timer, else its next call), so
  // the editor thread never waits on a host thread that may be closing the editor.
  bool EditorResizeFromUI(int w, int h, bool needsPlatformResize) override;

protected:
  // [main] Runs at the start of every host main-thread call into the controller and component;
  // the place where host notifications a private timer thread could not send go out.
  virtual void OnHostMainThreadCall() {}
  void InformHostOfParamChange(int idx, double normalized) override;

private:
  // One interface of the object: the pointer the host holds points at `table`.
  struct Facet {
    const void* table;
    IPlugVST3* owner;
  };
  static IPlugVST3* ownerOf(void* self) noexcept { return static_cast<Facet*>(self)->owner; }
  struct Tables;
  friend struct Tables;
  // The editor's IPlugView ("X11EmbedWindowID"), a COM object of its own that holds a reference
  // to the plug-in while the host holds it.
  struct View;
  friend struct View;

  // The calls, by interface. [main] unless marked.
  v3_result initialize(v3_funknown** context);
  v3_result terminate();
  int32_t busCount(int32_t mediaType, int32_t dir) const noexcept;
  v3_result busInfo(int32_t mediaType, int32_t dir, int32_t idx, v3_bus_info* info);
  v3_result activateBus(int32_t mediaType, int32_t dir, int32_t idx, bool state);
  v3_result setActive(bool state);
  v3_result getState(v3_bstream** stream);
  v3_result setBusArrangements(const v3_speaker_arrangement* in, int32_t nIn,
                               const v3_speaker_arrangement* out, int32_t nOut);
  v3_result getBusArrangement(int32_t dir, int32_t idx, v3_speaker_arrangement* arr) const;
  v3_result setupProcessing(const v3_process_setup* setup);
  v3_result setProcessing(bool state);               // [main or audio]
  v3_result process(v3_process_data* data) noexcept; // [audio]
  v3_result parameterInfo(int32_t idx, v3_param_info* info);
  v3_result stringForValue(v3_param_id id, double normalized, int16_t* out) const;
  v3_result valueForString(v3_param_id id, const int16_t* in, double* out) const;
  double normalizedToPlain(v3_param_id id, double normalized) const noexcept;
  double plainToNormalized(v3_param_id id, double plain) const noexcept;
  double paramNormalized(v3_param_id id) const noexcept;
  v3_result setComponentHandler(v3_component_handler** handler);
  v3_plugin_view** createView(const char* name);
  // [main] Hands a resize the editor asked for to the host's frame.
  void deliverEditorResize();
  // Gesture calls for the host's component handler: queued by the editor thread (one producer),
  // delivered on the main thread (one consumer).
  struct Edit {
    uint8_t kind = 0; // 0 begin, 1 perform, 2 end
    v3_param_id id = 0;
    double normalized = 0;
  };
  static constexpr uint32_t kEditQueueSize = 256;
  void sendEdit(const Edit& e);
  void callHandler(const Edit& e);
  void deliverEdits();
  void onTimer();
  void startIdleDriver(v3_funknown** context);
  void stopIdleDriver();
  // [main] Registers the idle timer in loop (whose reference it takes); view is the editor view
  // whose frame offered it, null for a host context. False when the loop refused the timer.
  bool driveFrom(v3_run_loop** loop, const View* view);
  // [main] The run loop's timer goes; the private thread takes over while the instance is
  // initialized.
  void dropRunLoop(bool startPrivate);
  // [main] A view got a frame (setFrame, attached): its run loop takes the tick when no host
  // run loop drives it yet.
  void viewFrameArrived(const View* view, v3_plugin_frame** frame);
  // [main] A view let go of its frame or went away: a run loop it brought goes with it.
  void viewFrameGone(const View* view);
  void updateConnections() noexcept;
  // [audio] Applies the last value of each queued parameter change.
  void applyParamChanges(v3_param_changes** changes) noexcept;
  // [audio] Runs the plug-in (or the bypass copy) over one block of host buffers.
  void runBlock(v3_process_data& data) noexcept;
  void bypassCopy(v3_process_data& data) noexcept;
  // Component handler access, also for the gesture calls from the editor thread: a referenced
  // copy, and a swap that returns the old handler for the caller to release.
  v3_component_handler** handlerRef();
  v3_component_handler** swapHandler(v3_component_handler** handler);
  // Host main-thread entry: delivers pending notifications when it is the main thread.
  void mainThreadCall() {
    if (!OnHostMainThread()) return;
    if (!mRunLoop) {
      deliverEdits();
      deliverEditorResize();
    }
    OnHostMainThreadCall();
  }

  Facet mComponentFacet;
  Facet mProcessorFacet;
  Facet mControllerFacet;
  Facet mConnectionFacet;
  Facet mContextReqFacet;
  Facet mInfoListenerFacet;
  Facet mTimerFacet;
  std::atomic<uint32_t> mRefCount{1};

  int mInitCount = 0;
  v3_funknown** mHostContext = nullptr;
  v3_funknown** mFactoryContext = nullptr;
  v3_run_loop** mRunLoop = nullptr;   // [main] the loop whose timer drives the tick, if any
  const View* mRunLoopView = nullptr; // [main] the view whose frame offered mRunLoop
  std::mutex mHandlerLock;            // guards mHandler against the editor thread's gestures
  v3_component_handler** mHandler = nullptr;
  std::atomic<std::thread::id> mMainThread;

  // Buses: one main audio bus each way, mono or stereo, the same both ways.
  v3_speaker_arrangement mArrangement = vst3::kSpeakerStereo;
  bool mBusActive[2] = {true, true};
  bool mActive = false;
  std::atomic<bool> mBypassed{false};

  ProcessBuffers mBuffers; // 32-bit hosts

  std::array<Edit, kEditQueueSize> mEdits{};
  std::atomic<uint32_t> mEditHead{0};      // next slot the editor thread writes
  std::atomic<uint32_t> mEditTail{0};      // next slot the main thread delivers
  View* mView = nullptr;                   // [main] the editor view the host holds, if any
  std::atomic<uint64_t> mPendingResize{0}; // width << 32 | height asked for by the editor, 0 none

  std::string mTrackName;
};

} // namespace iplug
