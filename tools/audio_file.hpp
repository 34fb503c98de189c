// Audio in and out for the command-line tools: WAV and FLAC files read block by block through
// libsndfile (or a generated signal in memory, read the same way), and output files written next
// to their target and renamed into place only once complete.
//
// Single-threaded: each Source and Writer belongs to one thread at a time.
#pragma once

#include "tools/stage_signals.hpp"

#ifdef KELVORRA_NO_SNDFILE
#include "tools/sndfile_none.hpp"
#else
#include <sndfile.h>
#endif

#include <memory>
#include <string>

namespace audiofile {

// The sample rates a Kelvorra instance is staged at.
inline constexpr double kMinRate = 8000;
inline constexpr double kMaxRate = 384000;

struct SndfileCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};
using SndfilePtr = std::unique_ptr<SNDFILE, SndfileCloser>;

// Where a row's audio comes from: a file read block by block, or a generated signal in memory.
struct Source {
  std::string label;   // the name in a table
  std::string path;    // empty for a generated signal
  std::string outName; // the file name under an output directory
  SndfilePtr file;
  SF_INFO info{};
  const stagesig::Signal* signal = nullptr; // not owned
  long long pos = 0;
  double rate = 0;
  int channels = 0;
  std::string readError;
};

// Opens a WAV or FLAC file (any format libsndfile reads) and checks that an instance can take it:
// mono or stereo, kMinRate .. kMaxRate, and (WAV) all the audio data its header declares is
// there. False with a short reason (no path in it) in error.
// May allocate.
bool openSource(const std::string& path, Source& s, std::string& error);

// The start of the error openSource gives every file when libsndfile itself is missing (the
// shipping build loads it at run time): the file is not to blame.
inline constexpr const char* kNoLibsndfile = "cannot read audio files without libsndfile";

// The loudest a capture can measure, in dB: a 10 ms frame's power must stay within what the
// capture stores (float32), so a sample frame whose squares summed over the channels pass FLT_MAX
// is out of range (about +385 dBFS).
double maxInputDb();

// The peak level in dBFS of the loudest sample in a sample frame that is out of range (inf, or
// its squares summed over the channels beyond FLT_MAX); NaN when none is. NaN samples are left
// out, as the capture leaves them out.
double outOfRangeDb(const double* interleaved, sf_count_t frames, int channels);

// "out of range: ..." for a source whose samples reach levelDb.
std::string outOfRangeMessage(double levelDb);

// How many samples (counting each channel's) are NaN: a capture leaves them out, so a source of
// nothing else leaves it nothing to hear.
sf_count_t notNumberSamples(const double* interleaved, sf_count_t frames, int channels);

// "not numbers: ..." for a source the capture could not stage that held NaN samples.
std::string notNumbersMessage();

// A source that reads a generated signal; label and outName name it.
Source signalSource(const std::string& label, const std::string& outName, const stagesig::Signal& signal);

// Reads up to frames interleaved frames; 0 at the end or on a read error (readError says which).
// Does not allocate for a signal; libsndfile may on its first read of a file.
sf_count_t readFrames(Source& s, double* interleaved, sf_count_t frames);

// Back to the first frame; false when the file cannot seek.
bool rewindSource(Source& s);

// Formats a plain number as short as it goes: -24, 0.5, 384000.
std::string num(double v);

// Writes one output file as path.partial, renamed to path by finish(); a writer destroyed or
// failed before that removes the partial file, so a failure never leaves half a file behind.
// Integer formats clip instead of wrapping when a sample goes past full scale. May allocate.
class Writer {
public:
  Writer() = default;
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  bool open(const std::string& path, double rate, int channels, int format, std::string& error);
  bool write(const double* interleaved, sf_count_t frames, std::string& error);
  bool finish(std::string& error);

private:
  void discard();
  std::string target;
  std::string partial;
  SndfilePtr file;
};

} // namespace audiofile
