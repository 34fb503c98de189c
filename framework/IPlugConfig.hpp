// The framework's configuration record and instance information.
#pragma once

#include <cstdint>

namespace iplug {

// Four-character codes as the formats store them: 'Rakl' -> 0x52616B6C.
constexpr int32_t fourCC(const char (&s)[5]) noexcept {
  return (int32_t(uint8_t(s[0])) << 24) | (int32_t(uint8_t(s[1])) << 16) | (int32_t(uint8_t(s[2])) << 8) |
         int32_t(uint8_t(s[3]));
}

enum class EIPlugPluginType : int { kEffect = 0, kInstrument = 1, kMIDIEffect = 2 };

// Passed to the plug-in base's constructor; plain values only.
struct Config {
  int nParams = 0;
  int nPresets = 1;
  const char* channelIOStr = "";
  const char* pluginName = "";
  const char* productName = "";
  const char* mfrName = "";
  int vendorVersion = 0;  // major * 65536 + minor * 256 + fix
  int32_t uniqueID = 0;
  int32_t mfrID = 0;
  int latency = 0;
  bool plugDoesMidiIn = false;
  bool plugDoesMidiOut = false;
  bool plugDoesMPE = false;
  bool plugDoesChunks = false;
  EIPlugPluginType plugType = EIPlugPluginType::kEffect;
  bool plugHasUI = false;
  int plugWidth = 0;
  int plugHeight = 0;
  int plugMinWidth = 0;
  int plugMaxWidth = 0;
  int plugMinHeight = 0;
  int plugMaxHeight = 0;
  bool plugHostResize = false;
  const char* bundleID = "";
  const char* appGroupID = "";
};

// What a format wrapper hands to a new instance. The plain host (tests, tools) passes it empty;
// the CLAP wrapper fills in its host and descriptor.
struct InstanceInfo {
  const void* pHost = nullptr;
  const void* pDesc = nullptr;
};

}  // namespace iplug
