// Kelvorra: one object per plug-in instance.
//
// Cross-thread channels (every way data moves between threads; nothing else is shared):
//   editor/main -> audio  captureRequests, cancelRequests: atomic counters, incremented (acq_rel);
//                         the audio thread acts once per change it sees.
//   editor/main -> audio  requestedGen: stored (relaxed) before the captureRequests increment,
//                         which publishes it.
//   main/editor -> audio  resultBox: SeqBox of the staged measurement; stores under stateLock,
//                         lock-free reads on the audio thread.
//   main/editor -> audio  modeForAudio: atomic, written under stateLock.
//   any -> audio          parameter values: atomic doubles inside the framework's parameters.
//   editor/main -> host   WakeProcessing after a request, a staged measurement or a mode stored:
//                         a host that let the quiet instance sleep (CLAP) processes it again.
//   audio -> main         pendingResult/pendingGen/pendingReady under pendingLock; the audio
//                         thread only ever try-locks it, at most once per block (a busy lock
//                         is tried again on the next block); pendingReady is also read
//                         without the lock as a hint.
//   audio <-> editor/main captureActive, captureProgress: relaxed atomics written by the audio
//                         thread and by the request operations; a reader may see a block-old value.
//   tick -> editor/main   cancelledByOther: relaxed atomic, set by the tick when a cancel from
//                         the registry meets a listening capture, cleared when a capture starts.
//   main <-> timer thread the idle tick itself, when the host's timer drives it: the module's
//                         timer thread stands in while that timer is silent, and the two never
//                         tick at once (the framework's tick lock, taken around every OnIdle;
//                         its release hands the tick's members over).
//   editor/main -> tick   hostDirty: set with a store, taken with an exchange by the idle tick
//                         (on the host's main thread, or the private idle thread) or by a host
//                         main-thread call.
//   editor <-> main       editorWidth, editorHeight: atomic exchanges.
//   main -> editor        client.slot, client.base, client.opened: atomics written by the tick,
//                         read by the editor when it lists and posts; the mapping itself is
//                         reached through client.view(), whose shared lock keeps the tick from
//                         unmapping it meanwhile (a leaf lock: nothing else is taken under it).
//   other processes       the shared segment: every shared word through std::atomic_ref, the
//                         status and name records through sequence boxes.
//   editor/main           the persisted record, hostTrackName, currentGen, showingNewest,
//                         stateRestored: under stateLock.
//   editor/main -> tick   stateRevision: incremented (release) at the end of every write under
//                         stateLock; with the parameters' change count it tells the tick's
//                         publish step whether the status can have changed.
// stateLock and pendingLock are never held together.
#pragma once

#include "core/SavedState.hpp"
#include "core/StoredResult.hpp"
#include "framework/PluginBase.hpp"
#include "stage/analysis.hpp"
#include "stage/shm/Client.hpp"
#include "stage/shm/SeqBox.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kelvorra {

inline constexpr int kMaxFrames = 1001;     // the largest framesNeeded, the size of frameEnergy
inline constexpr int kMinFramesNeeded = 50;
inline constexpr double kFrameSec = 0.01;   // capture frames are 10 ms
inline constexpr double kSmoothSec = 0.02;  // gain smoothing time constant
inline constexpr double kAudibleDb = -70;   // frames at or below this level do not count
inline constexpr double kMinPower = 1e-20;

// A name without the spaces and tabs around it (how names are compared and stored). May allocate.
std::string trimSpacesAndTabs(const std::string& s);

// Editor size rules: the width decides the scale and the shortest height, the panel's 720:440;
// a taller window gives the instance list more rows at that scale, up to kEditorListMaxRows.
inline constexpr int kEditorMinWidth = 504;
inline constexpr int kEditorMaxWidth = 2304;
inline constexpr int kEditorListRows = 6;     // the list's rows at the design's proportions
inline constexpr int kEditorListMaxRows = 64; // the most a tall window shows
inline constexpr int kEditorRowPitch = 24;    // panel units a list row takes
constexpr int editorHeightFor(int w) noexcept {
  const int h = int(float(w) * 440.0f / 720.0f + 0.5f);
  return h > 1 ? h : 1;
}
// The tallest window at width w: every extra row at the width's scale.
constexpr int editorMaxHeightFor(int w) noexcept {
  return editorHeightFor(w) +
         int(float(kEditorRowPitch * (kEditorListMaxRows - kEditorListRows)) * float(w) / 720.0f + 0.5f);
}

iplug::Config makeConfig();

}  // namespace kelvorra

// One consistent copy of an instance's state for the editor and the registry.
struct Snapshot {
  stage::Mode mode = stage::Mode::Auto;
  stage::Analysis result{};
  bool canRevert = false;
  bool inLastAll = false;
  bool onLastAllResult = false;
  bool locked = false;
  uint32_t listening = 0;
  float progress = 0;
  double stagedGainDb = 0;
  double trimDb = 0;
  std::string name;
  // The last capture was cancelled through the registry (Cancel all, or the row's Cancel in
  // another instance's editor), not by this instance and not for lack of sound.
  bool cancelledByOther = false;
};

