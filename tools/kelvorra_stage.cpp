// kelvorra-stage: runs audio files through a real Kelvorra instance, the way a host would (blocks
// on the "audio" side, the 20 ms idle tick on the "main" side, both on this one thread), presses
// Capture, and prints what the capture heard and the gain it staged, as a table or (--json) as
// JSON for scripts. With -o it also writes each file with the staged gain applied by the instance
// itself. Its instances use a registry of their own unless --shared: nothing pressed in a user's
// session reaches them, and they reach nothing there.
//
// Everything here runs on the program's main thread; the instance's idle timer is never started,
// the loop below calls OnIdle every 20 ms of audio instead. This thread also plays the audio
// thread's part, so it may read the instance's audio-thread members between blocks.
#include "core/Kelvorra.hpp"
#include "tools/audio_file.hpp"
#include "tools/cli.hpp"
#include "tools/json_text.hpp"
#include "tools/report.hpp"
#include "tools/stage_signals.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

using report::fmt;
using report::heardText;
using report::modeWord;
using report::plainDb;
using report::signedDb;

constexpr const char* kProg = "kelvorra-stage";
constexpr int kBlockFrames = 512;
constexpr double kIdleSec = 0.02; // the framework's idle period
constexpr double kDemoRate = 48000;
constexpr double kDemoSeconds = 8;
// A file holding less sound than the capture length is played from its start again, as
// kelvorra-host does, up to this many passes in all.
constexpr int kMaxPasses = 3;

using cli::ExitNow;
using cli::kExitFailed;
using cli::kExitUsage;
using cli::matchesFlag;
using cli::parseNumber;

// One command-line option per parameter, in parameter order.
struct ParamOption {
  const char* flag;
  int index;
  const char* what;
};
constexpr ParamOption kParamOptions[] = {
    {"--trim", kelvorra::kTrim, "your own offset added to the staged gain"},
    {"--sustained-target", kelvorra::kSustainedTarget, "RMS target for sustained sound"},
    {"--percussive-target", kelvorra::kPercussiveTarget, "RMS target for percussive sound"},
    {"--ceiling", kelvorra::kPeakCeiling, "the staged gain never puts the measured peak above this"},
    {"--length", kelvorra::kCaptureLength, "seconds of audible sound a capture listens to"},
};

struct Options {
  bool paramGiven[kelvorra::kNumParams] = {};
  double paramValue[kelvorra::kNumParams] = {};
  stage::Mode mode = stage::Mode::Auto;
  std::string outDir;
  bool json = false;
  bool shared = false;
  std::vector<std::string> files;
};

// The parameter values a run uses: the instance's defaults overridden by the options.
struct RunSettings {
  double value[kelvorra::kNumParams] = {};
  stage::Mode mode = stage::Mode::Auto;
};

using audiofile::num;

