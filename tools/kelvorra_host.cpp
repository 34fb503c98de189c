// kelvorra-host: our own headless host for the built modules, Kelvorra.vst3 and Kelvorra.clap,
// driven through their real entry points.
//
//   info  what a host sees when it scans a module: class information or descriptor, buses or
//         ports, and the parameters;
//   run   one instance per input file (or per built-in demo sound) in this one process, Capture
//         all pressed through the registry segment as an editor would, the audio played block by
//         block until every instance has staged, then the table of what each heard; with
//         --editor the first instance's editor is open in a window of ours meanwhile and
//         afterwards;
//   load  a saved state loaded into a new instance, and what it restored.
//
// Threads, as a real host has them: the main thread loads, activates, saves, opens and closes
// the editor, handles our editor window's X events and ticks every instance's idle about every
// 20 ms (the CLAP timer and callbacks, the VST3 run loop's timers); a separate audio thread
// calls process for every block; the editor draws on a thread of its own.
//
// The instances use a registry segment of this process's own unless --shared: Capture all from
// the demo never reaches a user's session, and nothing pressed there reaches the demo. Rows are
// told apart by their owner ids, learnt as each instance joins.
#include "core/Kelvorra.hpp"
#include "stage/analysis.hpp"
#include "stage/shm/Registry.hpp"
#include "tools/audio_file.hpp"
#include "tools/cli.hpp"
#include "tools/host/HostedPlugin.hpp"
#include "tools/host/ModuleSearch.hpp"
#include "tools/report.hpp"
#include "tools/stage_signals.hpp"
#ifdef KELVORRA_HOST_EDITOR
#include "tools/host/EditorWindow.hpp"
#endif
#ifdef KELVORRA_HOST_PNG
#include "ui/shot/Png.hpp"
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

using report::fmt;
using report::heardText;
using report::modeWord;
using report::plainDb;
using report::signedDb;

constexpr const char* kProg = "kelvorra-host";
constexpr int kBlockFrames = 512;
constexpr auto kIdlePeriod = 20ms; // how often a host's main thread gives plug-ins their turn
constexpr auto kRegistryWait = 3s; // for instances to appear, to listen, to publish a result
constexpr int kMaxPasses = 3;      // a file is looped from its start up to this many times
constexpr double kDemoRate = 48000;
constexpr double kDemoSeconds = 8;
constexpr double kShotDelaySeconds = 1.5; // the editor has drawn the staged run by then

#ifdef KELVORRA_HOST_EDITOR
constexpr bool kHaveEditor = true;
#else
constexpr bool kHaveEditor = false;
#endif

using cli::ExitNow;
using cli::kExitFailed;
using cli::kExitUsage;
using cli::matchesFlag;

[[noreturn]] void usageError(const std::string& message) {
  cli::usageError(kProg, message);
}

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", kProg, message.c_str());
  throw ExitNow{kExitFailed};
}

int64_t nowSeconds() {
  return int64_t(std::time(nullptr));
}

// ---- modules -----------------------------------------------------------------------------------

enum class Format { Vst3, Clap };

struct Module {
  Format format;
  std::string path;
  host::HostLike like = host::HostLike::Ours; // --like
};

const char* formatName(Format f) {
  return f == Format::Vst3 ? "VST3" : "CLAP";
}

host::search::Kind searchKind(Format f) {
  return f == Format::Vst3 ? host::search::Kind::Vst3 : host::search::Kind::Clap;
}

const char* moduleFileName(Format f) {
  return f == Format::Vst3 ? "Kelvorra.vst3" : "Kelvorra.clap";
}

// The first installed module of this format where hosts look for one, or nothing. The tool never
// looks in a build folder: what it finds is what a host finds.
std::optional<std::string> installedModule(Format f) {
  std::error_code ec;
  for (const std::string& folder : host::search::folders(searchKind(f))) {
    const std::string p = host::search::join(folder, moduleFileName(f));
    if (fs::exists(p, ec)) return p;
  }
  return std::nullopt;
}

std::string joinFolders(Format f) {
  std::string out;
  for (const std::string& folder : host::search::folders(searchKind(f)))
    out += (out.empty() ? "" : ", ") + folder;
  return out;
}

// [main] One instance through the module's real entry points. May allocate.
std::unique_ptr<host::HostedPlugin> loadModule(const Module& m, std::string& error) {
  std::error_code ec;
  if (!fs::exists(m.path, ec)) {
    error = std::string("no ") + formatName(m.format) + " module at " + m.path;
    return nullptr;
  }
  // dlopen searches the library path for a name without a slash; a module is always a file.
  const std::string path = fs::absolute(m.path, ec).string();
  if (m.format == Format::Clap) return host::loadClap(path, error, m.like);
  return host::loadVst3(path, error, m.like);
}

// ---- command line ------------------------------------------------------------------------------

struct Options {
  std::string command;
  std::optional<std::string> clap, vst3;
  bool doublePrecision = false;
  std::string outDir, stateDir;
  std::vector<std::string> files;
  bool shared = false;                        // --shared: the machine's registry
  bool editor = false;                        // --editor, or implied by the two below
  std::string screenshot;                     // --screenshot FILE.png
  std::optional<double> editorSeconds;        // --editor-seconds S
  host::HostLike like = host::HostLike::Ours; // --like HOST
};

