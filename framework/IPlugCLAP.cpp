#include "framework/IPlugCLAP.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

namespace iplug {

IPlugCLAP::IPlugCLAP(const Config& config, const InstanceInfo& info)
    : IPlugAPIBase(config, info), mHost(static_cast<const clap_host*>(info.pHost)) {
  mPlugin.desc = static_cast<const clap_plugin_descriptor*>(info.pDesc);
  mPlugin.plugin_data = this;
  mPlugin.init = clapInit;
  mPlugin.destroy = clapDestroy;
  mPlugin.activate = clapActivate;
  mPlugin.deactivate = clapDeactivate;
  mPlugin.start_processing = clapStartProcessing;
  mPlugin.stop_processing = clapStopProcessing;
  mPlugin.reset = clapReset;
  mPlugin.process = clapProcess;
  mPlugin.get_extension = clapGetExtension;
  mPlugin.on_main_thread = clapOnMainThread;
  if (mHost && mHost->name) SetHost(mHost->name, 0);
}

IPlugCLAP::~IPlugCLAP() = default;

bool IPlugCLAP::requestHostCallback() const noexcept {
  if (!mHost || !mHost->request_callback) return false;
  mHost->request_callback(mHost);
  return true;
}

bool IPlugCLAP::markHostDirty() const noexcept {
  if (!mHost || !mHost->get_extension) return false;
  const auto* state = static_cast<const clap_host_state*>(mHost->get_extension(mHost, CLAP_EXT_STATE));
  if (!state || !state->mark_dirty) return false;
  state->mark_dirty(mHost);
  return true;
}

// ---- clap_plugin --------------------------------------------------------------------------------

bool IPlugCLAP::clapInit(const clap_plugin* p) { // [main-thread]
  IPlugCLAP* s = self(p);
  if (s->mHost && s->mHost->get_extension) {
    s->mHostGui = static_cast<const clap_host_gui*>(s->mHost->get_extension(s->mHost, CLAP_EXT_GUI));
    s->mHostParams = static_cast<const clap_host_params*>(s->mHost->get_extension(s->mHost, CLAP_EXT_PARAMS));
    s->mHostTimer = static_cast<const clap_host_timer_support*>(
        s->mHost->get_extension(s->mHost, CLAP_EXT_TIMER_SUPPORT));
  }
  // The idle tick: the host's main-thread timer where it offers one, else our own thread. A host
  // may accept the timer and still not run it (qtractor runs plug-in timers only while some
  // editor is open): our thread watches it and stands in while it is silent.
  if (s->mHostTimer && s->mHostTimer->register_timer &&
      s->mHostTimer->register_timer(s->mHost, uint32_t(kIdlePeriodMs), &s->mTimerId)) {
    s->StartIdleWatchdog();
    return true;
  }
  s->mTimerId = CLAP_INVALID_ID;
  s->StartIdleTimer();
  return true;
}

void IPlugCLAP::clapDestroy(const clap_plugin* p) { // [main-thread]
  IPlugCLAP* s = self(p);
  s->StopIdleTimer(); // the private thread, or the host timer's watchdog: no tick from it after this
  if (s->mGuiCreated) guiDestroy(p); // a host that destroys the plug-in with its editor open
  if (s->mTimerId != CLAP_INVALID_ID) {
    if (s->mHostTimer && s->mHostTimer->unregister_timer)
      s->mHostTimer->unregister_timer(s->mHost, s->mTimerId);
    s->mTimerId = CLAP_INVALID_ID;
  }
  delete s;
}

bool IPlugCLAP::clapActivate(const clap_plugin* p, double sampleRate, uint32_t /*minFrames*/,
                             uint32_t maxFrames) {
  IPlugCLAP* s = self(p); // [main-thread]
  if (!(sampleRate > 0) || !std::isfinite(sampleRate)) return false;
  s->SetSampleRate(sampleRate);
  const int block = int(std::clamp<uint32_t>(maxFrames, 1, 1u << 20));
  s->SetBlockSize(block);
  s->mBuffers.prepare(block); // allocates: never while processing
  s->OnReset();
  s->mActive = true;
  return true;
}

void IPlugCLAP::clapDeactivate(const clap_plugin* p) {
  self(p)->mActive = false;
} // [main-thread]
bool IPlugCLAP::clapStartProcessing(const clap_plugin* p) { // [audio-thread]
  self(p)->mAsleep.store(false);                            // the host processes it again
  return true;
}
void IPlugCLAP::clapStopProcessing(const clap_plugin*) {} // [audio-thread]
void IPlugCLAP::clapReset(const clap_plugin* p) {
  self(p)->OnReset();
} // [audio-thread]

void IPlugCLAP::applyParamEvents(const clap_input_events* in) noexcept {
  if (!in || !in->size || !in->get) return;
  const uint32_t n = in->size(in);
  for (uint32_t i = 0; i < n; ++i) { // in order: the last value of a parameter wins
    const clap_event_header* h = in->get(in, i);
    if (!h || h->space_id != CLAP_CORE_EVENT_SPACE_ID || h->type != CLAP_EVENT_PARAM_VALUE ||
        h->size < sizeof(clap_event_param_value))
      continue;
    const auto* ev = reinterpret_cast<const clap_event_param_value*>(h);
    if (IParam* param = GetParam(int(ev->param_id)))
      param->Set(ev->value); // limited to range and step; NaN is ignored
  }
}

clap_process_status IPlugCLAP::clapProcess(const clap_plugin* p, const clap_process* pr) { // [audio-thread]
  IPlugCLAP* s = self(p);
  if (!pr) return CLAP_PROCESS_ERROR;
  s->applyParamEvents(pr->in_events);
  s->sendUIEvents(pr->out_events);
  if (pr->frames_count == 0 || pr->audio_inputs_count < 1 || pr->audio_outputs_count < 1)
    return CLAP_PROCESS_CONTINUE;
  const clap_audio_buffer& in = pr->audio_inputs[0];
  clap_audio_buffer& out = pr->audio_outputs[0];
  const int nIn = int(std::min<uint32_t>(in.channel_count, 2));
  const int nOut = int(std::min<uint32_t>(out.channel_count, 2));
  if (nIn < 1 || nOut < 1) return CLAP_PROCESS_CONTINUE;
  s->SetChannelConnections(kInput, nIn);
  s->SetChannelConnections(kOutput, nOut);
  const int n = int(std::min<uint32_t>(pr->frames_count, 1u << 30));
  s->mAsleep.store(false, std::memory_order_relaxed);
  // A constant input channel whose first sample is +0.0 is silent without a look at the rest.
  uint64_t silentIn = 0;
  for (int c = 0; c < nIn; ++c)
    if ((in.constant_mask >> c & 1u) &&
        (in.data64 ? in.data64[c] && ProcessBuffers::allZero(in.data64[c], 1)
                   : in.data32 && in.data32[c] && ProcessBuffers::allZero(in.data32[c], 1)))
      silentIn |= uint64_t(1) << c;
  uint32_t zeroOut = 0;
  if (in.data64 && out.data64) {
    zeroOut = s->mBuffers.processDouble(*s, in.data64, nIn, out.data64, nOut, n, silentIn);
  } else if (in.data32 && out.data32) {
    zeroOut = s->mBuffers.processFloat(*s, in.data32, nIn, out.data32, nOut, n, silentIn);
  } else {
    return CLAP_PROCESS_ERROR;
  }
  const uint64_t allOut = (uint64_t(1) << nOut) - 1;
  for (uint32_t i = 0; i < pr->audio_outputs_count; ++i) pr->audio_outputs[i].constant_mask = 0;
  out.constant_mask = zeroOut & allOut; // all zero: constant
  if ((zeroOut & allOut) != allOut) return CLAP_PROCESS_CONTINUE;
  // Silent in and out: sleep when more silence would change nothing. Marked asleep first, then
  // asked, so that a wake-up request made meanwhile is either seen by Quiescent or sees the mark.
  s->mAsleep.store(true);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (s->Quiescent()) return CLAP_PROCESS_SLEEP;
  s->mAsleep.store(false, std::memory_order_relaxed);
  return CLAP_PROCESS_CONTINUE;
}

void IPlugCLAP::WakeProcessing() noexcept {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!mAsleep.load()) return;
  if (mAsleep.exchange(false) && mHost && mHost->request_process) mHost->request_process(mHost);
}