void printUsage(std::FILE* to, const Kelvorra& proto) {
  std::fprintf(to,
               "Usage: %s [options] [FILE...]\n"
               "\n"
               "Runs each WAV or FLAC file (mono or stereo, 8 kHz to 384 kHz) through a Kelvorra\n"
               "instance, presses Capture, and prints what it heard and the gain it staged (a file\n"
               "with less sound than the capture length is played from its start again, up to %d\n"
               "passes, and the run says so).\n"
               "Without files it stages two generated sounds: a drum pattern and a sustained pad.\n"
               "\n"
               "Options:\n",
               kProg, kMaxPasses);
  for (const ParamOption& o : kParamOptions) {
    const iplug::IParam* p = proto.GetParam(o.index);
    const std::string flag = std::string(o.flag) + (std::strcmp(p->GetLabel(), "s") == 0 ? " S" : " DB");
    std::fprintf(to, "  %-24s %s\n  %-24s (%s .. %s %s, default %s)\n", flag.c_str(), o.what, "",
                 num(p->GetMin()).c_str(), num(p->GetMax()).c_str(), p->GetLabel(),
                 num(p->GetDefault()).c_str());
  }
  std::fprintf(to,
               "  --mode auto|percussive|sustained\n"
               "                           auto decides from what the capture hears (default);\n"
               "                           the others force their target\n"
               "  -o, --output DIR         also write each file with the staged gain applied into DIR\n"
               "                           (same name, format and sample rate)\n"
               "  --json                   print JSON instead of the table: an array with one object\n"
               "                           per source, in order (see below)\n"
               "  --shared                 run the instances in the machine's instance registry, where\n"
               "                           a DAW's editors list them and Capture all or Cancel all\n"
               "                           pressed there reaches them; without it they use a registry\n"
               "                           of this run's own (removed at exit)\n"
               "  -h, --help               show this help\n"
               "      --version            show the version\n"
               "\n"
               "--json objects: \"source\" (the path as given, or the demo's name) and \"ok\"; when\n"
               "staged, \"class\" (\"percussive\" or \"sustained\"), \"closeCall\", \"rmsDb\", \"peakDb\",\n"
               "\"target\", \"targetDb\", \"targetForced\", \"gainDb\" (staged), \"trimDb\", \"totalDb\",\n"
               "\"peakHeld\", \"fill\", \"spread\", \"sampleRate\", \"endSample\" (the sample frame,\n"
               "counted from 0 at the start, where the capture had heard enough: it listened to the\n"
               "frames before it; a looped file's passes count on), \"loops\" (how often a file with\n"
               "less sound than the capture length was played from its start again, at most %d) and\n"
               "\"written\" (the -o file, or null); when not, \"error\" (why).\n"
               "Numbers are exact: they read back as the same doubles.\n"
               "\n"
               "Exit status: 0 when every file was staged, 1 when any failed, 2 on a usage error.\n",
               kMaxPasses - 1);
}

[[noreturn]] void usageError(const std::string& message) {
  cli::usageError(kProg, message);
}

std::string takeValue(int argc, char** argv, int& i, const std::string& flag, const std::string& arg) {
  return cli::takeValue(kProg, argc, argv, i, flag, arg);
}

// Parses the command line; throws ExitNow after the help and after a usage error. May allocate.
Options parseArgs(int argc, char** argv, const Kelvorra& proto) {
  Options opt;
  bool onlyFiles = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (onlyFiles || arg.empty() || arg[0] != '-' || arg == "-") {
      opt.files.push_back(arg);
      continue;
    }
    if (arg == "--") {
      onlyFiles = true;
      continue;
    }
    if (cli::printVersion(kProg, arg)) throw ExitNow{0};
    if (arg == "-h" || arg == "--help") {
      printUsage(stdout, proto);
      throw ExitNow{0};
    }
    if (arg == "--json") {
      opt.json = true;
      continue;
    }
    if (arg == "--shared") {
      opt.shared = true;
      continue;
    }
    if (arg == "-o" || matchesFlag(arg, "--output")) {
      opt.outDir =
          arg == "-o" ? takeValue(argc, argv, i, "-o", "-o") : takeValue(argc, argv, i, "--output", arg);
      if (opt.outDir.empty()) usageError("-o needs a directory");
      continue;
    }
    if (arg.size() > 2 && arg.compare(0, 2, "-o") == 0 && arg[2] != '-') { // -oDIR
      opt.outDir = arg.substr(2);
      continue;
    }
    if (matchesFlag(arg, "--mode")) {
      std::string m = takeValue(argc, argv, i, "--mode", arg);
      for (char& c : m) c = char(std::tolower((unsigned char)c));
      if (m == "auto")
        opt.mode = stage::Mode::Auto;
      else if (m == "percussive")
        opt.mode = stage::Mode::Percussive;
      else if (m == "sustained")
        opt.mode = stage::Mode::Sustained;
      else
        usageError("--mode must be auto, percussive or sustained, not '" + m + "'");
      continue;
    }
    bool known = false;
    for (const ParamOption& o : kParamOptions) {
      if (!matchesFlag(arg, o.flag)) continue;
      known = true;
      const iplug::IParam* p = proto.GetParam(o.index);
      const std::string text = takeValue(argc, argv, i, o.flag, arg);
      const std::string unit = p->GetLabel();
      double v = 0;
      if (!parseNumber(text, v))
        usageError(std::string(o.flag) + " needs a number in " + unit + ", not '" + text + "'");
      if (v < p->GetMin() || v > p->GetMax())
        usageError(std::string(o.flag) + " " + text + " " + unit + " is out of range: allowed " +
                   num(p->GetMin()) + " .. " + num(p->GetMax()) + " " + unit);
      const double stored = p->Constrain(v);
      if (std::fabs(stored - v) > 1e-9)
        std::fprintf(stderr, "%s: note: %s %s is set to %s %s (the parameter moves in steps of %s %s)\n",
                     kProg, o.flag, text.c_str(), num(stored).c_str(), unit.c_str(),
                     num(p->GetStep()).c_str(), unit.c_str());
      opt.paramGiven[o.index] = true;
      opt.paramValue[o.index] = v;
      break;
    }
    if (!known) usageError("unknown option '" + arg + "'");
  }
  return opt;
}

