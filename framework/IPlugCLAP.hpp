// The CLAP plug-in base: turns an IPlugAPIBase into a clap_plugin with the audio-ports, params,
// state, timer-support and gui ("x11", embedded) extensions. Threads follow CLAP's labels:
// [main-thread] for the host's main thread, [audio-thread] for process/reset.
//
// Silence: an input that is digital silence (the host's constant mask, or a look at it) goes to
// the plug-in's silent path; silent outputs are reported constant, and a quiescent plug-in
// returns CLAP_PROCESS_SLEEP until the host sees input or events again, or the plug-in asks it
// to process (WakeProcessing: request_process).
//
// Parameter changes made in the editor (gesture begin, values, gesture end) travel from the editor
// thread through a single-producer queue to the host: as output events of the next process call,
// or of a params flush the plug-in asks the host for.
#pragma once

#include "framework/IPlugAPIBase.hpp"
#include "framework/ProcessBuffers.hpp"

#include "framework/clap_api.hpp"

#include <array>
#include <atomic>

namespace iplug {

class IPlugCLAP : public IPlugAPIBase {
public:
  // [main-thread] info.pHost is the clap_host, info.pDesc the descriptor.
  IPlugCLAP(const Config& config, const InstanceInfo& info);
  ~IPlugCLAP() override;

  const clap_plugin* clapPlugin() const noexcept { return &mPlugin; }
  const clap_host* clapHost() const noexcept { return mHost; }

  // [main-thread] Reached when the host calls the plug-in's on_main_thread.
  virtual void onMainThread() {}
  // [any] Asks the host for an on_main_thread call; false when the host offers none.
  bool requestHostCallback() const noexcept;
  // [main-thread] The host's "clap.state" mark_dirty, when it has one.
  bool markHostDirty() const noexcept;
  // [any] Whether the host's timer (timer-support) drives OnIdle, which then runs on the host's
  // main thread, with the private timer thread standing in while that timer is silent (see
  // TickFromHostTimer); otherwise the private timer thread does. Fixed in init.
  bool IdleOnHostTimer() const noexcept { return mTimerId != CLAP_INVALID_ID; }

  // [any] Asks the host to process a sleeping plug-in again (request_process).
  void WakeProcessing() noexcept override;

