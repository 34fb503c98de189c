// Our host's view of one plug-in instance loaded from a built module, whatever its format.
// Each format's loader implements it honestly on that format's real entry points: main-thread
// calls (create, activate, state, idle) versus audio-thread calls (process).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace host {

struct ParamInfo {
  uint32_t id = 0;
  std::string name;
  std::string unit;  // label
  double min = 0, max = 1, defaultValue = 0;
  double stepCount = 0;   // format's notion; 0 = continuous
  std::string defaultText;  // the plug-in's display text of the default value
};

class HostedPlugin {
public:
  virtual ~HostedPlugin() = default;
  // Largest number of bytes one state stream read or write call moves (0: no limit), so that
  // tests can play a host whose streams return short reads and writes.
  size_t streamChunk = 0;
  // [main] What a host sees: class information or descriptor, buses or ports, one line each.
  virtual std::string describe() = 0;
  virtual std::vector<ParamInfo> params() = 0;
  // [main] Plain value of a parameter as the plug-in reports it (through the format).
  virtual double paramValue(uint32_t id) = 0;
  // [main] Queues a plain value change that reaches the plug-in with the next process call.
  virtual void setParam(uint32_t id, double plainValue) = 0;
  // [main] Sets up processing: sample rate, largest block, channels (1 or 2, in = out), and
  // 32- or 64-bit samples.
  virtual bool activate(double sampleRate, int maxBlock, int channels, bool doublePrecision) = 0;
  virtual void deactivate() = 0;
  // [audio] One block; in and out hold `channels` buffers of n samples (float or double as
  // activated; pass the matching pointers, the other pair null).
  virtual bool process(float** in, float** out, double** in64, double** out64, int n) = 0;
  // [main] The host's main-thread turn: timers, requested callbacks. Call about every 20 ms.
  virtual void idle() = 0;
  // [main] Saved state through the format's own stream interfaces.
  virtual bool saveState(std::vector<uint8_t>& out) = 0;
  virtual bool loadState(const std::vector<uint8_t>& data) = 0;
  // How many times the plug-in told the host its state changed (VST3 setDirty, CLAP mark_dirty),
  // and whether each came on the main thread.
  virtual int dirtyCount() const = 0;
  virtual bool dirtyOffMainThread() const = 0;
};

// Loaders: null with a one-line reason in error on failure.
std::unique_ptr<HostedPlugin> loadVst3(const std::string& bundlePath, std::string& error);
std::unique_ptr<HostedPlugin> loadClap(const std::string& clapPath, std::string& error);

}  // namespace host
