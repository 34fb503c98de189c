// The built Kelvorra.clap, loaded through its real entry point by our host's CLAP loader.
#include "clap_blocks.hpp"
#include "framework/clap_api.hpp"
#include "kelvorra/Version.h"
#include "shipped_segment.hpp"
#include "stage/shm/Registry.hpp"
#include "tools/host/HostedPlugin.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>
#include <set>
#include <thread>

#ifndef KELVORRA_CLAP_MODULE
#error "KELVORRA_CLAP_MODULE must name the built module"
#endif

namespace {

std::unique_ptr<host::HostedPlugin> load() {
  std::string error;
  auto p = host::loadClap(KELVORRA_CLAP_MODULE, error);
  EXPECT_TRUE(p) << error;
  return p;
}

TEST(ClapModule, EntryFactoryAndDescriptor) {
  void* h = dlopen(KELVORRA_CLAP_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_TRUE(h) << dlerror();
  const auto* entry = static_cast<const clap_plugin_entry*>(dlsym(h, "clap_entry"));
  ASSERT_TRUE(entry);
  ASSERT_TRUE(entry->init(KELVORRA_CLAP_MODULE));
  EXPECT_EQ(entry->get_factory("no.such.factory"), nullptr);
  const auto* f = static_cast<const clap_plugin_factory*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->get_plugin_count(f), 1u);
  EXPECT_EQ(f->get_plugin_descriptor(f, 1), nullptr);
  const clap_plugin_descriptor* d = f->get_plugin_descriptor(f, 0);
  ASSERT_TRUE(d);
  EXPECT_STREQ(d->id, "com.ravoaudio.kelvorra");
  EXPECT_STREQ(d->name, "Kelvorra");
  EXPECT_STREQ(d->vendor, "RavoAudio");
  EXPECT_STREQ(d->version, KELVORRA_VERSION);
  EXPECT_STREQ(d->url, "");
  EXPECT_STREQ(d->description, "One-press gain staging - every instance, one button");
  EXPECT_TRUE(clap_version_is_compatible(d->clap_version));
  std::vector<std::string> features;
  for (const char* const* p = d->features; *p; ++p) features.push_back(*p);
  EXPECT_EQ(features, (std::vector<std::string>{"audio-effect", "utility", "stereo", "mono"}));
  clap_host host{};
  host.clap_version = CLAP_VERSION_INIT;
  host.name = "test";
  host.vendor = host.url = host.version = "";
  host.get_extension = [](const clap_host*, const char*) -> const void* { return nullptr; };
  host.request_callback = host.request_process = host.request_restart = [](const clap_host*) {};
  EXPECT_EQ(f->create_plugin(f, &host, "com.ravoaudio.other"), nullptr) << "another id yields nothing";
  // Only the entry is exported.
  EXPECT_EQ(dlsym(h, "_ZN8Kelvorra8OnIdleEv"), nullptr);
  entry->deinit();
  dlclose(h);
}

TEST(ClapModule, Parameters) {
  auto p = load();
  ASSERT_TRUE(p);
  const auto params = p->params();
  ASSERT_EQ(params.size(), 5u);
  struct Want {
    const char* name;
    double min, max, def;
    const char* text;
  };
  const Want want[] = {{"Trim", -24, 24, 0, "0.0 dB"},
                       {"Sustained target", -30, -6, -18, "-18.0 dB"},
                       {"Percussive target", -40, -10, -25, "-25.0 dB"},
                       {"Peak ceiling", -12, 0, -1, "-1.0 dB"},
                       {"Capture length", 1, 10, 4, "4.0 s"}};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(params[i].id, i);
    EXPECT_EQ(params[i].name, want[i].name);
    EXPECT_EQ(params[i].min, want[i].min);
    EXPECT_EQ(params[i].max, want[i].max);
    EXPECT_EQ(params[i].defaultValue, want[i].def);
    EXPECT_EQ(params[i].defaultText, want[i].text);
    EXPECT_EQ(p->paramValue(uint32_t(i)), want[i].def);
  }
}

// Processes one block of a constant and returns the outputs' first samples.
struct BlockRun {
  int channels;
  bool doublePrecision;
  int n;
};