void IPlugCLAP::clapOnMainThread(const clap_plugin* p) { // [main-thread]
  IPlugCLAP* s = self(p);
  s->deliverEditorResize();
  if (s->mRescanAfterLoad) {
    s->mRescanAfterLoad = false;
    s->mHostParams->rescan(s->mHost, CLAP_PARAM_RESCAN_VALUES);
  }
  s->onMainThread();
}

// ---- audio ports: one main input and one main output, stereo or mono as the host selects -----
// A host that never selects gets stereo and may still hand one channel; one that wants mono to
// mono selects the mono configuration while the plug-in is deactivated.

namespace {

struct PortConfig {
  clap_id id;
  const char* name;
  uint32_t channels;
};
constexpr PortConfig kPortConfigs[] = {{0, "Stereo", 2}, {1, "Mono", 1}};

const char* portType(uint32_t channels) {
  return channels == 1 ? CLAP_PORT_MONO : CLAP_PORT_STEREO;
}

} // namespace

uint32_t IPlugCLAP::portsCount(const clap_plugin*, bool) {
  return 1;
}

bool IPlugCLAP::portsGet(const clap_plugin* p, uint32_t index, bool isInput, clap_audio_port_info* info) {
  if (index != 0 || !info) return false;
  std::memset(info, 0, sizeof *info);
  info->id = isInput ? 0 : 1;
  std::snprintf(info->name, sizeof info->name, "%s", isInput ? "Input" : "Output");
  info->flags = CLAP_AUDIO_PORT_IS_MAIN | CLAP_AUDIO_PORT_SUPPORTS_64BITS;
  info->channel_count = self(p)->mPortChannels;
  info->port_type = portType(info->channel_count);
  info->in_place_pair = isInput ? 1 : 0;
  return true;
}

