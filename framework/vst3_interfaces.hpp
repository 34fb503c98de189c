// The VST3 interfaces our wrapper and our host need beyond what the travesty C headers declare,
// written from their published interface ids, plus the UTF-16 string helpers both sides share.
// The layout rule is travesty's: an interface pointer points at a pointer to a table of function
// pointers that starts with the three FUnknown entries.
#pragma once

#include <travesty/audio_processor.h>
#include <travesty/base.h>
#include <travesty/bstream.h>
#include <travesty/component.h>
#include <travesty/edit_controller.h>
#include <travesty/factory.h>
#include <travesty/host.h>
#include <travesty/message.h>
#include <travesty/view.h>

#include <cstdint>
#include <string>

// Channel context (Vst::ChannelContext::IInfoListener): the host tells the plug-in about the
// track it sits on through an attribute list, on the main thread, whenever that changes.
struct v3_info_listener {
  v3_result(V3_API* set_channel_context_infos)(void* self, struct v3_attribute_list** list);
};
static constexpr const v3_tuid v3_info_listener_iid = V3_ID(0x0F194781, 0x8D984ADA, 0xBBA0C1EF, 0xC011D8D0);
struct v3_info_listener_cpp : v3_funknown {
  v3_info_listener listener;
};

// Function tables travesty leaves without a C++ variant.
struct v3_component_handler_table : v3_funknown {
  v3_component_handler handler;
};
struct v3_component_handler2_table : v3_funknown {
  v3_component_handler2 handler2;
};
struct v3_bstream_table : v3_funknown {
  v3_bstream stream;
};

// The attribute keys of the channel context a host may set.
namespace iplug::vst3 {
inline constexpr const char* kChannelNameKey = "channel name";
inline constexpr const char* kChannelNameLengthKey = "channel name length";
inline constexpr const char* kChannelIndexKey = "channel index";
inline constexpr const char* kChannelColorKey = "channel color";
inline constexpr const char* kChannelUIDKey = "channel uid";

// Speaker arrangements the plug-in accepts (kMono is the single M speaker, kStereo L and R).
inline constexpr v3_speaker_arrangement kSpeakerMono = V3_SPEAKER_M;
inline constexpr v3_speaker_arrangement kSpeakerStereo = V3_SPEAKER_L | V3_SPEAKER_R;

// UTF-8 into a NUL-terminated UTF-16 field of `capacity` units (cut at a whole code point).
inline void toUtf16(const std::string& in, int16_t* out, int capacity) {
  if (!out || capacity <= 0) return;
  int n = 0;
  for (size_t i = 0; i < in.size();) {
    const uint8_t c = uint8_t(in[i]);
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 0x6 && i + 1 < in.size()) {
      cp = ((c & 0x1Fu) << 6) | (uint8_t(in[i + 1]) & 0x3Fu);
      len = 2;
    } else if ((c >> 4) == 0xE && i + 2 < in.size()) {
      cp = ((c & 0x0Fu) << 12) | ((uint8_t(in[i + 1]) & 0x3Fu) << 6) | (uint8_t(in[i + 2]) & 0x3Fu);
      len = 3;
    } else if ((c >> 3) == 0x1E && i + 3 < in.size()) {
      cp = ((c & 0x07u) << 18) | ((uint8_t(in[i + 1]) & 0x3Fu) << 12) | ((uint8_t(in[i + 2]) & 0x3Fu) << 6) |
           (uint8_t(in[i + 3]) & 0x3Fu);
      len = 4;
    }
    i += len;
    const int units = cp >= 0x10000 ? 2 : 1;
    if (n + units >= capacity) break;
    if (units == 2) {
      cp -= 0x10000;
      out[n++] = int16_t(0xD800 + (cp >> 10));
      out[n++] = int16_t(0xDC00 + (cp & 0x3FF));
    } else {
      out[n++] = int16_t(cp);
    }
  }
  out[n] = 0;
}

// A UTF-16 text of at most `capacity` units (stops at the first NUL) as UTF-8.
inline std::string fromUtf16(const int16_t* in, int capacity) {
  std::string s;
  if (!in) return s;
  for (int i = 0; i < capacity && in[i] != 0; ++i) {
    uint32_t cp = uint16_t(in[i]);
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < capacity && uint16_t(in[i + 1]) >= 0xDC00 &&
        uint16_t(in[i + 1]) < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (uint16_t(in[i + 1]) - 0xDC00);
      ++i;
    }
    if (cp < 0x80) {
      s += char(cp);
    } else if (cp < 0x800) {
      s += char(0xC0 | (cp >> 6));
      s += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += char(0xE0 | (cp >> 12));
      s += char(0x80 | ((cp >> 6) & 0x3F));
      s += char(0x80 | (cp & 0x3F));
    } else {
      s += char(0xF0 | (cp >> 18));
      s += char(0x80 | ((cp >> 12) & 0x3F));
      s += char(0x80 | ((cp >> 6) & 0x3F));
      s += char(0x80 | (cp & 0x3F));
    }
  }
  return s;
}

// Copies a NUL-terminated ASCII/UTF-8 text into a fixed char field, always terminated.
inline void copyField(char* out, size_t capacity, const char* in) {
  if (!out || capacity == 0) return;
  size_t i = 0;
  for (; in && in[i] && i + 1 < capacity; ++i) out[i] = in[i];
  out[i] = 0;
}

// The three FUnknown calls on any interface pointer.
template <class T> inline v3_funknown* unknownOf(T** obj) noexcept {
  return static_cast<v3_funknown*>(static_cast<void*>(*obj));
}
template <class T> inline uint32_t addRef(T** obj) noexcept {
  return obj ? unknownOf(obj)->ref(obj) : 0;
}
template <class T> inline uint32_t release(T** obj) noexcept {
  return obj ? unknownOf(obj)->unref(obj) : 0;
}
// The function table behind an interface pointer, as its travesty "_cpp" struct.
template <class Table, class T> inline Table* tableOf(T** obj) noexcept {
  return static_cast<Table*>(static_cast<void*>(*obj));
}
template <class U, class T> inline U** query(T** obj, const v3_tuid iid) noexcept {
  void* out = nullptr;
  if (!obj || unknownOf(obj)->query_interface(obj, iid, &out) != V3_OK) return nullptr;
  return static_cast<U**>(out);
}
} // namespace iplug::vst3