void printUsage(std::FILE* to) {
  std::fprintf(to,
               "Usage: %s info [--clap PATH] [--vst3 PATH] [--shared] [--like HOST]\n"
               "       %s run [--clap PATH] [--vst3 PATH] [--double] [-o DIR] [--save-state DIR]\n"
               "                     [--editor] [--editor-seconds S] [--screenshot FILE.png] [--shared]\n"
               "                     [--like HOST] [FILE...]\n"
               "       %s load FILE.kstate [--clap PATH | --vst3 PATH] [--shared] [--like HOST]\n"
               "\n"
               "Hosts the Kelvorra modules through their real entry points.\n"
               "\n"
               "  info   prints what a host sees: class information or descriptor, buses or ports,\n"
               "         parameters with ids, names, ranges, defaults and default display texts\n"
               "  run    one instance per WAV or FLAC file (mono or stereo), or without files a\n"
               "         generated drum pattern and sustained pad; presses Capture all through the\n"
               "         instance registry, plays the audio until every instance has staged (looping a\n"
               "         file that is too short, and saying so), and prints what each heard and\n"
               "         staged; instances alternate between the modules given (VST3 first)\n"
               "  load   loads a saved state into a new instance and prints what it restored\n"
               "\n"
               "Options:\n"
               "  --vst3 PATH          the VST3 bundle; default: the first Kelvorra.vst3 in the\n"
               "                       folders VST3 hosts search, in this order:\n"
               "                         %s\n"
               "  --clap PATH          the CLAP module; default: the first Kelvorra.clap in the\n"
               "                       folders CLAP hosts search, in this order:\n"
               "                         %s\n"
               "                       (without either, every module found there is used)\n"
               "  --double             process 64-bit samples instead of 32-bit\n"
               "  -o, --output DIR     also write each file with its staged gain applied into DIR\n"
               "  --save-state DIR     write each instance's state to DIR/<n>-<name>.kstate\n"
               "  --editor             open the first instance's editor in a window titled\n"
               "                       \"Kelvorra \u2014 <source>\" while the run plays, and keep it open\n"
               "                       after the run until its window is closed (or Ctrl-C); needs\n"
               "                       an X display (DISPLAY)\n"
               "  --editor-seconds S   with the editor: close it S seconds after the run instead\n"
               "  --screenshot FILE    with the editor: write the editor window as a PNG %.1f s after\n"
               "                       the run (or after --editor-seconds), then close it\n"
               "                       (--editor-seconds and --screenshot imply --editor)\n"
               "  --shared             join the machine's instance registry: a DAW's editors list the\n"
               "                       instances, and run's Capture all reaches every unlocked\n"
               "                       instance on the machine, a DAW's tracks too; without it the\n"
               "                       instances use a registry of this run's own (removed at exit)\n"
               "  --like HOST          behave as a Linux host does towards the plug-in: \"ardour\"\n"
               "                       (VST3: the run loop only through an open editor's frame, no\n"
               "                       call into an instance while idle) or \"qtractor\" (CLAP: a\n"
               "                       request_callback that does nothing, values handed over only\n"
               "                       with process, a project flag that load reports); default: every\n"
               "                       convenience a host can offer\n"
               "  -h, --help           show this help\n"
               "      --version        show the version\n"
               "\n"
               "Exit status: 0 on success, 1 when anything failed (also --editor without an X\n"
               "display), 2 on a usage error.\n",
               kProg, kProg, kProg, host::search::rules(host::search::Kind::Vst3),
               host::search::rules(host::search::Kind::Clap), kShotDelaySeconds);
}

std::string takeValue(int argc, char** argv, int& i, const std::string& flag, const std::string& arg) {
  return cli::takeValue(kProg, argc, argv, i, flag, arg);
}

// May allocate; throws ExitNow after the help and on a usage error.
Options parseArgs(int argc, char** argv) {
  Options opt;
  if (argc < 2) usageError("name a command: info, run or load");
  opt.command = argv[1];
  if (cli::printVersion(kProg, opt.command)) throw ExitNow{0};
  if (opt.command == "-h" || opt.command == "--help") {
    printUsage(stdout);
    throw ExitNow{0};
  }
  if (opt.command != "info" && opt.command != "run" && opt.command != "load")
    usageError("unknown command '" + opt.command + "' (info, run or load)");
  bool onlyFiles = false;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (onlyFiles || arg.empty() || arg[0] != '-' || arg == "-") {
      opt.files.push_back(arg);
    } else if (arg == "--") {
      onlyFiles = true;
    } else if (arg == "-h" || arg == "--help") {
      printUsage(stdout);
      throw ExitNow{0};
    } else if (arg == "--shared") {
      opt.shared = true;
    } else if (matchesFlag(arg, "--like")) {
      const std::string host = takeValue(argc, argv, i, "--like", arg);
      if (host == "ardour")
        opt.like = host::HostLike::Ardour;
      else if (host == "qtractor")
        opt.like = host::HostLike::Qtractor;
      else
        usageError("--like takes ardour or qtractor");
    } else if (matchesFlag(arg, "--clap")) {
      opt.clap = takeValue(argc, argv, i, "--clap", arg);
    } else if (matchesFlag(arg, "--vst3")) {
      opt.vst3 = takeValue(argc, argv, i, "--vst3", arg);
    } else if (arg == "--double" && opt.command == "run") {
      opt.doublePrecision = true;
    } else if ((arg == "-o" || matchesFlag(arg, "--output")) && opt.command == "run") {
      opt.outDir =
          arg == "-o" ? takeValue(argc, argv, i, "-o", "-o") : takeValue(argc, argv, i, "--output", arg);
      if (opt.outDir.empty()) usageError("-o needs a directory");
    } else if (matchesFlag(arg, "--save-state") && opt.command == "run") {
      opt.stateDir = takeValue(argc, argv, i, "--save-state", arg);
      if (opt.stateDir.empty()) usageError("--save-state needs a directory");
    } else if (arg == "--editor" && opt.command == "run") {
      opt.editor = true;
    } else if (matchesFlag(arg, "--screenshot") && opt.command == "run") {
      opt.screenshot = takeValue(argc, argv, i, "--screenshot", arg);
      if (opt.screenshot.empty()) usageError("--screenshot needs a file name");
      opt.editor = true;
    } else if (matchesFlag(arg, "--editor-seconds") && opt.command == "run") {
      const std::string text = takeValue(argc, argv, i, "--editor-seconds", arg);
      double v = 0;
      if (!cli::parseNumber(text, v) || v < 0 || v > 86400)
        usageError("--editor-seconds needs a number of seconds from 0 to 86400");
      opt.editorSeconds = v;
      opt.editor = true;
    } else {
      usageError("unknown option '" + arg + "' for " + opt.command);
    }
  }
  if ((opt.clap && opt.clap->empty()) || (opt.vst3 && opt.vst3->empty()))
    usageError("a module path is empty");
  if (opt.command == "info" && !opt.files.empty()) usageError("info takes no files");
  if (opt.command == "load") {
    if (opt.files.size() != 1) usageError("load needs exactly one state file");
    if (opt.clap && opt.vst3) usageError("load takes one module: --clap or --vst3");
  }
  return opt;
}