uint32_t IPlugCLAP::portsConfigCount(const clap_plugin*) {
  return uint32_t(std::size(kPortConfigs));
} // [main-thread]

bool IPlugCLAP::portsConfigGet(const clap_plugin*, uint32_t index, clap_audio_ports_config_t* config) {
  if (index >= std::size(kPortConfigs) || !config) return false; // [main-thread]
  const PortConfig& c = kPortConfigs[index];
  std::memset(config, 0, sizeof *config);
  config->id = c.id;
  std::snprintf(config->name, sizeof config->name, "%s", c.name);
  config->input_port_count = config->output_port_count = 1;
  config->has_main_input = config->has_main_output = true;
  config->main_input_channel_count = config->main_output_channel_count = c.channels;
  config->main_input_port_type = config->main_output_port_type = portType(c.channels);
  return true;
}

bool IPlugCLAP::portsConfigSelect(const clap_plugin* p, clap_id configId) { // [main-thread]
  IPlugCLAP* s = self(p);
  if (s->mActive) return false; // CLAP allows it only while deactivated
  for (const PortConfig& c : kPortConfigs)
    if (c.id == configId) {
      s->mPortChannels = c.channels;
      return true;
    }
  return false;
}

// ---- params -----------------------------------------------------------------------------------

uint32_t IPlugCLAP::paramsCount(const clap_plugin* p) {
  return uint32_t(self(p)->NParams());
}

bool IPlugCLAP::paramsInfo(const clap_plugin* p, uint32_t index, clap_param_info* info) {
  const IParam* param = self(p)->GetParam(int(index));
  if (!param || !info) return false;
  std::memset(info, 0, sizeof *info);
  info->id = index;
  info->flags = CLAP_PARAM_IS_AUTOMATABLE | (param->IsStepped() ? CLAP_PARAM_IS_STEPPED : 0);
  std::snprintf(info->name, sizeof info->name, "%s", param->GetName());
  std::snprintf(info->module, sizeof info->module, "%s", param->GetGroup());
  info->min_value = param->GetMin();
  info->max_value = param->GetMax();
  info->default_value = param->GetDefault();
  return true;
}

bool IPlugCLAP::paramsValue(const clap_plugin* p, clap_id id, double* value) {
  const IParam* param = self(p)->GetParam(int(id));
  if (!param || !value) return false;
  *value = param->Value();
  return true;
}

