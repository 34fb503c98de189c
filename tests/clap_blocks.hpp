// A CLAP host's audio side, reduced to what silence needs: one instance of a built Kelvorra.clap
// through its real entry point, whose blocks carry the inputs' constant mask and parameter events
// and hand back the process status and the outputs' constant mask. The host offers no extension
// (the module's own timer thread ticks) and counts the plug-in's request_process calls.
// Everything here runs on the calling thread, which plays both the host's main and audio thread.
#pragma once

#include "framework/clap_api.hpp"

#include <dlfcn.h>

#include <atomic>
#include <string>
#include <type_traits>
#include <vector>

namespace test {

class ClapBlocks {
public:
  ClapBlocks() = default;
  ClapBlocks(const ClapBlocks&) = delete;
  ClapBlocks& operator=(const ClapBlocks&) = delete;
  ~ClapBlocks() { close(); }

  // Loads the module, creates the plug-in and activates it with the main ports of `channels`
  // (1 or 2) channels. False with a one-line reason.
  bool open(const std::string& path, int channels, int maxBlock, double rate, std::string& error) {
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) return fail(error, dlerror());
    mEntry = static_cast<const clap_plugin_entry*>(dlsym(lib, "clap_entry"));
    if (!mEntry || !mEntry->init(path.c_str())) return fail(error, "no clap_entry");
    mEntered = true;
    const auto* f = static_cast<const clap_plugin_factory*>(mEntry->get_factory(CLAP_PLUGIN_FACTORY_ID));
    const clap_plugin_descriptor* d = f ? f->get_plugin_descriptor(f, 0) : nullptr;
    if (!d) return fail(error, "no descriptor");
    mHost.clap_version = CLAP_VERSION_INIT;
    mHost.host_data = this;
    mHost.name = "kelvorra-test";
    mHost.vendor = mHost.url = mHost.version = "";
    mHost.get_extension = [](const clap_host*, const char*) -> const void* { return nullptr; };
    mHost.request_restart = [](const clap_host*) {};
    mHost.request_process = [](const clap_host* h) {
      static_cast<ClapBlocks*>(h->host_data)->mProcessRequests.fetch_add(1);
    };
    mHost.request_callback = [](const clap_host*) {};
    mPlugin = f->create_plugin(f, &mHost, d->id);
    if (!mPlugin || !mPlugin->init(mPlugin)) return fail(error, "cannot create the plug-in");
    mInitialized = true;
    if (channels == 1) {
      const auto* configs = static_cast<const clap_plugin_audio_ports_config*>(
          mPlugin->get_extension(mPlugin, CLAP_EXT_AUDIO_PORTS_CONFIG));
      if (!configs || !configs->select(mPlugin, 1)) return fail(error, "no mono configuration");
    }
    if (!mPlugin->activate(mPlugin, rate, 1, uint32_t(maxBlock))) return fail(error, "activate failed");
    mActive = true;
    if (!mPlugin->start_processing(mPlugin)) return fail(error, "start_processing failed");
    mProcessing = true;
    mChannels = channels;
    return true;
  }

  // [main] A parameter value that goes with the next block.
  void setParam(clap_id id, double value) {
    clap_event_param_value ev{};
    ev.header = {sizeof ev, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
    ev.param_id = id;
    ev.note_id = ev.port_index = ev.channel = ev.key = -1;
    ev.value = value;
    mEvents.push_back(ev);
  }

  // [audio] One block of n frames; constantIn is the input's constant mask. The outputs' constant
  // mask comes back in constantOut.
  template <typename T>
  clap_process_status process(T* const* in, T* const* out, int n, uint64_t constantIn,
                              uint64_t& constantOut) {
    static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>);
    T* inPtr[2] = {in[0], mChannels > 1 ? in[1] : nullptr};
    T* outPtr[2] = {out[0], mChannels > 1 ? out[1] : nullptr};
    clap_audio_buffer inBuf{}, outBuf{};
    inBuf.channel_count = outBuf.channel_count = uint32_t(mChannels);
    inBuf.constant_mask = constantIn;
    outBuf.constant_mask = ~uint64_t(0); // whatever the plug-in leaves is its answer
    if constexpr (std::is_same_v<T, double>) {
      inBuf.data64 = inPtr;
      outBuf.data64 = outPtr;
    } else {
      inBuf.data32 = inPtr;
      outBuf.data32 = outPtr;
    }
    clap_input_events inEvents{
        this,
        [](const clap_input_events* l) { return uint32_t(static_cast<ClapBlocks*>(l->ctx)->mEvents.size()); },
        [](const clap_input_events* l, uint32_t i) -> const clap_event_header* {
          return &static_cast<ClapBlocks*>(l->ctx)->mEvents[i].header;
        }};
    clap_output_events outEvents{this,
                                 [](const clap_output_events*, const clap_event_header*) { return true; }};
    clap_process pr{};
    pr.steady_time = mSteadyTime;
    pr.frames_count = uint32_t(n);
    pr.audio_inputs = &inBuf;
    pr.audio_outputs = &outBuf;
    pr.audio_inputs_count = pr.audio_outputs_count = 1;
    pr.in_events = &inEvents;
    pr.out_events = &outEvents;
    const clap_process_status status = mPlugin->process(mPlugin, &pr);
    mEvents.clear();
    mSteadyTime += n;
    constantOut = outBuf.constant_mask;
    return status;
  }

  // [audio] The host's start and stop around a sleep, as hosts that stop sleeping plug-ins do.
  bool startProcessing() { return mProcessing = mPlugin->start_processing(mPlugin); }
  void stopProcessing() {
    mPlugin->stop_processing(mPlugin);
    mProcessing = false;
  }
  // How many times the plug-in asked to be processed again.
  int processRequests() const { return mProcessRequests.load(); }

  void close() {
    if (mProcessing) mPlugin->stop_processing(mPlugin);
    mProcessing = false;
    if (mActive) mPlugin->deactivate(mPlugin);
    mActive = false;
    if (mPlugin) mPlugin->destroy(mPlugin);
    mPlugin = nullptr;
    mInitialized = false;
    if (mEntered) mEntry->deinit();
    mEntered = false;
    // The module stays loaded: its timer thread may outlive the instance by a tick.
  }

private:
  bool fail(std::string& error, const char* why) {
    error = why ? why : "unknown";
    close();
    return false;
  }

  const clap_plugin_entry* mEntry = nullptr;
  clap_host mHost{};
  const clap_plugin* mPlugin = nullptr;
  bool mEntered = false, mInitialized = false, mActive = false, mProcessing = false;
  int mChannels = 2;
  int64_t mSteadyTime = 0;
  std::vector<clap_event_param_value> mEvents;
  std::atomic<int> mProcessRequests{0};
};

} // namespace test