// ---- audio sources ------------------------------------------------------------------------------

using audiofile::openSource;
using audiofile::readFrames;
using audiofile::rewindSource;
using audiofile::Source;

// ---- running an instance ---------------------------------------------------------------------

// Drives one instance the way a host does: blocks of audio, and OnIdle every 20 ms of audio.
// The buffers are sized once here; the block loop allocates nothing.
struct Player {
  Kelvorra& k;
  int channels;
  double rate;
  std::vector<double> interleaved;
  std::vector<double> in[2];
  std::vector<double> out[2];
  double* inPtr[2] = {};
  double* outPtr[2] = {};
  long long played = 0;
  long long idles = 0;
  long long nextIdleAt = 0;

  Player(Kelvorra& kk, int ch, double fs)
      : k(kk), channels(ch), rate(fs), interleaved(size_t(kBlockFrames) * ch) {
    for (int c = 0; c < 2; ++c) {
      in[c].assign(kBlockFrames, 0.0);
      out[c].assign(kBlockFrames, 0.0);
      inPtr[c] = in[c].data();
      outPtr[c] = out[c].data();
    }
    restart();
  }

  void restart() {
    played = 0;
    idles = 0;
    nextIdleAt = idleFrame(1);
  }
  long long idleFrame(long long n) const { return std::max(1LL, std::llround(double(n) * kIdleSec * rate)); }

  // Frames to read next: a block, cut short at the next idle tick.
  int nextBlock() const { return int(std::min<long long>(kBlockFrames, nextIdleAt - played)); }

  // Runs n frames from interleaved through the instance; true when an idle tick followed.
  bool play(int n) {
    for (int i = 0; i < n; ++i)
      for (int c = 0; c < channels; ++c) in[c][size_t(i)] = interleaved[size_t(i) * channels + c];
    k.ProcessBlock(inPtr, outPtr, n);
    played += n;
    if (played < nextIdleAt) return false;
    k.OnIdle();
    ++idles;
    nextIdleAt = idleFrame(idles + 1);
    return true;
  }

  // The processed block back into interleaved form, for writing.
  void collectOutput(int n) {
    for (int i = 0; i < n; ++i)
      for (int c = 0; c < channels; ++c) interleaved[size_t(i) * channels + c] = out[c][size_t(i)];
  }
};

struct Row {
  std::string label;
  stage::Analysis result{};
  double stagedGainDb = 0;
  double trimDb = 0;
  double rate = 0;
  long long endSample = -1;
  int loops = 0; // times the source was played from its start again to fill the capture
};

enum class CaptureEnd {
  Committed,
  AnalysisFailed,
  EndOfInput,
  ReadError,
  OutOfRange,
  NotNumbers,
  CancelledByOther
};

struct Capture {
  CaptureEnd end = CaptureEnd::EndOfInput;
  long long endSample = -1; // the first sample frame the capture did not listen to, counted over
                            // every pass
  int loops = 0;            // passes after the first
  double outOfRangeDb = std::nan("");
  long long notNumbers = 0; // NaN samples played while the capture listened
};

