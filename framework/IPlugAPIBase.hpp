// The plug-in base: the callbacks a plug-in overrides, its parameters, the sample rate and channel
// connections, the editor size, the gesture calls and the idle timer. The format wrappers derive
// from it; the plain base is what tests and our command-line tools host directly.
//
// Threads: the host's main thread constructs, destroys, saves and restores; the audio thread calls
// ProcessBlock (ProcessBlockFloat for a 32-bit host); the idle timer calls OnIdle every 20 ms; an
// editor thread may call the gesture and resize functions.
#pragma once

#include "framework/IByteChunk.hpp"
#include "framework/IParam.hpp"
#include "framework/IPlugConfig.hpp"
#include "framework/IdleTimer.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace iplug {

using sample = double;

enum ERoute { kInput = 0, kOutput = 1 };

// Hosts the plug-in tells apart; the numbers are fixed (Cubase and Nuendo are 3 and 4).
enum EHost : int {
  kHostUninit = -1,
  kHostUnknown = 0,
  kHostReaper = 1,
  kHostProTools = 2,
  kHostCubase = 3,
  kHostNuendo = 4,
  kHostBitwig = 5,
  kHostArdour = 6,
  kHostRenoise = 7,
  kHostTracktion = 8,
  kHostStudioOne = 9,
};

// Maps a host application's name to its code (case-insensitive substring match).
EHost LookUpHost(const char* hostName) noexcept;

class IPlugAPIBase {
public:
  static constexpr int kIdlePeriodMs = 20;
  // How long a host's timer may stay silent before the module's timer thread ticks in its place:
  // ten periods. A host that runs its timers stays far inside it (a main thread busy for longer
  // only hands a few ticks to the timer thread, which is safe); one that stops them (qtractor runs
  // plug-in timers only while some editor is open) is noticed within a fifth of a second, well
  // before other instances take the registry slot for a dead one.
  static constexpr int kHostTimerSilenceMs = 10 * kIdlePeriodMs;
  // How often the timer thread looks at a host's timer while that ticks: the one cost of watching
  // in hosts whose timers run (one wake-up of the shared thread, for all instances), so slower
  // than the tick; a silence is seen at most this much late.
  static constexpr int kWatchPeriodMs = 5 * kIdlePeriodMs;

  // Main thread. Allocates the parameters.
  IPlugAPIBase(const Config& config, const InstanceInfo& info);
  virtual ~IPlugAPIBase();
  IPlugAPIBase(const IPlugAPIBase&) = delete;
  IPlugAPIBase& operator=(const IPlugAPIBase&) = delete;

  // [audio] One block of nFrames samples per channel.
  virtual void ProcessBlock(sample** inputs, sample** outputs, int nFrames) = 0;
  // [audio] The same from a 32-bit host, on its own buffers: no copy of the block is widened to
  // doubles and narrowed back, which would be most of what a large session's silent tracks cost.
  // Inputs and outputs may alias.
  virtual void ProcessBlockFloat(const float* const* inputs, float* const* outputs, int nFrames) = 0;
  // [audio] A block whose every input channel is digital silence (all samples +0.0), as the host's
  // silence flags or a look at the input found: writes what ProcessBlock would write for it without
  // reading the input, and returns the output channels it left all zero (bit c for channel c).
  // 0, the default, means no such path: ProcessBlock runs on the silent input.
  virtual uint32_t ProcessSilentBlock(sample* const* /*outputs*/, int /*nFrames*/) { return 0; }
  virtual uint32_t ProcessSilentBlockFloat(float* const* /*outputs*/, int /*nFrames*/) { return 0; }
  // [audio, after a block] True when further blocks of silent input, without parameter changes,
  // would leave the output silent and the plug-in as it is: the host may stop calling it until the
  // input or its events come back (CLAP sleep).
  virtual bool Quiescent() const noexcept { return false; }
  // [any] Something the audio thread reads changed outside the host's events (a request, a staged
  // value, a value from the editor): a host that let the plug-in sleep is asked to process it
  // again (CLAP request_process). Never calls into the plug-in. Nothing to ask in the plain base.
  virtual void WakeProcessing() noexcept {}
  // [main or audio, as the host sets up, stops or resets processing]
  virtual void OnReset() {}
  // [main, or the module's timer thread] Every 20 ms from the idle timer; never on two threads at
  // once.
  virtual void OnIdle() {}
  // [main] Saved state: append to chunk / read from startPos (returns the position after it or -1).
  virtual bool SerializeState(IByteChunk& chunk) const { return SerializeParams(chunk); }
  virtual int UnserializeState(const IByteChunk& chunk, int startPos) { return UnserializeParams(chunk, startPos); }
  // [main] Editor. OpenWindow gives the parent back once the editor is open in it, null when no
  // editor could be opened.
  virtual void* OpenWindow(void* /*parent*/) { return nullptr; }
  virtual void CloseWindow() {}
  // [main] The open editor's own window in the parent (an X11 window id), 0 when there is none.
  virtual uintptr_t EditorWindowHandle() const { return 0; }
  // [main] Adjusts a proposed editor size; true when it was already allowed.
  virtual bool ConstrainEditorResize(int& /*w*/, int& /*h*/) const { return true; }

  // Parameters: [any] reads; the setters are the parameter's own.
  IParam* GetParam(int idx) noexcept { return (idx >= 0 && idx < mNParams) ? &mParams[idx] : nullptr; }
  const IParam* GetParam(int idx) const noexcept {
    return (idx >= 0 && idx < mNParams) ? &mParams[idx] : nullptr;
  }
  int NParams() const noexcept { return mNParams; }
  // [any] How many times a parameter was set since construction. Each set counts after its store,
  // so a reader that reads the count first and then the values sees every set counted so far, and
  // a later set changes the count.
  uint64_t ParamChanges() const noexcept { return mParamChanges.load(std::memory_order_acquire); }
  // [main] Every parameter value as float64, in index order.
  bool SerializeParams(IByteChunk& chunk) const;
  int UnserializeParams(const IByteChunk& chunk, int startPos);

