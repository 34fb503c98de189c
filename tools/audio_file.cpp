#include "tools/audio_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace audiofile {

std::string num(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

bool openSource(const std::string& path, Source& s, std::string& error) {
  s.label = fs::path(path).filename().string();
  s.path = path;
  s.outName = s.label;
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (!fs::exists(st)) {
    error = "no such file";
    return false;
  }
  if (fs::is_directory(st)) {
    error = "is a directory, not an audio file";
    return false;
  }
  // libsndfile says "System error" for an unreadable file; ask the system for its reason first.
  if (std::FILE* probe = std::fopen(path.c_str(), "rb")) {
    std::fclose(probe);
  } else {
    error = std::string("cannot read it: ") + std::strerror(errno);
    return false;
  }
  s.info = SF_INFO{};
  s.file.reset(sf_open(path.c_str(), SFM_READ, &s.info));
  if (!s.file) {
    error = std::string("not an audio file libsndfile can read (") + sf_strerror(nullptr) + ")";
    return false;
  }
  s.channels = s.info.channels;
  s.rate = s.info.samplerate;
  if (s.channels < 1 || s.channels > 2) {
    error = "has " + std::to_string(s.channels) + " channels; only mono and stereo files can be staged";
    return false;
  }
  if (s.rate < kMinRate || s.rate > kMaxRate) {
    error = "sample rate " + num(s.rate) + " Hz is outside the supported " + num(kMinRate) + " .. " +
            num(kMaxRate) + " Hz";
    return false;
  }
  return true;
}

Source signalSource(const std::string& label, const std::string& outName, const stagesig::Signal& signal) {
  Source s;
  s.label = label;
  s.outName = outName;
  s.signal = &signal;
  s.rate = signal.sampleRate;
  s.channels = signal.channels;
  return s;
}

sf_count_t readFrames(Source& s, double* interleaved, sf_count_t frames) {
  if (s.signal) {
    const sf_count_t n = std::min<sf_count_t>(frames, s.signal->frames() - s.pos);
    if (n <= 0) return 0;
    std::copy_n(s.signal->samples.begin() + s.pos * s.channels, n * s.channels, interleaved);
    s.pos += n;
    return n;
  }
  const sf_count_t n = sf_readf_double(s.file.get(), interleaved, frames);
  if (n < frames && sf_error(s.file.get()) != SF_ERR_NO_ERROR) {
    s.readError = sf_strerror(s.file.get());
    return 0;
  }
  return std::max<sf_count_t>(n, 0);
}

bool rewindSource(Source& s) {
  s.pos = 0;
  return s.signal || sf_seek(s.file.get(), 0, SEEK_SET) == 0;
}

Writer::~Writer() {
  discard();
}

void Writer::discard() {
  file.reset();
  if (partial.empty()) return;
  std::error_code ec;
  fs::remove(partial, ec);
  partial.clear();
}

bool Writer::open(const std::string& path, double rate, int channels, int format, std::string& error) {
  discard();
  target = path;
  partial = path + ".partial";
  SF_INFO info{};
  info.samplerate = int(std::lround(rate));
  info.channels = channels;
  info.format = format;
  file.reset(sf_open(partial.c_str(), SFM_WRITE, &info));
  if (!file) {
    error = "cannot write " + target + ": " + sf_strerror(nullptr);
    partial.clear(); // nothing was created
    return false;
  }
  sf_command(file.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
  return true;
}

bool Writer::write(const double* interleaved, sf_count_t frames, std::string& error) {
  if (!file) {
    error = "cannot write " + target + ": not open";
    return false;
  }
  if (sf_writef_double(file.get(), interleaved, frames) == frames) return true;
  error = "cannot write " + target + ": " + sf_strerror(file.get());
  discard();
  return false;
}

bool Writer::finish(std::string& error) {
  if (!file) {
    error = "cannot write " + target + ": not open";
    return false;
  }
  file.reset(); // flushes the header
  std::error_code ec;
  fs::rename(partial, target, ec);
  if (ec) {
    error = "cannot write " + target + ": " + ec.message();
    discard();
    return false;
  }
  partial.clear();
  return true;
}

} // namespace audiofile
