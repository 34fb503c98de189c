// Where libsndfile is not available (the Windows build): the few of its names the tools' audio
// code uses, so that it compiles unchanged and works on generated signals alone. Opening or
// writing a file always fails (audio_file.cpp).
#pragma once

#include <cstdint>

using sf_count_t = int64_t;
struct SNDFILE;
struct SF_INFO {
  sf_count_t frames = 0;
  int samplerate = 0;
  int channels = 0;
  int format = 0;
  int sections = 0;
  int seekable = 0;
};
inline constexpr int SF_FORMAT_WAV = 0x010000;
inline constexpr int SF_FORMAT_PCM_24 = 0x0003;
inline void sf_close(SNDFILE*) {}
