// A VST3 host's audio side, reduced to what silence needs: one instance of a built Kelvorra.vst3
// through its real entry points (ModuleEntry, GetPluginFactory, the class's component), whose
// blocks carry the host's input silence flags and hand back the plug-in's output flags.
// Everything here runs on the calling thread, which plays both the host's main and audio thread.
#pragma once

#include "framework/vst3_interfaces.hpp"

#include <dlfcn.h>

#include <cstring>
#include <string>
#include <type_traits>

namespace test {

class Vst3Blocks {
public:
  Vst3Blocks() = default;
  Vst3Blocks(const Vst3Blocks&) = delete;
  Vst3Blocks& operator=(const Vst3Blocks&) = delete;
  ~Vst3Blocks() { close(); }

  // Loads the bundle's module, creates the class and sets up processing: channels 1 or 2 (in =
  // out), 32- or 64-bit samples. False with a one-line reason.
  bool open(const std::string& bundle, int channels, bool doublePrecision, int maxBlock, double rate,
            std::string& error) {
    using iplug::vst3::query;
    using iplug::vst3::tableOf;
    const std::string binary = bundle + "/Contents/x86_64-linux/Kelvorra.so";
    mLib = dlopen(binary.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!mLib) return fail(error, dlerror());
    auto entry = reinterpret_cast<bool (*)(void*)>(dlsym(mLib, "ModuleEntry"));
    mExit = reinterpret_cast<bool (*)()>(dlsym(mLib, "ModuleExit"));
    auto getFactory = reinterpret_cast<v3_plugin_factory** (*)()>(dlsym(mLib, "GetPluginFactory"));
    if (!entry || !mExit || !getFactory || !entry(mLib)) return fail(error, "no module entry");
    mEntered = true;
    v3_plugin_factory** factory = getFactory();
    if (!factory) return fail(error, "no factory");
    auto* f = tableOf<v3_plugin_factory_cpp>(factory);
    v3_class_info info{};
    void* obj = nullptr;
    const bool made = f->v1.get_class_info(factory, 0, &info) == V3_OK &&
                      f->v1.create_instance(factory, info.class_id, v3_component_iid, &obj) == V3_OK && obj;
    iplug::vst3::release(factory);
    if (!made) return fail(error, "cannot create the class");
    mComponent = static_cast<v3_component**>(obj);
    mProcessor = query<v3_audio_processor>(mComponent, v3_audio_processor_iid);
    mController = query<v3_edit_controller>(mComponent, v3_edit_controller_iid);
    if (!mProcessor || !mController) return fail(error, "no audio processor or edit controller");
    auto& base = tableOf<v3_component_cpp>(mComponent)->base;
    auto& comp = tableOf<v3_component_cpp>(mComponent)->comp;
    auto& proc = tableOf<v3_audio_processor_cpp>(mProcessor)->proc;
    if (base.initialize(mComponent, nullptr) != V3_OK) return fail(error, "initialize failed");
    mInitialized = true;
    v3_speaker_arrangement arr = channels == 1 ? iplug::vst3::kSpeakerMono : iplug::vst3::kSpeakerStereo;
    if (proc.set_bus_arrangements(mProcessor, &arr, 1, &arr, 1) != V3_OK)
      return fail(error, "arrangement refused");
    v3_process_setup setup{V3_REALTIME, doublePrecision ? V3_SAMPLE_64 : V3_SAMPLE_32, maxBlock, rate};
    if (proc.setup_processing(mProcessor, &setup) != V3_OK) return fail(error, "setupProcessing failed");
    if (comp.set_active(mComponent, 1) != V3_OK) return fail(error, "setActive failed");
    mActive = true;
    proc.set_processing(mProcessor, 1);
    mChannels = channels;
    mDouble = doublePrecision;
    return true;
  }

  // [audio] One block of n frames in the sample type set up; silentIn is the host's silence flags
  // for the input bus. Returns the plug-in's output silence flags, or -1 when process failed.
  template <typename T> int64_t process(T* const* in, T* const* out, int n, uint64_t silentIn) {
    static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>);
    if (!mProcessor || (std::is_same_v<T, double> != mDouble)) return -1;
    T* inPtr[2] = {in[0], mChannels > 1 ? in[1] : nullptr};
    T* outPtr[2] = {out[0], mChannels > 1 ? out[1] : nullptr};
    v3_audio_bus_buffers inBus{}, outBus{};
    inBus.num_channels = outBus.num_channels = mChannels;
    inBus.channel_silence_bitset = silentIn;
    outBus.channel_silence_bitset = 0;
    if constexpr (std::is_same_v<T, double>) {
      inBus.channel_buffers_64 = inPtr;
      outBus.channel_buffers_64 = outPtr;
    } else {
      inBus.channel_buffers_32 = inPtr;
      outBus.channel_buffers_32 = outPtr;
    }
    v3_process_data data{};
    data.process_mode = V3_REALTIME;
    data.symbolic_sample_size = mDouble ? V3_SAMPLE_64 : V3_SAMPLE_32;
    data.nframes = n;
    data.num_input_buses = data.num_output_buses = 1;
    data.inputs = &inBus;
    data.outputs = &outBus;
    auto& proc = iplug::vst3::tableOf<v3_audio_processor_cpp>(mProcessor)->proc;
    if (proc.process(mProcessor, &data) != V3_OK) return -1;
    return int64_t(outBus.channel_silence_bitset);
  }

  // [main] The edit controller's setParamNormalized.
  bool setParamNormalized(uint32_t id, double normalized) {
    if (!mController) return false;
    auto& ctrl = iplug::vst3::tableOf<v3_edit_controller_cpp>(mController)->ctrl;
    return ctrl.set_parameter_normalised(mController, id, normalized) == V3_OK;
  }

  void close() {
    using iplug::vst3::tableOf;
    if (mActive) {
      tableOf<v3_audio_processor_cpp>(mProcessor)->proc.set_processing(mProcessor, 0);
      tableOf<v3_component_cpp>(mComponent)->comp.set_active(mComponent, 0);
      mActive = false;
    }
    if (mInitialized) tableOf<v3_component_cpp>(mComponent)->base.terminate(mComponent);
    mInitialized = false;
    iplug::vst3::release(mController);
    iplug::vst3::release(mProcessor);
    iplug::vst3::release(mComponent);
    mController = nullptr;
    mProcessor = nullptr;
    mComponent = nullptr;
    if (mEntered) mExit();
    mEntered = false;
    // The module stays loaded: its timer thread may outlive the instance by a tick.
  }

private:
  bool fail(std::string& error, const char* why) {
    error = why ? why : "unknown";
    close();
    return false;
  }

  void* mLib = nullptr;
  bool (*mExit)() = nullptr;
  bool mEntered = false, mInitialized = false, mActive = false;
  v3_component** mComponent = nullptr;
  v3_audio_processor** mProcessor = nullptr;
  v3_edit_controller** mController = nullptr;
  int mChannels = 2;
  bool mDouble = false;
};

} // namespace test
