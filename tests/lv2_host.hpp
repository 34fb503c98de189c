// A small LV2 host for the tests, on lilv: the built Kelvorra.lv2 loaded as hosts load it, a URID
// map, instances with their port buffers, and the state interface called with the test's own
// store and retrieve functions.
#pragma once

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/options/options.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#ifndef KELVORRA_LV2_BUNDLE
#error "KELVORRA_LV2_BUNDLE must name the built bundle"
#endif

namespace test::lv2 {

inline const char* const kStereo = "https://ravoaudio.com/lv2/kelvorra/stereo";
inline const char* const kMono = "https://ravoaudio.com/lv2/kelvorra/mono";
inline const char* const kStateKey = "https://ravoaudio.com/lv2/kelvorra#state";

// The host's URID map and unmap (any thread).
class UridMap {
public:
  UridMap() {
    mMap.handle = this;
    mMap.map = [](LV2_URID_Map_Handle h, const char* uri) { return static_cast<UridMap*>(h)->map(uri); };
    mUnmap.handle = this;
    mUnmap.unmap = [](LV2_URID_Unmap_Handle h, LV2_URID u) { return static_cast<UridMap*>(h)->unmap(u); };
  }
  LV2_URID map(const char* uri) {
    std::lock_guard<std::mutex> lock(mLock);
    for (size_t i = 0; i < mUris.size(); ++i)
      if (mUris[i] == uri) return LV2_URID(i + 1);
    mUris.emplace_back(uri);
    return LV2_URID(mUris.size());
  }
  const char* unmap(LV2_URID u) {
    std::lock_guard<std::mutex> lock(mLock);
    return u >= 1 && u <= mUris.size() ? mUris[u - 1].c_str() : nullptr;
  }
  LV2_URID_Map* mapFeature() { return &mMap; }
  LV2_URID_Unmap* unmapFeature() { return &mUnmap; }

private:
  std::mutex mLock;
  std::deque<std::string> mUris; // a deque: unmapped strings never move
  LV2_URID_Map mMap{};
  LV2_URID_Unmap mUnmap{};
};

// The world with the built bundle alone (no LV2_PATH scan).
struct World {
  LilvWorld* world = lilv_world_new();
  LilvNode* bundle = nullptr;
  World() {
    bundle = lilv_new_file_uri(world, nullptr, (std::string(KELVORRA_LV2_BUNDLE) + "/").c_str());
    lilv_world_load_bundle(world, bundle);
  }
  ~World() {
    lilv_node_free(bundle);
    lilv_world_free(world);
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;
  const LilvPlugin* plugin(const char* uri) const {
    LilvNode* u = lilv_new_uri(world, uri);
    const LilvPlugin* p = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), u);
    lilv_node_free(u);
    return p;
  }
  LilvNode* uri(const char* s) const { return lilv_new_uri(world, s); }
};

// One instance with a buffer for every port; connect() connects the ports a test names.
struct Instance {
  static constexpr uint32_t kNotifyCapacity = 4096;
  static constexpr uint32_t kParams = 5, kEnabled = 5, kNotify = 6, kFirstAudio = 7;

  UridMap& urids;
  int channels = 2;
  LilvInstance* inst = nullptr;
  float control[6] = {0, -18, -25, -1, 4, 1};
  alignas(8) uint8_t notify[kNotifyCapacity] = {};
  std::vector<float> in[2], out[2];
  int32_t maxBlock = 0;
  LV2_URID chunkType = 0;
  LV2_Options_Option options[2] = {};
  LV2_Feature mapF{}, unmapF{}, optionsF{};
  const LV2_Feature* features[4] = {};

