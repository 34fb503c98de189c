// Test helper for kelvorra-stage's command-line tests.
//   stage_tool_helper fixtures DIR          writes the input files the tests run the tool on
//   stage_tool_helper gain IN OUT DB TOL    checks that OUT is IN with a gain of DB (within TOL dB):
//                                           same format, rate, channels and length, and an RMS
//                                           level DB higher
//   stage_tool_helper cancel-all TOOL ARG.. runs TOOL with ARGs while pressing Cancel all in the
//                                           registry KELVORRA_REGISTRY names, over and over, as
//                                           another instance's editor would; exits as TOOL did
// Exit status 0 on success, 1 with a message on stderr otherwise.
#include "stage/shm/Client.hpp"
#include "stage/shm/Registry.hpp"
#include "tools/stage_signals.hpp"

#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

bool writeSignal(const std::string& path, const stagesig::Signal& s, int format) {
  SF_INFO info{};
  info.samplerate = int(s.sampleRate);
  info.channels = s.channels;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) {
    std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), sf_strerror(nullptr));
    return false;
  }
  const bool ok = sf_writef_double(f, s.samples.data(), s.frames()) == s.frames();
  sf_close(f);
  if (!ok) std::fprintf(stderr, "short write to %s\n", path.c_str());
  return ok;
}

int makeFixtures(const std::string& dir) {
  using namespace stagesig;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const int wav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  const int flac16 = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
  const int flac24 = SF_FORMAT_FLAC | SF_FORMAT_PCM_24;
  const int wavFloat = SF_FORMAT_WAV | SF_FORMAT_FLOAT;

  // The pad at +600 dBFS in float samples: each fits a float, but its power does not.
  Signal loud = sustainedPad(48000, 2, 6);
  for (double& v : loud.samples) v *= 1e30 / std::pow(10.0, -8.0 / 20); // its peak is -8 dBFS

  // The pad with every sample NaN (not a number): a capture leaves such samples out.
  Signal notNumbers = sustainedPad(48000, 2, 6);
  for (double& v : notNumbers.samples) v = std::nan("");

  // A loud 10 ms burst, then a long hum 50 dB below it: every frame is audible, but the hum is
  // one long quiet stretch that the analysis leaves out, so nothing is left to measure.
  Signal burstThenHum = sine(48000, 1, 6, 220, -50);
  for (int i = 0; i < 480; ++i) burstThenHum.samples[size_t(i)] = (i % 2) ? 0.9 : -0.9;

  const struct {
    const char* name;
    Signal signal;
    int format;
  } files[] = {
      {"drums-44k.wav", drumPattern(44100, 2, 8), wav16},
      {"pad-44k.wav", sustainedPad(44100, 2, 8), wav16},
      {"drums-8k.flac", drumPattern(8000, 1, 8), flac16},
      {"pad-8k.flac", sustainedPad(8000, 1, 8), flac16},
      {"drums-11k.flac", drumPattern(11025, 1, 8), flac16},
      {"drums-384k.flac", drumPattern(384000, 2, 5), flac24},
      {"pad-384k.flac", sustainedPad(384000, 2, 5), flac24},
      {"three-channels.wav", sustainedPad(48000, 3, 2), wav16},
      {"quiet.wav", sine(48000, 1, 6, 440, -80), wav16},
      {"quiet-long.flac", sine(8000, 1, 600, 440, -80), flac16}, // listened to for a while
      {"short.wav", drumPattern(48000, 2, 1.5), wav16},
      {"rate-4k.wav", sustainedPad(4000, 1, 6), wav16},
      {"rate-400k.wav", sustainedPad(400000, 1, 1), wav16},
      {"burst-then-hum.wav", burstThenHum, wav16},
      {"loud-float.wav", loud, wavFloat},
      {"nan-float.wav", notNumbers, wavFloat},
      {"pad-3s.wav", sustainedPad(48000, 2, 3), wav16},
      {"cut-short.wav", drumPattern(48000, 2, 8), wav16},
  };
  for (const auto& f : files)
    if (!writeSignal(dir + "/" + f.name, f.signal, f.format)) return 1;

  // A copy that stopped early: its header still declares 8 s of audio, the file holds 3 s.
  std::filesystem::resize_file(dir + "/cut-short.wav", 44 + 3 * 48000 * 4, ec);
  if (ec) return 1;

  // A text file with an audio file's name.
  std::FILE* text = std::fopen((dir + "/not-audio.wav").c_str(), "w");
  if (!text) return 1;
  std::fputs("These are words, not samples.\n", text);
  std::fclose(text);
  return 0;
}