// Plays the source until the capture is committed (or gives up). [main, standing in for audio]
// Samples the capture cannot measure end it as out of range, whatever it would have made of them.
Capture runCapture(Kelvorra& k, Player& player, Source& src) {
  Capture cap;
  // A capture that staged nothing names its cause: samples it cannot measure, another instance's
  // cancel, samples that are not numbers (which it leaves out), or too little sound.
  const auto unstaged = [&](CaptureEnd lackOfSound, const Snapshot& snap) {
    if (!std::isnan(cap.outOfRangeDb)) return CaptureEnd::OutOfRange;
    if (snap.cancelledByOther) return CaptureEnd::CancelledByOther;
    if (cap.notNumbers > 0) return CaptureEnd::NotNumbers;
    return lackOfSound;
  };
  const auto finished = [&](const Snapshot& snap) {
    if (!std::isnan(cap.outOfRangeDb))
      cap.end = CaptureEnd::OutOfRange;
    else
      cap.end = snap.result.ok ? CaptureEnd::Committed : unstaged(CaptureEnd::AnalysisFailed, snap);
    return cap;
  };
  for (;;) {
    // Near its end the capture gets blocks that stop where its current frame is complete: it can
    // only end there, so the block that ends it ends on its last sample.
    int want = player.nextBlock();
    if (k.captureState == 1 && k.framesHeard + want / k.hopSamples + 1 >= k.framesNeeded)
      want = std::max(1, std::min(want, k.hopSamples - k.frameFill));
    const sf_count_t got = readFrames(src, player.interleaved.data(), want);
    if (got > 0 && cap.endSample < 0) {
      const double over = audiofile::outOfRangeDb(player.interleaved.data(), got, player.channels);
      if (!(cap.outOfRangeDb >= over)) cap.outOfRangeDb = over;
      cap.notNumbers += audiofile::notNumberSamples(player.interleaved.data(), got, player.channels);
    }
    if (got <= 0) {
      if (!src.readError.empty()) {
        cap.end = CaptureEnd::ReadError;
        return cap;
      }
      // The host's timer keeps ticking after the audio stops: one last chance to commit.
      k.OnIdle();
      const Snapshot snap = k.snapshot();
      if (snap.listening == 0) return finished(snap);
      // Still listening: the source holds less sound than the capture length; play it again.
      if (cap.loops + 1 < kMaxPasses && std::isnan(cap.outOfRangeDb) && rewindSource(src)) {
        ++cap.loops;
        continue;
      }
      cap.end = unstaged(CaptureEnd::EndOfInput, snap);
      return cap;
    }
    const bool wasListening = k.captureState == 1;
    const bool ticked = player.play(int(got));
    if (wasListening && k.captureState != 1 && cap.endSample < 0) cap.endSample = player.played;
    if (!ticked) continue;
    const Snapshot snap = k.snapshot();
    if (snap.listening == 0) return finished(snap);
  }
}

// Plays the whole source again through the staged instance and writes what comes out.
bool writeStaged(Kelvorra& k, Player& player, Source& src, const fs::path& outPath, int outFormat,
                 std::string& error) {
  audiofile::Writer out;
  if (!out.open(outPath.string(), src.rate, src.channels, outFormat, error)) return false;

  // A reset makes the first block jump straight to the staged gain, as after a host's prepare.
  k.OnReset();
  player.restart();
  if (!rewindSource(src)) {
    error = "cannot go back to the start of the file to write it";
    return false;
  }
  for (;;) {
    const sf_count_t got = readFrames(src, player.interleaved.data(), player.nextBlock());
    if (got <= 0) {
      if (!src.readError.empty()) {
        error = "cannot read all of it (damaged or cut short?): " + src.readError;
        return false;
      }
      break;
    }
    player.play(int(got));
    player.collectOutput(int(got));
    if (!out.write(player.interleaved.data(), got, error)) return false;
  }
  return out.finish(error);
}

