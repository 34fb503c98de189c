#include "core/Kelvorra.hpp"

#include "framework/FloatMode.hpp"
#include "kelvorra/Version.h"
#include "stage/shm/Registry.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

using kelvorra::StoredResult;
using stage::Mode;

namespace kelvorra {

iplug::Config makeConfig() {
  iplug::Config c;
  c.nParams = kNumParams;
  c.nPresets = 1;
  c.channelIOStr = "1-1 2-2";
  c.pluginName = KELVORRA_PRODUCT;
  c.productName = KELVORRA_PRODUCT;
  c.mfrName = KELVORRA_VENDOR;
  c.vendorVersion = (KELVORRA_VERSION_MAJOR << 16) | (KELVORRA_VERSION_MINOR << 8) | KELVORRA_VERSION_PATCH;
  c.uniqueID = iplug::fourCC("Rakl");
  c.mfrID = iplug::fourCC("Ravo");
  c.latency = 0;
  c.plugDoesMidiIn = false;
  c.plugDoesMidiOut = false;
  c.plugDoesMPE = false;
  c.plugDoesChunks = true;
  c.plugType = iplug::EIPlugPluginType::kEffect;
  c.plugHasUI = true;
  c.plugWidth = 720;
  c.plugHeight = 440;
  c.plugMinWidth = 240;
  c.plugMaxWidth = 2160;
  c.plugMinHeight = 146;
  c.plugMaxHeight = 1320;
  c.plugHostResize = true;
  c.bundleID = "";
  c.appGroupID = "";
  return c;
}

}  // namespace kelvorra

namespace {

// Audible frames a capture of lengthSec seconds must collect.
int32_t framesFor(double lengthSec) noexcept {
  const double f = std::isfinite(lengthSec) ? std::round(lengthSec / kelvorra::kFrameSec) : 0.0;
  return int32_t(std::clamp(f, double(kelvorra::kMinFramesNeeded), double(kelvorra::kMaxFrames)));
}

int64_t nowSeconds() noexcept { return int64_t(std::time(nullptr)); }

}  // namespace

