// The LV2 plug-in base: turns an IPlugAPIBase into an LV2 plug-in instance with control ports for
// the parameters, an lv2:enabled port, a notify port (atom sequence) and mono or stereo audio
// ports, and the state interface. One binary holds several plug-ins (mono, stereo): each is an
// LV2PluginDef, whose descriptor the wrapper fills in.
//
// Threads follow LV2's classes: [instantiation] for instantiate, activate, deactivate, cleanup
// and state restore (the host's main thread), [audio] for run and connect_port, [state] for save
// (main thread, possibly beside run). LV2 gives a plug-in no timer: the idle tick always runs on
// the module's shared timer thread.
//
// The editor is an LV2 X11 UI of the same binary (framework/IPlugLV2UI.cpp) that reaches this
// object through instance access. What the editor tells the host (values, gestures, its size)
// waits here until the UI's idle turn ([ui]) hands it over.
//
// Cross-thread channels:
//   any -> audio   mStateChangedPending: atomic flag; the audio thread turns it into a
//                  state:StateChanged event on the notify port and clears it with an exchange.
//   host -> audio  port pointers and values: the host's, connected and written between runs.
//   editor -> ui   mUIValue, mUIDirty, mUIBegan, mUIEnded: a parameter's latest value from the
//                  editor and its gesture bits, set with release and taken with exchanges (ended
//                  first, so a value set before its end is taken with it); mUIHeld marks the open
//                  gestures, so that the host's echo of an older value does not pull a knob back.
//   editor -> ui   mUIResize: the size the editor asked for (w << 32 | h), taken with an exchange.
//   ui -> editor   mUIHostResizes: whether a request can reach the host (relaxed).
#pragma once

#include "framework/IPlugAPIBase.hpp"
#include "framework/ProcessBuffers.hpp"

#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/state/state.h>
#include <lv2/ui/ui.h>
#include <lv2/urid/urid.h>

#include <atomic>
#include <cstdint>

namespace iplug {

// One plug-in of the binary. The descriptor comes first so that the host's descriptor pointer
// leads back to the record.
struct LV2PluginDef {
  LV2_Descriptor descriptor;
  int channels;         // 1 mono, 2 stereo
  const char* stateKey; // the state property holding the saved bytes: the same for every plug-in
};

// Port indices, as the bundle's Turtle declares them: the parameters first (in parameter index
// order), then the enabled switch, the notify port, the audio inputs and the audio outputs.
namespace lv2port {
inline constexpr uint32_t kFirstParam = 0;
inline constexpr uint32_t kMaxParams = 5;
inline constexpr uint32_t kEnabled = kFirstParam + kMaxParams;
inline constexpr uint32_t kNotify = kEnabled + 1;
inline constexpr uint32_t kFirstAudio = kNotify + 1;
constexpr uint32_t audioIn(int c) noexcept {
  return kFirstAudio + uint32_t(c);
}
constexpr uint32_t audioOut(int channels, int c) noexcept {
  return kFirstAudio + uint32_t(channels) + uint32_t(c);
}
constexpr uint32_t count(int channels) noexcept {
  return kFirstAudio + 2 * uint32_t(channels);
}
} // namespace lv2port

class IPlugLV2 : public IPlugAPIBase {
public:
  // [instantiation] info.pHost is the host's feature array, info.pDesc the LV2PluginDef.
  IPlugLV2(const Config& config, const InstanceInfo& info);
  ~IPlugLV2() override;

  // The descriptor of a plug-in of this binary: uri with the wrapper's functions.
  static LV2_Descriptor descriptorFor(const char* uri);

  int Channels() const noexcept { return mChannels; }
  // [any] Tells the host, with the next run, that the state changed (state:StateChanged on the
  // notify port). A host that never runs the instance is not told.
  void RequestStateChangedNotice() noexcept { mStateChangedPending.store(true, std::memory_order_release); }