bool IPlugCLAP::paramsValueToText(const clap_plugin* p, clap_id id, double value, char* display,
                                  uint32_t size) {
  const IParam* param = self(p)->GetParam(int(id));
  if (!param || !display || size == 0) return false;
  std::string text;
  param->GetDisplay(param->Constrain(value), text);
  if (*param->GetLabel()) text += std::string(" ") + param->GetLabel();
  std::snprintf(display, size, "%s", text.c_str());
  return true;
}

bool IPlugCLAP::paramsTextToValue(const clap_plugin* p, clap_id id, const char* display, double* value) {
  const IParam* param = self(p)->GetParam(int(id));
  double v = 0;
  if (!param || !value || !param->StringToValue(display, v)) return false;
  *value = param->Constrain(v);
  return true;
}

void IPlugCLAP::paramsFlush(const clap_plugin* p, const clap_input_events* in,
                            const clap_output_events* out) {
  self(p)->applyParamEvents(in);
  self(p)->sendUIEvents(out);
}

// ---- changes from the editor ----------------------------------------------------------------------

void IPlugCLAP::queueUIEvent(uint16_t type, int idx, double value) noexcept {
  if (idx < 0 || idx >= NParams()) return;
  const uint32_t head = mUIHead.load(std::memory_order_relaxed);
  if (head - mUITail.load(std::memory_order_acquire) >= kUIQueueSize) return; // full
  mUIQueue[head % kUIQueueSize] = UIEvent{type, uint32_t(idx), value};
  mUIHead.store(head + 1, std::memory_order_release);
  // Outside processing the host delivers them through a flush.
  if (mHostParams && mHostParams->request_flush) mHostParams->request_flush(mHost);
}