struct KelvorraUI;

class Kelvorra final : public iplug::Plugin {
public:
  // [main] May allocate; throws only what allocation and mutex creation throw.
  explicit Kelvorra(const iplug::InstanceInfo& info);
  // [main]
  ~Kelvorra() override;

  // ---- audio path -------------------------------------------------------------------------
  // [audio] Never allocates once prepared, never waits, takes no lock but one try of pendingLock.
  void ProcessBlock(iplug::sample** inputs, iplug::sample** outputs, int nFrames) override;
  // [audio] The same on a 32-bit host's floats: each sample is widened, gained in double precision
  // and narrowed once, so the output is the 64-bit path's output narrowed, bit for bit.
  void ProcessBlockFloat(const float* const* inputs, float* const* outputs, int nFrames) override;
  // [audio] A block of digital silence (every input sample +0.0), the input not read: the output
  // is bit for bit what ProcessBlock gives for that input and the capture hears it the same way.
  // Returns the output channels written (bit 0: channel 1), all zero.
  uint32_t ProcessSilentBlock(iplug::sample* const* outputs, int nFrames) override;
  uint32_t ProcessSilentBlockFloat(float* const* outputs, int nFrames) override;
  // [audio, after a block] Whether silent blocks would change nothing (see Kelvorra.cpp).
  bool Quiescent() const noexcept override;
  // [main, or audio on a CLAP reset] Calls prepare().
  void OnReset() override;
  // [main or audio] Sizes the buffers (may allocate when they are smaller) and restarts a
  // listening capture at the current sample rate.
  void prepare();

  // [any] The settings in force now, read without a lock.
  stage::Settings settingsNow() const noexcept;

  // ---- staging operations: [editor or main] -----------------------------------------------
  void requestCapture();
  void startCapture(uint64_t generation);
  void requestCancel();
  // [main, the tick] requestCancel for a cancel that came through the registry.
  void cancelFromRegistry();
  void setMode(stage::Mode m);
  void setLocked(bool on);
  bool locked() const;
  void revert();
  void setUserName(const std::string& name);  // may allocate
  std::string displayName() const;            // may allocate
  Snapshot snapshot() const;                  // may allocate (the name)
  // [main] Commits a finished capture.
  void commitPending();
  // [main] Saved state: the 168-byte block, and its tolerant reader (returns the position after
  // what it consumed, or -1 when there is no block of ours at startPos). May allocate.
  bool SerializeState(iplug::IByteChunk& chunk) const override;
  int UnserializeState(const iplug::IByteChunk& chunk, int startPos) override;
  // [main] Every 20 ms: commit, registry tick, host notification.
  void OnIdle() override;
  // [main] The registry tick; the instance registry fills it in.
  void runRemote(int64_t now);
  // [idle tick] Host notification, format-specific: tellHostStateChanged is the idle tick's step
  // (tell the host now when the tick may; VST3 otherwise waits for the host's next main-thread
  // call, CLAP requests a main-thread callback), flushHostDirty tells the host.
  void flushHostDirty();
  void tellHostStateChanged();
#if defined(KELVORRA_FORMAT_CLAP)
  // [main] The host's main-thread callback.
  void onMainThread() override;
#endif
#if defined(KELVORRA_FORMAT_VST3)
  // [main] The track name from the host's channel context (the framework reads the keys first).
  // Defined in KelvorraVST3.cpp.
  v3_result setChannelContextInfos(struct v3_attribute_list** list) override;
  // [main] A host call on its main thread: a state change the private idle thread could not
  // report goes out here.
  void OnHostMainThreadCall() override;
#endif
  // ---- editor: [main] ------------------------------------------------------------------------
  // The host gives the editor a parent window (an X11 window id) and takes it away again. A build
  // without the editor (KELVORRA_WITH_EDITOR undefined: the core's own tests) opens nothing.
  void* OpenWindow(void* parent) override;
  void CloseWindow() override;
  uintptr_t EditorWindowHandle() const override;

  // ---- editor size: the panel keeps 720:440, widths 504 to 2304 ------------------------------
  // [main] Adjusts a host's proposal to the nearest allowed size; true when it was allowed.
  bool ConstrainEditorResize(int& w, int& h) const override;
  // [editor] Whether the editor thread may ask the host to resize (not in Cubase or Nuendo).
  bool hostTakesUIThreadResize() const;
  // [editor] The editor's resize request; false when the size does not change.
  bool requestEditorResize(int32_t w, int32_t h);

  // [main] The host's track name (VST3 channel context); shown unless the user named the track.
  void setHostTrackName(const std::string& name);