struct Loaded {
  SF_INFO info{};
  double rmsDb = 0;
};

bool load(const std::string& path, Loaded& out) {
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &out.info);
  if (!f) {
    std::fprintf(stderr, "cannot read %s: %s\n", path.c_str(), sf_strerror(nullptr));
    return false;
  }
  std::vector<double> buf(4096 * size_t(out.info.channels));
  double sum = 0;
  long long n = 0;
  sf_count_t got;
  while ((got = sf_readf_double(f, buf.data(), 4096)) > 0) {
    for (sf_count_t i = 0; i < got * out.info.channels; ++i) sum += buf[size_t(i)] * buf[size_t(i)];
    n += got * out.info.channels;
  }
  sf_close(f);
  out.rmsDb = n > 0 && sum > 0 ? 10 * std::log10(sum / double(n)) : -400;
  return true;
}

int checkGain(const std::string& in, const std::string& out, double expectDb, double tolDb) {
  Loaded a, b;
  if (!load(in, a) || !load(out, b)) return 1;
  if (a.info.format != b.info.format || a.info.samplerate != b.info.samplerate ||
      a.info.channels != b.info.channels || a.info.frames != b.info.frames) {
    std::fprintf(stderr,
                 "%s is not written like %s: format %#x/%#x, rate %d/%d, channels %d/%d, frames %lld/%lld\n",
                 out.c_str(), in.c_str(), b.info.format, a.info.format, b.info.samplerate, a.info.samplerate,
                 b.info.channels, a.info.channels, (long long)b.info.frames, (long long)a.info.frames);
    return 1;
  }
  const double change = b.rmsDb - a.rmsDb;
  std::printf("%s: RMS %.3f dB -> %.3f dB, change %+.3f dB, expected %+.3f dB\n", out.c_str(), a.rmsDb,
              b.rmsDb, change, expectDb);
  if (std::fabs(change - expectDb) > tolDb) {
    std::fprintf(stderr, "RMS changed by %+.3f dB, not by %+.3f dB (tolerance %.3f)\n", change, expectDb,
                 tolDb);
    return 1;
  }
  return 0;
}

int cancelAllDuring(char** toolArgv) {
  stage::shm::Client registry; // maps the segment as an editor does, without a slot
  if (!registry.mapSegment(int64_t(std::time(nullptr)))) {
    std::fprintf(stderr, "cannot open the registry \"%s\"\n", stage::shm::Client::segmentName().c_str());
    return 1;
  }
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    execv(toolArgv[0], toolArgv);
    _exit(127);
  }
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0) return 1;
    stage::shm::postCancelAll(registry);
    std::this_thread::yield(); // a capture of a few seconds of sound takes the tool milliseconds
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

} // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "fixtures" && argc == 3) return makeFixtures(argv[2]);
  if (cmd == "gain" && argc == 6) return checkGain(argv[2], argv[3], std::atof(argv[4]), std::atof(argv[5]));
  if (cmd == "cancel-all" && argc >= 3) return cancelAllDuring(argv + 2);
  std::fprintf(stderr,
               "usage: stage_tool_helper fixtures DIR | gain IN OUT DB TOL | cancel-all TOOL ARG...\n");
  return 1;
}
