// Kelvorra.vst3: the module entry points (Linux: ModuleEntry, ModuleExit; Windows: InitDll,
// ExitDll) and the plug-in factory with its one class. Only those and GetPluginFactory leave the
// module (vst3.map, vst3.def).
//
// Threads: every call here comes on the host's main thread.
#include "core/Kelvorra.hpp"
#include "framework/vst3_interfaces.hpp"
#include "kelvorra/Version.h"

#include <atomic>
#include <cstring>
#include <mutex>

#ifdef _WIN32
#define KELVORRA_EXPORT extern "C" // exported by vst3.def
#else
#define KELVORRA_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

// The class id from the four words 0xF2AEE70D, 0x00DE4F4E, 'Ravo', 'Rakl', in the byte order of
// the SDK's inline UIDs on non-COM platforms (each word big-endian, one after the other).
constexpr v3_tuid kClassId = V3_ID(0xF2AEE70D, 0x00DE4F4E, iplug::fourCC("Ravo"), iplug::fourCC("Rakl"));

// The factory's vendor, also the class's: hosts and the SDK's tools take an empty class vendor
// for the factory's, so naming it keeps every reader of the class information agreeing.
constexpr const char* kVendor = KELVORRA_VENDOR;
constexpr int32_t kFactoryFlags = 16; // Unicode strings
constexpr int32_t kCardinality = 0x7FFFFFFF;
constexpr const char* kCategory = "Audio Module Class";
constexpr const char* kClassName = KELVORRA_PRODUCT;
constexpr uint32_t kClassFlags = V3_SIMPLE_MODE;
constexpr const char* kSubCategories = "Fx|Tools";
constexpr const char* kVersion = KELVORRA_VERSION;
constexpr const char* kSdkVersion = "VST 3.8.1";

// The context the host gave the factory (IPlugFactory3::setHostContext), referenced until the
// host replaces it or unloads the module. [main]
v3_funknown** gFactoryContext = nullptr;

void keepFactoryContext(v3_funknown** context) {
  iplug::vst3::addRef(context);
  iplug::vst3::release(gFactoryContext);
  gFactoryContext = context;
}

// The class's create function: a new Kelvorra with default instance information, built under
// the module's factory mutex so that two instances are never constructed at once. It gets the
// factory's host context, where a host may offer its run loop. Returns its audio-processor
// interface holding the one reference the caller owns. [main] Allocates.
v3_audio_processor** createInstance() {
  static std::mutex factoryMutex; // created on first use, destroyed when the module unloads
  std::lock_guard<std::mutex> lock(factoryMutex);
  Kelvorra* plug = new Kelvorra(iplug::InstanceInfo{});
  plug->SetFactoryHostContext(gFactoryContext);
  return plug->AudioProcessorInterface();
}

// The class information, built once.
struct ClassInfo {
  v3_class_info v1{};
  v3_class_info_2 v2{};
  v3_class_info_3 v3{};
  ClassInfo() {
    using iplug::vst3::copyField;
    using iplug::vst3::toUtf16;
    std::memcpy(v1.class_id, kClassId, sizeof(v3_tuid));
    v1.cardinality = kCardinality;
    copyField(v1.category, sizeof v1.category, kCategory);
    copyField(v1.name, sizeof v1.name, kClassName);

    std::memcpy(v2.class_id, kClassId, sizeof(v3_tuid));
    v2.cardinality = kCardinality;
    copyField(v2.category, sizeof v2.category, kCategory);
    copyField(v2.name, sizeof v2.name, kClassName);
    v2.class_flags = kClassFlags;
    copyField(v2.sub_categories, sizeof v2.sub_categories, kSubCategories);
    copyField(v2.vendor, sizeof v2.vendor, kVendor);
    copyField(v2.version, sizeof v2.version, kVersion);
    copyField(v2.sdk_version, sizeof v2.sdk_version, kSdkVersion);

    std::memcpy(v3.class_id, kClassId, sizeof(v3_tuid));
    v3.cardinality = kCardinality;
    copyField(v3.category, sizeof v3.category, kCategory);
    toUtf16(kClassName, v3.name, 64);
    v3.class_flags = kClassFlags;
    copyField(v3.sub_categories, sizeof v3.sub_categories, kSubCategories);
    toUtf16(kVendor, v3.vendor, 64);
    toUtf16(kVersion, v3.version, 64);
    toUtf16(kSdkVersion, v3.sdk_version, 64);
  }
};

const ClassInfo& classInfo() {
  static const ClassInfo info;
  return info;
}