TEST(ClapModule, ProcessesMonoAndStereoInBothPrecisionsWithTheTrimGain) {
  const BlockRun runs[] = {{1, false, 256}, {2, false, 256},  {1, true, 256},
                           {2, true, 256},  {2, false, 3000}, {2, true, 3000}};
  for (const BlockRun& r : runs) {
    auto p = load();
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->activate(48000, 1024, r.channels, r.doublePrecision));
    p->setParam(0, 6.0);    // Trim +6 dB, before the first block: no ramp after activation
    p->setParam(0, NAN);    // a NaN is ignored
    p->setParam(1234, 3.0); // an unknown id is ignored
    std::vector<float> f[2] = {std::vector<float>(size_t(r.n), 0.25f),
                               std::vector<float>(size_t(r.n), -0.5f)};
    std::vector<double> d[2] = {std::vector<double>(size_t(r.n), 0.25),
                                std::vector<double>(size_t(r.n), -0.5)};
    float* fp[2] = {f[0].data(), f[1].data()};
    double* dp[2] = {d[0].data(), d[1].data()};
    // In place, as many hosts do.
    ASSERT_TRUE(p->process(fp, fp, dp, dp, r.n));
    const double g = std::pow(10.0, 6.0 / 20);
    for (int i : {0, r.n / 2, r.n - 1}) {
      const double out0 = r.doublePrecision ? d[0][size_t(i)] : f[0][size_t(i)];
      EXPECT_NEAR(out0, 0.25 * g, 1e-6)
          << r.channels << "ch " << (r.doublePrecision ? 64 : 32) << " n " << r.n;
      if (r.channels == 2) {
        const double out1 = r.doublePrecision ? d[1][size_t(i)] : f[1][size_t(i)];
        EXPECT_NEAR(out1, -0.5 * g, 1e-6);
      }
    }
    EXPECT_EQ(p->paramValue(0), 6.0);
  }
}

// A host that wants mono to mono selects the mono port configuration (our loader does, and
// refuses ports of another width); stereo again afterwards selects stereo.
TEST(ClapModule, OffersMonoAndStereoPortConfigurations) {
  auto p = load();
  ASSERT_TRUE(p);
  const auto ports = [&] {
    const std::string d = p->describe();
    return d.substr(d.find("  input port"));
  };
  const std::string stereo = "  input port 0 \"Input\": 2 channels, stereo\n"
                             "  output port 0 \"Output\": 2 channels, stereo\n";
  EXPECT_EQ(ports(), stereo) << "stereo until a host selects";
  ASSERT_TRUE(p->activate(48000, 256, 1, false));
  EXPECT_EQ(ports(), "  input port 0 \"Input\": 1 channels, mono\n"
                     "  output port 0 \"Output\": 1 channels, mono\n");
  p->deactivate();
  ASSERT_TRUE(p->activate(48000, 256, 2, false));
  EXPECT_EQ(ports(), stereo);
}

TEST(ClapModule, StateThroughShortReadsAndWrites) {
  auto a = load();
  ASSERT_TRUE(a);
  a->activate(48000, 512, 2, false);
  a->setParam(0, 2.5);
  a->setParam(4, 7);
  float buf[2][64] = {};
  float* ptr[2] = {buf[0], buf[1]};
  a->process(ptr, ptr, nullptr, nullptr, 64);
  a->streamChunk = 7;
  std::vector<uint8_t> saved;
  ASSERT_TRUE(a->saveState(saved));
  EXPECT_EQ(saved.size(), 168u);

  auto b = load();
  ASSERT_TRUE(b);
  b->streamChunk = 5;
  ASSERT_TRUE(b->loadState(saved));
  EXPECT_EQ(b->paramValue(0), 2.5);
  EXPECT_EQ(b->paramValue(4), 7);
  std::vector<uint8_t> again;
  ASSERT_TRUE(b->saveState(again));
  EXPECT_EQ(again, saved) << "save, load, save gives the same bytes";

  EXPECT_FALSE(b->loadState({})) << "empty state is refused";
  EXPECT_FALSE(b->loadState({1, 2, 3, 4, 5, 6, 7, 8, 9})) << "foreign bytes are refused";
  EXPECT_EQ(b->paramValue(0), 2.5);
}