// The modules given, or every installed one found where hosts look; VST3 first, so that with both
// the first instance is a VST3 one.
std::vector<Module> chooseModules(const Options& opt) {
  std::vector<Module> modules;
  if (opt.clap || opt.vst3) {
    if (opt.vst3) modules.push_back({Format::Vst3, *opt.vst3, opt.like});
    if (opt.clap) modules.push_back({Format::Clap, *opt.clap, opt.like});
    return modules;
  }
  for (Format f : {Format::Vst3, Format::Clap})
    if (std::optional<std::string> p = installedModule(f)) modules.push_back({f, *p, opt.like});
  if (modules.empty())
    fail("no Kelvorra module found where hosts look for one (VST3: " + joinFolders(Format::Vst3) +
         "; CLAP: " + joinFolders(Format::Clap) + "): install one there, or name one with --vst3 or --clap");
  return modules;
}

// ---- the saved state ---------------------------------------------------------------------------

// A saved state as the plug-in itself reads it: the core's one reader, never past its end.
using kelvorra::SavedState;

bool parseState(const std::vector<uint8_t>& d, SavedState& s) {
  return d.size() <= size_t(iplug::kMaxStateBytes) && kelvorra::readSavedState(d.data(), int(d.size()), 0, s);
}

double savedParam(const SavedState& s, int index, double fallback) {
  return index < s.paramCount && std::isfinite(s.params[index]) ? s.params[index] : fallback;
}

stage::Mode savedMode(const SavedState& s) {
  return stage::clampMode(s.record.mode);
}

// The gain the instance stages for a measurement under the saved parameters and mode, as its
// audio path recomputes it. ok is false when the measurement is missing or unusable.
stage::Analysis stagedFrom(const SavedState& s, const kelvorra::StoredResult& r) {
  stage::Analysis a = kelvorra::measurementOf(r);
  if (!a.ok) return a;
  const stage::Settings defaults;
  stage::Settings st;
  st.sustainedDb = savedParam(s, kelvorra::kSustainedTarget, defaults.sustainedDb);
  st.percussiveDb = savedParam(s, kelvorra::kPercussiveTarget, defaults.percussiveDb);
  st.ceilingDb = savedParam(s, kelvorra::kPeakCeiling, defaults.ceilingDb);
  st.lengthSec = savedParam(s, kelvorra::kCaptureLength, defaults.lengthSec);
  st.mode = savedMode(s);
  stage::applyGainRule(a, st);
  return a;
}

// ---- the audio thread --------------------------------------------------------------------------

// One instance's audio buffers: the main thread fills the inputs and reads the outputs while the
// audio thread is idle; the audio thread processes them in between. Sized once; nothing here
// allocates after construction.
struct Lane {
  host::HostedPlugin* plugin = nullptr;
  int channels = 2;
  bool doublePrecision = false;
  int frames = 0; // frames in the current batch; 0 leaves the instance out of it
  bool ok = true;
  std::vector<float> f32[4]; // in L, in R, out L, out R
  std::vector<double> f64[4];
  float* in32[2] = {};
  float* out32[2] = {};
  double* in64[2] = {};
  double* out64[2] = {};

  // May allocate.
  void setUp(host::HostedPlugin* p, int ch, bool dbl) {
    plugin = p;
    channels = ch;
    doublePrecision = dbl;
    for (int i = 0; i < 4; ++i) {
      f32[i].assign(kBlockFrames, 0.0f);
      f64[i].assign(kBlockFrames, 0.0);
    }
    for (int c = 0; c < 2; ++c) {
      in32[c] = f32[c].data();
      out32[c] = f32[2 + c].data();
      in64[c] = f64[c].data();
      out64[c] = f64[2 + c].data();
    }
  }

  // [main] The next block, from interleaved samples.
  void load(const double* interleaved, int n) {
    frames = n;
    for (int i = 0; i < n; ++i)
      for (int c = 0; c < channels; ++c) {
        const double v = interleaved[size_t(i) * channels + c];
        if (doublePrecision)
          in64[c][i] = v;
        else
          in32[c][i] = float(v);
      }
  }

  // [main] The processed block back into interleaved form.
  void collect(double* interleaved) const {
    for (int i = 0; i < frames; ++i)
      for (int c = 0; c < channels; ++c)
        interleaved[size_t(i) * channels + c] = doublePrecision ? out64[c][i] : double(out32[c][i]);
  }

  // [audio]
  void process() {
    if (frames <= 0) return;
    ok = doublePrecision ? plugin->process(nullptr, nullptr, in64, out64, frames)
                         : plugin->process(in32, out32, nullptr, nullptr, frames);
  }
};

// The host's audio thread: processes the batches of blocks the main thread hands it, one batch
// at a time, while the main thread goes on ticking.
class AudioThread {
public:
  AudioThread() : worker([this] { run(); }) {}
  ~AudioThread() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      quit = true;
    }
    wake.notify_all();
    worker.join();
  }

  // [main] Hands the lanes over; they belong to the audio thread until waitUntil returns true.
  void start(std::vector<Lane*>& lanes) {
    std::lock_guard<std::mutex> lock(mutex);
    batch = &lanes;
    pending = true;
    done = false;
    wake.notify_all();
  }

  // [main] True once the batch is processed; false at the deadline.
  bool waitUntil(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    return wake.wait_until(lock, deadline, [&] { return done; });
  }

