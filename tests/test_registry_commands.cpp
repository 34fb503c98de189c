// kelvorra-registry's commands against instances in other processes: forked children host named
// instances on this test process's registry and tick them on the calendar clock, the tool runs as
// a subprocess on that registry, and the parent reads the published rows through a client of its
// own (no slot) to see what each command did. A command waits for its answer, so its effect must
// be visible the moment it exits.
//
// Every wait is bounded; children and watch processes still running at the end are killed.
#include "forked_children.hpp"
#include "plug_fixture.hpp"
#include "stage/shm/Registry.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#ifdef KELVORRA_REGISTRY_TOOL

namespace {

using namespace stage::shm;
using Clock = std::chrono::steady_clock;

constexpr int kMaxChildren = 4;
constexpr int kMaxNames = 4;
constexpr int kBlock = 4800; // 100 ms at 48 kHz: a 1 s capture completes in 10 ticks
constexpr auto kBudget = std::chrono::seconds(20);

struct SharedWords {
  uint32_t stop; // children close their instances and exit
  uint32_t tone; // 0: silence (captures keep listening), else the tone's level in -dB
  uint32_t ticks[kMaxChildren];
};

// One child: its instances' names (the user's names, as a track name would be), the first locked
// when lockFirst.
struct ChildSpec {
  std::vector<std::string> names;
  bool lockFirst = false;
};

int childMain(SharedWords& sh, int index, const ChildSpec& spec) {
  std::vector<std::unique_ptr<test::PlugHost>> hosts;
  for (size_t i = 0; i < spec.names.size() && i < kMaxNames; ++i) {
    auto h = std::make_unique<test::PlugHost>(48000, 2, 2, kBlock);
    h->k.GetParam(kelvorra::kCaptureLength)->Set(1);
    h->k.setUserName(spec.names[i]);
    if (spec.lockFirst && i == 0) h->k.setLocked(true);
    hosts.push_back(std::move(h));
  }
  const auto deadline = Clock::now() + kBudget + std::chrono::seconds(5);
  while (load(sh.stop) == 0 && Clock::now() < deadline) {
    const uint32_t level = load(sh.tone);
    const std::function<double(long, int)> gen =
        level == 0 ? std::function<double(long, int)>([](long, int) { return 0.0; })
                   : test::sine(-double(level));
    for (auto& h : hosts) {
      h->k.commitPending();
      h->k.runRemote(int64_t(std::time(nullptr)));
      h->block(kBlock, gen);
    }
    word(sh.ticks[index]).fetch_add(1, std::memory_order_acq_rel);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return 0;
}

std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

struct ToolRun {
  int rc = -1;
  std::string out; // standard output and error together
};

// The tool on this process's registry, bounded so that a hang fails the test instead of stalling it.
ToolRun runTool(const std::vector<std::string>& args) {
  std::string cmd =
      "timeout -k 2 20 " + quote(KELVORRA_REGISTRY_TOOL) + " --segment " + quote(Client::segmentName());
  for (const std::string& a : args) {
    cmd += ' ';
    cmd += quote(a);
  }
  cmd += " 2>&1";
  std::fflush(nullptr);
  ToolRun r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  const int status = ::pclose(p);
  r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string nameOf(const LiveSlot& r) {
  return std::string(r.status.name, strnlen(r.status.name, 39));
}

class RegistryCommands : public ::testing::Test {
protected:
  void SetUp() override {
    boost::interprocess::shared_memory_object::remove(Client::segmentName().c_str());
    sh = shared.get();
    ASSERT_TRUE(sh);
    deadline = Clock::now() + kBudget;
    ASSERT_TRUE(observer.mapSegment(int64_t(std::time(nullptr))));
  }

  void TearDown() override {
    if (!sh) return;
    store(sh->stop, 1u);
    children.endAll(std::chrono::seconds(5));
    observer.unmap();
    boost::interprocess::shared_memory_object::remove(Client::segmentName().c_str());
  }

  pid_t spawn(int index, const ChildSpec& spec) {
    SharedWords& words = *sh;
    return children.spawn([&words, index, spec] { return childMain(words, index, spec); });
  }

  bool waitFor(const std::function<bool()>& condition) {
    while (Clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
  }

  // Waits until each of these children has ticked n more times (so it has seen what was changed
  // before).
  bool waitTicks(const std::vector<int>& which, uint32_t n = 3) {
    std::vector<uint32_t> from;
    for (int c : which) from.push_back(load(sh->ticks[c]));
    return waitFor([&] {
      for (size_t i = 0; i < which.size(); ++i)
        if (load(sh->ticks[which[i]]) - from[i] < n) return false;
      return true;
    });
  }

  // The rows listed now, by name (a row caught mid-write is read on a later try).
  std::map<std::string, LiveSlot> rows() {
    std::vector<LiveSlot> live(kMaxInstances);
    const int n = readLiveSlots(observer, int64_t(std::time(nullptr)), live.data());
    std::map<std::string, LiveSlot> byName;
    for (int i = 0; i < n; ++i) byName[nameOf(live[size_t(i)])] = live[size_t(i)];
    return byName;
  }

  // All the given names listed together; the rows then, or an empty map.
  std::map<std::string, LiveSlot> rowsNamed(const std::vector<std::string>& names) {
    std::map<std::string, LiveSlot> r;
    const bool all = waitFor([&] {
      r = rows();
      for (const std::string& n : names)
        if (!r.count(n)) return false;
      return true;
    });
    return all ? r : std::map<std::string, LiveSlot>{};
  }

  // The row of that slot as published now (read again until readable).
  kelvorra::SlotStatus statusOf(int slot) {
    kelvorra::SlotStatus st{};
    waitFor([&] { return observer.slotAt(slot)->status.tryLoad(st); });
    return st;
  }

  test::SharedMapping<SharedWords> shared;
  SharedWords* sh = nullptr;
  Clock::time_point deadline;
  Client observer;
  test::ForkedChildren children;
};

const std::vector<std::string> kNames = {"Kick", "Snare", "Pad", "Bass"};

// Each command, run after the one before, on instances of two processes that listen in silence:
// the tool exits 0 only once the instance shows the command done, so the effect is checked at once.
TEST_F(RegistryCommands, EachCommandActsOnItsRowsAndReturnsOnceTheyAnswer) {
  ASSERT_GT(spawn(0, {{"Kick", "Snare", "Pad"}}), 0);
  ASSERT_GT(spawn(1, {{"Bass"}}), 0);
  const auto listed = rowsNamed(kNames);
  ASSERT_EQ(listed.size(), 4u);
  const std::string snareSlot = std::to_string(listed.at("Snare").slot);
  const int bassSlot = listed.at("Bass").slot;

  using Check = std::function<bool(const std::map<int, kelvorra::SlotStatus>&)>;
  const auto row = [&](const std::string& name) { return listed.at(name).slot; };
  const auto every = [](const std::function<bool(const kelvorra::SlotStatus&)>& p) {
    return Check([p](const std::map<int, kelvorra::SlotStatus>& all) {
      for (const auto& [slot, st] : all)
        if (!p(st)) return false;
      return true;
    });
  };
  const auto only = [&](const std::string& name, const std::function<bool(const kelvorra::SlotStatus&)>& p,
                        const std::function<bool(const kelvorra::SlotStatus&)>& others) {
    const int slot = row(name);
    return Check([slot, p, others](const std::map<int, kelvorra::SlotStatus>& all) {
      for (const auto& [s, st] : all)
        if (!(s == slot ? p(st) : others(st))) return false;
      return true;
    });
  };
  const auto listening = [](const kelvorra::SlotStatus& s) { return s.listening == 1; };
  const auto quiet = [](const kelvorra::SlotStatus& s) { return s.listening == 0; };
  const auto locked = [](const kelvorra::SlotStatus& s) { return s.locked != 0; };
  const auto unlocked = [](const kelvorra::SlotStatus& s) { return s.locked == 0; };
  const auto any = [](const kelvorra::SlotStatus&) { return true; };

  struct Case {
    std::vector<std::string> args;
    const char* printed; // in the output
    Check after;
  };
  const Case cases[] = {
      {{"capture", "Kick"}, "listening", only("Kick", listening, quiet)},
      {{"capture", "Kick"}, "already listening; nothing sent", only("Kick", listening, quiet)},
      {{"cancel", "Kick"}, "no result", every(quiet)},
      {{"mode", snareSlot, "percussive"},
       "mode percussive",
       only(
           "Snare", [](const kelvorra::SlotStatus& s) { return s.mode == 1; },
           [](const kelvorra::SlotStatus& s) { return s.mode == 0; })},
      {{"mode", "Snare", "sustained"},
       "mode sustained",
       only(
           "Snare", [](const kelvorra::SlotStatus& s) { return s.mode == 2; }, any)},
      {{"mode", "Snare", "auto"}, "mode auto", every([](const kelvorra::SlotStatus& s) {
         return s.mode == 0;
       })},
      {{"lock", "Pad"}, "locked", only("Pad", locked, unlocked)},
      {{"unlock", "Pad"}, "unlocked", every(unlocked)},
      {{"rename", std::to_string(bassSlot), "  Bass DI\t"},
       "\"Bass DI\"",
       only(
           "Bass", [](const kelvorra::SlotStatus& s) { return std::string(s.name) == "Bass DI"; }, any)},
      {{"rename", "Bass DI", "Bass"},
       "\"Bass\"",
       only(
           "Bass", [](const kelvorra::SlotStatus& s) { return std::string(s.name) == "Bass"; }, any)},
      {{"lock", "all"}, "locked", every(locked)},
      {{"lock", "all"}, "every listed track is locked already", every(locked)},
      {{"unlock", "all"}, "unlocked", every(unlocked)},
      {{"capture-all"}, "listening", every(listening)},
      {{"cancel-all"}, "no result", every(quiet)},
      {{"cancel-all"}, "no listed track is listening; nothing sent", every(quiet)},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += " " + a;
    SCOPED_TRACE("kelvorra-registry" + shown);
    const ToolRun r = runTool(c.args);
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_NE(r.out.find(c.printed), std::string::npos) << r.out;
    std::map<int, kelvorra::SlotStatus> now;
    for (const auto& [name, l] : listed) now[l.slot] = statusOf(l.slot);
    EXPECT_TRUE(c.after(now)) << r.out;
  }
}

// Revert goes back to the result before; Revert all takes back what the last Capture all staged,
// and the same command again brings it back (Redo all), as the editor's one button does.
TEST_F(RegistryCommands, RevertAndRevertAllGoBackAndRedoAllBringsTheCaptureBack) {
  store(sh->tone, 20u);
  ASSERT_GT(spawn(0, {{"Kick", "Snare"}}), 0);
  ASSERT_GT(spawn(1, {{"Bass"}}), 0);
  const auto listed = rowsNamed({"Kick", "Snare", "Bass"});
  ASSERT_EQ(listed.size(), 3u);
  const auto staged = [&](const std::string& name) {
    const kelvorra::SlotStatus s = statusOf(listed.at(name).slot);
    return s.hasResult != 0 && s.listening == 0;
  };

  ToolRun r = runTool({"revert-all"});
  EXPECT_EQ(r.rc, 1) << r.out;
  EXPECT_NE(r.out.find("nothing to revert"), std::string::npos) << r.out;

  r = runTool({"capture-all"});
  ASSERT_EQ(r.rc, 0) << r.out;
  ASSERT_TRUE(waitFor([&] { return staged("Kick") && staged("Snare") && staged("Bass"); }));
  const float allGain = statusOf(listed.at("Kick").slot).gainDb;

  // Kick captures again, 10 dB quieter: a different gain; revert brings the Capture all's back.
  store(sh->tone, 30u);
  ASSERT_TRUE(waitTicks({0, 1}));
  r = runTool({"capture", "Kick"});
  ASSERT_EQ(r.rc, 0) << r.out;
  ASSERT_TRUE(waitFor([&] { return staged("Kick"); }));
  EXPECT_NEAR(statusOf(listed.at("Kick").slot).gainDb, allGain + 10, 0.5);
  r = runTool({"revert", "Kick"});
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_NEAR(statusOf(listed.at("Kick").slot).gainDb, allGain, 0.01) << r.out;

  // Snare and Bass still hold the Capture all's result: Revert all takes it back from them.
  r = runTool({"revert-all"});
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("Revert all"), std::string::npos) << r.out;
  for (const char* name : {"Snare", "Bass"}) {
    const kelvorra::SlotStatus s = statusOf(listed.at(name).slot);
    EXPECT_TRUE(s.hasResult == 0 && s.onLastAllResult == 0) << name << "\n" << r.out;
  }
  r = runTool({"revert-all"});
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("Redo all"), std::string::npos) << r.out;
  for (const char* name : {"Snare", "Bass"}) {
    const kelvorra::SlotStatus s = statusOf(listed.at(name).slot);
    EXPECT_TRUE(s.hasResult != 0 && s.onLastAllResult != 0) << name << "\n" << r.out;
    EXPECT_FLOAT_EQ(s.gainDb, allGain) << name;
  }
}

// What the editor offers no control for on a locked row is refused, and nothing reaches the row's
// mailboxes; Cancel and Unlock still act, and a Capture all that would reach no one is refused.
TEST_F(RegistryCommands, ALockedRowRefusesCaptureModeAndRevertAndNothingIsPosted) {
  store(sh->tone, 20u);
  ASSERT_GT(spawn(0, {{"Kick"}, true}), 0);
  const auto listed = rowsNamed({"Kick"});
  ASSERT_EQ(listed.size(), 1u);
  const int slot = listed.at("Kick").slot;
  Slot* s = observer.slotAt(slot);
  const uint64_t command = load(s->command);

  struct Case {
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {{"capture", "Kick"}}, {{"mode", "Kick", "sustained"}}, {{"revert", "Kick"}}, {{"capture-all"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    const ToolRun r = runTool(c.args);
    EXPECT_EQ(r.rc, 1) << r.out;
    EXPECT_NE(r.out.find("locked"), std::string::npos) << r.out;
  }
  EXPECT_EQ(load(s->command), command) << "a command was posted to a locked row";
  ASSERT_TRUE(waitTicks({0}));
  const kelvorra::SlotStatus st = statusOf(slot);
  EXPECT_EQ(st.listening, 0u);
  EXPECT_EQ(st.mode, 0u);
  EXPECT_EQ(load(observer.header()->captureAllGen), 0u);

  const ToolRun r = runTool({"unlock", "Kick"});
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(statusOf(slot).locked, 0u);
}

// A name is held to the rename field's limits: spaces and tabs around it go, what does not fit in
// 39 bytes is refused whole (never cut, not even inside a character), control characters and
// broken UTF-8 are refused; the track keeps its name until an acceptable one comes.
TEST_F(RegistryCommands, ARenameIsHeldToTheRenameFieldsLimits) {
  ASSERT_GT(spawn(0, {{"Bass"}}), 0);
  const auto listed = rowsNamed({"Bass"});
  ASSERT_EQ(listed.size(), 1u);
  const int slot = listed.at("Bass").slot;
  const std::string fits(39, 'a');
  struct Case {
    std::string name;
    int rc;
    const char* printed;
    std::string after; // the track's name afterwards
  };
  const Case cases[] = {
      {std::string(40, 'a'), 1, "at most 39", "Bass"},
      {std::string(38, 'a') + "\xC3\xA9", 1, "at most 39", "Bass"}, // 40 bytes: a cut would split the é
      {"Bass\x1B[31m", 1, "control characters", "Bass"},
      {"Bass\tDI", 1, "control characters", "Bass"},
      {"Bass \xFF", 1, "not UTF-8", "Bass"},
      {" \tBass\t ", 0, "unchanged; nothing sent", "Bass"},
      {"\t" + fits + "  ", 0, fits.c_str(), fits},
      {std::string(37, 'b') + "\xC3\xA9", 0, "\xC3\xA9\"", std::string(37, 'b') + "\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun r = runTool({"rename", std::to_string(slot), c.name});
    EXPECT_EQ(r.rc, c.rc) << r.out;
    EXPECT_NE(r.out.find(c.printed), std::string::npos) << r.out;
    ASSERT_TRUE(waitTicks({0}));
    EXPECT_EQ(std::string(statusOf(slot).name), c.after) << r.out;
  }
}

// A name that two rows hold is refused with both rows listed, and nothing is sent to either; the
// slot number reaches one of them.
TEST_F(RegistryCommands, AnAmbiguousNameIsRefusedWithTheRowsThatHoldIt) {
  ASSERT_GT(spawn(0, {{"Tom", "Kick"}}), 0);
  ASSERT_GT(spawn(1, {{"Tom"}}), 0);
  ASSERT_EQ(rowsNamed({"Tom", "Kick"}).size(), 2u);
  std::vector<int> toms;
  ASSERT_TRUE(waitFor([&] {
    toms.clear();
    for (int i = 0; i < kMaxInstances && toms.size() < 2; ++i) {
      const Slot* s = observer.slotAt(i);
      kelvorra::SlotStatus st{};
      if (s && load(s->owner) != 0 && s->status.tryLoad(st) && std::string(st.name) == "Tom")
        toms.push_back(i);
    }
    return toms.size() == 2;
  }));

  ToolRun r = runTool({"capture", "Tom"});
  EXPECT_EQ(r.rc, 1) << r.out;
  EXPECT_NE(r.out.find("ambiguous"), std::string::npos) << r.out;
  for (int slot : toms) {
    EXPECT_NE(r.out.find("slot " + std::to_string(slot) + " "), std::string::npos) << r.out;
    EXPECT_EQ(statusOf(slot).listening, 0u);
  }
  r = runTool({"capture", "Kic"});
  EXPECT_EQ(r.rc, 1) << r.out;
  EXPECT_NE(r.out.find("no row named \"Kic\""), std::string::npos) << r.out;

  r = runTool({"capture", std::to_string(toms[1])});
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(statusOf(toms[1]).listening, 1u);
  EXPECT_EQ(statusOf(toms[0]).listening, 0u);
}

// A row addressed as the listing showed it (slot and owner) whose instance closed and whose slot
// another instance took in between is refused, and the newcomer is left alone; a slot nobody
// holds is no row; an instance that no longer answers (its host stopped) is reported in time.
TEST_F(RegistryCommands, ARowThatVanishedOrStoppedAnsweringIsReported) {
  const pid_t first = spawn(0, {{"Bass"}});
  ASSERT_GT(first, 0);
  const auto listed = rowsNamed({"Bass"});
  ASSERT_EQ(listed.size(), 1u);
  const LiveSlot bass = listed.at("Bass");
  char pinned[48];
  std::snprintf(pinned, sizeof pinned, "%d@%016llx", bass.slot, static_cast<unsigned long long>(bass.owner));

  store(sh->stop, 1u); // the instance closes and frees its slot
  ASSERT_EQ(children.reap(first, std::chrono::seconds(10)), 0);
  store(sh->stop, 0u);
  ToolRun r = runTool({"capture", std::to_string(bass.slot)});
  EXPECT_EQ(r.rc, 1) << r.out;
  EXPECT_NE(r.out.find("no row " + std::to_string(bass.slot)), std::string::npos) << r.out;

  ASSERT_GT(spawn(1, {{"Other"}}), 0);
  const auto now = rowsNamed({"Other"});
  ASSERT_EQ(now.size(), 1u);
  ASSERT_EQ(now.at("Other").slot, bass.slot) << "the newcomer takes the freed slot";
  r = runTool({"capture", pinned});
  EXPECT_EQ(r.rc, 1) << r.out;
  EXPECT_NE(r.out.find("is gone"), std::string::npos) << r.out;
  r = runTool({"rename", pinned, "Bass"});
  EXPECT_EQ(r.rc, 1) << r.out;
  ASSERT_TRUE(waitTicks({1}));
  const kelvorra::SlotStatus other = statusOf(bass.slot);
  EXPECT_EQ(other.listening, 0u);
  EXPECT_EQ(std::string(other.name), "Other");

  // Stopped, the host's instance keeps its row (its heartbeat is fresh) but answers nothing.
  const pid_t stopped = children.pids.back();
  ASSERT_EQ(::kill(stopped, SIGSTOP), 0);
  r = runTool({"--timeout", "0.3", "mode", "Other", "percussive"});
  ::kill(stopped, SIGCONT);
  EXPECT_EQ(r.rc, 1) << r.out;
  EXPECT_NE(r.out.find("no answer from slot " + std::to_string(bass.slot) + " \"Other\" within 0.3 s"),
            std::string::npos)
      << r.out;
}

// The script that --help shows, run as printed (the tool found through KELVORRA_REGISTRY instead of
// --segment): only the drum tracks listen.
TEST_F(RegistryCommands, TheHelpsDrumScriptCapturesOnlyTheDrumTracks) {
  if (std::system("command -v jq > /dev/null 2>&1") != 0) GTEST_SKIP() << "jq is not installed";
  ASSERT_GT(spawn(0, {{"Kick In", "Snare Top", "Pad"}}), 0);
  ASSERT_GT(spawn(1, {{"OH Drums", "Bass"}}), 0);
  const auto listed = rowsNamed({"Kick In", "Snare Top", "Pad", "OH Drums", "Bass"});
  ASSERT_EQ(listed.size(), 5u);

  const ToolRun help = runTool({"--help"});
  ASSERT_EQ(help.rc, 0);
  const size_t example = help.out.find("\nExample:");
  ASSERT_NE(example, std::string::npos) << help.out;
  std::string script;
  // The indented lines after the heading.
  for (size_t at = help.out.find("\n  ", example);
       at != std::string::npos && help.out.compare(at + 1, 2, "  ") == 0; at = help.out.find('\n', at + 1))
    script += help.out.substr(at + 1, help.out.find('\n', at + 1) - at - 1) + "\n";
  ASSERT_FALSE(script.empty()) << help.out;
  std::string run;
  for (size_t at = 0, next; at < script.size(); at = next) { // the tool's name becomes its path
    next = script.find("kelvorra-registry", at);
    if (next == std::string::npos) next = script.size();
    run += script.substr(at, next - at);
    if (next < script.size()) {
      run += quote(KELVORRA_REGISTRY_TOOL);
      next += std::strlen("kelvorra-registry");
    }
  }
  const std::string cmd = "KELVORRA_REGISTRY=" + quote(Client::segmentName()) + " timeout -k 2 30 sh -c " +
                          quote(run) + " > /dev/null 2>&1";
  std::fflush(nullptr);
  const int status = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << run;
  for (const auto& [name, row] : listed) {
    const bool drum = name != "Pad" && name != "Bass";
    EXPECT_EQ(statusOf(row.slot).listening, drum ? 1u : 0u) << name << "\n" << run;
  }
}

// watch as a subprocess whose output the test reads as it comes.
class Watch {
public:
  explicit Watch(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::fflush(nullptr);
    pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      ::close(fds[0]);
      ::close(fds[1]);
      std::vector<std::string> all = {KELVORRA_REGISTRY_TOOL, "--segment", Client::segmentName(), "watch"};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (std::string& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      _exit(127);
    }
    ::close(fds[1]);
    fd = fds[0];
  }
  ~Watch() {
    if (pid > 0 && status == -1) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (fd >= 0) ::close(fd);
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Reads until the output (from `from` on) holds text; false when it does not within the wait.
  bool waitOutput(const std::string& text, size_t from = 0,
                  std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    const auto until = Clock::now() + wait;
    while (out.find(text, from) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0 || !readSome(int(left))) return out.find(text, from) != std::string::npos;
    }
    return true;
  }

  // Sends the signal and returns the exit code (128 + the signal when one killed it), -1 when it
  // has not ended within the wait.
  int endWith(int sig) {
    ::kill(pid, sig);
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < until) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        while (readSome(0)) {
        }
        return status;
      }
      readSome(10);
    }
    return -1;
  }

  std::string out;

private:
  bool readSome(int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    out.append(buf, size_t(n));
    return true;
  }

  pid_t pid = -1;
  int fd = -1;
  int status = -1;
};

// watch prints the rows, prints them again when one changes, and ends with status 0 on SIGINT and
// on SIGTERM, in both forms.
TEST_F(RegistryCommands, WatchPrintsTheRowsOnEveryChangeAndEndsCleanlyWhenInterrupted) {
  ASSERT_GT(spawn(0, {{"Kick", "Snare"}}), 0);
  const auto listed = rowsNamed({"Kick", "Snare"});
  ASSERT_EQ(listed.size(), 2u);
  const LiveSlot kick = listed.at("Kick");

  struct Case {
    int sig;
    bool json;
    const char* rename;  // Kick's next name
    const char* printed; // how watch shows it
  };
  const Case cases[] = {{SIGINT, false, "Kick In", "\"Kick In\""},
                        {SIGTERM, true, "Kick Out", "\"name\": \"Kick Out\""},
                        {SIGINT, true, "Kick", "\"name\": \"Kick\""},
                        {SIGTERM, false, "Kick Sub", "\"Kick Sub\""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.json ? "--json " : "") + (c.sig == SIGINT ? "SIGINT" : "SIGTERM"));
    std::vector<std::string> args = {"--interval", "0.05"};
    if (c.json) args.push_back("--json");
    Watch w(args);
    ASSERT_TRUE(w.waitOutput(c.json ? "\"name\": \"Snare\"" : "\"Snare\"")) << w.out;
    const size_t before = w.out.size();
    // Nothing changes: nothing more is printed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(w.waitOutput("Snare", before, std::chrono::milliseconds(1))) << w.out;
    ASSERT_TRUE(writeRename(observer, kick.slot, kick.owner, c.rename, int64_t(std::time(nullptr))));
    EXPECT_TRUE(w.waitOutput(c.printed, before)) << w.out;
    EXPECT_TRUE(w.waitOutput("Snare", before)) << "every row again\n" << w.out;
    EXPECT_EQ(w.endWith(c.sig), 0) << w.out;
    if (c.json) {
      // One document per line, each a whole registry.
      size_t lines = 0;
      for (size_t at = 0; (at = w.out.find('\n', at)) != std::string::npos; ++at) ++lines;
      EXPECT_EQ(lines, 2u) << w.out;
      EXPECT_EQ(w.out.rfind("{\"registry\": ", 0), 0u) << w.out;
    }
  }
}

} // namespace

#endif