// The factory (IPluginFactory, IPluginFactory2, IPluginFactory3 in one table). One per module;
// it lives as long as the module and only counts its references.
struct Factory {
  const v3_plugin_factory_cpp* table;
  std::atomic<uint32_t> refs{0};
};

Factory& factory();

v3_result V3_API factoryQuery(void* self, const v3_tuid iid, void** obj) {
  if (!obj) return V3_INVALID_ARG;
  *obj = nullptr;
  if (!iid || !(v3_tuid_match(iid, v3_funknown_iid) || v3_tuid_match(iid, v3_plugin_factory_iid) ||
                v3_tuid_match(iid, v3_plugin_factory_2_iid) || v3_tuid_match(iid, v3_plugin_factory_3_iid)))
    return V3_NO_INTERFACE;
  static_cast<Factory*>(self)->refs.fetch_add(1);
  *obj = self;
  return V3_OK;
}

uint32_t V3_API factoryRef(void* self) {
  return static_cast<Factory*>(self)->refs.fetch_add(1) + 1;
}

uint32_t V3_API factoryUnref(void* self) {
  Factory* f = static_cast<Factory*>(self);
  return f->refs.fetch_sub(1) - 1;
}

v3_result V3_API getFactoryInfo(void*, v3_factory_info* info) {
  if (!info) return V3_INVALID_ARG;
  std::memset(info, 0, sizeof *info);
  iplug::vst3::copyField(info->vendor, sizeof info->vendor, kVendor);
  info->flags = kFactoryFlags;
  return V3_OK;
}

int32_t V3_API numClasses(void*) {
  return 1;
}

v3_result V3_API getClassInfo(void*, int32_t idx, v3_class_info* info) {
  if (!info || idx != 0) return V3_INVALID_ARG;
  *info = classInfo().v1;
  return V3_OK;
}

v3_result V3_API getClassInfo2(void*, int32_t idx, v3_class_info_2* info) {
  if (!info || idx != 0) return V3_INVALID_ARG;
  *info = classInfo().v2;
  return V3_OK;
}

v3_result V3_API getClassInfoUtf16(void*, int32_t idx, v3_class_info_3* info) {
  if (!info || idx != 0) return V3_INVALID_ARG;
  *info = classInfo().v3;
  return V3_OK;
}

// Instances created from now on look for the host's run loop in this context too.
v3_result V3_API setHostContext(void*, v3_funknown** context) {
  keepFactoryContext(context);
  return V3_OK;
}

v3_result V3_API factoryCreateInstance(void*, const v3_tuid classId, const v3_tuid iid, void** instance) {
  if (!instance) return V3_INVALID_ARG;
  *instance = nullptr;
  if (!classId || !iid || !v3_tuid_match(classId, kClassId)) return V3_NO_INTERFACE;
  v3_audio_processor** plug = nullptr;
  try {
    plug = createInstance();
  } catch (...) {
    return V3_NOMEM;
  }
  const v3_result r = iplug::vst3::unknownOf(plug)->query_interface(plug, iid, instance);
  iplug::vst3::release(plug); // the new object now lives by the host's reference, if any
  return r;
}

constexpr v3_plugin_factory_cpp kFactoryTable{
    {factoryQuery, factoryRef, factoryUnref},
    {getFactoryInfo, numClasses, getClassInfo, factoryCreateInstance},
    {getClassInfo2},
    {getClassInfoUtf16, setHostContext}};

Factory& factory() {
  static Factory f{&kFactoryTable};
  return f;
}

std::atomic<int> gModuleEntries{0};

} // namespace

namespace {

// The host loaded the module. Nested calls are counted.
bool enterModule() {
  gModuleEntries.fetch_add(1);
  return true;
}

// The host is about to unload the module.
bool exitModule() {
  int n = gModuleEntries.load();
  while (n > 0 && !gModuleEntries.compare_exchange_weak(n, n - 1)) {
  }
  if (n == 1) keepFactoryContext(nullptr); // the host's context may go before the module does
  return n > 0;
}

} // namespace

#ifdef _WIN32
KELVORRA_EXPORT bool InitDll() {
  return enterModule();
}
KELVORRA_EXPORT bool ExitDll() {
  return exitModule();
}
#else
KELVORRA_EXPORT bool ModuleEntry(void* /*sharedLibraryHandle*/) {
  return enterModule();
}
KELVORRA_EXPORT bool ModuleExit() {
  return exitModule();
}
#endif

// The module's factory: built on the first call; every call adds a reference to the same one.
KELVORRA_EXPORT v3_plugin_factory** GetPluginFactory() {
  (void)classInfo();
  Factory& f = factory();
  f.refs.fetch_add(1);
  return reinterpret_cast<v3_plugin_factory**>(&f);
}