// A fresh instance for one source, set up as a host would: rate, channels, parameters, reset.
// May allocate (construction).
void setUp(Kelvorra& k, const Source& src, const RunSettings& rs) {
  k.SetSampleRate(src.rate);
  k.SetBlockSize(kBlockFrames);
  k.SetChannelConnections(iplug::kInput, src.channels);
  k.SetChannelConnections(iplug::kOutput, src.channels);
  for (int i = 0; i < kelvorra::kNumParams; ++i) k.GetParam(i)->Set(rs.value[i]);
  k.setMode(rs.mode);
  k.OnReset();
}

struct Outcome {
  bool ok = false;
  std::string error;
  std::string written;
};

// Stages one source and, with an output directory, writes it. May allocate.
Outcome stageOne(Source& src, const RunSettings& rs, const std::string& outDir, int outFormat,
                 std::set<fs::path>& written, Row& row) {
  Outcome o;
  // Refuse an output that would clobber the input or an earlier output before doing any work.
  fs::path target, targetKey;
  if (!outDir.empty()) {
    target = fs::path(outDir) / src.outName;
    std::error_code ec;
    if (!src.path.empty() && fs::equivalent(src.path, target, ec)) {
      o.error = "the output " + target.string() + " would overwrite the input; choose another -o directory";
      return o;
    }
    targetKey = fs::weakly_canonical(target, ec);
    if (written.count(targetKey)) {
      o.error = "the output " + target.string() + " was already written for an earlier file of the same name";
      return o;
    }
  }

  Kelvorra k{iplug::InstanceInfo{}};
  setUp(k, src, rs);
  Player player(k, src.channels, src.rate);
  k.requestCapture();

  const Capture cap = runCapture(k, player, src);
  switch (cap.end) {
  case CaptureEnd::Committed:
    break;
  case CaptureEnd::OutOfRange:
    o.error = audiofile::outOfRangeMessage(cap.outOfRangeDb);
    return o;
  case CaptureEnd::NotNumbers:
    o.error = audiofile::notNumbersMessage();
    return o;
  case CaptureEnd::CancelledByOther:
    o.error = "cancelled from another instance (its Cancel all, or this row's Cancel in its editor)";
    return o;
  case CaptureEnd::AnalysisFailed:
    o.error =
        "capture failed: after leaving out its long quiet stretches too little sound was left to measure";
    return o;
  case CaptureEnd::EndOfInput: {
    const double needed = rs.value[kelvorra::kCaptureLength];
    const double heard = double(k.snapshot().progress) * needed;
    o.error = "too short or too quiet to capture: heard " + fmt("%.1f", heard) +
              " s of audible sound of the " + num(needed) + " s needed in " + std::to_string(cap.loops + 1) +
              (cap.loops ? " passes" : " pass") + " (sound at or below " + num(kelvorra::kAudibleDb) +
              " dBFS does not count; --length sets the seconds a capture needs)";
    return o;
  }
  case CaptureEnd::ReadError:
    o.error = "cannot read all of it (damaged or cut short?): " + src.readError;
    return o;
  }

  const Snapshot snap = k.snapshot();
  row.label = src.label;
  row.result = snap.result;
  row.stagedGainDb = snap.stagedGainDb;
  row.trimDb = snap.trimDb;
  row.rate = src.rate;
  row.endSample = cap.endSample;
  row.loops = cap.loops;

  if (!outDir.empty()) {
    if (!writeStaged(k, player, src, target, outFormat, o.error)) return o;
    written.insert(targetKey);
    o.written = target.string();
  }
  o.ok = true;
  return o;
}

// ---- the table ------------------------------------------------------------------------------

