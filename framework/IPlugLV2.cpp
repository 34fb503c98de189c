#include "framework/IPlugLV2.hpp"

#include <lv2/buf-size/buf-size.h>
#include <lv2/options/options.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace iplug {

namespace {

// Blocks longer than this, or than the host's promised largest block, run in pieces.
constexpr int kDefaultMaxBlock = 2048;
constexpr int kLargestMaxBlock = 1 << 16;

const void* findFeature(const LV2_Feature* const* features, const char* uri) noexcept {
  if (!features) return nullptr;
  for (const LV2_Feature* const* f = features; *f; ++f)
    if ((*f)->URI && std::strcmp((*f)->URI, uri) == 0) return (*f)->data;
  return nullptr;
}

// The host's largest block from its options (bufsz:maxBlockLength, an atom:Int), when it gives one.
int maxBlockOf(const LV2_Feature* const* features, const LV2_URID_Map* map) noexcept {
  const auto* options = static_cast<const LV2_Options_Option*>(findFeature(features, LV2_OPTIONS__options));
  if (!options) return kDefaultMaxBlock;
  const LV2_URID key = map->map(map->handle, LV2_BUF_SIZE__maxBlockLength);
  const LV2_URID atomInt = map->map(map->handle, LV2_ATOM__Int);
  for (const LV2_Options_Option* o = options; o->key != 0 || o->value; ++o) {
    if (o->key != key || o->type != atomInt || o->size != sizeof(int32_t) || !o->value) continue;
    int32_t v = 0;
    std::memcpy(&v, o->value, sizeof v);
    if (v >= 1) return std::min(v, kLargestMaxBlock);
  }
  return kDefaultMaxBlock;
}

const LV2PluginDef& defOf(const InstanceInfo& info) {
  return *reinterpret_cast<const LV2PluginDef*>(info.pDesc);
}

} // namespace

IPlugLV2::IPlugLV2(const Config& config, const InstanceInfo& info)
    : IPlugAPIBase(config, info),
      mChannels(std::clamp(defOf(info).channels, 1, ProcessBuffers::kMaxChannels)) {
  const auto* features = static_cast<const LV2_Feature* const*>(info.pHost);
  const auto* map = static_cast<const LV2_URID_Map*>(findFeature(features, LV2_URID__map));
  // instantiate has checked that the host maps URIs
  mUrids.atomSequence = map->map(map->handle, LV2_ATOM__Sequence);
  mUrids.atomObject = map->map(map->handle, LV2_ATOM__Object);
  mUrids.atomChunk = map->map(map->handle, LV2_ATOM__Chunk);
  mUrids.stateChanged = map->map(map->handle, LV2_STATE__StateChanged);
  mUrids.stateKey = map->map(map->handle, defOf(info).stateKey);
  std::fill(std::begin(mLastPortValue), std::end(mLastPortValue), std::numeric_limits<float>::quiet_NaN());
  const int maxBlock = maxBlockOf(features, map);
  SetBlockSize(maxBlock);
  mBuffers.prepare(maxBlock); // allocates: never in run
  SetChannelConnections(kInput, mChannels);
  SetChannelConnections(kOutput, mChannels);
  SetHost(nullptr, 0); // LV2 hosts do not say who they are
}

IPlugLV2::~IPlugLV2() = default;

LV2_Descriptor IPlugLV2::descriptorFor(const char* uri) {
  return LV2_Descriptor{uri,    lv2Instantiate, lv2ConnectPort, lv2Activate,
                        lv2Run, lv2Deactivate,  lv2Cleanup,     lv2ExtensionData};
}

// ---- instance life ------------------------------------------------------------------------------

LV2_Handle IPlugLV2::lv2Instantiate(const LV2_Descriptor* d, double rate, const char* /*bundlePath*/,
                                    const LV2_Feature* const* features) { // [instantiation]
  if (!d || !(rate > 0) || !std::isfinite(rate)) return nullptr;
  const auto* map = static_cast<const LV2_URID_Map*>(findFeature(features, LV2_URID__map));
  if (!map || !map->map) return nullptr; // a required feature
  try {
    IPlugLV2* p = MakePlug(InstanceInfo{features, d});
    if (!p) return nullptr;
    p->SetSampleRate(rate);
    // No LV2 host offers the plug-in a timer: the module's shared thread ticks every instance.
    p->StartIdleTimer();
    return p;
  } catch (...) {
    return nullptr;
  }
}

void IPlugLV2::lv2Cleanup(LV2_Handle h) { // [instantiation]
  auto* s = static_cast<IPlugLV2*>(h);
  s->StopIdleTimer(); // no tick from the timer thread after this
  delete s;
}

void IPlugLV2::lv2Activate(LV2_Handle h) { // [instantiation]
  static_cast<IPlugLV2*>(h)->OnReset();
}

void IPlugLV2::lv2Deactivate(LV2_Handle) {} // [instantiation]

