#include "framework/IPlugAPIBase.hpp"

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string_view>

namespace iplug {

namespace {
bool containsNoCase(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    size_t j = 0;
    while (j < needle.size() && std::tolower(uint8_t(hay[i + j])) == std::tolower(uint8_t(needle[j]))) ++j;
    if (j == needle.size()) return true;
  }
  return false;
}
}  // namespace

EHost LookUpHost(const char* hostName) noexcept {
  if (!hostName || !*hostName) return kHostUnknown;
  struct Entry { const char* name; EHost host; };
  static constexpr Entry kHosts[] = {
      {"reaper", kHostReaper},       {"protools", kHostProTools}, {"pro tools", kHostProTools},
      {"cubase", kHostCubase},       {"nuendo", kHostNuendo},     {"bitwig", kHostBitwig},
      {"ardour", kHostArdour},       {"renoise", kHostRenoise},   {"tracktion", kHostTracktion},
      {"waveform", kHostTracktion},  {"studio one", kHostStudioOne},
  };
  for (const Entry& e : kHosts)
    if (containsNoCase(hostName, e.name)) return e.host;
  return kHostUnknown;
}

IPlugAPIBase::IPlugAPIBase(const Config& config, const InstanceInfo& /*info*/)
    : mConfig(config), mNParams(config.nParams > 0 ? config.nParams : 0),
      mParams(std::make_unique<IParam[]>(size_t(mNParams))) {
  for (int i = 0; i < mNParams; ++i) mParams[i].SetChangeCounter(&mParamChanges);
  SetEditorSize(config.plugWidth, config.plugHeight);
}

IPlugAPIBase::~IPlugAPIBase() {
  StopIdleTimer();
}

bool IPlugAPIBase::SerializeParams(IByteChunk& chunk) const {
  for (int i = 0; i < mNParams; ++i) {
    const double v = mParams[i].Value();
    if (chunk.Put(&v) < 0) return false;
  }
  return true;
}

int IPlugAPIBase::UnserializeParams(const IByteChunk& chunk, int startPos) {
  int pos = startPos;
  for (int i = 0; i < mNParams; ++i) {
    double v = 0;
    pos = chunk.Get(&v, pos);
    if (pos < 0) return -1;
    if (std::isfinite(v)) mParams[i].Set(v);
  }
  return pos;
}

void IPlugAPIBase::SendParameterValueFromUI(int idx, double normalized) {
  IParam* p = GetParam(idx);
  if (!p || std::isnan(normalized)) return;
  p->SetNormalized(normalized);
  InformHostOfParamChange(idx, p->GetNormalized());
  WakeProcessing(); // the host sends no event for a value it hears from us
}

void IPlugAPIBase::SetHost(const char* name, int version) {
  mHostName = name ? name : "";
  mHostVersion = version;
  mHost = LookUpHost(name);
}

void IPlugAPIBase::StartIdleTimer() {
  mIdleTimer.Start([this] { OnIdle(); });
}

namespace {
int64_t steadyNs() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(IdleTimer::Clock::now().time_since_epoch())
      .count();
}
}  // namespace

bool IPlugAPIBase::hostTimerSilent() const noexcept {
  constexpr int64_t kSilenceNs = int64_t(kHostTimerSilenceMs) * 1000000;
  return steadyNs() - mLastHostTick.load(std::memory_order_relaxed) > kSilenceNs;
}

void IPlugAPIBase::StartIdleWatchdog() {
  // The host's timer gets its full grace from now: its first tick may be a period away.
  mLastHostTick.store(steadyNs(), std::memory_order_relaxed);
  mWatchTimer.Start([this] { watchHostTimer(); });
}

// [the module's timer thread] Only a clock read while the host's timer ticks.
void IPlugAPIBase::watchHostTimer() {
  if (hostTimerSilent() && !mIdleTimer.Running()) mIdleTimer.Start([this] { standInTick(); });
}

// [the module's timer thread] A host tick that holds the lock, or came since the first look,
// keeps the tick; once the host's timer ticks again the stand-in ends.
void IPlugAPIBase::standInTick() {
  if (!hostTimerSilent()) {
    mIdleTimer.Stop();
    return;
  }
  std::unique_lock<std::mutex> lock(mTickLock, std::try_to_lock);
  if (!lock.owns_lock() || !hostTimerSilent()) return;
  mTickFromHost = false;
  OnIdle();
}

void IPlugAPIBase::HostTimerTick() {
  mLastHostTick.store(steadyNs(), std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(mTickLock);
  mTickFromHost = true;
  OnIdle();
  mTickFromHost = false;
}

}  // namespace iplug
