// The LV2 module: one binary, two plug-ins (stereo and mono) of the same class and the editor's
// X11 UI for both. Only lv2_descriptor and lv2ui_descriptor are exported. The URIs and the
// state key are also in the bundle's Turtle (formats/lv2/), which the build writes with them.
#include "core/Kelvorra.hpp"
#include "kelvorra/Lv2Uris.h"

#include <lv2/core/lv2.h>
#include <lv2/ui/ui.h>

#include <iterator>
#include <mutex>

namespace {

std::mutex& factoryMutex() { // two instances of this module are never constructed at once
  static std::mutex m;
  return m;
}

const iplug::LV2PluginDef kPlugins[] = {
    {iplug::IPlugLV2::descriptorFor(KELVORRA_LV2_URI_STEREO), 2, KELVORRA_LV2_STATE_KEY},
    {iplug::IPlugLV2::descriptorFor(KELVORRA_LV2_URI_MONO), 1, KELVORRA_LV2_STATE_KEY},
};

} // namespace

iplug::IPlugLV2* iplug::MakePlug(const iplug::InstanceInfo& info) {
  std::lock_guard<std::mutex> lock(factoryMutex());
  return new Kelvorra(info);
}

extern "C" __attribute__((visibility("default"))) const LV2_Descriptor* lv2_descriptor(uint32_t index) {
  return index < std::size(kPlugins) ? &kPlugins[index].descriptor : nullptr;
}

extern "C" __attribute__((visibility("default"))) const LV2UI_Descriptor* lv2ui_descriptor(uint32_t index) {
  return index == 0 ? iplug::UIDescriptor(KELVORRA_LV2_URI_UI) : nullptr;
}