void printTable(const std::vector<Row>& rows, const RunSettings& rs) {
  const bool withTrim = rs.value[kelvorra::kTrim] != 0;
  std::vector<std::string> head = {"Source", "Heard", "RMS", "Peak", "Target", "Staged gain"};
  if (withTrim) {
    head.push_back("Trim");
    head.push_back("Total");
  }
  head.push_back("Peak ceiling");
  // Numbers line up on the right, words on the left.
  std::vector<bool> right(head.size(), false);
  for (size_t c = 2; c + 1 < head.size(); ++c) right[c] = head[c] != "Target";

  std::vector<std::vector<std::string>> cells;
  cells.push_back(head);
  for (const Row& r : rows) {
    const stage::Analysis& a = r.result;
    std::vector<std::string> line;
    line.push_back(r.label);
    line.push_back(heardText(a));
    line.push_back(plainDb(a.rmsDb));
    line.push_back(plainDb(a.peakDb));
    std::string target = std::string(modeWord(a.targetKind)) + " " + plainDb(a.targetDb);
    if (rs.mode != stage::Mode::Auto) target += " (forced)";
    line.push_back(target);
    line.push_back(signedDb(r.stagedGainDb));
    if (withTrim) {
      line.push_back(signedDb(r.trimDb));
      line.push_back(signedDb(r.stagedGainDb + r.trimDb));
    }
    line.push_back(a.peakHeld ? "held the gain back" : "-");
    cells.push_back(line);
  }

  std::printf("Mode %s; targets: sustained %s, percussive %s; peak ceiling %s; capture length %s s\n\n",
              modeWord(rs.mode), plainDb(rs.value[kelvorra::kSustainedTarget]).c_str(),
              plainDb(rs.value[kelvorra::kPercussiveTarget]).c_str(),
              plainDb(rs.value[kelvorra::kPeakCeiling]).c_str(),
              num(rs.value[kelvorra::kCaptureLength]).c_str());
  report::printTable(cells, right);
}

// ---- JSON ---------------------------------------------------------------------------------------

// The tools' one JSON writer (tools/json_text.hpp).
std::string jsonString(const std::string& text) {
  return jsontext::string(text);
}
std::string jsonNumber(double v) {
  return jsontext::number(v);
}
std::string jsonBool(bool b) {
  return jsontext::boolean(b);
}

std::string lowerModeWord(stage::Mode m) {
  std::string w = modeWord(m);
  for (char& c : w) c = char(std::tolower((unsigned char)c));
  return w;
}

// What happened to one source, in input order.
struct Entry {
  std::string source;
  bool ok = false;
  Row row;
  std::string error;
  std::string written;
};

// One object per source, in an array; the numbers at full precision.
void printJson(const std::vector<Entry>& entries, const RunSettings& rs) {
  std::printf("[");
  for (size_t e = 0; e < entries.size(); ++e) {
    const Entry& en = entries[e];
    std::vector<std::pair<const char*, std::string>> f;
    f.emplace_back("source", jsonString(en.source));
    f.emplace_back("ok", jsonBool(en.ok));
    if (en.ok) {
      const stage::Analysis& a = en.row.result;
      f.emplace_back("class", jsonString(lowerModeWord(a.soundClass)));
      f.emplace_back("closeCall", jsonBool(stage::isCloseCall(a.fill, a.spread)));
      f.emplace_back("rmsDb", jsonNumber(a.rmsDb));
      f.emplace_back("peakDb", jsonNumber(a.peakDb));
      f.emplace_back("target", jsonString(lowerModeWord(a.targetKind)));
      f.emplace_back("targetDb", jsonNumber(a.targetDb));
      f.emplace_back("targetForced", jsonBool(rs.mode != stage::Mode::Auto));
      f.emplace_back("gainDb", jsonNumber(en.row.stagedGainDb));
      f.emplace_back("trimDb", jsonNumber(en.row.trimDb));
      f.emplace_back("totalDb", jsonNumber(en.row.stagedGainDb + en.row.trimDb));
      f.emplace_back("peakHeld", jsonBool(a.peakHeld));
      f.emplace_back("fill", jsonNumber(a.fill));
      f.emplace_back("spread", jsonNumber(a.spread));
      f.emplace_back("sampleRate", jsonNumber(en.row.rate));
      f.emplace_back("endSample", en.row.endSample >= 0 ? std::to_string(en.row.endSample) : "null");
      f.emplace_back("loops", std::to_string(en.row.loops));
      f.emplace_back("written", en.written.empty() ? "null" : jsonString(en.written));
    } else {
      f.emplace_back("error", jsonString(en.error));
    }
    std::printf("%s\n  {", e ? "," : "");
    for (size_t i = 0; i < f.size(); ++i)
      std::printf("%s\n    \"%s\": %s", i ? "," : "", f[i].first, f[i].second.c_str());
    std::printf("\n  }");
  }
  std::printf("%s]\n", entries.empty() ? "" : "\n");
}