  // ---- members, in declaration order -------------------------------------------------------
  // Audio thread only (and prepare).
  bool prepared = false;
  stage::Settings captureSettings{};
  stage::Analysis lastAnalysis{};
  int32_t captureState = 0;  // 0 idle, 1 listening, 2 analysed
  int32_t hopSamples = 480;
  int32_t framesNeeded = 400;
  int32_t framesHeard = 0;
  int32_t frameFill = 0;
  double frameSumSq = 0;
  double capturePeak = 0;
  double framePeak = 0;
  std::vector<float> frameEnergy;
  std::vector<double> analysisScratch;
  double smoothCoeff = 0.001;
  double gainNow = 1.0;
  double gainTarget = 1.0;
  double gainTargetDb = 0.0;  // the dB value gainTarget was computed from (NaN: compute anew)
  uint32_t seenCaptureRequests = 0;
  uint32_t seenCancelRequests = 0;
  uint64_t seenResultSeq = ~uint64_t(0);
  stage::Analysis appliedResult{};
  // Requests to the audio thread.
  std::atomic<uint32_t> captureRequests{0};
  std::atomic<uint32_t> cancelRequests{0};
  std::atomic<uint64_t> requestedGen{0};
  uint64_t captureGen = 0;  // audio thread
  // Hand-over, under pendingLock.
  stage::Analysis pendingResult{};
  uint64_t pendingGen = 0;
  std::atomic<bool> pendingReady{false};
  mutable std::mutex pendingLock;
  bool jumpGain = true;  // audio thread
  // Status for the editor.
  std::atomic<uint32_t> captureActive{0};
  std::atomic<float> captureProgress{0.0f};
  std::atomic<bool> cancelledByOther{false};
  // Persisted state, under stateLock.
  mutable std::mutex stateLock;
  kelvorra::PersistedState persisted{};
  std::atomic<int32_t> modeForAudio{0};
  std::atomic<bool> hostDirty{false};
  std::atomic<bool> hostCallbackRequested{false};
  stage::shm::SeqBox<kelvorra::StoredResult> resultBox{};
  std::string hostTrackName;  // under stateLock
  uint64_t currentGen = 0;    // under stateLock
  bool showingNewest = false; // under stateLock
  bool stateRestored = false; // under stateLock
  std::atomic<uint64_t> stateRevision{0};
  // The registry; the tick's members are main-thread only.
  stage::shm::Client client;
  uint64_t seenCaptureAll = 0;
  uint64_t seenCancelAll = 0;
  uint64_t seenRevertAll = 0;
  bool remoteBaselineTaken = false;
  int64_t nextOpenAttempt = 0;
  std::atomic<int32_t> editorWidth{720};
  std::atomic<int32_t> editorHeight{440};
  KelvorraUI* editor = nullptr; // the open editor, owned; main thread
  // What the status in our slot was last made from, and the status as stored (the tick's).
  struct PublishedFrom {
    uint64_t stateRevision = 0;
    uint64_t paramChanges = 0;
    uint64_t captureAllGen = 0;
    uint64_t ownerId = 0;
    uint32_t listening = 0;
    float progress = 0;
    bool cancelledByOther = false;
    bool open = false;
    int32_t slot = -1;
    bool operator==(const PublishedFrom&) const = default;
  };
  PublishedFrom publishedFrom{};
  bool published = false;
  kelvorra::SlotStatus publishedStatus{};
  uint64_t publishedSeq = 0;

private:
  // A write to what stateLock guards: the lock, and one more state revision when it ends.
  class StateWrite {
  public:
    explicit StateWrite(Kelvorra& k) : k(k), lock(k.stateLock) {}
    ~StateWrite() { k.stateRevision.fetch_add(1, std::memory_order_release); }
    StateWrite(const StateWrite&) = delete;
    StateWrite& operator=(const StateWrite&) = delete;

  private:
    Kelvorra& k;
    std::lock_guard<std::mutex> lock;
  };

  void runRemoteCommands(int64_t now);
  void publishStatus();
  // Whether our slot still holds exactly the status we stored last (no write since, no damage).
  bool publishedStatusStands(const stage::shm::Slot& s) const noexcept;
  // One block's staged gain in dB under settings s (0 without a usable measurement).
  double stagedDbNow(const stage::Settings& s) const noexcept;
  void handOver() noexcept;
  void tryHandOver() noexcept;
  template <typename T> uint32_t processBlockOf(const T* const* inputs, T* const* outputs, int nFrames);
  template <typename T> void captureSamples(const T* const* inputs, int n, int channels, double scale) noexcept;
  void captureSilence(int n) noexcept;
  bool completeFrame() noexcept;
  template <typename T> void applySilence(T* const* outputs, int n, bool outStereo) noexcept;
  template <typename T>
  void applyGain(const T* const* inputs, T* const* outputs, int n, bool inStereo, bool outStereo) noexcept;
};