  // The UI's side ([ui]: the host's UI thread, or the module's timer thread where the host gives
  // the UI no idle calls; never both at once).
  // What the editor asked for since the last call, in the order the host should hear it: for each
  // parameter, a gesture begun, its latest value (plain), a gesture ended.
  struct UIEdits {
    uint32_t began = 0, dirty = 0, ended = 0; // bit i: parameter i
    float value[lv2port::kMaxParams] = {};
  };
  UIEdits TakeUIEdits() noexcept;
  // The editor size the editor asked for since the last call; false when none.
  bool TakeUIResize(int& w, int& h) noexcept;
  // [ui] A value the host sent for a control port (port_event): the parameter takes it unless the
  // editor holds it in a gesture.
  void UIPortValue(uint32_t port, float value) noexcept;
  // [ui] Whether the UI can pass a resize request on (the host gave it ui:resize).
  void SetUIHostResizes(bool on) noexcept { mUIHostResizes.store(on, std::memory_order_relaxed); }

  // [editor] The editor's changes, kept for the UI's next idle turn.
  void BeginInformHostOfParamChange(int idx) override;
  void EndInformHostOfParamChange(int idx) override;
  bool EditorResizeFromUI(int w, int h, bool needsPlatformResize) override;

protected:
  void InformHostOfParamChange(int idx, double normalized) override;

private:
  static LV2_Handle lv2Instantiate(const LV2_Descriptor* d, double rate, const char* bundlePath,
                                   const LV2_Feature* const* features);
  static void lv2ConnectPort(LV2_Handle h, uint32_t port, void* data);
  static void lv2Activate(LV2_Handle h);
  static void lv2Run(LV2_Handle h, uint32_t nFrames);
  static void lv2Deactivate(LV2_Handle h);
  static void lv2Cleanup(LV2_Handle h);
  static const void* lv2ExtensionData(const char* uri);
  static LV2_State_Status stateSave(LV2_Handle h, LV2_State_Store_Function store, LV2_State_Handle handle,
                                    uint32_t flags, const LV2_Feature* const* features);
  static LV2_State_Status stateRestore(LV2_Handle h, LV2_State_Retrieve_Function retrieve,
                                       LV2_State_Handle handle, uint32_t flags,
                                       const LV2_Feature* const* features);

  // [audio]
  void run(uint32_t nFrames) noexcept;
  void applyControlPorts() noexcept;
  void writeNotify() noexcept;
  void bypassCopy(const float* const* in, float* const* out, int nFrames) noexcept;

  struct Urids {
    LV2_URID atomSequence = 0;
    LV2_URID atomObject = 0;
    LV2_URID atomChunk = 0;
    LV2_URID stateChanged = 0;
    LV2_URID stateKey = 0;
  };

  int mChannels = 2;
  Urids mUrids;
  // Ports, as the host connects them ([audio]; null: not connected).
  const float* mParamPorts[lv2port::kMaxParams] = {};
  float mLastPortValue[lv2port::kMaxParams]; // the value last applied from each port (NaN: none)
  const float* mEnabledPort = nullptr;
  LV2_Atom_Sequence* mNotifyPort = nullptr;
  const float* mAudioIn[ProcessBuffers::kMaxChannels] = {};
  float* mAudioOut[ProcessBuffers::kMaxChannels] = {};
  std::atomic<bool> mStateChangedPending{false};
  ProcessBuffers mBuffers; // sized at instantiation for the host's largest block
  std::atomic<float> mUIValue[lv2port::kMaxParams] = {};
  std::atomic<uint32_t> mUIDirty{0}, mUIBegan{0}, mUIEnded{0}, mUIHeld{0};
  std::atomic<uint64_t> mUIResize{0};
  std::atomic<bool> mUIHostResizes{false};
};

// The UI of the binary's plug-ins: the one descriptor lv2ui_descriptor hands out, for uri.
const LV2UI_Descriptor* UIDescriptor(const char* uri);

// Builds the plug-in for an LV2 instantiate; the module defines it.
IPlugLV2* MakePlug(const InstanceInfo& info);

} // namespace iplug