private:
  void run() { // [audio]
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return quit || pending; });
      if (quit) return;
      pending = false;
      std::vector<Lane*>* lanes = batch;
      lock.unlock();
      for (Lane* lane : *lanes) lane->process();
      lock.lock();
      done = true;
      wake.notify_all();
    }
  }

  std::mutex mutex;
  std::condition_variable wake;
  std::vector<Lane*>* batch = nullptr;
  bool pending = false, done = true, quit = false;
  std::thread worker; // last: starts once everything above exists
};

// ---- instances ---------------------------------------------------------------------------------

enum class Phase { Capturing, Staged, GaveUp, Failed };

struct Instance {
  int number = 0; // 1-based, in input order
  Module module;
  audiofile::Source src;
  std::unique_ptr<host::HostedPlugin> plugin;
  Lane lane;
  std::vector<double> interleaved;
  int passes = 0;           // passes through the source completed
  long long notNumbers = 0; // NaN samples fed (the capture leaves them out)
  uint64_t owner = 0;       // its registry row's owner id
  Phase phase = Phase::Capturing;
  std::string error;
  std::vector<uint8_t> state;
  SavedState saved;
  std::string listedAs; // the name the registry lists it under
};

// [main] The host's main-thread turns: every instance's idle about every 20 ms, and the editor
// window's X events in the same turn.
class Ticker {
public:
  explicit Ticker(std::vector<std::unique_ptr<Instance>>& all) : instances(all) {}

  // Also pump this window's events every turn (null: none).
  std::function<void()> pumpWindow;

  void tickIfDue() {
    const Clock::time_point now = Clock::now();
    if (now < next) return;
    for (auto& in : instances) in->plugin->idle();
    if (pumpWindow) pumpWindow();
    next = now + kIdlePeriod;
  }
  Clock::time_point nextTick() const { return next; }

  // Ticks until ready() holds or the timeout passes; ready() is asked after every tick.
  bool waitFor(const std::function<bool()>& ready, Clock::duration timeout) {
    const Clock::time_point end = Clock::now() + timeout;
    for (;;) {
      tickIfDue();
      if (ready()) return true;
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_until(std::min(next, end));
    }
  }

  // Has the audio thread process the batch, ticking while it does.
  void process(AudioThread& audio, std::vector<Lane*>& lanes) {
    audio.start(lanes);
    while (!audio.waitUntil(next)) tickIfDue();
    tickIfDue();
  }

private:
  std::vector<std::unique_ptr<Instance>>& instances;
  Clock::time_point next = Clock::now();
};

// [main] Saves the instance's state and reads it back; true when a staged measurement is in it
// (a finished capture not yet committed is saved as staged too).
bool refreshState(Instance& in) {
  if (!in.plugin->saveState(in.state) || !parseState(in.state, in.saved)) {
    in.saved = SavedState{};
    return false;
  }
  return in.saved.hasRecord && in.saved.record.current.valid == 1;
}

// [main] The next block of the source into the lane, looping the source from its start at its
// end; false when the source is used up (kMaxPasses), or cannot be read or is out of range
// (error set).
bool feed(Instance& in) {
  in.lane.frames = 0;
  sf_count_t got = audiofile::readFrames(in.src, in.interleaved.data(), kBlockFrames);
  if (got <= 0) {
    if (!in.src.readError.empty()) {
      in.error = "cannot read all of it (damaged or cut short?): " + in.src.readError;
      return false;
    }
    // A capture that ended in the last blocks needs no loop (and no note that the file looped).
    if (refreshState(in)) return false;
    if (++in.passes >= kMaxPasses) return false;
    if (!audiofile::rewindSource(in.src)) {
      in.error = "cannot go back to the start of the file";
      return false;
    }
    got = audiofile::readFrames(in.src, in.interleaved.data(), kBlockFrames);
    if (got <= 0) {
      in.error = in.src.readError.empty() ? "holds no audio" : "cannot read it: " + in.src.readError;
      return false;
    }
  }
  // Samples whose power a capture cannot hold would only leave it measuring nonsense.
  const double over = audiofile::outOfRangeDb(in.interleaved.data(), got, in.src.channels);
  if (!std::isnan(over)) {
    in.error = audiofile::outOfRangeMessage(over);
    return false;
  }
  in.notNumbers += audiofile::notNumberSamples(in.interleaved.data(), got, in.src.channels);
  in.lane.load(in.interleaved.data(), int(got));
  return true;
}

// The registry as this host sees it: the segment mapped as an editor maps it, without a slot.
struct Registry {
  stage::shm::Client client;
  std::set<uint64_t> owners; // our instances' owner ids
  // Room for every row the registry can hold.
  stage::shm::LiveSlot rows[stage::shm::kMaxInstances];

  std::vector<stage::shm::LiveSlot> all() {
    client.followSegments();
    const int n = stage::shm::readLiveSlots(client, nowSeconds(), rows);
    return std::vector<stage::shm::LiveSlot>(rows, rows + n);
  }
  // Our instances' rows, by owner.
  std::vector<stage::shm::LiveSlot> ours() {
    std::vector<stage::shm::LiveSlot> out;
    for (const auto& row : all())
      if (owners.count(row.owner)) out.push_back(row);
    return out;
  }
};

// ---- info --------------------------------------------------------------------------------------

int runInfo(const Options& opt) {
  int status = 0;
  bool first = true;
  for (const Module& m : chooseModules(opt)) {
    std::string error;
    auto plugin = loadModule(m, error);
    if (!plugin) {
      std::fprintf(stderr, "%s: %s\n", kProg, error.c_str());
      status = kExitFailed;
      continue;
    }
    if (!first) std::printf("\n");
    first = false;
    std::printf("%s module %s\n%s", formatName(m.format), m.path.c_str(), plugin->describe().c_str());
    const auto params = plugin->params();
    std::printf("  %zu parameters:\n", params.size());
    for (const host::ParamInfo& p : params) {
      char id[48];
      std::snprintf(id, sizeof id, "    id %u (0x%x)", p.id, p.id);
      std::string line = std::string(id) + " \"" + p.name + "\"";
      line += ": " + audiofile::num(p.min) + " .. " + audiofile::num(p.max);
      if (!p.unit.empty()) line += " " + p.unit;
      if (p.stepCount > 0) line += ", " + audiofile::num(p.stepCount) + " steps";
      line += ", default " + audiofile::num(p.defaultValue) + " \"" + p.defaultText + "\"";
      std::printf("%s\n", line.c_str());
    }
  }
  return status;
}

