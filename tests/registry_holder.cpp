// registry_holder: keeps Kelvorra instances live in a registry segment, the way a user's session
// does, and at the end says whether anything reached them. The test runs start it in the
// machine's registry before the tests and stop it after them: tests and tools that keep to their
// own registries leave it untouched.
//
//   registry_holder --registry NAME [--instances N] [--ready FILE]
//
// The instances get a name each, alternate modes, a staged capture on every other one, and the
// last one is locked, so that any command, Capture all, Cancel all, Revert all, Lock or rename
// sent to the registry shows. Once every instance is listed the holder takes its baseline and
// writes FILE (the ready mark). It then ticks every instance every 20 ms until SIGTERM or SIGINT,
// and checks after every tick and at the end that
//   - every instance still owns its slot and is listed, with the same published status;
//   - its own state (snapshot: mode, measurement, revert, lock, name, listening) is unchanged;
//   - the header's Capture all, Cancel all and Revert all counters are unchanged;
//   - its slots' command and lock mailboxes and rename counters are unchanged, and so are its
//     instances' own counters of what they executed.
// Exit status 0 when untouched, 1 with every difference on stderr, 2 when it could not start.
//
// One thread: the instances' main thread and, while staging them, their audio thread.
#include "core/Kelvorra.hpp"
#include "stage/shm/Registry.hpp"
#include "tools/stage_signals.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t gStop = 0;
void onStop(int) {
  gStop = 1;
}

int64_t now() {
  return int64_t(std::time(nullptr));
}

// Everything about one instance that nothing outside may change.
struct Fingerprint {
  int slot = -1;
  uint64_t owner = 0;
  uint64_t command = 0, lockCommand = 0, renameGen = 0;
  uint64_t seenCaptureAll = 0, seenCancelAll = 0, seenRevertAll = 0;
  uint32_t seenCommand = 0, seenLock = 0;
  uint64_t seenRename = 0;
  kelvorra::SlotStatus published{};
  bool listed = false;
  std::string snapshot; // the snapshot's fields, as text
};

struct Counters {
  uint64_t captureAllGen = 0, cancelAllGen = 0, revertAllGen = 0, revertAllTarget = 0;
  uint32_t revertAllRedo = 0;
  int64_t captureAllTime = 0;
};

std::string describe(const Snapshot& s) {
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "name \"%s\" mode %d listening %u locked %d canRevert %d result %d rms %.9g peak %.9g "
                "class %d gain %.9g",
                s.name.c_str(), int(s.mode), s.listening, int(s.locked), int(s.canRevert), int(s.result.ok),
                s.result.rmsDb, s.result.peakDb, int(s.result.soundClass), s.stagedGainDb);
  return buf;
}

Counters countersOf(const stage::shm::Client& reader) {
  Counters c;
  if (const stage::shm::Header* h = reader.header()) {
    using stage::shm::load;
    c.captureAllGen = load(h->captureAllGen);
    c.cancelAllGen = load(h->cancelAllGen);
    c.revertAllGen = load(h->revertAllGen);
    c.revertAllTarget = load(h->revertAllTarget);
    c.revertAllRedo = load(h->revertAllRedo);
    c.captureAllTime = load(h->captureAllTime);
  }
  return c;
}

Fingerprint fingerprintOf(Kelvorra& k, const stage::shm::Client& reader,
                          const std::vector<stage::shm::LiveSlot>& rows) {
  using stage::shm::load;
  Fingerprint f;
  f.slot = k.client.slotIndex();
  f.owner = f.slot >= 0 && k.client.ownsSlot() ? k.client.ownerId : 0;
  if (stage::shm::Slot* s = reader.slotAt(f.slot)) {
    f.command = load(s->command);
    f.lockCommand = load(s->lockCommand);
    f.renameGen = load(s->renameGen);
  }
  f.seenCaptureAll = k.seenCaptureAll;
  f.seenCancelAll = k.seenCancelAll;
  f.seenRevertAll = k.seenRevertAll;
  f.seenCommand = k.client.seenCommand;
  f.seenLock = k.client.seenLock;
  f.seenRename = k.client.seenRename;
  for (const auto& r : rows)
    if (r.slot == f.slot && r.owner == f.owner && f.owner != 0) {
      f.listed = true;
      f.published = r.status;
    }
  f.snapshot = describe(k.snapshot());
  return f;
}