  // [editor] Gestures and values for the host, queued in order.
  void BeginInformHostOfParamChange(int idx) override;
  void EndInformHostOfParamChange(int idx) override;
  // [editor] Asks the host to resize the editor. The size is kept and handed to clap.gui
  // request_resize on the host's main thread (its timer tick, or on_main_thread asked for with
  // request_callback), so the editor thread never waits on a host thread that may be closing the
  // editor; a host without either is asked at once (request_resize is thread-safe).
  bool EditorResizeFromUI(int w, int h, bool needsPlatformResize) override;

protected:
  void InformHostOfParamChange(int idx, double normalized) override;

private:
  // clap_plugin
  static bool clapInit(const clap_plugin* p);
  static void clapDestroy(const clap_plugin* p);
  static bool clapActivate(const clap_plugin* p, double sampleRate, uint32_t minFrames, uint32_t maxFrames);
  static void clapDeactivate(const clap_plugin* p);
  static bool clapStartProcessing(const clap_plugin* p);
  static void clapStopProcessing(const clap_plugin* p);
  static void clapReset(const clap_plugin* p);
  static clap_process_status clapProcess(const clap_plugin* p, const clap_process* process);
  static const void* clapGetExtension(const clap_plugin* p, const char* id);
  static void clapOnMainThread(const clap_plugin* p);
  // [main-thread] Hands a resize the editor asked for to the host.
  void deliverEditorResize();
  // extensions
  static uint32_t portsCount(const clap_plugin* p, bool isInput);
  static bool portsGet(const clap_plugin* p, uint32_t index, bool isInput, clap_audio_port_info* info);
  static uint32_t portsConfigCount(const clap_plugin* p);
  static bool portsConfigGet(const clap_plugin* p, uint32_t index, clap_audio_ports_config_t* config);
  static bool portsConfigSelect(const clap_plugin* p, clap_id configId);
  static uint32_t paramsCount(const clap_plugin* p);
  static bool paramsInfo(const clap_plugin* p, uint32_t index, clap_param_info* info);
  static bool paramsValue(const clap_plugin* p, clap_id id, double* value);
  static bool paramsValueToText(const clap_plugin* p, clap_id id, double value, char* display, uint32_t size);
  static bool paramsTextToValue(const clap_plugin* p, clap_id id, const char* display, double* value);
  static void paramsFlush(const clap_plugin* p, const clap_input_events* in, const clap_output_events* out);
  static bool stateSave(const clap_plugin* p, const clap_ostream* stream);
  static bool stateLoad(const clap_plugin* p, const clap_istream* stream);
  static void timerTick(const clap_plugin* p, clap_id timerId);
  static bool guiIsApiSupported(const clap_plugin* p, const char* api, bool isFloating);
  static bool guiGetPreferredApi(const clap_plugin* p, const char** api, bool* isFloating);
  static bool guiCreate(const clap_plugin* p, const char* api, bool isFloating);
  static void guiDestroy(const clap_plugin* p);
  static bool guiSetScale(const clap_plugin* p, double scale);
  static bool guiGetSize(const clap_plugin* p, uint32_t* width, uint32_t* height);
  static bool guiCanResize(const clap_plugin* p);
  static bool guiGetResizeHints(const clap_plugin* p, clap_gui_resize_hints_t* hints);
  static bool guiAdjustSize(const clap_plugin* p, uint32_t* width, uint32_t* height);
  static bool guiSetSize(const clap_plugin* p, uint32_t width, uint32_t height);
  static bool guiSetParent(const clap_plugin* p, const clap_window_t* window);
  static bool guiSetTransient(const clap_plugin* p, const clap_window_t* window);
  static void guiSuggestTitle(const clap_plugin* p, const char* title);
  static bool guiShow(const clap_plugin* p);
  static bool guiHide(const clap_plugin* p);

  static IPlugCLAP* self(const clap_plugin* p) { return static_cast<IPlugCLAP*>(p->plugin_data); }
  void applyParamEvents(const clap_input_events* in) noexcept;

  // One editor change for the host. The editor thread produces, whichever thread runs process or
  // flush consumes (the host never runs both at once); a full queue drops the newest.
  struct UIEvent {
    uint16_t type = 0; // CLAP_EVENT_PARAM_VALUE, _GESTURE_BEGIN or _GESTURE_END
    uint32_t param = 0;
    double value = 0; // plain value
  };
  static constexpr uint32_t kUIQueueSize = 256;
  void queueUIEvent(uint16_t type, int idx, double value) noexcept;
  // [audio-thread, or main-thread in a flush] Hands the queued events to the host, in order.
  void sendUIEvents(const clap_output_events* out) noexcept;

  clap_plugin mPlugin{};
  const clap_host* mHost = nullptr;
  const clap_host_timer_support* mHostTimer = nullptr;
  const clap_host_gui* mHostGui = nullptr;
  const clap_host_params* mHostParams = nullptr;
  bool mGuiCreated = false;                // [main-thread] between gui create and destroy
  bool mActive = false;                    // [main-thread] between activate and deactivate
  bool mRescanAfterLoad = false;           // [main-thread] a state load's values rescan, asked for
  uint32_t mPortChannels = 2;              // [main-thread] main ports' width: the selected config
  std::atomic<uint64_t> mPendingResize{0}; // width << 32 | height the editor asked for; 0: none
  std::array<UIEvent, kUIQueueSize> mUIQueue{};
  std::atomic<uint32_t> mUIHead{0}; // next slot the editor writes
  std::atomic<uint32_t> mUITail{0}; // next slot the host's side reads
  clap_id mTimerId = CLAP_INVALID_ID;
  ProcessBuffers mBuffers;
  // [audio-thread writes, any reads] The last process call returned sleep and no wake-up has been
  // asked for since.
  std::atomic<bool> mAsleep{false};
};

// Builds the plug-in for a CLAP create request; the module defines it.
IPlugCLAP* MakePlug(const InstanceInfo& info);

} // namespace iplug
