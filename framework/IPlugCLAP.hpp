// The CLAP plug-in base: turns an IPlugAPIBase into a clap_plugin with the audio-ports, params,
// state and timer-support extensions. Threads follow CLAP's labels: [main-thread] for the host's
// main thread, [audio-thread] for process/reset.
#pragma once

#include "framework/IPlugAPIBase.hpp"
#include "framework/ProcessBuffers.hpp"

#include "framework/clap_api.hpp"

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
  // extensions
  static uint32_t portsCount(const clap_plugin* p, bool isInput);
  static bool portsGet(const clap_plugin* p, uint32_t index, bool isInput, clap_audio_port_info* info);
  static uint32_t paramsCount(const clap_plugin* p);
  static bool paramsInfo(const clap_plugin* p, uint32_t index, clap_param_info* info);
  static bool paramsValue(const clap_plugin* p, clap_id id, double* value);
  static bool paramsValueToText(const clap_plugin* p, clap_id id, double value, char* display, uint32_t size);
  static bool paramsTextToValue(const clap_plugin* p, clap_id id, const char* display, double* value);
  static void paramsFlush(const clap_plugin* p, const clap_input_events* in, const clap_output_events* out);
  static bool stateSave(const clap_plugin* p, const clap_ostream* stream);
  static bool stateLoad(const clap_plugin* p, const clap_istream* stream);
  static void timerTick(const clap_plugin* p, clap_id timerId);

  static IPlugCLAP* self(const clap_plugin* p) { return static_cast<IPlugCLAP*>(p->plugin_data); }
  void applyParamEvents(const clap_input_events* in) noexcept;

  clap_plugin mPlugin{};
  const clap_host* mHost = nullptr;
  const clap_host_timer_support* mHostTimer = nullptr;
  clap_id mTimerId = CLAP_INVALID_ID;
  ProcessBuffers mBuffers;
  bool mActive = false;
};

// Builds the plug-in for a CLAP create request; the module defines it.
IPlugCLAP* MakePlug(const InstanceInfo& info);

}  // namespace iplug