  // maxBlock > 0: the host offers bufsz:maxBlockLength through its options.
  Instance(const World& w, UridMap& m, const char* uri, double rate, int maxBlockLength = 0)
      : urids(m), channels(std::strcmp(uri, kMono) == 0 ? 1 : 2), maxBlock(maxBlockLength),
        chunkType(m.map(LV2_ATOM__Chunk)) {
    mapF = {LV2_URID__map, m.mapFeature()};
    unmapF = {LV2_URID__unmap, m.unmapFeature()};
    int n = 0;
    features[n++] = &mapF;
    features[n++] = &unmapF;
    if (maxBlock > 0) {
      options[0] = {LV2_OPTIONS_INSTANCE, 0,        m.map(LV2_BUF_SIZE__maxBlockLength), sizeof(int32_t),
                    m.map(LV2_ATOM__Int), &maxBlock};
      optionsF = {LV2_OPTIONS__options, options};
      features[n++] = &optionsF;
    }
    features[n] = nullptr;
    if (const LilvPlugin* p = w.plugin(uri)) inst = lilv_plugin_instantiate(p, rate, features);
  }
  ~Instance() {
    if (inst) lilv_instance_free(inst);
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  uint32_t audioIn(int c) const { return kFirstAudio + uint32_t(c); }
  uint32_t audioOut(int c) const { return kFirstAudio + uint32_t(channels + c); }

  // Connects every port to this record's buffers (audio of n frames).
  void connectAll(int n) {
    for (uint32_t i = 0; i <= kEnabled; ++i) lilv_instance_connect_port(inst, i, &control[i]);
    lilv_instance_connect_port(inst, kNotify, notify);
    for (int c = 0; c < channels; ++c) {
      in[c].resize(size_t(n));
      out[c].resize(size_t(n));
      lilv_instance_connect_port(inst, audioIn(c), in[c].data());
      lilv_instance_connect_port(inst, audioOut(c), out[c].data());
    }
  }
  void disconnect(uint32_t port) { lilv_instance_connect_port(inst, port, nullptr); }

  // The notify buffer gets its capacity, as a host sets it before every run.
  void prime(uint32_t notifyCapacity = kNotifyCapacity) {
    auto* seq = reinterpret_cast<LV2_Atom*>(notify);
    seq->size = notifyCapacity - sizeof(LV2_Atom);
    seq->type = chunkType;
  }
  // One run of n frames.
  void run(int n, uint32_t notifyCapacity = kNotifyCapacity) {
    prime(notifyCapacity);
    lilv_instance_run(inst, uint32_t(n));
  }
  // Events on the notify port after the last run whose object type is otype.
  int notices(const char* otype) {
    const auto* seq = reinterpret_cast<const LV2_Atom_Sequence*>(notify);
    if (seq->atom.type != urids.map(LV2_ATOM__Sequence)) return -1;
    int count = 0;
    LV2_ATOM_SEQUENCE_FOREACH(seq, ev) {
      if (ev->body.type != urids.map(LV2_ATOM__Object)) continue;
      const auto* obj = reinterpret_cast<const LV2_Atom_Object*>(&ev->body);
      if (obj->body.otype == urids.map(otype)) ++count;
    }
    return count;
  }

  const LV2_State_Interface* stateInterface() const {
    return static_cast<const LV2_State_Interface*>(
        lilv_instance_get_extension_data(inst, LV2_STATE__interface));
  }

  // One property as a host keeps it.
  struct Property {
    uint32_t key = 0, type = 0, flags = 0;
    std::vector<uint8_t> value;
  };
  // Saves through the state interface; the properties stored, in order.
  LV2_State_Status save(std::vector<Property>& props) {
    props.clear();
    const auto store = [](LV2_State_Handle h, uint32_t key, const void* value, size_t size, uint32_t type,
                          uint32_t flags) {
      auto* out = static_cast<std::vector<Property>*>(h);
      const auto* b = static_cast<const uint8_t*>(value);
      out->push_back({key, type, flags, std::vector<uint8_t>(b, b + size)});
      return LV2_STATE_SUCCESS;
    };
    return stateInterface()->save(lilv_instance_get_handle(inst), store, &props, LV2_STATE_IS_POD, features);
  }
  // The saved bytes alone (empty when the save failed or stored something else).
  std::vector<uint8_t> saveBytes() {
    std::vector<Property> props;
    if (save(props) != LV2_STATE_SUCCESS || props.size() != 1) return {};
    return props[0].value;
  }
  // Restores from the given properties.
  LV2_State_Status restore(const std::vector<Property>& props) {
    const auto retrieve = [](LV2_State_Handle h, uint32_t key, size_t* size, uint32_t* type,
                             uint32_t* flags) -> const void* {
      for (const Property& p : *static_cast<const std::vector<Property>*>(h))
        if (p.key == key) {
          if (size) *size = p.value.size();
          if (type) *type = p.type;
          if (flags) *flags = p.flags;
          return p.value.empty() ? static_cast<const void*>("") : p.value.data();
        }
      return nullptr;
    };
    return stateInterface()->restore(lilv_instance_get_handle(inst), retrieve,
                                     const_cast<std::vector<Property>*>(&props), 0, features);
  }
  LV2_State_Status restoreBytes(const std::vector<uint8_t>& bytes) {
    return restore({{urids.map(kStateKey), urids.map(LV2_ATOM__Chunk),
                     LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, bytes}});
  }
};

} // namespace test::lv2