// ---- run ---------------------------------------------------------------------------------------

// Fails the run when a batch of audio did not go through.
void checkProcessed(std::vector<std::unique_ptr<Instance>>& instances) {
  for (auto& in : instances)
    if (!in->lane.ok)
      fail(in->src.label + ": the " + formatName(in->module.format) + " instance failed to process");
}

void printTable(const std::vector<std::unique_ptr<Instance>>& instances) {
  if (std::none_of(instances.begin(), instances.end(),
                   [](const auto& in) { return in->phase == Phase::Staged; }))
    return;
  const std::vector<std::string> head = {"Source", "Module", "Listed as",   "Heard",       "RMS",
                                         "Peak",   "Target", "Staged gain", "Peak ceiling"};
  const std::vector<bool> right = {false, false, false, false, true, true, false, true, false};
  std::vector<std::vector<std::string>> cells{head};
  for (const auto& in : instances) {
    if (in->phase != Phase::Staged) continue;
    const stage::Analysis a = stagedFrom(in->saved, in->saved.record.current);
    cells.push_back({in->src.label, formatName(in->module.format), in->listedAs.empty() ? "-" : in->listedAs,
                     heardText(a), plainDb(a.rmsDb), plainDb(a.peakDb),
                     std::string(modeWord(a.targetKind)) + " " + plainDb(a.targetDb), signedDb(a.gainDb),
                     a.peakHeld ? "held the gain back" : "-"});
  }
  report::printTable(cells, right);
}

// The name each instance's own row lists it under (found by its owner id), so the table shows
// the name every editor in the registry lists it under.
void matchListedNames(std::vector<std::unique_ptr<Instance>>& instances,
                      const std::vector<stage::shm::LiveSlot>& rows) {
  for (auto& in : instances)
    for (const auto& row : rows)
      if (row.owner == in->owner)
        in->listedAs = std::string(row.status.name, strnlen(row.status.name, sizeof row.status.name));
}

// [main] Ticks until the instance just made is listed, and learns its owner id: the one row that
// was not there before. In the machine's registry another process's instance may join at the
// same moment; then the two cannot be told apart and the run fails.
void learnOwner(Instance& in, Registry& registry, Ticker& ticker, const std::set<uint64_t>& known) {
  std::set<uint64_t> fresh;
  const auto joined = [&] {
    fresh.clear();
    for (const auto& row : registry.all())
      if (!known.count(row.owner) && !registry.owners.count(row.owner)) fresh.insert(row.owner);
    return !fresh.empty();
  };
  if (!ticker.waitFor(joined, kRegistryWait)) {
    if (registry.all().size() >= size_t(stage::shm::kMaxInstances))
      fail("instance " + std::to_string(in.number) + " found no room in the instance registry (a machine holds " +
           std::to_string(stage::shm::kMaxInstances) + " instances): it works alone, unreached by Capture all");
    fail("instance " + std::to_string(in.number) + " did not appear in the instance registry within 3 s");
  }
  if (fresh.size() != 1)
    fail("instance " + std::to_string(in.number) +
         " joined the registry together with an instance of another process; run again");
  in.owner = *fresh.begin();
  registry.owners.insert(in.owner);
}

// Plays the whole source through the staged instance again, from a fresh activation (which jumps
// straight to the staged gain), and writes what comes out. [main; process on the audio thread]
bool writeStaged(Instance& in, const Options& opt, AudioThread& audio, Ticker& ticker, const fs::path& target,
                 std::string& error) {
  audiofile::Writer out;
  const int format = in.src.signal ? (SF_FORMAT_WAV | SF_FORMAT_PCM_24) : in.src.info.format;
  if (!out.open(target.string(), in.src.rate, in.src.channels, format, error)) return false;
  in.plugin->deactivate();
  if (!in.plugin->activate(in.src.rate, kBlockFrames, in.src.channels, opt.doublePrecision)) {
    error = "the instance could not be activated again";
    return false;
  }
  if (!audiofile::rewindSource(in.src)) {
    error = "cannot go back to the start of the file to write it";
    return false;
  }
  std::vector<Lane*> batch{&in.lane};
  for (;;) {
    const sf_count_t got = audiofile::readFrames(in.src, in.interleaved.data(), kBlockFrames);
    if (got <= 0) {
      if (!in.src.readError.empty()) {
        error = "cannot read all of it (damaged or cut short?): " + in.src.readError;
        return false;
      }
      break;
    }
    in.lane.load(in.interleaved.data(), int(got));
    ticker.process(audio, batch);
    if (!in.lane.ok) {
      error = "the instance failed to process";
      return false;
    }
    in.lane.collect(in.interleaved.data());
    if (!out.write(in.interleaved.data(), got, error)) return false;
  }
  return out.finish(error);
}

// Creates a directory for output; fails the run when it cannot.
void makeDirectory(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!fs::is_directory(dir, ec))
    fail("cannot use directory " + dir + ": " + (ec ? ec.message() : "not a directory"));
}

// ---- the editor -------------------------------------------------------------------------------

volatile std::sig_atomic_t gInterrupted = 0;

// Ctrl-C or a termination request while the editor waits for its window to be closed: leave the
// wait so that the instances close and free their registry slots as usual.
void onInterrupt(int) {
  gInterrupted = 1;
}