// Every way b differs from a, one line each.
void compare(const std::string& who, const Fingerprint& a, const Fingerprint& b,
             std::vector<std::string>& out) {
  const auto differs = [&](const char* what, unsigned long long x, unsigned long long y) {
    if (x != y) out.push_back(who + ": " + what + " " + std::to_string(x) + " -> " + std::to_string(y));
  };
  differs("slot", (unsigned long long)a.slot, (unsigned long long)b.slot);
  differs("owner", a.owner, b.owner);
  differs("command mailbox", a.command, b.command);
  differs("lock mailbox", a.lockCommand, b.lockCommand);
  differs("rename counter", a.renameGen, b.renameGen);
  differs("Capture all seen", a.seenCaptureAll, b.seenCaptureAll);
  differs("Cancel all seen", a.seenCancelAll, b.seenCancelAll);
  differs("Revert all seen", a.seenRevertAll, b.seenRevertAll);
  differs("commands executed", a.seenCommand, b.seenCommand);
  differs("locks executed", a.seenLock, b.seenLock);
  differs("renames applied", a.seenRename, b.seenRename);
  if (!b.listed)
    out.push_back(who + ": no longer listed");
  else if (std::memcmp(&a.published, &b.published, sizeof a.published) != 0)
    out.push_back(who + ": published status changed");
  if (a.snapshot != b.snapshot) out.push_back(who + ": state " + a.snapshot + " -> " + b.snapshot);
}

void compare(const Counters& a, const Counters& b, std::vector<std::string>& out) {
  const auto differs = [&](const char* what, unsigned long long x, unsigned long long y) {
    if (x != y)
      out.push_back(std::string("header: ") + what + " " + std::to_string(x) + " -> " + std::to_string(y));
  };
  differs("captureAllGen", a.captureAllGen, b.captureAllGen);
  differs("captureAllTime", (unsigned long long)a.captureAllTime, (unsigned long long)b.captureAllTime);
  differs("cancelAllGen", a.cancelAllGen, b.cancelAllGen);
  differs("revertAllGen", a.revertAllGen, b.revertAllGen);
  differs("revertAllTarget", a.revertAllTarget, b.revertAllTarget);
  differs("revertAllRedo", a.revertAllRedo, b.revertAllRedo);
}

// Plays a sound into the instance until its capture is staged. [main, standing in for audio]
bool stageCapture(Kelvorra& k, const stagesig::Signal& sound) {
  constexpr int kBlock = 480;
  std::vector<double> buf[4];
  for (auto& b : buf) b.assign(kBlock, 0.0);
  double* in[2] = {buf[0].data(), buf[1].data()};
  double* out[2] = {buf[2].data(), buf[3].data()};
  k.requestCapture();
  for (long long pos = 0; pos + kBlock <= sound.frames(); pos += kBlock) {
    for (int i = 0; i < kBlock; ++i)
      for (int c = 0; c < 2; ++c) buf[c][size_t(i)] = sound.samples[size_t((pos + i) * 2 + c)];
    k.ProcessBlock(in, out, kBlock);
    k.OnIdle();
    const Snapshot s = k.snapshot();
    if (!s.listening) return s.result.ok;
  }
  return false;
}

int usage() {
  std::fprintf(stderr, "usage: registry_holder --registry NAME [--instances N] [--ready FILE]\n");
  return 2;
}

} // namespace