// A host that compares a values rescan with the copy it held (qtractor) must not find a project it
// just opened modified: the plug-in asks for no rescan inside the load (only through
// request_callback, which qtractor never answers) and marks nothing dirty. Trim is continuous: the host's
// 0.25 dB comes back as 0.25, not a display step.
TEST(ClapModule, StateLoadLeavesTheHostsProjectUnmodifiedAndKeepsAContinuousTrim) {
  auto a = load();
  ASSERT_TRUE(a);
  a->activate(48000, 512, 2, false);
  a->setParam(0, 0.25);
  float buf[2][64] = {};
  float* ptr[2] = {buf[0], buf[1]};
  a->process(ptr, ptr, nullptr, nullptr, 64);
  EXPECT_EQ(a->paramValue(0), 0.25);
  std::vector<uint8_t> saved;
  ASSERT_TRUE(a->saveState(saved));

  std::string error;
  auto b = host::loadClap(KELVORRA_CLAP_MODULE, error, host::HostLike::Qtractor);
  ASSERT_TRUE(b) << error;
  ASSERT_TRUE(b->loadState(saved));
  for (int i = 0; i < 3; ++i) { // the host's next main-thread turns: nothing is told late either
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    b->idle();
  }
  EXPECT_EQ(b->paramValue(0), 0.25);
  EXPECT_EQ(b->valueRescans(), 0);
  EXPECT_EQ(b->dirtyCount(), 0);
  EXPECT_EQ(b->editorActivity().values, 0) << "no value event tells the host of the load";
  EXPECT_FALSE(b->projectModified()) << "a project just opened is marked modified";
  EXPECT_FALSE(b->loadState({1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(b->paramValue(0), 0.25);

  // The restored Trim is what the audio gets: 0.25 dB on a constant.
  b->activate(48000, 512, 1, false);
  float in[64], out[64];
  for (float& x : in) x = 0.5f;
  float* ip[1] = {in};
  float* op[1] = {out};
  ASSERT_TRUE(b->process(ip, op, nullptr, nullptr, 64));
  EXPECT_NEAR(out[63], 0.5 * std::pow(10.0, 0.25 / 20), 1e-6);
}

// A host that answers request_callback is asked to read the values again once its load has
// returned, from on_main_thread (validators require the rescan; inside the load qtractor would take
// it for a change to its project), and is never told the project changed.
TEST(ClapModule, StateLoadAsksForAValuesRescanOnTheNextMainThreadCallback) {
  auto a = load();
  ASSERT_TRUE(a);
  a->setParam(0, 3.0);
  a->activate(48000, 64, 2, false);
  float buf[2][64] = {};
  float* ptr[2] = {buf[0], buf[1]};
  a->process(ptr, ptr, nullptr, nullptr, 64);
  std::vector<uint8_t> saved;
  ASSERT_TRUE(a->saveState(saved));

  auto b = load();
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->loadState(saved));
  EXPECT_EQ(b->valueRescans(), 0) << "not inside the host's load";
  b->idle();
  EXPECT_EQ(b->valueRescans(), 1) << "on the main-thread callback the load asked for";
  b->idle();
  EXPECT_EQ(b->valueRescans(), 1) << "once per load";
  EXPECT_FALSE(b->rescanOffMainThread());
  EXPECT_EQ(b->dirtyCount(), 0);
  EXPECT_EQ(b->paramValue(0), 3.0);
  EXPECT_FALSE(b->loadState({1, 2, 3, 4, 5, 6, 7, 8, 9}));
  b->idle();
  EXPECT_EQ(b->valueRescans(), 1) << "a refused state changed nothing";
}

// One cap on saved-state size in both formats: a state over 1 MB is refused whole.
TEST(ClapModule, AStateOverTheSizeCapIsRefusedWithNothingApplied) {
  auto a = load();
  ASSERT_TRUE(a);
  a->setParam(0, 4.0);
  a->activate(48000, 64, 2, false);
  float buf[2][64] = {};
  float* ptr[2] = {buf[0], buf[1]};
  a->process(ptr, ptr, nullptr, nullptr, 64);
  std::vector<uint8_t> saved;
  ASSERT_TRUE(a->saveState(saved));
  std::vector<uint8_t> atCap = saved, overCap = saved;
  atCap.resize(size_t(1) << 20, 0); // padding after the block: nothing reads it
  overCap.resize((size_t(1) << 20) + 1, 0);

  auto r = load();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->loadState(overCap));
  EXPECT_EQ(r->paramValue(0), 0.0) << "nothing of the refused state is applied";
  EXPECT_TRUE(r->loadState(atCap));
  EXPECT_EQ(r->paramValue(0), 4.0);
}

// The module's instances live in the shipped registry segment; this test's own client joins it
// to act as another instance's editor would.
TEST(ClapModule, ReportsAChangedStateOncePerChangeOnTheMainThread) {
  test::ShippedSegment shipped;
  ASSERT_TRUE(shipped.mapped);
  stage::shm::Client& editor = shipped.client;
  const std::set<uint64_t> owners = shipped.owners();

  auto p = load();
  ASSERT_TRUE(p);
  p->idle();
  auto* clap = p.get();
  const auto tick = [&] { // the host's timer, then its callbacks, as its main loop would
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    clap->idle();
    clap->idle();
  };
  tick();
  const std::vector<stage::shm::LiveSlot> after = shipped.rows();
  const stage::shm::LiveSlot* ours = nullptr;
  for (const auto& row : after)
    if (!owners.count(row.owner)) ours = &row;
  ASSERT_TRUE(ours) << "the new instance publishes its status";
  EXPECT_EQ(p->dirtyCount(), 0);

  ASSERT_TRUE(stage::shm::postCommand(editor, ours->slot, ours->owner, stage::shm::Cmd::SetMode, 1));
  for (int i = 0; i < 4; ++i) tick();
  EXPECT_EQ(p->dirtyCount(), 1);
  EXPECT_EQ(p->dirtyOffMainThread(), 0);
  std::vector<uint8_t> state;
  ASSERT_TRUE(p->saveState(state));
  EXPECT_EQ(state[68], 1) << "the remote SetMode reached the instance";
  for (int i = 0; i < 3; ++i) tick();
  EXPECT_EQ(p->dirtyCount(), 1) << "nothing changed since";
}

// Like qtractor, whose request_callback does nothing: with the idle tick on the host's timer (it
// runs while an editor is open), a change another process makes still marks the project
// modified, once per change, on the host's main thread.
TEST(ClapModule, LikeQtractorAChangeFromAnotherProcessMarksTheProjectModified) {
  using namespace stage::shm;
  test::ShippedSegment shipped;
  ASSERT_TRUE(shipped.mapped);
  const std::set<uint64_t> owners = shipped.owners();
  std::string error;
  auto p = host::loadClap(KELVORRA_CLAP_MODULE, error, host::HostLike::Qtractor);
  ASSERT_TRUE(p) << error;
  ASSERT_TRUE(p->createEditor(error)) << error; // qtractor's timer pump runs from here on
  ASSERT_TRUE(p->activate(48000, 512, 2, false));
  p->setParam(4, 1.0); // Capture length: one second of sound
  std::vector<float> in[2], out[2];
  for (int c = 0; c < 2; ++c) {
    in[c].resize(512);
    out[c].resize(512);
  }
  long fed = 0;
  // The host's audio thread plays a tone; its main thread gets its timer turn.
  const auto turn = [&] {
    for (int c = 0; c < 2; ++c)
      for (size_t i = 0; i < 512; ++i) in[c][i] = float(0.25 * std::sin(0.03 * double(fed + long(i))));
    fed += 512;
    float* ins[2] = {in[0].data(), in[1].data()};
    float* outs[2] = {out[0].data(), out[1].data()};
    ASSERT_TRUE(p->process(ins, outs, nullptr, nullptr, 512));
    p->idle();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  const auto waitUntil = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i) turn();
    return done();
  };
  LiveSlot row{};
  const auto findRow = [&] {
    for (const LiveSlot& r : shipped.rows())
      if (!owners.count(r.owner)) {
        row = r;
        return true;
      }
    return false;
  };
  ASSERT_TRUE(waitUntil(findRow)) << "the instance publishes its status";
  EXPECT_EQ(p->dirtyCount(), 0);

  const std::vector<test::ShippedSegment::Change> changes = shipped.remoteChanges(row);
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    const int before = p->dirtyCount();
    ASSERT_TRUE(findRow());
    ASSERT_TRUE(c.post());
    EXPECT_TRUE(waitUntil([&] { return p->dirtyCount() > before; })) << "the project never hears of it";
    for (int i = 0; i < 40; ++i) turn();
    EXPECT_EQ(p->dirtyCount(), before + 1);
  }
  EXPECT_EQ(p->dirtyOffMainThread(), 0);
  ASSERT_TRUE(findRow());
  EXPECT_EQ(row.status.hasResult, 1u) << "Capture all staged the instance";
  EXPECT_STREQ(row.status.name, "renamed");
}