#ifdef KELVORRA_HOST_EDITOR
using host::EditorWindow;
#else
// Stands in where this kelvorra-host has no X11 support; --editor fails before it is used.
struct EditorWindow {
  bool isOpen() const { return false; }
  void pump() {}
  void close() {}
};
#endif

// Fails the run early when --editor cannot work here.
void checkEditorPossible(const Options& opt) {
  if (!opt.editor) return;
  if (!kHaveEditor) fail("--editor: this kelvorra-host was built without X11 support");
#ifdef KELVORRA_HOST_EDITOR
  std::string error;
  if (!EditorWindow::displayAvailable(error)) fail("--editor: " + error);
#endif
#ifndef KELVORRA_HOST_PNG
  if (!opt.screenshot.empty())
    fail("--screenshot: this kelvorra-host was built without its PNG writer (zlib)");
#endif
}

// [main] Opens the first instance's editor in a window of ours.
void openEditor(EditorWindow& window, Instance& in) {
#ifdef KELVORRA_HOST_EDITOR
  std::string error;
  if (!window.open(*in.plugin, "Kelvorra \u2014 " + in.src.label, error))
    fail("cannot open the editor of instance " + std::to_string(in.number) + ": " + error);
#else
  (void)window;
  (void)in;
#endif
}

// [main] Writes the window's pixels as a PNG; false with a message on stderr when it cannot.
bool writeScreenshot(EditorWindow& window, const std::string& path) {
#if defined(KELVORRA_HOST_EDITOR) && defined(KELVORRA_HOST_PNG)
  host::RgbImage image;
  std::string error;
  if (!window.grab(image, error) || !stui::shot::writePng(path, image.w, image.h, image.rgb, error)) {
    std::fprintf(stderr, "%s: --screenshot %s: %s\n", kProg, path.c_str(), error.c_str());
    return false;
  }
  std::printf("wrote %s (%d x %d, the editor window)\n", path.c_str(), image.w, image.h);
  return true;
#else
  (void)window;
  (void)path;
  return false;
#endif
}

// [main] After the run: the editor stays open while the instances keep their idle turns, until
// the user closes its window, or for --editor-seconds, or until the screenshot is taken. Then the
// editor closes. Returns the exit status so far, or failure when the screenshot failed.
int finishEditor(const Options& opt, EditorWindow& window, Ticker& ticker, const Instance& first,
                 int status) {
  if (!opt.editor) return status;
  const bool timed = opt.editorSeconds || !opt.screenshot.empty();
  if (window.isOpen()) {
    if (!timed)
      std::printf("\nThe editor of instance %d (%s) is open: close its window to finish.\n", first.number,
                  formatName(first.module.format));
    std::fflush(stdout);
    const auto oldInt = std::signal(SIGINT, onInterrupt);
    const auto oldTerm = std::signal(SIGTERM, onInterrupt);
    const double seconds = opt.editorSeconds ? *opt.editorSeconds : kShotDelaySeconds;
    const Clock::time_point end =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    const auto over = [&] { return gInterrupted || !window.isOpen() || (timed && Clock::now() >= end); };
    while (!over()) ticker.waitFor(over, 1s);
    std::signal(SIGINT, oldInt);
    std::signal(SIGTERM, oldTerm);
  }
  if (!opt.screenshot.empty()) {
    if (!window.isOpen()) {
      std::fprintf(stderr, "%s: --screenshot %s: the editor window was closed first\n", kProg,
                   opt.screenshot.c_str());
      status = kExitFailed;
    } else if (!writeScreenshot(window, opt.screenshot)) {
      status = kExitFailed;
    }
  }
  window.close();
  const host::EditorActivity a = first.plugin->editorActivity();
  std::printf("closed the editor (it sent %d parameter gesture%s with %d value%s, and %d resize request%s)\n",
              a.gesturesBegun, a.gesturesBegun == 1 ? "" : "s", a.values, a.values == 1 ? "" : "s",
              a.resizeRequests, a.resizeRequests == 1 ? "" : "s");
  return status;
}

