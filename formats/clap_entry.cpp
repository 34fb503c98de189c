// The CLAP module: entry, factory and descriptor. Only clap_entry is exported.
#include "core/Kelvorra.hpp"

#include "framework/clap_api.hpp"
#include "kelvorra/Version.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace {

std::mutex& factoryMutex() {  // two instances of this module are never constructed at once
  static std::mutex m;
  return m;
}

const char* const kFeatures[] = {CLAP_PLUGIN_FEATURE_AUDIO_EFFECT, CLAP_PLUGIN_FEATURE_UTILITY,
                                 CLAP_PLUGIN_FEATURE_STEREO, CLAP_PLUGIN_FEATURE_MONO, nullptr};

struct Module {
  std::string path;
  std::unique_ptr<clap_plugin_descriptor> descriptor;
};
Module& module() {
  static Module m;
  return m;
}

clap_plugin_descriptor makeDescriptor() {
  clap_plugin_descriptor d{};
  d.clap_version = CLAP_VERSION_INIT;
  d.id = "com.ravoaudio.kelvorra";
  d.name = KELVORRA_PRODUCT;
  d.vendor = KELVORRA_VENDOR;
  d.url = "";
  d.manual_url = "";
  d.support_url = "";
  d.version = KELVORRA_VERSION;
  d.description = "One-press gain staging - every instance, one button";
  d.features = const_cast<const char**>(kFeatures);  // these headers lack the const
  return d;
}

uint32_t getPluginCount(const clap_plugin_factory*) { return 1; }

const clap_plugin_descriptor* getPluginDescriptor(const clap_plugin_factory*, uint32_t index) {
  return index == 0 ? module().descriptor.get() : nullptr;
}

const clap_plugin* createPlugin(const clap_plugin_factory*, const clap_host* host, const char* id) {
  const clap_plugin_descriptor* d = module().descriptor.get();
  if (!d || !host || !id || std::strcmp(id, d->id) != 0 || !clap_version_is_compatible(host->clap_version))
    return nullptr;
  try {
    iplug::IPlugCLAP* plug = iplug::MakePlug(iplug::InstanceInfo{host, d});
    return plug ? plug->clapPlugin() : nullptr;
  } catch (...) {
    return nullptr;
  }
}

const clap_plugin_factory kFactory = {getPluginCount, getPluginDescriptor, createPlugin};

bool entryInit(const char* path) {
  module().path = path ? path : "";
  module().descriptor = std::make_unique<clap_plugin_descriptor>(makeDescriptor());
  return true;
}

void entryDeinit() {
  module().path.clear();
  module().descriptor.reset();
}

const void* entryGetFactory(const char* id) {
  return (id && std::strcmp(id, CLAP_PLUGIN_FACTORY_ID) == 0) ? &kFactory : nullptr;
}

}  // namespace

iplug::IPlugCLAP* iplug::MakePlug(const iplug::InstanceInfo& info) {
  std::lock_guard<std::mutex> lock(factoryMutex());
  return new Kelvorra(info);
}

#ifdef _WIN32
extern "C" const clap_plugin_entry clap_entry = { // exported by clap.def
#else
extern "C" __attribute__((visibility("default"))) const clap_plugin_entry clap_entry = {
#endif
    CLAP_VERSION_INIT, entryInit, entryDeinit, entryGetFactory};