// The instance's row in the shipped segment once it has published one (waits up to 3 s).
bool waitForNewRow(test::ShippedSegment& shipped, const std::set<uint64_t>& owners, host::HostedPlugin& p,
                   stage::shm::LiveSlot& row) {
  for (int i = 0; i < 150; ++i) {
    for (const stage::shm::LiveSlot& r : shipped.rows())
      if (!owners.count(r.owner)) {
        row = r;
        return true;
      }
    p.idle();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Like qtractor, which accepts the plug-in's timer but runs it only while an editor is open: with
// no editor the instance still beats its registry slot and answers other instances' commands (the
// module's timer thread stands in for the silent timer), tells the project only on the host's
// main thread, which it cannot reach until the host's timer runs again, and does then.
TEST(ClapModule, LikeQtractorWithNoEditorOpenTheInstanceStillTicks) {
  using namespace stage::shm;
  test::ShippedSegment shipped;
  ASSERT_TRUE(shipped.mapped);
  const std::set<uint64_t> owners = shipped.owners();
  std::string error;
  auto p = host::loadClap(KELVORRA_CLAP_MODULE, error, host::HostLike::Qtractor);
  ASSERT_TRUE(p) << error;
  LiveSlot row{};
  ASSERT_TRUE(waitForNewRow(shipped, owners, *p, row)) << "the instance publishes its status";
  const auto heartbeat = [&] {
    const Client::View v = shipped.client.view();
    const Slot* s = v.slot(row.slot);
    return s ? stage::shm::load(s->heartbeat) : int64_t(0);
  };
  const int64_t first = heartbeat();
  const auto turns = [&](int n) { // the host's main loop: timers (none run), callbacks, editor
    for (int i = 0; i < n; ++i) {
      p->idle();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  turns(125); // 2.5 s
  EXPECT_GE(heartbeat(), first + 2) << "the slot is beaten with the host's timer silent";

  const std::vector<test::ShippedSegment::Change> changes = shipped.remoteChanges(row);
  const auto rename = std::find_if(changes.begin(), changes.end(), [](const test::ShippedSegment::Change& c) {
    return std::strcmp(c.what, "rename") == 0;
  });
  ASSERT_NE(rename, changes.end());
  ASSERT_TRUE(rename->post());
  bool renamed = false;
  for (int i = 0; i < 100 && !renamed; ++i) {
    turns(1);
    for (const LiveSlot& r : shipped.rows())
      if (r.owner == row.owner && std::strcmp(r.status.name, "renamed") == 0) renamed = true;
  }
  EXPECT_TRUE(renamed) << "a rename posted by another instance is taken and published";
  EXPECT_EQ(p->dirtyOffMainThread(), 0);
  EXPECT_EQ(p->dirtyCount(), 0) << "qtractor never answers request_callback";
  EXPECT_GT(p->callbackRequests(), 0);

  // An editor opens: the host's timer runs again, takes the tick back and tells the project.
  ASSERT_TRUE(p->createEditor(error)) << error;
  for (int i = 0; i < 100 && p->dirtyCount() == 0; ++i) turns(1);
  EXPECT_EQ(p->dirtyCount(), 1);
  EXPECT_EQ(p->dirtyOffMainThread(), 0);
  std::vector<uint8_t> state;
  ASSERT_TRUE(p->saveState(state));
  p->closeEditor();
  p.reset(); // destroyed with its timer silent again: the stand-in ticks end with it
}

// A host whose timer runs (ours): the tick stays on the host's main thread; the module's timer
// thread never stands in, which would show as a callback request for the change it reports.
TEST(ClapModule, WithTheHostsTimerRunningEveryTickIsTheHosts) {
  using namespace stage::shm;
  test::ShippedSegment shipped;
  ASSERT_TRUE(shipped.mapped);
  const std::set<uint64_t> owners = shipped.owners();
  auto p = load();
  ASSERT_TRUE(p);
  LiveSlot row{};
  ASSERT_TRUE(waitForNewRow(shipped, owners, *p, row));
  for (const auto& c : shipped.remoteChanges(row)) {
    if (std::strcmp(c.what, "Capture all") == 0) continue; // no sound here: nothing to stage
    SCOPED_TRACE(c.what);
    const int before = p->dirtyCount();
    ASSERT_TRUE(c.post());
    for (int i = 0; i < 150 && p->dirtyCount() == before; ++i) {
      p->idle();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(p->dirtyCount(), before + 1);
  }
  EXPECT_EQ(p->dirtyOffMainThread(), 0);
  EXPECT_EQ(p->callbackRequests(), 0) << "a tick ran off the host's main thread";
}

// Like qtractor, which hands a value it sets to the plug-in only as an event of the next process
// call (a stopped transport processes nothing): whenever the host sets Trim, playing or stopped,
// the plug-in takes it with the next block it gets, reads it back through the params extension
// and publishes it in its slot.
TEST(ClapModule, LikeQtractorEveryValueTheHostSetsArrivesWithTheNextBlock) {
  using namespace stage::shm;
  test::ShippedSegment shipped;
  ASSERT_TRUE(shipped.mapped);
  const std::set<uint64_t> owners = shipped.owners();
  std::string error;
  auto p = host::loadClap(KELVORRA_CLAP_MODULE, error, host::HostLike::Qtractor);
  ASSERT_TRUE(p) << error;
  ASSERT_TRUE(p->activate(48000, 256, 2, false));
  float buf[2][256] = {};
  float* ptr[2] = {buf[0], buf[1]};
  const auto block = [&] { ASSERT_TRUE(p->process(ptr, ptr, nullptr, nullptr, 256)); };
  const auto publishedTrim = [&](float want) { // the slot, after the host's timer turns
    for (int i = 0; i < 200; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      p->idle();
      for (const LiveSlot& r : shipped.rows())
        if (!owners.count(r.owner) && r.status.trimDb == want) return true;
    }
    return false;
  };
  block(); // playback has run once
  struct Case {
    const char* what;
    double trim;
    int stoppedTurns; // host turns with no block in between: the transport stopped that long
  };
  const Case cases[] = {{"set while playing", 3.5, 0},
                        {"set while stopped", -7.25, 20},
                        {"set twice while stopped, the last wins", 12.0, 20},
                        {"set back to the default while stopped", 0.0, 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.trim == 12.0) p->setParam(0, 1.0);
    p->setParam(0, c.trim);
    for (int i = 0; i < c.stoppedTurns; ++i) p->idle();
    block();
    EXPECT_EQ(p->paramValue(0), c.trim);
    EXPECT_TRUE(publishedTrim(float(c.trim))) << "the registry does not follow the Trim";
  }
  EXPECT_EQ(p->editorActivity().values, 0) << "a value the host set is never echoed back";
}

// Silence through the real entry point, 32- and 64-bit, mono and stereo. One host lets the
// plug-in sleep: it passes the constant mask on silent input, and after CLAP_PROCESS_SLEEP calls
// it again only once the input sounds or a parameter event comes (writing silence for it
// meanwhile), stopping and restarting processing around every other sleep. The other host calls
// every block with no mask. Random input with silent stretches and Trim events. The outputs agree
// bit for bit; sleep comes only on silent output and never while the gain ramps after an event;
// a silent output is reported constant, a sounding one never.
template <typename T> void sleepCase(int channels, unsigned seed) {
  SCOPED_TRACE(std::string(sizeof(T) == 8 ? "64-bit, " : "32-bit, ") + std::to_string(channels) +
               " channels, seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  constexpr int kMaxBlock = 1024;
  test::ClapBlocks sleeper, awake;
  std::string error;
  ASSERT_TRUE(sleeper.open(KELVORRA_CLAP_MODULE, channels, kMaxBlock, 48000, error)) << error;
  ASSERT_TRUE(awake.open(KELVORRA_CLAP_MODULE, channels, kMaxBlock, 48000, error)) << error;
  std::uniform_int_distribution<int> blockLen(1, kMaxBlock), kind(0, 9), trim(-240, 240), often(0, 59);
  std::uniform_real_distribution<double> sample(-0.5, 0.5);
  std::vector<T> in[2], outA[2], outB[2];
  const uint64_t all = channels == 2 ? 3 : 1;
  bool asleep = false, stopped = false;
  int sleeps = 0, skipped = 0, sinceEvent = 1 << 30;
  double lastTrim = 0;
  { // the first block sets the gain without a ramp
    std::vector<T> zero(kMaxBlock, T(0)), scratch(kMaxBlock);
    T* zeros[2] = {zero.data(), zero.data()};
    T* outs[2] = {scratch.data(), scratch.data()};
    uint64_t mask = 0;
    for (test::ClapBlocks* p : {&sleeper, &awake}) p->process(zeros, outs, kMaxBlock, 0, mask);
  }
  for (int b = 0; b < 1500; ++b) {
    bool event = false;
    if (often(rng) == 0) {
      const double t = trim(rng) / 10.0;
      sleeper.setParam(0, t);
      awake.setParam(0, t);
      event = t != lastTrim;
      lastTrim = t;
    }
    const int n = blockLen(rng), k = kind(rng); // 0-6 silent, 7-8 sound, 9 sound then silence
    for (int c = 0; c < 2; ++c) {
      in[c].resize(size_t(n));
      for (int i = 0; i < n; ++i)
        in[c][size_t(i)] = (k <= 6 || (k == 9 && i >= n / 2)) ? T(0) : T(sample(rng));
      outA[c].assign(size_t(n), T(3));
      outB[c].assign(size_t(n), T(3));
    }
    bool silent = true; // every sample of the channels played +0.0
    for (int c = 0; c < channels; ++c)
      for (const T x : in[c]) silent = silent && x == T(0) && !std::signbit(x);
    T* ins[2] = {in[0].data(), in[1].data()};
    T* outsA[2] = {outA[0].data(), outA[1].data()};
    T* outsB[2] = {outB[0].data(), outB[1].data()};
    uint64_t maskA = 0, maskB = 0;
    awake.process(ins, outsB, n, 0, maskB);
    sinceEvent = event ? 0 : sinceEvent + n;
    if (asleep && silent && !event) { // the host leaves the sleeping plug-in alone
      for (int c = 0; c < channels; ++c) std::fill(outA[c].begin(), outA[c].end(), T(0));
      ++skipped;
    } else {
      if (stopped) {
        ASSERT_TRUE(sleeper.startProcessing());
        stopped = false;
      }
      const clap_process_status st = sleeper.process(ins, outsA, n, silent ? all : 0, maskA);
      ASSERT_NE(st, CLAP_PROCESS_ERROR);
      asleep = st == CLAP_PROCESS_SLEEP;
      EXPECT_EQ(maskA & all, silent ? all : 0) << "block " << b;
      if (asleep) {
        ++sleeps;
        EXPECT_TRUE(silent) << "block " << b << ": asleep on sound";
        EXPECT_GT(sinceEvent, 4800) << "block " << b << ": asleep while the gain still ramps";
        if (sleeps % 2 == 0) {
          sleeper.stopProcessing();
          stopped = true;
        }
      }
    }
    EXPECT_EQ(maskB & all, silent ? all : 0) << "block " << b << ": silence found by looking";
    for (int c = 0; c < channels; ++c)
      ASSERT_EQ(std::memcmp(outA[c].data(), outB[c].data(), size_t(n) * sizeof(T)), 0)
          << "block " << b << " (kind " << k << ") channel " << c;
  }
  EXPECT_GT(sleeps, 10);
  EXPECT_GT(skipped, 100);
}

TEST(ClapModule, SleepsOnSilenceOnlyWhenNothingWouldChangeAndWakesBitForBit) {
  const unsigned seed = std::random_device{}();
  std::printf("[ seed ] SleepsOnSilenceOnlyWhenNothingWouldChangeAndWakesBitForBit seed=%u\n", seed);
  for (const int channels : {1, 2}) {
    sleepCase<float>(channels, seed);
    sleepCase<double>(channels, seed + 1);
  }
}

// Asleep, a capture asked for through the registry (Capture all from another process's editor)
// wakes the instance through request_process; while it listens to silence it never sleeps, and
// once sound has filled the capture and it is handed over, it sleeps again on silence.
TEST(ClapModule, ACaptureAskedForWakesTheSleeperAndKeepsItAwakeWhileListening) {
  test::ShippedSegment shipped;
  ASSERT_TRUE(shipped.mapped);
  const std::set<uint64_t> owners = shipped.owners();
  test::ClapBlocks p;
  std::string error;
  ASSERT_TRUE(p.open(KELVORRA_CLAP_MODULE, 2, 512, 48000, error)) << error;
  std::vector<float> in[2], out[2];
  for (int c = 0; c < 2; ++c) {
    in[c].assign(512, 0.0f);
    out[c].assign(512, 0.0f);
  }
  float* ins[2] = {in[0].data(), in[1].data()};
  float* outs[2] = {out[0].data(), out[1].data()};
  uint64_t mask = 0;
  long fed = 0;
  const auto block = [&](bool sound) {
    for (int c = 0; c < 2; ++c)
      for (int i = 0; i < 512; ++i)
        in[c][size_t(i)] = sound ? float(0.25 * std::sin(0.03 * double(fed + i))) : 0.0f;
    fed += 512;
    return p.process(ins, outs, 512, sound ? 0 : 3, mask);
  };
  p.setParam(4, 1.0); // Capture length: one second of sound
  clap_process_status st = CLAP_PROCESS_CONTINUE;
  for (int b = 0; b < 10 && st != CLAP_PROCESS_SLEEP; ++b) st = block(false);
  ASSERT_EQ(st, CLAP_PROCESS_SLEEP) << "an idle instance sleeps on silence";
  bool listed = false;
  for (int i = 0; i < 150 && !listed; ++i) {
    for (const stage::shm::LiveSlot& r : shipped.rows()) listed = listed || !owners.count(r.owner);
    if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(listed) << "the instance publishes its row";
  const int requests = p.processRequests();
  ASSERT_TRUE(stage::shm::postCaptureAll(shipped.client, int64_t(std::time(nullptr))));
  for (int i = 0; i < 250 && p.processRequests() == requests; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(p.processRequests(), requests + 1) << "the sleeping instance asks to be processed";
  for (int b = 0; b < 40; ++b) EXPECT_NE(block(false), CLAP_PROCESS_SLEEP) << "listening: block " << b;
  for (int b = 0; b < 150; ++b) EXPECT_NE(block(true), CLAP_PROCESS_SLEEP); // 1.6 s of sound
  // The capture is over and handed over; the gain has not moved yet, so silence sends it to sleep.
  st = CLAP_PROCESS_CONTINUE;
  for (int b = 0; b < 10 && st != CLAP_PROCESS_SLEEP; ++b) st = block(false);
  const int beforeCommit = p.processRequests();
  // The instance's tick commits the result: the staged gain moves, so the sleeper asks to be
  // processed to ramp it during the silence rather than when sound comes back.
  bool staged = false;
  for (int i = 0; i < 250 && !(staged && p.processRequests() > beforeCommit); ++i) {
    for (const stage::shm::LiveSlot& r : shipped.rows())
      if (!owners.count(r.owner)) staged = r.status.hasResult != 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(staged) << "the capture heard its second of sound and was committed";
  if (st == CLAP_PROCESS_SLEEP) {
    EXPECT_GT(p.processRequests(), beforeCommit) << "woken for the new gain";
  }
  int ramp = 0;
  while (ramp < 400 && block(false) != CLAP_PROCESS_SLEEP) ++ramp;
  EXPECT_GT(ramp, 5) << "awake while the gain ramps to the staged level";
  EXPECT_LT(ramp, 400) << "asleep again once it has settled";
}

} // namespace
