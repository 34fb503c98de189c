// Reading audio files where the shipping build finds no libsndfile at run time (the test names a
// library that is not there): every file the system can give is refused for the missing library,
// never blamed itself, and the reasons that need no library stay as they are.
#include "tools/audio_file.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

std::string tempPath(const char* leaf) {
  return ::testing::TempDir() + "kelvorra_audio_file_" + std::to_string(::getpid()) + "_" + leaf;
}

// A well-formed 16-bit mono WAV of 480 silent samples at 48 kHz.
void writeWav(const std::string& path) {
  std::ofstream f(path, std::ios::binary);
  const auto le = [&](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) f.put(char((v >> (8 * i)) & 0xFF));
  };
  const uint32_t data = 480 * 2;
  f.write("RIFF", 4);
  le(36 + data, 4);
  f.write("WAVEfmt ", 8);
  le(16, 4);
  le(1, 2);     // PCM
  le(1, 2);     // mono
  le(48000, 4); // rate
  le(96000, 4); // bytes per second
  le(2, 2);     // block
  le(16, 2);    // bits
  f.write("data", 4);
  le(data, 4);
  for (uint32_t i = 0; i < data; ++i) f.put('\0');
}

TEST(AudioFileWithoutLibsndfile, TheLibraryIsNamedNotTheFile) {
  const std::string wav = tempPath("ok.wav"), text = tempPath("text.wav"), absent = tempPath("absent.wav");
  writeWav(wav);
  std::ofstream(text) << "not audio\n";
  struct Case {
    const char* what;
    std::string path;
    bool libraryBlamed; // else: says
    const char* says;
  };
  const Case cases[] = {
      {"a good WAV", wav, true, ""},
      {"a text file (it cannot be told apart without the library)", text, true, ""},
      {"no such file", absent, false, "no such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    audiofile::Source s;
    std::string error;
    EXPECT_FALSE(audiofile::openSource(c.path, s, error));
    if (c.libraryBlamed) {
      EXPECT_EQ(error.rfind(audiofile::kNoLibsndfile, 0), 0u) << error;
      EXPECT_NE(error.find("libsndfile-not-installed.so.1 could not be loaded"), std::string::npos) << error;
      EXPECT_NE(error.find("install libsndfile1"), std::string::npos) << error;
      EXPECT_EQ(error.find("not an audio file"), std::string::npos) << error;
    } else {
      EXPECT_EQ(error, c.says);
    }
  }
  std::remove(wav.c_str());
  std::remove(text.c_str());
}

} // namespace