  // [any] The processing set-up, which the wrapper (or a plain host) sets before processing.
  double GetSampleRate() const noexcept { return mSampleRate.load(std::memory_order_relaxed); }
  void SetSampleRate(double fs) noexcept { mSampleRate.store(fs, std::memory_order_relaxed); }
  int GetBlockSize() const noexcept { return mBlockSize.load(std::memory_order_relaxed); }
  void SetBlockSize(int n) noexcept { mBlockSize.store(n, std::memory_order_relaxed); }
  // Channel ch (0-based) of a direction is connected when the host hands more than ch channels.
  bool IsChannelConnected(ERoute dir, int ch) const noexcept {
    return ch >= 0 && ch < mConnected[dir].load(std::memory_order_relaxed);
  }
  void SetChannelConnections(ERoute dir, int nConnected) noexcept {
    mConnected[dir].store(nConnected, std::memory_order_relaxed);
  }
  int NChannelsConnected(ERoute dir) const noexcept { return mConnected[dir].load(std::memory_order_relaxed); }

  // [any] The editor size the framework reports to the host.
  int GetEditorWidth() const noexcept { return mEditorWidth.load(std::memory_order_relaxed); }
  int GetEditorHeight() const noexcept { return mEditorHeight.load(std::memory_order_relaxed); }
  void SetEditorSize(int w, int h) noexcept {
    mEditorWidth.store(w, std::memory_order_relaxed);
    mEditorHeight.store(h, std::memory_order_relaxed);
  }
  // [editor] Asks the host for a new editor size; the plain base only records it.
  virtual bool EditorResizeFromUI(int w, int h, bool /*needsPlatformResize*/) {
    SetEditorSize(w, h);
    return true;
  }

  // [editor] Gestures: a parameter change from the editor, told to the host between Begin and End.
  virtual void BeginInformHostOfParamChange(int /*idx*/) {}
  virtual void EndInformHostOfParamChange(int /*idx*/) {}
  void SendParameterValueFromUI(int idx, double normalized);

  // [main] Host identification.
  EHost GetHost() const noexcept { return mHost; }
  const std::string& GetHostName() const noexcept { return mHostName; }
  void SetHost(const char* name, int version);
  int GetHostVersion() const noexcept { return mHostVersion; }

  const Config& GetConfig() const noexcept { return mConfig; }

  // [main] The idle timer. The factory starts it once the instance is fully built; the plug-in's
  // destructor stops it first. A host that drives OnIdle itself never starts it, and a wrapper
  // whose host offers its timer later stops it then (and may start it again when that goes).
  void StartIdleTimer();
  // The watch goes first: once it has stopped nothing starts the stand-in ticks again.
  void StopIdleTimer() {
    mWatchTimer.Stop();
    mIdleTimer.Stop();
  }
  bool IdleTimerRunning() const { return mWatchTimer.Running() || mIdleTimer.Running(); }
  // [main] For a host whose timer drives OnIdle (through HostTimerTick): the module's timer thread
  // looks at that timer every kWatchPeriodMs and, once it has been silent for kHostTimerSilenceMs,
  // ticks in its place every 20 ms until it ticks again. Stopped by StopIdleTimer;
  // IdleTimerRunning is true while it watches.
  void StartIdleWatchdog();
  // [main] One tick of the host's timer: OnIdle, after a stand-in tick still running has ended.
  void HostTimerTick();
  // [idle tick] Whether the tick now running came from the host's timer (so runs on the host's
  // main thread), not from the module's timer thread.
  bool TickFromHostTimer() const noexcept { return mTickFromHost; }

protected:
  // [editor] Hook for the wrappers: the host learns of a value set from the editor.
  virtual void InformHostOfParamChange(int /*idx*/, double /*normalized*/) {}

private:
  Config mConfig;
  int mNParams = 0;
  std::unique_ptr<IParam[]> mParams;
  std::atomic<uint64_t> mParamChanges{0};
  std::atomic<double> mSampleRate{0.0};
  std::atomic<int> mBlockSize{0};
  std::atomic<int> mConnected[2]{{2}, {2}};
  std::atomic<int> mEditorWidth{0};
  std::atomic<int> mEditorHeight{0};
  EHost mHost = kHostUninit;
  std::string mHostName;
  int mHostVersion = 0;
  IdleTimer mIdleTimer{std::chrono::milliseconds(kIdlePeriodMs)}; // the private or stand-in ticks
  // The watch on a host's timer. It starts the stand-in ticks on mIdleTimer from the timer thread,
  // which they stop themselves when the host's timer ticks again: both run on that one thread, so
  // mIdleTimer is never started while its callback runs.
  IdleTimer mWatchTimer{std::chrono::milliseconds(kWatchPeriodMs)};
  // The host's timer and the stand-in ticks: mTickLock is held for every OnIdle they run (the
  // timer thread only try-locks it, the host's main thread waits at most one tick);
  // mLastHostTick (steady clock, ns; relaxed: a stale read only delays or skips one stand-in tick)
  // is stamped by the host's tick and read by the watchdog; mTickFromHost is under mTickLock.
  std::mutex mTickLock;
  std::atomic<int64_t> mLastHostTick{0};
  bool mTickFromHost = false;
  bool hostTimerSilent() const noexcept;
  void watchHostTimer();
  void standInTick();
};

}  // namespace iplug