void IPlugCLAP::sendUIEvents(const clap_output_events* out) noexcept {
  if (!out || !out->try_push) return;
  uint32_t tail = mUITail.load(std::memory_order_relaxed);
  const uint32_t head = mUIHead.load(std::memory_order_acquire);
  for (; tail != head; ++tail) {
    const UIEvent& e = mUIQueue[tail % kUIQueueSize];
    bool pushed = false;
    if (e.type == CLAP_EVENT_PARAM_VALUE) {
      clap_event_param_value ev{};
      ev.header = {sizeof ev, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
      ev.param_id = e.param;
      ev.note_id = ev.port_index = ev.channel = ev.key = -1;
      ev.value = e.value;
      pushed = out->try_push(out, &ev.header);
    } else {
      clap_event_param_gesture ev{};
      ev.header = {sizeof ev, 0, CLAP_CORE_EVENT_SPACE_ID, e.type, 0};
      ev.param_id = e.param;
      pushed = out->try_push(out, &ev.header);
    }
    if (!pushed) break; // the host's list is full: the rest go next time
  }
  mUITail.store(tail, std::memory_order_release);
}

void IPlugCLAP::BeginInformHostOfParamChange(int idx) {
  queueUIEvent(CLAP_EVENT_PARAM_GESTURE_BEGIN, idx, 0);
}

void IPlugCLAP::InformHostOfParamChange(int idx, double /*normalized*/) {
  if (const IParam* param = GetParam(idx)) queueUIEvent(CLAP_EVENT_PARAM_VALUE, idx, param->Value());
}

void IPlugCLAP::EndInformHostOfParamChange(int idx) {
  queueUIEvent(CLAP_EVENT_PARAM_GESTURE_END, idx, 0);
}

// ---- gui: a child window of the host's window (X11; Win32 on Windows) -----------------------------

namespace {
#ifdef _WIN32
constexpr const char* kWindowApi = CLAP_WINDOW_API_WIN32;
void* parentOf(const clap_window_t* w) {
  return w->win32;
}
#else
constexpr const char* kWindowApi = CLAP_WINDOW_API_X11;
void* parentOf(const clap_window_t* w) {
  return reinterpret_cast<void*>(w->x11);
}
#endif
} // namespace

bool IPlugCLAP::EditorResizeFromUI(int w, int h, bool /*needsPlatformResize*/) {
  if (w < 1 || h < 1) return false;
  SetEditorSize(w, h);
  if (!mHostGui || !mHostGui->request_resize) return false;
  mPendingResize.store((uint64_t(uint32_t(w)) << 32) | uint32_t(h), std::memory_order_release);
  // The next timer tick hands it over; the callback may come sooner (or, in some hosts, never).
  if (requestHostCallback() || IdleOnHostTimer()) return true;
  mPendingResize.store(0, std::memory_order_relaxed);
  return mHostGui->request_resize(mHost, uint32_t(w), uint32_t(h));
}

void IPlugCLAP::deliverEditorResize() {
  const uint64_t size = mPendingResize.exchange(0, std::memory_order_acq_rel);
  if (size == 0 || !mGuiCreated || !mHostGui || !mHostGui->request_resize) return;
  mHostGui->request_resize(mHost, uint32_t(size >> 32), uint32_t(size & 0xFFFFFFFFu));
}

bool IPlugCLAP::guiIsApiSupported(const clap_plugin*, const char* api, bool isFloating) {
  return api && !std::strcmp(api, kWindowApi) && !isFloating;
}

bool IPlugCLAP::guiGetPreferredApi(const clap_plugin*, const char** api, bool* isFloating) {
  if (api) *api = kWindowApi;
  if (isFloating) *isFloating = false;
  return true;
}

bool IPlugCLAP::guiCreate(const clap_plugin* p, const char* api, bool isFloating) {
  IPlugCLAP* s = self(p);
  if (!s->GetConfig().plugHasUI || !guiIsApiSupported(p, api, isFloating)) return false;
  s->mGuiCreated = true; // the window itself opens in set_parent
  return true;
}

void IPlugCLAP::guiDestroy(const clap_plugin* p) {
  IPlugCLAP* s = self(p);
  s->CloseWindow();
  s->mGuiCreated = false;
  s->mPendingResize.store(0, std::memory_order_relaxed); // the closed editor's, not the next one's
}

// The panel is drawn to fit whatever size the host gives; there is nothing to scale by hand.
bool IPlugCLAP::guiSetScale(const clap_plugin*, double scale) {
  return scale > 0;
}

bool IPlugCLAP::guiGetSize(const clap_plugin* p, uint32_t* width, uint32_t* height) {
  if (!width || !height) return false;
  *width = uint32_t(std::max(self(p)->GetEditorWidth(), 1));
  *height = uint32_t(std::max(self(p)->GetEditorHeight(), 1));
  return true;
}

bool IPlugCLAP::guiCanResize(const clap_plugin*) {
  return true;
}

bool IPlugCLAP::guiGetResizeHints(const clap_plugin* p, clap_gui_resize_hints_t* hints) {
  if (!hints) return false;
  hints->can_resize_horizontally = true;
  hints->can_resize_vertically = true;
  hints->preserve_aspect_ratio = true;
  hints->aspect_ratio_width = uint32_t(std::max(self(p)->GetConfig().plugWidth, 1));
  hints->aspect_ratio_height = uint32_t(std::max(self(p)->GetConfig().plugHeight, 1));
  return true;
}

bool IPlugCLAP::guiAdjustSize(const clap_plugin* p, uint32_t* width, uint32_t* height) {
  if (!width || !height) return false;
  int w = int(std::min<uint32_t>(*width, 1u << 20)), h = int(std::min<uint32_t>(*height, 1u << 20));
  self(p)->ConstrainEditorResize(w, h);
  *width = uint32_t(std::max(w, 1));
  *height = uint32_t(std::max(h, 1));
  return true;
}

// The host resized its window; the editor follows the window by itself.
bool IPlugCLAP::guiSetSize(const clap_plugin* p, uint32_t width, uint32_t height) {
  if (width < 1 || height < 1) return false;
  self(p)->SetEditorSize(int(std::min<uint32_t>(width, 1u << 20)), int(std::min<uint32_t>(height, 1u << 20)));
  return true;
}

bool IPlugCLAP::guiSetParent(const clap_plugin* p, const clap_window_t* window) {
  IPlugCLAP* s = self(p);
  if (!s->mGuiCreated || !window || !window->api || std::strcmp(window->api, kWindowApi) != 0 ||
      !parentOf(window))
    return false;
  return s->OpenWindow(parentOf(window)) != nullptr; // null: no X server
}

bool IPlugCLAP::guiSetTransient(const clap_plugin*, const clap_window_t*) {
  return false;
} // embedded only
void IPlugCLAP::guiSuggestTitle(const clap_plugin*, const char*) {}
// The editor is a child of the host's window: it shows and hides with that window.
bool IPlugCLAP::guiShow(const clap_plugin* p) {
  return self(p)->mGuiCreated;
}
bool IPlugCLAP::guiHide(const clap_plugin* p) {
  return self(p)->mGuiCreated;
}

// ---- state: short reads and writes are normal for a stream -------------------------------------

bool IPlugCLAP::stateSave(const clap_plugin* p, const clap_ostream* stream) { // [main-thread]
  if (!stream || !stream->write) return false;
  IByteChunk chunk;
  if (!self(p)->SerializeState(chunk)) return false;
  const uint8_t* data = chunk.GetData();
  int64_t left = chunk.Size();
  while (left > 0) {
    const int64_t n = stream->write(stream, data, uint64_t(left));
    if (n <= 0) return false;
    data += n;
    left -= n;
  }
  return true;
}

bool IPlugCLAP::stateLoad(const clap_plugin* p, const clap_istream* stream) { // [main-thread]
  if (!stream || !stream->read) return false;
  IByteChunk chunk;
  uint8_t buf[4096];
  for (;;) {
    const int64_t n = stream->read(stream, buf, sizeof buf);
    if (n < 0) return false;
    if (n == 0) break;
    if (n > int64_t(sizeof buf) || chunk.PutBytes(buf, int(n)) < 0 || chunk.Size() > kMaxStateBytes)
      return false; // refused whole: no state of ours is that big
  }
  IPlugCLAP* s = self(p);
  if (s->UnserializeState(chunk, 0) < 0) return false;
  s->WakeProcessing(); // the restored values reach a sleeping instance's gain
  // The values changed under the host: it is asked to read them again, but from on_main_thread,
  // after its own load has finished, and never with mark_dirty. Told inside its load, qtractor
  // compares the new values with the copy it has not restored yet and marks a freshly opened
  // project modified (it never answers request_callback, so there the rescan does not come).
  s->mRescanAfterLoad = s->mHostParams && s->mHostParams->rescan && s->requestHostCallback();
  return true;
}

void IPlugCLAP::timerTick(const clap_plugin* p, clap_id timerId) { // [main-thread]
  IPlugCLAP* s = self(p);
  if (timerId != s->mTimerId) return;
  s->deliverEditorResize();
  s->HostTimerTick();
}

const void* IPlugCLAP::clapGetExtension(const clap_plugin*, const char* id) {
  static const clap_plugin_audio_ports kPorts = {portsCount, portsGet};
  static const clap_plugin_audio_ports_config kPortsConfig = {portsConfigCount, portsConfigGet,
                                                              portsConfigSelect};
  static const clap_plugin_params kParams = {paramsCount,       paramsInfo,        paramsValue,
                                             paramsValueToText, paramsTextToValue, paramsFlush};
  static const clap_plugin_state kState = {stateSave, stateLoad};
  static const clap_plugin_timer_support kTimer = {timerTick};
  static const clap_plugin_gui kGui = {
      guiIsApiSupported, guiGetPreferredApi, guiCreate,         guiDestroy,    guiSetScale,
      guiGetSize,        guiCanResize,       guiGetResizeHints, guiAdjustSize, guiSetSize,
      guiSetParent,      guiSetTransient,    guiSuggestTitle,   guiShow,       guiHide};
  if (!id) return nullptr;
  if (!std::strcmp(id, CLAP_EXT_AUDIO_PORTS)) return &kPorts;
  if (!std::strcmp(id, CLAP_EXT_AUDIO_PORTS_CONFIG)) return &kPortsConfig;
  if (!std::strcmp(id, CLAP_EXT_PARAMS)) return &kParams;
  if (!std::strcmp(id, CLAP_EXT_STATE)) return &kState;
  if (!std::strcmp(id, CLAP_EXT_TIMER_SUPPORT)) return &kTimer;
  if (!std::strcmp(id, CLAP_EXT_GUI)) return &kGui;
  return nullptr;
}

} // namespace iplug
