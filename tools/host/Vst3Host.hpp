// Our host's VST3 side: what a VST3 host sees and does beyond the format-neutral HostedPlugin
// (class information, bus arrangements, the channel context, parameter flushes, state streams
// that hand over data in small pieces).
#pragma once

#include "tools/host/HostedPlugin.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace host {

// The factory's and the class's information as the module reports it.
struct Vst3ClassInfo {
  std::string factoryVendor, factoryUrl, factoryEmail;
  int32_t factoryFlags = 0;
  uint8_t classId[16] = {};
  int32_t cardinality = 0;
  std::string category, name;
  uint32_t classFlags = 0;
  std::string subCategories, vendor, version, sdkVersion;            // IPluginFactory2
  std::string nameUtf16, vendorUtf16, versionUtf16, sdkVersionUtf16; // IPluginFactory3, as UTF-8
};

struct Vst3Options {
  // Where the host offers IRunLoop: the initialize context, the context it gives the factory
  // (IPlugFactory3::setHostContext), only the IPlugFrame of an editor view, or nowhere. Its
  // timers run from idle() on the loading thread.
  enum class RunLoopAt { Context, FactoryContext, Frame, Nowhere };
  RunLoopAt runLoopAt = RunLoopAt::Context;
  // IHostApplication::getName.
  std::string name = "kelvorra-host";
  // The options that make a host like the one named (HostLike::Ardour: Frame, "Ardour").
  static Vst3Options like(HostLike host);
};

class Vst3Plugin : public HostedPlugin {
public:
  virtual const Vst3ClassInfo& classInfo() const = 0;
  // [main] setBusArrangements with one input and one output bus of these channel counts (1 or 2,
  // anything else is sent as it is); returns the plug-in's answer.
  virtual bool setBusArrangement(int inChannels, int outChannels) = 0;
  // [main] The channel count of getBusArrangement for the main bus of one direction.
  virtual int busChannels(bool output) = 0;
  // [main] ParameterInfo flags of a parameter (-1 when the id is unknown).
  virtual int32_t paramFlags(uint32_t id) = 0;
  // [main] getParamStringByValue / getParamValueByString on plain values.
  virtual std::string paramText(uint32_t id, double plainValue) = 0;
  virtual bool textToPlain(uint32_t id, const std::string& text, double& plainValue) = 0;
  // [main] The channel context: tells the plug-in the track's name (IInfoListener).
  virtual bool setTrackName(const std::string& name) = 0;
  // [audio] A parameter flush: process with 0 frames, carrying queued parameter changes; with
  // no buses at all, or with buses of 0 channels and null buffers.
  virtual bool flushParams(bool zeroChannelBuses) = 0;
  // [main] Timers the plug-in registered in the host's run loop.
  virtual int runLoopTimers() const = 0;
};

// Loads a .vst3 bundle through its real entry points (ModuleEntry, GetPluginFactory, ModuleExit
// when the instance goes) and creates its "Audio Module Class" class. Null with a one-line
// reason on failure.
std::unique_ptr<Vst3Plugin> loadVst3Plugin(const std::string& bundlePath, std::string& error,
                                           const Vst3Options& options = {});

} // namespace host