void IPlugLV2::lv2ConnectPort(LV2_Handle h, uint32_t port, void* data) { // [audio]
  auto* s = static_cast<IPlugLV2*>(h);
  const int ch = s->mChannels;
  if (port < lv2port::kFirstParam + lv2port::kMaxParams) {
    s->mParamPorts[port - lv2port::kFirstParam] = static_cast<const float*>(data);
  } else if (port == lv2port::kEnabled) {
    s->mEnabledPort = static_cast<const float*>(data);
  } else if (port == lv2port::kNotify) {
    s->mNotifyPort = static_cast<LV2_Atom_Sequence*>(data);
  } else if (port >= lv2port::audioIn(0) && port < lv2port::audioIn(ch)) {
    s->mAudioIn[port - lv2port::audioIn(0)] = static_cast<const float*>(data);
  } else if (port >= lv2port::audioOut(ch, 0) && port < lv2port::audioOut(ch, ch)) {
    s->mAudioOut[port - lv2port::audioOut(ch, 0)] = static_cast<float*>(data);
  }
}

// ---- run ------------------------------------------------------------------------------------------

void IPlugLV2::lv2Run(LV2_Handle h, uint32_t nFrames) { // [audio]
  static_cast<IPlugLV2*>(h)->run(nFrames);
}

// A control port's value becomes the parameter's when it changes, so a value the state restored
// stays until the host moves the port; an unconnected port leaves its parameter alone.
void IPlugLV2::applyControlPorts() noexcept {
  for (uint32_t i = 0; i < lv2port::kMaxParams; ++i) {
    const float* port = mParamPorts[i];
    if (!port) continue;
    const float v = *port;
    if (v == mLastPortValue[i]) continue;
    mLastPortValue[i] = v;
    if (IParam* param = GetParam(int(i))) param->Set(double(v)); // limited to the range; NaN ignored
  }
}

// The notify port holds an empty sequence, or the one state:StateChanged event asked for. The host
// sets the buffer's capacity as the atom's size before every run; a notice that does not fit waits.
void IPlugLV2::writeNotify() noexcept {
  LV2_Atom_Sequence* seq = mNotifyPort;
  if (!seq) return;
  const uint32_t capacity = seq->atom.size;
  if (capacity < sizeof(LV2_Atom_Sequence_Body)) return;
  seq->atom.type = mUrids.atomSequence;
  seq->atom.size = sizeof(LV2_Atom_Sequence_Body);
  seq->body.unit = 0;
  seq->body.pad = 0;
  if (!mStateChangedPending.exchange(false, std::memory_order_acq_rel)) return;
  struct Notice {
    LV2_Atom_Event event;
    LV2_Atom_Object_Body object;
  };
  static_assert(sizeof(Notice) % 8 == 0, "events are 64-bit aligned");
  if (capacity < sizeof(LV2_Atom_Sequence_Body) + sizeof(Notice)) {
    mStateChangedPending.store(true, std::memory_order_release);
    return;
  }
  Notice n{};
  n.event.time.frames = 0;
  n.event.body.size = sizeof(LV2_Atom_Object_Body);
  n.event.body.type = mUrids.atomObject;
  n.object.id = 0;
  n.object.otype = mUrids.stateChanged;
  std::memcpy(reinterpret_cast<uint8_t*>(&seq->body) + sizeof(LV2_Atom_Sequence_Body), &n, sizeof n);
  seq->atom.size += sizeof n;
}

void IPlugLV2::bypassCopy(const float* const* in, float* const* out, int nFrames) noexcept {
  for (int c = 0; c < mChannels; ++c) {
    if (!out[c]) continue;
    if (in[c])
      std::memmove(out[c], in[c], size_t(nFrames) * sizeof(float));
    else
      std::fill(out[c], out[c] + nFrames, 0.0f);
  }
}

void IPlugLV2::run(uint32_t nFrames) noexcept {
  writeNotify();
  applyControlPorts();
  if (nFrames == 0) return;
  const int n = int(std::min<uint32_t>(nFrames, 1u << 30));
  // The ports as they are connected for this run: a stereo instance without its second input (or
  // output) runs as one with a mono input (or output); missing channels read silence or are
  // written into scratch.
  const float* in[ProcessBuffers::kMaxChannels] = {mAudioIn[0], mChannels > 1 ? mAudioIn[1] : nullptr};
  float* out[ProcessBuffers::kMaxChannels] = {mAudioOut[0], mChannels > 1 ? mAudioOut[1] : nullptr};
  if (mEnabledPort && *mEnabledPort < 0.5f) { // lv2:enabled off: the host's bypass
    bypassCopy(in, out, n);
    return;
  }
  const int nIn = in[1] ? 2 : 1;
  const int nOut = out[1] ? 2 : 1;
  SetChannelConnections(kInput, nIn);
  SetChannelConnections(kOutput, nOut);
  mBuffers.processFloat(*this, in, nIn, out, nOut, n);
}

// ---- state: the same bytes as the other formats' saved state, in one property ---------------------