int run(int argc, char** argv) {
  // Before any instance exists: they read the registry's name when the first one opens it.
  const cli::PrivateRegistry registry("stage", cli::hasFlag(argc, argv, "--shared"));
  // The parameter ranges, defaults and steps are the plug-in's own: read them from an instance.
  Kelvorra proto{iplug::InstanceInfo{}};
  const Options opt = parseArgs(argc, argv, proto);

  RunSettings rs;
  for (int i = 0; i < kelvorra::kNumParams; ++i) {
    iplug::IParam* p = proto.GetParam(i);
    if (opt.paramGiven[i]) p->Set(opt.paramValue[i]);
    rs.value[i] = p->Value();
  }
  rs.mode = opt.mode;

  if (!opt.outDir.empty()) {
    std::error_code ec;
    fs::create_directories(opt.outDir, ec);
    if (!fs::is_directory(opt.outDir, ec)) {
      std::fprintf(stderr, "%s: cannot use output directory %s: %s\n", kProg, opt.outDir.c_str(),
                   ec ? ec.message().c_str() : "not a directory");
      return kExitFailed;
    }
  }

  std::vector<Entry> entries;
  std::set<fs::path> written;
  bool anyFailed = false;

  const auto failed = [&](const std::string& source, const std::string& error) {
    std::fprintf(stderr, "%s: %s: %s\n", kProg, source.c_str(), error.c_str());
    anyFailed = true;
    Entry en;
    en.source = source;
    en.error = error;
    entries.push_back(en);
  };
  auto stageSource = [&](Source& src, int outFormat) {
    Entry en;
    en.source = src.path.empty() ? src.label : src.path;
    const Outcome o = stageOne(src, rs, opt.outDir, outFormat, written, en.row);
    if (!o.ok) return failed(en.source, o.error);
    en.ok = true;
    en.written = o.written;
    entries.push_back(en);
  };

  if (opt.files.empty()) {
    // The demo always holds comfortably more sound than the capture length asks for.
    const double seconds = std::max(kDemoSeconds, rs.value[kelvorra::kCaptureLength] * 1.25 + 1);
    const stagesig::Signal drums = stagesig::drumPattern(kDemoRate, 2, seconds);
    const stagesig::Signal pad = stagesig::sustainedPad(kDemoRate, 2, seconds);
    const struct {
      const char* label;
      const char* fileName;
      const stagesig::Signal* signal;
    } demos[] = {{"demo: drum pattern", "demo-drum-pattern.wav", &drums},
                 {"demo: sustained pad", "demo-sustained-pad.wav", &pad}};
    for (const auto& d : demos) {
      Source src = audiofile::signalSource(d.label, d.fileName, *d.signal);
      stageSource(src, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    }
  } else {
    for (const std::string& path : opt.files) {
      Source src;
      std::string error;
      if (!openSource(path, src, error)) {
        failed(path, error);
        continue;
      }
      stageSource(src, src.info.format);
    }
  }

  if (opt.json) {
    printJson(entries, rs);
    return anyFailed ? kExitFailed : 0;
  }
  std::vector<Row> rows;
  for (const Entry& en : entries)
    if (en.ok) rows.push_back(en.row);
  if (!rows.empty()) printTable(rows, rs);
  for (const Row& r : rows)
    if (r.loops > 0)
      std::printf("%s: looped %d time%s to fill the capture (it holds less audible sound than the "
                  "capture length)\n",
                  r.label.c_str(), r.loops, r.loops == 1 ? "" : "s");
  for (const Entry& en : entries)
    if (!en.written.empty()) std::printf("wrote %s\n", en.written.c_str());
  return anyFailed ? kExitFailed : 0;
}

} // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const ExitNow& e) {
    return e.status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", kProg, e.what());
    return kExitFailed;
  }
}
