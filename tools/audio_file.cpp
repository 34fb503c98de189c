/*
 * Reads mono or stereo audio for staging from two kinds of Source: a libsndfile file or a
 * generated signal in memory. readFrames draws blocks from either kind the same way, and
 * rewindSource starts them over. openSource rejects a file that cannot be staged before any block
 * is read, giving a reason. Helpers scan decoded blocks for frames whose channel power overflows
 * float and for NaN samples, and format messages about them. Writer writes into path.partial and
 * renames it into place only in finish; a failed write, a failed rename or destruction removes the
 * partial file.
 */
#include "tools/audio_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace audiofile {

// Six significant digits with trailing zeros dropped: 384000 prints "384000", 0.5 prints "0.5",
// 1234567 prints "1.23457e+06".
std::string num(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

#ifndef KELVORRA_NO_SNDFILE
namespace {

// Little-endian: bytes 10 00 00 00 give 16.
uint32_t le32(const unsigned char* b) {
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// A RIFF WAVE file whose data chunk declares more bytes than the file holds was cut short (a
// copy or a recording that stopped): libsndfile then reads what is there without a word. Returns
// the declared and the present bytes of audio data when that is so. Declared sizes of 0 and
// 0xFFFFFFFF mean "unknown" (streaming writers) and pass.
bool wavCutShort(const std::string& path, uint64_t& declared, uint64_t& present) {
  std::ifstream f(path, std::ios::binary);
  std::error_code ec;
  const uint64_t size = fs::file_size(path, ec);
  unsigned char head[12];
  // Anything that is not a RIFF/WAVE file counts as not cut short.
  if (!f || ec || !f.read(reinterpret_cast<char*>(head), 12) || std::memcmp(head, "RIFF", 4) != 0 ||
      std::memcmp(head + 8, "WAVE", 4) != 0)
    return false;
  uint64_t pos = 12;
  // Walks the chunk headers from offset 12, stopping after 1000 chunks or when a full 8-byte
  // header no longer fits before the end of the file.
  for (int chunks = 0; chunks < 1000 && pos + 8 <= size; ++chunks) {
    unsigned char chunk[8];
    if (!f.seekg(std::streamoff(pos)) || !f.read(reinterpret_cast<char*>(chunk), 8)) return false;
    const uint32_t len = le32(chunk + 4);
    if (std::memcmp(chunk, "data", 4) == 0) {
      declared = len;
      // present counts every byte from the data chunk's payload to the end of the file.
      present = size - (pos + 8);
      // Example: a header declaring 1000 bytes with 600 bytes after it gives true.
      return len != 0 && len != 0xFFFFFFFFu && declared > present;
    }
    // Chunks are padded to an even length, so an odd len skips one more byte: len 13 puts the next
    // header 22 bytes on.
    pos += 8 + uint64_t(len) + (len & 1);
  }
  return false;
}

} // namespace
#endif

double maxInputDb() {
  // The power limit is FLT_MAX, and 20·log10(sqrt(FLT_MAX)) equals 10·log10(FLT_MAX), which is
  // about 385.3 dB.
  return 10 * std::log10(double(FLT_MAX));
}

double outOfRangeDb(const double* interleaved, sf_count_t frames, int channels) {
  double worst = 0;
  for (sf_count_t i = 0; i < frames; ++i) {
    const double* x = interleaved + size_t(i) * size_t(channels);
    double sq = 0, peak = 0;
    for (int c = 0; c < channels; ++c) {
      sq += x[c] * x[c];
      peak = std::max(peak, std::fabs(x[c]));
    }
    // A frame whose squares include a NaN has a NaN sum and is skipped whole. An infinite sample
    // exceeds FLT_MAX and counts. Example: a mono 2e19 sample squares to 4e38 and is out; a mono
    // 1.8e19 sample (3.24e38) is in.
    if (!std::isnan(sq) && sq > double(FLT_MAX)) worst = std::max(worst, peak);
  }
  // An infinite peak gives +inf dB, which outOfRangeMessage words separately.
  return worst > 0 ? 20 * std::log10(worst) : std::nan("");
}

std::string outOfRangeMessage(double levelDb) {
  char buf[160];
  if (std::isinf(levelDb))
    std::snprintf(buf, sizeof buf, "out of range: samples are infinite");
  else
    std::snprintf(buf, sizeof buf,
                  "out of range: samples reach %+.1f dBFS; a capture measures up to %+.1f dBFS", levelDb,
                  maxInputDb());
  return buf;
}

sf_count_t notNumberSamples(const double* interleaved, sf_count_t frames, int channels) {
  sf_count_t n = 0;
  // Counts single samples, not frames, across all frames times channels.
  for (sf_count_t i = 0; i < frames * channels; ++i) n += std::isnan(interleaved[i]) ? 1 : 0;
  return n;
}

std::string notNumbersMessage() {
  return "not numbers: it holds samples that are not numbers (NaN), which a capture leaves out";
}

bool openSource(const std::string& path, Source& s, std::string& error) {
  // The label, path and output name are set before any check, so a caller can name the file even
  // when opening fails.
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
#ifdef KELVORRA_NO_SNDFILE
  error = "reading audio files is not available in this build (built-in demo sounds only)";
  return false;
#else
  // A null version string is taken to mean the library is absent, which is reported as
  // kNoLibsndfile rather than blaming the file.
  if (!sf_version_string()) {
    error = std::string(kNoLibsndfile) + ": " + sf_strerror(nullptr) +
            " (the built-in demo sounds need no library)";
    return false;
  }
  // s.file owns the handle from here on, and SndfileCloser closes it when the Source goes or the
  // pointer is reset.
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
  uint64_t declared = 0, present = 0;
  // The cut-short check runs only for WAV-type files, after the channel and rate checks have
  // passed.
  if ((s.info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV && wavCutShort(path, declared, present)) {
    error = "damaged: cut short in its audio data (its header declares " + std::to_string(declared) +
            " bytes of audio, the file holds " + std::to_string(present) + ")";
    return false;
  }
  return true;
#endif
}

Source signalSource(const std::string& label, const std::string& outName, const stagesig::Signal& signal) {
  Source s;
  s.label = label;
  s.outName = outName;
  // The Source keeps only a pointer to the signal, so the signal must outlive it; file stays null
  // and path stays empty.
  s.signal = &signal;
  s.rate = signal.sampleRate;
  s.channels = signal.channels;
  return s;
}

sf_count_t readFrames(Source& s, double* interleaved, sf_count_t frames) {
  if (s.signal) {
    // pos counts frames. Example: with 1000 frames, pos 900 and a request for 256, n is 100; the
    // next call gives 0.
    const sf_count_t n = std::min<sf_count_t>(frames, s.signal->frames() - s.pos);
    if (n <= 0) return 0;
    // The interleaved offset is pos times channels samples.
    std::copy_n(s.signal->samples.begin() + s.pos * s.channels, n * s.channels, interleaved);
    s.pos += n;
    return n;
  }
#ifdef KELVORRA_NO_SNDFILE
  return 0;
#else
  const sf_count_t n = sf_readf_double(s.file.get(), interleaved, frames);
  // A short read is the end of the file unless libsndfile reports an error. On an error the frames
  // read in this call are dropped and the reason is kept in readError.
  if (n < frames && sf_error(s.file.get()) != SF_ERR_NO_ERROR) {
    s.readError = sf_strerror(s.file.get());
    return 0;
  }
  return std::max<sf_count_t>(n, 0);
#endif
}

bool rewindSource(Source& s) {
  s.pos = 0;
#ifdef KELVORRA_NO_SNDFILE
  return s.signal != nullptr;
#else
  // A signal always rewinds by resetting pos; a file also needs a successful seek to frame 0.
  return s.signal || sf_seek(s.file.get(), 0, SEEK_SET) == 0;
#endif
}

Writer::~Writer() {
  // An unfinished writer removes its partial file on destruction.
  discard();
}

void Writer::discard() {
  // The handle is closed before the file is removed.
  file.reset();
  // partial is empty when nothing was opened, when open failed or after finish succeeded, so there
  // is nothing to remove.
  if (partial.empty()) return;
  std::error_code ec;
  fs::remove(partial, ec);
  partial.clear();
}

bool Writer::open(const std::string& path, double rate, int channels, int format, std::string& error) {
  // Reopening first drops any earlier unfinished partial file.
  discard();
  target = path;
  partial = path + ".partial";
  SF_INFO info{};
  // libsndfile takes an integer rate, so 44100.4 becomes 44100.
  info.samplerate = int(std::lround(rate));
  info.channels = channels;
  info.format = format;
#ifdef KELVORRA_NO_SNDFILE
  (void)info;
  error = "cannot write " + target + ": writing audio files is not available in this build";
  partial.clear();
  return false;
#else
  file.reset(sf_open(partial.c_str(), SFM_WRITE, &info));
  if (!file) {
    error = "cannot write " + target + ": " + sf_strerror(nullptr);
    partial.clear(); // nothing was created
    return false;
  }
  // Turns clipping on, so integer formats clip a sample past full scale instead of wrapping it.
  sf_command(file.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
  return true;
#endif
}

bool Writer::write(const double* interleaved, sf_count_t frames, std::string& error) {
  if (!file) {
    error = "cannot write " + target + ": not open";
    return false;
  }
#ifdef KELVORRA_NO_SNDFILE
  (void)interleaved;
  (void)frames;
  error = "cannot write " + target + ": not open";
#else
  // Anything short of all frames counts as a failure and removes the partial file.
  if (sf_writef_double(file.get(), interleaved, frames) == frames) return true;
  error = "cannot write " + target + ": " + sf_strerror(file.get());
#endif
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
  // Renaming only after the header is flushed means the target name appears only for a complete
  // file.
  fs::rename(partial, target, ec);
  if (ec) {
    error = "cannot write " + target + ": " + ec.message();
    discard();
    return false;
  }
  // Cleared so the destructor's discard does not act on the finished file.
  partial.clear();
  return true;
}

} // namespace audiofile