std::string kelvorra::trimSpacesAndTabs(const std::string& s) {
  const auto isPad = [](char c) { return c == ' ' || c == '\t'; };
  size_t b = 0, e = s.size();
  while (b < e && isPad(s[b])) ++b;
  while (e > b && isPad(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// ---- construction -----------------------------------------------------------------------------

Kelvorra::Kelvorra(const iplug::InstanceInfo& info) : iplug::Plugin(kelvorra::makeConfig(), info) {
  SetEditorSize(editorWidth.load(), editorHeight.load());

  using iplug::IParam;
  struct ParamDef { const char* name; double def, min, max, step; const char* label; };
  static constexpr ParamDef kParamDefs[kelvorra::kNumParams] = {
      {"Trim", 0, -24, 24, 0.1, "dB"},
      {"Sustained target", -18, -30, -6, 0.5, "dB"},
      {"Percussive target", -25, -40, -10, 0.5, "dB"},
      {"Peak ceiling", -1, -12, 0, 0.5, "dB"},
      {"Capture length", 4, 1, 10, 0.5, "s"},
  };
  for (int i = 0; i < kelvorra::kNumParams; ++i) {
    const ParamDef& d = kParamDefs[i];
    GetParam(i)->InitDouble(d.name, d.def, d.min, d.max, d.step, d.label, IParam::kNoFlags, "",
                            IParam::kShapeLinear, IParam::kUnitCustom);
  }

  {
    std::lock_guard<std::mutex> lock(stateLock);
    resultBox.store(persisted.current);
  }
  // Join the registry; when that fails the instance works alone and the tick retries.
  client.open(nowSeconds());
}

Kelvorra::~Kelvorra() {
  StopIdleTimer();
  SetEditorSize(editorWidth.load(), editorHeight.load());
  CloseWindow(); // an open editor lists and posts through the slot: it goes first
  client.close();
}

#if !defined(KELVORRA_WITH_EDITOR)
// Built without the editor; the editor's build defines these with it (ui/PluginEditor.cpp).
void* Kelvorra::OpenWindow(void* /*parent*/) {
  return nullptr;
}
void Kelvorra::CloseWindow() {}
uintptr_t Kelvorra::EditorWindowHandle() const {
  return 0;
}
#endif

// ---- audio path ---------------------------------------------------------------------------------

stage::Settings Kelvorra::settingsNow() const noexcept {
  stage::Settings s;
  s.lengthSec = GetParam(kelvorra::kCaptureLength)->Value();
  s.sustainedDb = GetParam(kelvorra::kSustainedTarget)->Value();
  s.percussiveDb = GetParam(kelvorra::kPercussiveTarget)->Value();
  s.ceilingDb = GetParam(kelvorra::kPeakCeiling)->Value();
  s.mode = stage::clampMode(modeForAudio.load(std::memory_order_relaxed));
  return s;
}

void Kelvorra::OnReset() { prepare(); }

void Kelvorra::prepare() {
  const double fs = GetSampleRate();
  double tau = 960.0;
  hopSamples = 480;
  if (fs > 0 && fs < 1e8) {  // anything else is no sample rate a host could mean
    hopSamples = std::max<int32_t>(1, int32_t(std::round(fs * kelvorra::kFrameSec)));
    tau = fs * kelvorra::kSmoothSec;
  }
  // assign() keeps the capacity: only the first prepare allocates.
  frameEnergy.assign(kelvorra::kMaxFrames, 0.0f);
  analysisScratch.assign(kelvorra::kMaxFrames, 0.0);

  const int32_t oldState = captureState;
  framesHeard = frameFill = 0;
  framePeak = frameSumSq = capturePeak = 0;
  captureState = 0;
  smoothCoeff = tau > 1 ? 1.0 - std::exp(-1.0 / tau) : 0.6321205588285577;
  jumpGain = true;
  if (oldState == 1) {  // a listening capture starts again from zero at the new rate
    captureSettings = settingsNow();
    captureState = 1;
    framesNeeded = framesFor(captureSettings.lengthSec);
  }
  if (oldState == 2) captureState = 2; // a finished result still waiting for the hand-over stays
  seenResultSeq = ~uint64_t(0);
  gainTargetDb = std::numeric_limits<double>::quiet_NaN();
  prepared = true;
}

double Kelvorra::stagedDbNow(const stage::Settings& s) const noexcept {
  if (!appliedResult.ok) return 0.0;
  stage::Analysis a = appliedResult;
  stage::applyGainRule(a, s);
  return a.gainDb;
}

void Kelvorra::handOver() noexcept {
  lastAnalysis = stage::analyze(frameEnergy.data(), framesHeard, capturePeak, captureSettings,
                                analysisScratch.data());
  captureState = 2;
  tryHandOver();
}

// One try per call, never a wait. A busy lock (the main thread committing or saving) keeps the
// result in lastAnalysis with captureState 2; ProcessBlock tries again on every following block
// until it is handed over, so a finished capture is never lost to a moment's contention.
void Kelvorra::tryHandOver() noexcept {
  if (pendingReady.load(std::memory_order_acquire)) {
    captureState = 0;  // the previous result is still waiting: this one is dropped
    return;
  }
  if (pendingLock.try_lock()) {  // never wait on the audio thread
    pendingResult = lastAnalysis;
    pendingGen = captureGen;
    pendingReady.store(true, std::memory_order_release);
    captureState = 0;
    pendingLock.unlock();
  }
}

// The capture listens to the input before the gain. Frames are hopSamples finite samples; the
// inner loop runs to the next frame boundary so the frame check stays out of the per-sample work.
template <typename T>
void Kelvorra::captureSamples(const T* const* inputs, int n, int channels, double scale) noexcept {
  const T* in0 = inputs[0];
  const T* in1 = channels == 2 ? inputs[1] : nullptr;
  int i = 0;
  while (i < n) {
    const int end = std::min(n, i + (hopSamples - frameFill));
    double sum = frameSumSq, peak = framePeak;
    int fill = frameFill;
    for (; i < end; ++i) {
      const double x0 = in0[i];
      double sq = x0 * x0;
      double pk = std::fabs(x0) > 0 ? std::fabs(x0) : 0.0;
      if (in1) {
        const double x1 = in1[i];
        sq += x1 * x1;
        pk = std::max(std::fabs(x1), pk);
      }
      if (!std::isfinite(sq)) continue;  // neither counted nor measured
      sq *= scale;
      ++fill;
      peak = std::max(pk, peak);
      sum += sq;
    }
    frameSumSq = sum;
    framePeak = peak;
    frameFill = fill;
    if (frameFill < hopSamples) continue;  // block ended, or skipped samples left the frame short
    if (completeFrame()) return;
  }
}

// A complete frame counts when audible; true when it ended the capture.
bool Kelvorra::completeFrame() noexcept {
  const double power = frameSumSq / frameFill;
  if (power >= kelvorra::kMinPower && 10.0 * std::log10(power) > kelvorra::kAudibleDb) {
    capturePeak = std::max(framePeak, capturePeak);
    frameEnergy[size_t(framesHeard)] = float(power);
    ++framesHeard;
  }
  frameSumSq = 0;
  frameFill = 0;
  framePeak = 0;
  if (framesHeard < framesNeeded) return false;
  handOver();
  return true;
}

// n samples of digital silence, as captureSamples would take them without reading them: each adds
// 0 to the frame's sum and nothing to its peak, so only the fill moves. A frame they complete is
// judged as usual (the sound before them in it still counts, at its power over the whole frame);
// whole frames of silence are not audible.
void Kelvorra::captureSilence(int n) noexcept {
  while (n > 0) {
    const int step = std::min(n, hopSamples - frameFill);
    frameFill += step;
    n -= step;
    if (frameFill < hopSamples) return;
    if (completeFrame()) return;
  }
}

// One smoothing step per sample frame until the recurrence reaches its floating-point fixed
// point; from there on every sample is the plain multiply, which is bit for bit what the
// recurrence would give.
namespace {
enum class Layout { Mono, Stereo, MonoToStereo };

// Float samples are widened, gained in double precision and narrowed once.
template <Layout L, typename T>
double applyGainLoop(const T* in0, const T* in1, T* out0, T* out1, int n, double g, double target,
                     double coeff) noexcept {
  auto put = [&](int i, double gain) {
    if constexpr (L == Layout::Mono) {
      out0[i] = T(gain * double(in0[i]));
    } else if constexpr (L == Layout::Stereo) {
      const T a = T(gain * double(in0[i])), b = T(gain * double(in1[i]));
      out0[i] = a;
      out1[i] = b;
    } else {
      const T a = T(gain * double(in0[i]));  // read before writing: out0 may be in0
      out0[i] = a;
      out1[i] = a;
    }
  };
  int i = 0;
  for (; i < n; ++i) {
    const double next = g + (target - g) * coeff;
    if (next == g) break;
    g = next;
    put(i, g);
  }
  for (; i < n; ++i) put(i, g);
  return g;
}
}  // namespace

// The gain over n samples of silent input: the recurrence moves as applyGainLoop moves it (it
// stops at the same fixed point) and every output sample is gain x +0.0, that is +0.0.
template <typename T> void Kelvorra::applySilence(T* const* outputs, int n, bool outStereo) noexcept {
  double g = gainNow;
  for (int i = 0; i < n; ++i) {
    const double next = g + (gainTarget - g) * smoothCoeff;
    if (next == g) break;
    g = next;
  }
  gainNow = g;
  std::fill(outputs[0], outputs[0] + n, T(0));
  if (outStereo) std::fill(outputs[1], outputs[1] + n, T(0));
}

template <typename T>
void Kelvorra::applyGain(const T* const* inputs, T* const* outputs, int n, bool inStereo, bool outStereo) noexcept {
  if (!outStereo)
    gainNow = applyGainLoop<Layout::Mono, T>(inputs[0], nullptr, outputs[0], nullptr, n, gainNow, gainTarget,
                                             smoothCoeff);
  else if (inStereo)
    gainNow = applyGainLoop<Layout::Stereo, T>(inputs[0], inputs[1], outputs[0], outputs[1], n, gainNow,
                                               gainTarget, smoothCoeff);
  else
    gainNow = applyGainLoop<Layout::MonoToStereo, T>(inputs[0], nullptr, outputs[0], outputs[1], n, gainNow,
                                                     gainTarget, smoothCoeff);
}

void Kelvorra::ProcessBlock(iplug::sample** inputs, iplug::sample** outputs, int nFrames) {
  processBlockOf<iplug::sample>(inputs, outputs, nFrames);
}

void Kelvorra::ProcessBlockFloat(const float* const* inputs, float* const* outputs, int nFrames) {
  processBlockOf<float>(inputs, outputs, nFrames);
}

uint32_t Kelvorra::ProcessSilentBlock(iplug::sample* const* outputs, int nFrames) {
  return processBlockOf<iplug::sample>(nullptr, outputs, nFrames);
}

uint32_t Kelvorra::ProcessSilentBlockFloat(float* const* outputs, int nFrames) {
  return processBlockOf<float>(nullptr, outputs, nFrames);
}

// Silent input would change nothing from here on: no capture listening or waiting for its
// hand-over, no request or measurement not yet seen, the gain at its fixed point, and the target
// the parameters ask for the one in force. The request counters and parameters are read after the
// wrapper marked the instance asleep, so a request made meanwhile either shows here or finds the
// mark and wakes the instance (WakeProcessing).
bool Kelvorra::Quiescent() const noexcept {
  if (!prepared || jumpGain || captureState != 0) return false;
  if (captureRequests.load() != seenCaptureRequests || cancelRequests.load() != seenCancelRequests)
    return false;
  if (resultBox.sequence() != seenResultSeq) return false;
  if (!(gainNow + (gainTarget - gainNow) * smoothCoeff == gainNow)) return false;
  return stagedDbNow(settingsNow()) + GetParam(kelvorra::kTrim)->Value() == gainTargetDb;
}

// Floats are narrowed under the audio floating-point mode, so a result below the smallest normal
// float leaves as zero. Null inputs: the block's input is digital silence and is not read; the
// result is then the output channels written (all zero).
template <typename T>
uint32_t Kelvorra::processBlockOf(const T* const* inputs, T* const* outputs, int nFrames) {
  iplug::FloatModeGuard floatMode;
  if (!prepared) prepare();  // only when the host never set up processing: may allocate
  const int n = std::max(0, nFrames);

  // Requests: a cancel then a start in one block (re)starts the capture.
  const uint32_t cancels = cancelRequests.load(std::memory_order_acquire);
  if (cancels != seenCancelRequests) {
    seenCancelRequests = cancels;
    framesHeard = frameFill = 0;
    framePeak = frameSumSq = capturePeak = 0;
    captureState = 0;
  }
  const uint32_t starts = captureRequests.load(std::memory_order_acquire);
  if (starts != seenCaptureRequests) {
    seenCaptureRequests = starts;
    captureGen = requestedGen.load(std::memory_order_relaxed);
    captureSettings = settingsNow();
    framesHeard = frameFill = 0;
    framePeak = frameSumSq = capturePeak = 0;
    captureState = 1;
    framesNeeded = framesFor(captureSettings.lengthSec);
  }

  // The staged measurement, when it changed.
  if (resultBox.sequence() != seenResultSeq) {
    StoredResult r;
    uint64_t seq = 0;
    if (resultBox.tryLoad(r, &seq)) {
      appliedResult = kelvorra::measurementOf(r);
      seenResultSeq = seq;
    }
  }

  const bool inStereo = IsChannelConnected(iplug::kInput, 1);
  const bool outStereo = IsChannelConnected(iplug::kOutput, 1);
  const int channels = inStereo ? 2 : 1;
  const double scale = inStereo ? 0.5 : 1.0;

  if (captureState == 2) tryHandOver(); // the lock was busy when the capture ended
  if (captureState == 1 && !frameEnergy.empty() && n >= 1) {
    if (inputs)
      captureSamples(inputs, n, channels, scale);
    else
      captureSilence(n);
  }

  // Status for the editor, unless a request arrived during this block.
  if (captureRequests.load(std::memory_order_relaxed) == starts &&
      cancelRequests.load(std::memory_order_relaxed) == cancels) {
    captureActive.store(captureState == 1 ? 1u : 0u, std::memory_order_relaxed);
    float progress = 0.0f;
    if (captureState == 1)
      progress = float(double(framesHeard) / double(std::max(framesNeeded, 1)));
    else if (captureState == 2)
      progress = 1.0f;
    captureProgress.store(progress, std::memory_order_relaxed);
  }

  const stage::Settings s = settingsNow();
  const double trim = GetParam(kelvorra::kTrim)->Value();
  const double targetDb = stagedDbNow(s) + trim;
  if (!(targetDb == gainTargetDb)) {  // the power function only when the target moved
    gainTargetDb = targetDb;
    gainTarget = std::pow(10.0, targetDb / 20.0);
  }
  if (jumpGain) {
    jumpGain = false;
    gainNow = gainTarget;
  }
  if (!inputs) {
    if (n > 0) applySilence(outputs, n, outStereo);
    return outStereo ? 3u : 1u;
  }
  if (n > 0) applyGain(inputs, outputs, n, inStereo, outStereo);
  return 0;
}

// ---- staging operations ---------------------------------------------------------------------

void Kelvorra::requestCapture() {
  if (captureActive.load(std::memory_order_relaxed) == 1) {  // pressing Capture while listening cancels
    cancelRequests.fetch_add(1, std::memory_order_acq_rel);
    captureActive.store(0, std::memory_order_relaxed);
    return;
  }
  if (locked()) return;
  startCapture(0);
}

void Kelvorra::startCapture(uint64_t generation) {
  requestedGen.store(generation, std::memory_order_relaxed);
  cancelledByOther.store(false, std::memory_order_relaxed);
  captureRequests.fetch_add(1, std::memory_order_acq_rel);  // publishes requestedGen
  captureActive.store(1, std::memory_order_relaxed);
  captureProgress.store(0.0f, std::memory_order_relaxed);
  WakeProcessing(); // a host that let a quiet instance sleep processes it again to listen
}

void Kelvorra::requestCancel() {
  cancelRequests.fetch_add(1, std::memory_order_acq_rel);
  captureActive.store(0, std::memory_order_relaxed);
  WakeProcessing();
}

// A cancel that another instance sent: the capture it ends is remembered as ended that way, so
// that what shows its end can name the cause.
void Kelvorra::cancelFromRegistry() {
  if (captureActive.load(std::memory_order_relaxed) == 1) cancelledByOther.store(true, std::memory_order_relaxed);
  requestCancel();
}

void Kelvorra::setMode(Mode m) {
  StateWrite write(*this);
  if (persisted.locked != 0) return;
  const Mode clamped = stage::clampMode(int32_t(m));
  persisted.mode = int32_t(clamped);
  modeForAudio.store(int32_t(clamped), std::memory_order_relaxed);
  WakeProcessing(); // the staged gain moves: a sleeping instance ramps it during the silence
  hostDirty.store(true);
}

void Kelvorra::setLocked(bool on) {
  {
    StateWrite write(*this);
    if ((persisted.locked != 0) == on) return;
    persisted.locked = on ? 1 : 0;
    hostDirty.store(true);
  }
  if (on) requestCancel();
}

bool Kelvorra::locked() const {
  std::lock_guard<std::mutex> lock(stateLock);
  return persisted.locked != 0;
}

void Kelvorra::revert() {
  StateWrite write(*this);
  if (persisted.hasPrevious == 0 || persisted.locked != 0) return;
  std::swap(persisted.current, persisted.previous);
  showingNewest = !showingNewest;
  resultBox.store(persisted.current);
  WakeProcessing();
  hostDirty.store(true);
}

void Kelvorra::setUserName(const std::string& name) {
  const std::string t = kelvorra::trimSpacesAndTabs(name);
  StateWrite write(*this);
  if (t.size() >= size_t(kelvorra::kNameBytes)) return;  // refused: the old name stays
  // Zero-filled first, so no bytes of an older name linger after the terminator.
  std::memset(persisted.userName, 0, sizeof persisted.userName);
  if (!t.empty() && t != hostTrackName)
    std::snprintf(persisted.userName, sizeof persisted.userName, "%s", t.c_str());
  hostDirty.store(true);
}

bool Kelvorra::ConstrainEditorResize(int& w, int& h) const {
  const int w0 = w, h0 = h;
  w = std::clamp(w, kelvorra::kEditorMinWidth, kelvorra::kEditorMaxWidth);
  h = std::clamp(h, kelvorra::editorHeightFor(w), kelvorra::editorMaxHeightFor(w));  // taller: more rows
  return w == w0 && h == h0;
}

bool Kelvorra::hostTakesUIThreadResize() const {
  return GetHost() != iplug::kHostCubase && GetHost() != iplug::kHostNuendo;
}

bool Kelvorra::requestEditorResize(int32_t w, int32_t h) {
  ConstrainEditorResize(w, h);
  if (w == editorWidth.load() && h == editorHeight.load()) return false;
  editorWidth.exchange(w);
  editorHeight.exchange(h);
  if (hostTakesUIThreadResize())
    EditorResizeFromUI(w, h, true);
  else
    SetEditorSize(w, h);  // these hosts take no request from the editor thread
  return true;
}

void Kelvorra::setHostTrackName(const std::string& name) {
  StateWrite write(*this);
  hostTrackName = name;
}

std::string Kelvorra::displayName() const {
  std::lock_guard<std::mutex> lock(stateLock);
  if (persisted.userName[0] != '\0') return std::string(persisted.userName, strnlen(persisted.userName, kelvorra::kNameBytes - 1));
  if (!hostTrackName.empty()) return hostTrackName;
  const int slot = client.slotIndex();
  if (slot < 0) return "This instance";
  char buf[32];
  std::snprintf(buf, sizeof buf, "Instance %d", slot + 1);
  return buf;
}

Snapshot Kelvorra::snapshot() const {
  Snapshot snap;
  {
    std::lock_guard<std::mutex> lock(stateLock);
    snap.mode = stage::clampMode(persisted.mode);
    stage::Settings s = settingsNow();
    snap.result = kelvorra::measurementOf(persisted.current);
    if (snap.result.ok) stage::applyGainRule(snap.result, s);
    snap.canRevert = persisted.hasPrevious != 0;
    snap.locked = persisted.locked != 0;
    bool inLastAll = false;
    if (currentGen != 0 && client.isOpen()) {
      const stage::shm::Client::View v = client.view();
      inLastAll = v && stage::shm::load(v.header()->captureAllGen) == currentGen;
    }
    snap.inLastAll = inLastAll && snap.canRevert;
    snap.onLastAllResult = snap.inLastAll && showingNewest;
  }
  snap.listening = captureActive.load(std::memory_order_relaxed);
  snap.cancelledByOther = snap.listening == 0 && cancelledByOther.load(std::memory_order_relaxed);
  snap.progress = captureProgress.load(std::memory_order_relaxed);
  snap.stagedGainDb = snap.result.ok ? snap.result.gainDb : 0.0;
  snap.trimDb = GetParam(kelvorra::kTrim)->Value();
  snap.name = displayName();
  return snap;
}

void Kelvorra::commitPending() {
  if (!pendingReady.load(std::memory_order_acquire)) return;
  stage::Analysis r;
  uint64_t gen = 0;
  {
    std::lock_guard<std::mutex> lock(pendingLock);
    r = pendingResult;
    gen = pendingGen;
    pendingReady.store(false, std::memory_order_release);
  }
  if (!r.ok) return;
  for (double v : {r.rmsDb, r.peakDb, r.crestDb, r.fill, r.spread, r.targetDb, r.gainDb})
    if (!std::isfinite(v)) return;

  StateWrite write(*this);
  if (persisted.locked != 0) return;  // a track locked after its capture finished keeps its staging
  persisted.previous = persisted.current;
  persisted.current = kelvorra::storedFrom(r);
  persisted.hasPrevious = 1;
  currentGen = gen;
  showingNewest = true;
  resultBox.store(persisted.current);
  WakeProcessing();
  hostDirty.store(true);
}

// The registry tick: leave a segment that changed under us, join (or retry), slot upkeep, the
// machine-wide commands, this slot's mailboxes and rename box, then publish what we are now.
// Each step reaches the mapping through a view of its own and holds none while it calls the
// plug-in's operations.
void Kelvorra::runRemote(int64_t now) {
  using namespace stage::shm;
  if (client.isOpen() && !client.segmentIntact()) {
    // Removed, replaced, truncated or wiped: join whatever the name holds now, in this tick. Its
    // counters are not the old ones, so the baseline is taken again.
    client.close();
    remoteBaselineTaken = false;
    nextOpenAttempt = now;
  }
  if (!client.isOpen()) {
    if (now < nextOpenAttempt) return;
    nextOpenAttempt = now + kReopenEverySec;
    if (!client.open(now)) {
      // A segment being made or replaced: the next tick looks again (the module's other clients
      // skip their attempts meanwhile, so this costs no wait).
      if (client.retrySoon()) nextOpenAttempt = now;
      return;
    }
  }
  uint64_t captureAllGen = 0, cancelAllGen = 0, revertAllGen = 0, revertTarget = 0;
  int64_t captureAllTime = 0;
  bool redo = false;
  {
    const Client::View v = client.view();
    const Header* h = v.header();
    if (!h) return;
    if (!remoteBaselineTaken) {  // commands issued before we joined are never executed
      seenCaptureAll = load(h->captureAllGen);
      seenCancelAll = load(h->cancelAllGen);
      seenRevertAll = load(h->revertAllGen);
      remoteBaselineTaken = true;
    }
    captureAllGen = load(h->captureAllGen);
    captureAllTime = load(h->captureAllTime);
    cancelAllGen = load(h->cancelAllGen);
    revertAllGen = load(h->revertAllGen);
    revertTarget = load(h->revertAllTarget);
    redo = load(h->revertAllRedo) != 0;
  }
  client.upkeep(now);

  if (captureAllGen != seenCaptureAll) {
    seenCaptureAll = captureAllGen;
    if (secondsSince(now, captureAllTime) <= kCaptureAllMaxAgeSec && !locked()) startCapture(captureAllGen);
  }
  if (cancelAllGen != seenCancelAll) {
    seenCancelAll = cancelAllGen;
    cancelFromRegistry();
  }
  if (revertAllGen != seenRevertAll) {
    seenRevertAll = revertAllGen;
    bool act = false;
    {
      std::lock_guard<std::mutex> lock(stateLock);
      act = revertTarget != 0 && currentGen == revertTarget && persisted.hasPrevious != 0 && persisted.locked == 0 &&
            showingNewest != redo;
    }
    if (act) revert();
  }
  runRemoteCommands(now);
  publishStatus();
}

// Row commands and renames that other instances posted into our slot.
void Kelvorra::runRemoteCommands(int64_t /*now*/) {
  using namespace stage::shm;
  const int i = client.slotIndex();
  if (i < 0) return;
  bool renamed = false;
  char name[40];
  uint64_t lockWord = 0, commandWord = 0;
  {
    const Client::View v = client.view();
    Slot* s = v.slot(i);
    if (!s || load(s->owner) != client.ownerId) return;
    if (const uint64_t r = load(s->renameGen); r != client.seenRename) {
      uint64_t seq = 0;
      // The name is this instance's own: only completed writes into the box rename it, never
      // counters moved by damage to the segment.
      if (s->rename.tryLoad(name, &seq)) renamed = client.renameWritten(r, seq); // else: next tick
    }
    lockWord = load(s->lockCommand);
    commandWord = load(s->command);
  }
  if (renamed) {
    name[39] = '\0';
    if (nameAcceptable(name)) setUserName(name);
  }
  if (mailboxSequence(lockWord) != client.seenLock) {
    client.seenLock = mailboxSequence(lockWord);
    if (mailboxWellFormed(lockWord) && mailboxCode(lockWord) == uint8_t(Cmd::Lock))
      setLocked(mailboxArgument(lockWord) != 0);
  }
  if (mailboxSequence(commandWord) != client.seenCommand) {
    client.seenCommand = mailboxSequence(commandWord);
    switch (Cmd(mailboxWellFormed(commandWord) ? mailboxCode(commandWord) : 0)) {
    case Cmd::SetMode: setMode(stage::clampMode(mailboxArgument(commandWord))); break;
    case Cmd::Capture:
      if (!locked()) startCapture(0);
      break;
    case Cmd::Cancel: cancelFromRegistry(); break;
    case Cmd::Revert: revert(); break;
    default: break;
    }
  }
}

// The status is stored again only when what it is made from moved (state, parameters, the
// capture's progress, the slot, the last Capture all) or when the slot no longer holds what we
// stored: an idle tick then reads a few words instead of building the snapshot, and readers that
// skip an unchanged box skip ours.
void Kelvorra::publishStatus() {
  const int i = client.slotIndex();
  PublishedFrom from;
  from.stateRevision = stateRevision.load(std::memory_order_acquire);
  from.paramChanges = ParamChanges();
  from.ownerId = client.ownerId;
  from.listening = captureActive.load(std::memory_order_relaxed);
  from.progress = captureProgress.load(std::memory_order_relaxed);
  from.cancelledByOther = cancelledByOther.load(std::memory_order_relaxed);
  from.open = client.isOpen();
  from.slot = i;
  {
    const stage::shm::Client::View v = client.view();
    const stage::shm::Slot* s = v.slot(i);
    if (!s || stage::shm::load(s->owner) != client.ownerId) return;
    from.captureAllGen = stage::shm::load(v.header()->captureAllGen);
    if (published && from == publishedFrom && publishedStatusStands(*s)) return;
  }

  const Snapshot snap = snapshot();
  kelvorra::SlotStatus st{};
  std::snprintf(st.name, sizeof st.name, "%s", snap.name.c_str());
  const stage::Analysis& r = snap.result;
  st.mode = uint32_t(snap.mode);
  st.listening = snap.listening != 0 ? 1 : 0;
  st.progress = snap.progress;
  st.hasResult = r.ok ? 1 : 0;
  st.soundClass = r.ok ? uint32_t(r.soundClass) : 0;
  st.targetKind = r.ok ? uint32_t(r.targetKind) : 0;
  st.rmsDb = float(r.rmsDb);
  st.peakDb = float(r.peakDb);
  st.targetDb = float(r.targetDb);
  st.gainDb = float(snap.stagedGainDb);
  st.trimDb = float(snap.trimDb);
  st.peakHeld = r.peakHeld ? 1 : 0;
  st.canRevert = snap.canRevert ? 1 : 0;
  st.closeCall = r.ok && stage::isCloseCall(r.fill, r.spread) ? 1 : 0;
  st.inLastAll = snap.inLastAll ? 1 : 0;
  st.onLastAllResult = snap.onLastAllResult ? 1 : 0;
  st.locked = snap.locked ? 1 : 0;
  const stage::shm::Client::View v = client.view();
  stage::shm::Slot* s = v.slot(i);
  if (!s || stage::shm::load(s->owner) != client.ownerId) return;
  s->status.store(st);
  // What a box no one else wrote to holds now: any other writer since moves its sequence or
  // changes its bytes, and the next tick stores ours again.
  publishedSeq = s->status.sequence();
  std::memcpy(&publishedStatus, &st, sizeof st);
  publishedFrom = from;
  published = true;
}

bool Kelvorra::publishedStatusStands(const stage::shm::Slot& s) const noexcept {
  kelvorra::SlotStatus now;
  uint64_t seq = 0;
  return s.status.tryLoad(now, &seq) && seq == publishedSeq &&
         std::memcmp(&now, &publishedStatus, sizeof now) == 0;
}

#if !defined(KELVORRA_FORMAT_VST3) && !defined(KELVORRA_FORMAT_CLAP) && !defined(KELVORRA_FORMAT_LV2)
// The plain base has no host to tell; the flag is taken all the same.
void Kelvorra::flushHostDirty() { hostDirty.exchange(false); }
void Kelvorra::tellHostStateChanged() {
  if (hostDirty.load()) flushHostDirty();
}
#endif

void Kelvorra::OnIdle() {
  commitPending();
  runRemote(nowSeconds());
  tellHostStateChanged();
}