LV2_State_Status IPlugLV2::stateSave(LV2_Handle h, LV2_State_Store_Function store, LV2_State_Handle handle,
                                     uint32_t /*flags*/, const LV2_Feature* const* /*features*/) { // [state]
  auto* s = static_cast<IPlugLV2*>(h);
  if (!store) return LV2_STATE_ERR_UNKNOWN;
  IByteChunk chunk; // allocates
  if (!s->SerializeState(chunk)) return LV2_STATE_ERR_UNKNOWN;
  return store(handle, s->mUrids.stateKey, chunk.GetData(), size_t(chunk.Size()), s->mUrids.atomChunk,
               LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE);
}

// A value that is missing, of another type, too large or not ours is refused before anything is
// applied; what is ours is read as tolerantly as the other formats read it.
LV2_State_Status IPlugLV2::stateRestore(LV2_Handle h, LV2_State_Retrieve_Function retrieve,
                                        LV2_State_Handle handle, uint32_t /*flags*/,
                                        const LV2_Feature* const* /*features*/) { // [instantiation]
  auto* s = static_cast<IPlugLV2*>(h);
  if (!retrieve) return LV2_STATE_ERR_UNKNOWN;
  size_t size = 0;
  uint32_t type = 0, valueFlags = 0;
  const void* data = retrieve(handle, s->mUrids.stateKey, &size, &type, &valueFlags);
  if (!data) return LV2_STATE_ERR_NO_PROPERTY;
  if (type != s->mUrids.atomChunk) return LV2_STATE_ERR_BAD_TYPE;
  if (size > size_t(kMaxStateBytes)) return LV2_STATE_ERR_UNKNOWN;
  IByteChunk chunk; // allocates
  if (chunk.PutBytes(data, int(size)) < 0) return LV2_STATE_ERR_UNKNOWN;
  if (s->UnserializeState(chunk, 0) < 0) return LV2_STATE_ERR_UNKNOWN;
  return LV2_STATE_SUCCESS;
}

// ---- the editor's changes, waiting for the UI's idle turn -----------------------------------------

namespace {
uint32_t bitOf(int idx) noexcept {
  return (idx >= 0 && idx < int(lv2port::kMaxParams)) ? 1u << idx : 0;
}
} // namespace

void IPlugLV2::BeginInformHostOfParamChange(int idx) {
  const uint32_t bit = bitOf(idx);
  mUIHeld.fetch_or(bit, std::memory_order_relaxed);
  mUIBegan.fetch_or(bit, std::memory_order_release);
}

void IPlugLV2::InformHostOfParamChange(int idx, double /*normalized*/) {
  const uint32_t bit = bitOf(idx);
  if (!bit) return;
  mUIValue[idx].store(float(GetParam(idx)->Value()), std::memory_order_relaxed);
  mUIDirty.fetch_or(bit, std::memory_order_release);
}

void IPlugLV2::EndInformHostOfParamChange(int idx) {
  const uint32_t bit = bitOf(idx);
  mUIHeld.fetch_and(~bit, std::memory_order_relaxed);
  mUIEnded.fetch_or(bit, std::memory_order_release);
}

IPlugLV2::UIEdits IPlugLV2::TakeUIEdits() noexcept {
  UIEdits e;
  e.ended = mUIEnded.exchange(0, std::memory_order_acq_rel);
  e.began = mUIBegan.exchange(0, std::memory_order_acq_rel);
  e.dirty = mUIDirty.exchange(0, std::memory_order_acq_rel);
  for (uint32_t i = 0; i < lv2port::kMaxParams; ++i)
    if (e.dirty & (1u << i)) e.value[i] = mUIValue[i].load(std::memory_order_relaxed);
  return e;
}

void IPlugLV2::UIPortValue(uint32_t port, float value) noexcept {
  if (port >= lv2port::kFirstParam + lv2port::kMaxParams || !std::isfinite(value)) return;
  const int idx = int(port - lv2port::kFirstParam);
  if (mUIHeld.load(std::memory_order_relaxed) & bitOf(idx)) return;
  if (IParam* p = GetParam(idx)) p->Set(double(value)); // limited to the range
}

bool IPlugLV2::EditorResizeFromUI(int w, int h, bool /*needsPlatformResize*/) {
  if (w < 1 || h < 1) return false;
  SetEditorSize(w, h);
  if (!mUIHostResizes.load(std::memory_order_relaxed)) return false;
  mUIResize.store((uint64_t(uint32_t(w)) << 32) | uint32_t(h), std::memory_order_release);
  return true;
}

bool IPlugLV2::TakeUIResize(int& w, int& h) noexcept {
  const uint64_t size = mUIResize.exchange(0, std::memory_order_acq_rel);
  if (size == 0) return false;
  w = int(size >> 32);
  h = int(size & 0xFFFFFFFFu);
  return true;
}

const void* IPlugLV2::lv2ExtensionData(const char* uri) {
  static const LV2_State_Interface kState = {stateSave, stateRestore};
  if (uri && std::strcmp(uri, LV2_STATE__interface) == 0) return &kState;
  return nullptr;
}

} // namespace iplug