int runRun(const Options& opt) {
  const std::vector<Module> modules = chooseModules(opt);
  checkEditorPossible(opt);
  if (!opt.outDir.empty()) makeDirectory(opt.outDir);
  if (!opt.stateDir.empty()) makeDirectory(opt.stateDir);
  int status = 0;

  // The sources: the files that can be staged, or the demo sounds.
  std::vector<audiofile::Source> sources;
  std::vector<std::unique_ptr<stagesig::Signal>> signals;
  if (opt.files.empty()) {
    signals.push_back(std::make_unique<stagesig::Signal>(stagesig::drumPattern(kDemoRate, 2, kDemoSeconds)));
    signals.push_back(std::make_unique<stagesig::Signal>(stagesig::sustainedPad(kDemoRate, 2, kDemoSeconds)));
    sources.push_back(audiofile::signalSource("demo: drum pattern", "demo-drum-pattern.wav", *signals[0]));
    sources.push_back(audiofile::signalSource("demo: sustained pad", "demo-sustained-pad.wav", *signals[1]));
  } else {
    for (const std::string& path : opt.files) {
      audiofile::Source src;
      std::string error;
      if (!audiofile::openSource(path, src, error)) {
        std::fprintf(stderr, "%s: %s: %s\n", kProg, path.c_str(), error.c_str());
        status = kExitFailed;
        continue;
      }
      sources.push_back(std::move(src));
    }
    if (sources.empty()) return status;
  }

  // The registry first, so that each instance's row can be told from those already listed.
  Registry registry;
  if (!registry.client.mapSegment(nowSeconds()))
    fail("cannot open the instance registry (shared memory \"" + stage::shm::Client::segmentName() +
         "\"): " + stage::shm::describe(registry.client.failure()));

  // One instance per source, alternating between the modules, each activated at its source's
  // rate and channels, each listed before the next is made.
  std::vector<std::unique_ptr<Instance>> instances;
  Ticker ticker(instances);
  for (size_t i = 0; i < sources.size(); ++i) {
    std::set<uint64_t> known;
    for (const auto& row : registry.all()) known.insert(row.owner);
    auto in = std::make_unique<Instance>();
    in->number = int(i) + 1;
    in->module = modules[i % modules.size()];
    in->src = std::move(sources[i]);
    std::string error;
    in->plugin = loadModule(in->module, error);
    if (!in->plugin) fail(error);
    if (!in->plugin->activate(in->src.rate, kBlockFrames, in->src.channels, opt.doublePrecision))
      fail(in->src.label + ": the " + formatName(in->module.format) + " instance refused " +
           std::to_string(in->src.channels) + " channels at " + audiofile::num(in->src.rate) + " Hz");
    in->lane.setUp(in->plugin.get(), in->src.channels, opt.doublePrecision);
    in->interleaved.assign(size_t(kBlockFrames) * in->src.channels, 0.0);
    instances.push_back(std::move(in));
    learnOwner(*instances.back(), registry, ticker, known);
  }
  const size_t count = instances.size();
  AudioThread audio;   // declared after the instances: it stops before they are destroyed
  EditorWindow window; // after them too: the editor closes before its instance goes
  if (opt.editor) {
    openEditor(window, *instances.front());
    ticker.pumpWindow = [&window] { window.pump(); };
  }

  // Every instance is listed (learnOwner) before Capture all, or it would take the new counter as
  // its baseline and never listen.
  stage::shm::postCaptureAll(registry.client, nowSeconds());
  const auto listening = [&] {
    size_t n = 0;
    for (const auto& row : registry.ours()) n += row.status.listening != 0;
    return n >= count;
  };
  if (!ticker.waitFor(listening, kRegistryWait))
    fail("the instances did not start listening after Capture all");

  // Play every source until its instance has staged or the source is used up.
  std::vector<Lane*> batch;
  for (;;) {
    batch.clear();
    for (auto& in : instances) {
      if (in->phase != Phase::Capturing) continue;
      if (feed(*in)) {
        batch.push_back(&in->lane);
      } else {
        in->phase = in->error.empty() ? Phase::GaveUp : Phase::Failed;
      }
    }
    if (batch.empty()) break;
    const Clock::time_point due = ticker.nextTick();
    ticker.process(audio, batch);
    checkProcessed(instances);
    if (Clock::now() < due) continue;
    for (auto& in : instances) // a tick went by: did anyone stage?
      if (in->phase == Phase::Capturing && refreshState(*in)) in->phase = Phase::Staged;
  }
  // Sources used up: a capture that finished in the last blocks is in the saved state already.
  for (auto& in : instances)
    if (in->phase == Phase::GaveUp && refreshState(*in)) in->phase = Phase::Staged;

  // Each staged result is committed by its instance's next idle tick and published in the registry.
  size_t staged = 0;
  for (auto& in : instances) staged += in->phase == Phase::Staged;
  std::vector<stage::shm::LiveSlot> rows;
  const bool published = ticker.waitFor(
      [&] {
        rows = registry.ours();
        size_t n = 0;
        for (const auto& row : rows) n += row.status.hasResult && !row.status.listening;
        return n >= staged;
      },
      kRegistryWait);
  if (!published) {
    std::fprintf(stderr, "%s: the staged results did not reach the instance registry within 3 s\n", kProg);
    status = kExitFailed;
  }
  for (auto& in : instances)
    if (in->phase == Phase::Staged) refreshState(*in); // as committed
  matchListedNames(instances, rows);

  for (auto& in : instances) {
    if (in->phase == Phase::GaveUp)
      in->error = in->notNumbers > 0 ? audiofile::notNumbersMessage()
                                     : "too short or too quiet to capture: nothing was staged after " +
                                           std::to_string(kMaxPasses) + " passes (sound at or below " +
                                           audiofile::num(kelvorra::kAudibleDb) + " dBFS does not count)";
    if (in->phase == Phase::GaveUp || in->phase == Phase::Failed) {
      std::fprintf(stderr, "%s: %s: %s\n", kProg,
                   in->src.path.empty() ? in->src.label.c_str() : in->src.path.c_str(), in->error.c_str());
      status = kExitFailed;
    }
  }

  std::printf("%zu instance%s in one process (%s), Capture all pressed through %s\n\n", count,
              count == 1 ? "" : "s", modules.size() == 2 ? "VST3 and CLAP" : formatName(modules[0].format),
              opt.shared ? "the machine's instance registry" : "a registry of this run's own");
  printTable(instances);
  for (const auto& in : instances)
    if (in->phase == Phase::Staged && in->passes > 0)
      std::printf("%s: looped %d time%s to fill the capture (it holds less audible sound than the "
                  "capture length)\n",
                  in->src.label.c_str(), in->passes, in->passes == 1 ? "" : "s");

  // -o: each staged file with its gain applied by its own instance.
  if (!opt.outDir.empty()) {
    std::set<fs::path> written;
    for (auto& in : instances) {
      if (in->phase != Phase::Staged) continue;
      const fs::path target = fs::path(opt.outDir) / in->src.outName;
      std::error_code ec;
      std::string error;
      const fs::path key = fs::weakly_canonical(target, ec);
      if (!in->src.path.empty() && fs::equivalent(in->src.path, target, ec))
        error = "the output " + target.string() + " would overwrite the input; choose another -o directory";
      else if (written.count(key))
        error = "the output " + target.string() + " was already written for an earlier file of the same name";
      else if (writeStaged(*in, opt, audio, ticker, target, error))
        std::printf("wrote %s\n", target.string().c_str());
      if (!error.empty()) {
        std::fprintf(stderr, "%s: %s: %s\n", kProg, in->src.label.c_str(), error.c_str());
        status = kExitFailed;
        continue;
      }
      written.insert(key);
    }
  }

  // --save-state: every instance's state as its host would keep it in a project.
  if (!opt.stateDir.empty()) {
    for (auto& in : instances) {
      std::vector<uint8_t> data;
      const fs::path target =
          fs::path(opt.stateDir) /
          (std::to_string(in->number) + "-" + fs::path(in->src.outName).stem().string() + ".kstate");
      std::ofstream f(target, std::ios::binary | std::ios::trunc);
      if (!in->plugin->saveState(data) || !f ||
          !f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size())) || !f.flush()) {
        std::fprintf(stderr, "%s: cannot save the state of instance %d to %s\n", kProg, in->number,
                     target.string().c_str());
        status = kExitFailed;
        continue;
      }
      std::printf("saved %s (%s, %zu bytes)\n", target.string().c_str(), formatName(in->module.format),
                  data.size());
    }
  }
  return finishEditor(opt, window, ticker, *instances.front(), status);
}