int main(int argc, char** argv) {
  std::string name, ready;
  int count = 4;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--registry")
      name = argv[i + 1];
    else if (a == "--instances")
      count = std::atoi(argv[i + 1]);
    else if (a == "--ready")
      ready = argv[i + 1];
    else
      return usage();
  }
  if (argc % 2 == 0 || name.empty() || count < 1 || count > 32) return usage();
  std::signal(SIGTERM, onStop);
  std::signal(SIGINT, onStop);

  stage::shm::Client::setSegmentNameForTests(name);
  stage::shm::Client reader; // a reader of the segment, as another process's editor
  if (!reader.mapSegment(now())) {
    std::fprintf(stderr, "registry_holder: cannot open registry %s\n", name.c_str());
    return 2;
  }
  const stagesig::Signal pad = stagesig::sustainedPad(48000, 2, 3);
  std::vector<std::unique_ptr<Kelvorra>> instances;
  for (int i = 0; i < count; ++i) {
    auto k = std::make_unique<Kelvorra>(iplug::InstanceInfo{});
    k->SetSampleRate(48000);
    k->SetBlockSize(480);
    k->SetChannelConnections(iplug::kInput, 2);
    k->SetChannelConnections(iplug::kOutput, 2);
    k->GetParam(kelvorra::kCaptureLength)->Set(1.0);
    k->OnReset();
    k->setUserName("holder " + std::to_string(::getpid()) + "." + std::to_string(i + 1));
    k->setMode(stage::Mode(i % 3));
    if (i % 2 == 0 && !stageCapture(*k, pad)) {
      std::fprintf(stderr, "registry_holder: instance %d did not stage\n", i + 1);
      return 2;
    }
    if (i == count - 1) k->setLocked(true);
    if (!k->client.isOpen()) {
      std::fprintf(stderr, "registry_holder: instance %d has no slot in %s\n", i + 1, name.c_str());
      return 2;
    }
    instances.push_back(std::move(k));
  }

  std::vector<stage::shm::LiveSlot> rows(stage::shm::kMaxInstances);
  const auto tick = [&] {
    for (auto& k : instances) k->OnIdle();
    rows.resize(stage::shm::kMaxInstances);
    rows.resize(size_t(stage::shm::readLiveSlots(reader, now(), rows.data())));
  };
  const auto fingerprints = [&] {
    std::vector<Fingerprint> f;
    for (auto& k : instances) f.push_back(fingerprintOf(*k, reader, rows));
    return f;
  };

  // Baseline once every instance is listed with what it holds.
  std::vector<Fingerprint> base;
  const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    tick();
    base = fingerprints();
    bool all = true;
    for (const auto& f : base) all = all && f.listed;
    if (all) break;
    if (Clock::now() > giveUp) {
      std::fprintf(stderr, "registry_holder: the instances were not listed in %s within 10 s\n",
                   name.c_str());
      return 2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const Counters baseCounters = countersOf(reader);
  if (!ready.empty()) {
    std::ofstream(ready) << ::getpid() << "\n";
  }
  std::printf("registry_holder: %d instances live in %s\n", count, name.c_str());
  std::fflush(stdout);

  // Hold: the first difference seen is kept, so that something undone later still shows.
  const Clock::time_point start = Clock::now();
  std::vector<std::string> firstSeen;
  long long ticks = 0;
  while (!gStop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tick();
    ++ticks;
    if (!firstSeen.empty()) continue;
    const std::vector<Fingerprint> f = fingerprints();
    for (size_t i = 0; i < f.size(); ++i)
      compare("instance " + std::to_string(i + 1), base[i], f[i], firstSeen);
    compare(baseCounters, countersOf(reader), firstSeen);
  }

  std::vector<std::string> atEnd;
  const std::vector<Fingerprint> f = fingerprints();
  for (size_t i = 0; i < f.size(); ++i) compare("instance " + std::to_string(i + 1), base[i], f[i], atEnd);
  compare(baseCounters, countersOf(reader), atEnd);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (firstSeen.empty() && atEnd.empty()) {
    std::printf("registry_holder: untouched: %d instances in %s for %.0f s (%lld ticks)\n", count,
                name.c_str(), seconds, ticks);
    return 0;
  }
  std::fprintf(stderr, "registry_holder: TOUCHED: the instances in %s were reached from outside\n",
               name.c_str());
  for (const auto& line : firstSeen) std::fprintf(stderr, "  first seen: %s\n", line.c_str());
  for (const auto& line : atEnd) std::fprintf(stderr, "  at the end: %s\n", line.c_str());
  return 1;
}