// ---- load --------------------------------------------------------------------------------------

std::string describeMeasurement(const SavedState& s, const kelvorra::StoredResult& r) {
  const stage::Analysis a = stagedFrom(s, r);
  if (!a.ok) return "none";
  return heardText(a) + ", RMS " + plainDb(a.rmsDb) + ", peak " + plainDb(a.peakDb) + "; stages " +
         signedDb(a.gainDb) + " toward " + modeWord(a.targetKind) + " " + plainDb(a.targetDb) +
         (a.peakHeld ? " (the peak ceiling held it back)" : "");
}

int runLoad(const Options& opt) {
  const std::string& file = opt.files[0];
  Module module;
  if (opt.vst3)
    module = {Format::Vst3, *opt.vst3, opt.like};
  else if (opt.clap)
    module = {Format::Clap, *opt.clap, opt.like};
  else
    module = chooseModules(opt).back(); // the CLAP module when there is one

  std::error_code ec;
  if (!fs::exists(file, ec)) fail(file + ": no such file");
  std::ifstream f(file, std::ios::binary);
  if (!f || fs::is_directory(file, ec)) fail(file + ": cannot read it");
  const std::vector<uint8_t> data{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  if (data.size() > size_t(iplug::kMaxStateBytes))
    fail(file + ": larger than any saved Kelvorra state (" + std::to_string(iplug::kMaxStateBytes) +
         " bytes at most)");
  SavedState given;
  if (!parseState(data, given)) fail(file + ": not a saved Kelvorra state");

  std::string error;
  auto plugin = loadModule(module, error);
  if (!plugin) fail(error);
  if (!plugin->loadState(data))
    fail(file + ": the " + std::string(formatName(module.format)) + " instance refused it");
  plugin->idle();
  std::vector<uint8_t> again;
  SavedState s;
  if (!plugin->saveState(again) || !parseState(again, s)) fail("the instance did not save its state again");

  std::printf("Loaded %s (%zu bytes) into a new %s instance of %s\n", file.c_str(), data.size(),
              formatName(module.format), module.path.c_str());
  const auto params = plugin->params();
  static const char* const kUnits[kelvorra::kNumParams] = {"dB", "dB", "dB", "dB", "s"};
  for (int i = 0; i < s.paramCount; ++i) {
    const std::string name =
        size_t(i) < params.size() ? params[size_t(i)].name : "parameter " + std::to_string(i);
    std::printf("  %-20s %s %s\n", (name + ":").c_str(), fmt("%.2f", s.params[i]).c_str(), kUnits[i]);
  }
  const kelvorra::PersistedState& r = s.record;
  std::printf("  %-20s %s\n", "Mode:", modeWord(savedMode(s)));
  std::printf("  %-20s %s\n", "Measurement:", describeMeasurement(s, r.current).c_str());
  const std::string before = describeMeasurement(s, r.previous);
  std::printf("  %-20s %s\n", "Revert:",
              !r.hasPrevious     ? "not available"
              : before == "none" ? "available, back to no measurement"
                                 : ("available, back to " + before).c_str());
  // The name as the instance took it: a saved name that is no text (control bytes, broken
  // UTF-8) was dropped by the reader, so none of its bytes reach this output.
  std::printf("  %-20s %s\n", "Name:",
              r.userName[0]       ? ("\"" + std::string(r.userName) + "\"").c_str()
              : given.nameDropped ? "none (the saved name was not text and was dropped)"
                                  : "none (the host's track name)");
  std::printf("  %-20s %s\n", "Locked:", r.locked ? "yes" : "no");
  std::printf("  %-20s %d x %d\n", "Editor size:", s.width, s.height);
  // A host that keeps its own copy of the values (qtractor) must not find its freshly opened
  // project modified by the load.
  if (module.like == host::HostLike::Qtractor && module.format == Format::Clap)
    std::printf("  %-20s %s\n", "Host's project:",
                plugin->projectModified() ? "marked modified by the load" : "left unmodified by the load");
  // A first load restores everything, so saving a whole, clean block again gives it back byte
  // for byte; a block cut short or holding a dropped name comes back complete and cleaned.
  const bool same = given.end == s.end && again.size() >= size_t(s.end) &&
                    std::equal(data.begin(), data.begin() + long(s.end), again.begin());
  const bool whole = given.paramCount == kelvorra::kNumParams && given.hasSize && given.hasRecord;
  if (!same && (!whole || given.nameDropped)) {
    std::printf("Saved again: %zu bytes; the Kelvorra block differs from the file, which %s\n", again.size(),
                whole ? "held a name that is not text" : "was cut short (what it lacked kept its defaults)");
    return 0;
  }
  std::printf("Saved again: %zu bytes; the Kelvorra block %s\n", again.size(),
              same ? "is identical" : "differs from the file");
  return same ? 0 : kExitFailed;
}

int run(int argc, char** argv) {
  const Options opt = parseArgs(argc, argv);
  // Before any module is loaded: the instances read the registry's name when the first one opens
  // it.
  const cli::PrivateRegistry registry("host", opt.shared);
  if (opt.command == "info") return runInfo(opt);
  if (opt.command == "run") return runRun(opt);
  return runLoad(opt);
}

} // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const ExitNow& e) {
    std::fflush(stdout);
    return e.status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", kProg, e.what());
    return kExitFailed;
  }
}
