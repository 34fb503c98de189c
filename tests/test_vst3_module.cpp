// The built Kelvorra.vst3, loaded through its real entry points by our host's VST3 loader.
//
// The module carries its own copy of the registry client, so instances inside it use the segment
// KELVORRA_REGISTRY names, not this process's test segment; the test that needs the registry maps
// that segment too and finds its instance by a track name unique to this process.
#include "json_reader.hpp"
#include "kelvorra/Version.h"
#include "shipped_segment.hpp"
#include "stage/shm/Registry.hpp"
#include "tools/host/Vst3Host.hpp"
#include "vst3_blocks.hpp"

#include <travesty/edit_controller.h>

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#ifndef KELVORRA_VST3_BUNDLE
#error "KELVORRA_VST3_BUNDLE must name the built bundle"
#endif

namespace {

constexpr uint32_t kBypassId = 0x10000;
constexpr uint32_t kCaptureLengthId = 4;
const std::string kBinary = std::string(KELVORRA_VST3_BUNDLE) + "/Contents/x86_64-linux/Kelvorra.so";

std::unique_ptr<host::Vst3Plugin> load(const host::Vst3Options& options = {}) {
  std::string error;
  auto p = host::loadVst3Plugin(KELVORRA_VST3_BUNDLE, error, options);
  EXPECT_TRUE(p) << error;
  return p;
}

double dbToGain(double db) {
  return std::pow(10.0, db / 20.0);
}

// Audio buffers for one block in either sample format; left and right carry different tones, so
// a swapped or duplicated channel shows.
struct Block {
  int channels, n;
  std::vector<float> in32[2], out32[2];
  std::vector<double> in64[2], out64[2];
  float* inPtr32[2] = {};
  float* outPtr32[2] = {};
  double* inPtr64[2] = {};
  double* outPtr64[2] = {};
  long fed = 0;

  Block(int channels_, int n_) : channels(channels_), n(n_) {
    for (int c = 0; c < 2; ++c) {
      in32[c].assign(size_t(n), 0.0f);
      out32[c].assign(size_t(n), 0.0f);
      in64[c].assign(size_t(n), 0.0);
      out64[c].assign(size_t(n), 0.0);
      inPtr32[c] = in32[c].data();
      outPtr32[c] = out32[c].data();
      inPtr64[c] = in64[c].data();
      outPtr64[c] = out64[c].data();
    }
  }
  static double tone(long i, int c) { return 0.25 * std::sin(0.01 * double(i) * (c == 0 ? 3.0 : 7.0)); }
  bool run(host::HostedPlugin& p, bool dbl) {
    for (int c = 0; c < 2; ++c)
      for (int i = 0; i < n; ++i) {
        in64[c][size_t(i)] = tone(fed + i, c);
        in32[c][size_t(i)] = float(in64[c][size_t(i)]);
      }
    fed += n;
    return dbl ? p.process(nullptr, nullptr, inPtr64, outPtr64, n)
               : p.process(inPtr32, outPtr32, nullptr, nullptr, n);
  }
  double in(int c, int i, bool dbl) const { return dbl ? in64[c][size_t(i)] : double(in32[c][size_t(i)]); }
  double out(int c, int i, bool dbl) const { return dbl ? out64[c][size_t(i)] : double(out32[c][size_t(i)]); }
  // Largest deviation of out from gain x in over every channel and sample.
  double worstError(double gain, bool dbl) const {
    double worst = 0;
    for (int c = 0; c < channels; ++c)
      for (int i = 0; i < n; ++i) worst = std::max(worst, std::fabs(out(c, i, dbl) - gain * in(c, i, dbl)));
    return worst;
  }
};

// Repeats step until done() or about 10 s have passed; returns done().
bool waitFor(const std::function<bool()>& done, const std::function<void()>& step) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    step();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

TEST(Vst3Module, FactoryAndClassInformation) {
  auto p = load();
  ASSERT_TRUE(p);
  const host::Vst3ClassInfo& c = p->classInfo();
  EXPECT_EQ(c.factoryVendor, "RavoAudio");
  EXPECT_EQ(c.factoryUrl, "");
  EXPECT_EQ(c.factoryEmail, "");
  EXPECT_EQ(c.factoryFlags, 16);
  // 0xF2AEE70D, 0x00DE4F4E, 'Ravo', 'Rakl', each word big-endian (non-COM inline UID order).
  const uint8_t id[16] = {0xF2, 0xAE, 0xE7, 0x0D, 0x00, 0xDE, 0x4F, 0x4E,
                          'R',  'a',  'v',  'o',  'R',  'a',  'k',  'l'};
  EXPECT_EQ(std::memcmp(c.classId, id, 16), 0);
  EXPECT_EQ(c.cardinality, 0x7FFFFFFF);
  EXPECT_EQ(c.category, "Audio Module Class");
  EXPECT_EQ(c.name, "Kelvorra");
  EXPECT_EQ(c.classFlags, 2u);
  EXPECT_EQ(c.subCategories, "Fx|Tools");
  EXPECT_EQ(c.vendor, "RavoAudio") << "the class's vendor is the factory's";
  EXPECT_EQ(c.version, KELVORRA_VERSION);
  EXPECT_EQ(c.sdkVersion, "VST 3.8.1");
  // The Unicode class information says the same.
  EXPECT_EQ(c.nameUtf16, "Kelvorra");
  EXPECT_EQ(c.vendorUtf16, "RavoAudio");
  EXPECT_EQ(c.versionUtf16, KELVORRA_VERSION);
  EXPECT_EQ(c.sdkVersionUtf16, "VST 3.8.1");
  // Default buses: stereo in, stereo out.
  EXPECT_EQ(p->busChannels(false), 2);
  EXPECT_EQ(p->busChannels(true), 2);
}

// Hosts read Contents/Resources/moduleinfo.json instead of loading the module: it must say what
// the factory, as loaded from the module, says, field by field as a host derives the class from
// it (the Unicode class information first, an empty class vendor standing for the factory's), so
// that the SDK's moduleinfotool -validate finds no difference.
TEST(Vst3Module, ModuleInfoSaysWhatTheFactorySays) {
  using test::json::Value;
  std::ifstream file(std::string(KELVORRA_VST3_BUNDLE) + "/Contents/Resources/moduleinfo.json");
  ASSERT_TRUE(file) << "no moduleinfo.json in the bundle";
  std::stringstream text;
  text << file.rdbuf();
  Value doc;
  ASSERT_TRUE(test::json::Reader(text.str()).read(doc)) << "not JSON:\n" << text.str();
  auto p = load();
  ASSERT_TRUE(p);
  const host::Vst3ClassInfo& c = p->classInfo();
  // Both versions of the class information agree, so it does not matter which one a host reads.
  EXPECT_EQ(c.nameUtf16, c.name);
  EXPECT_EQ(c.vendorUtf16, c.vendor);
  EXPECT_EQ(c.versionUtf16, c.version);
  EXPECT_EQ(c.sdkVersionUtf16, c.sdkVersion);
  const std::string hostVendor = c.vendorUtf16.empty() ? c.factoryVendor : c.vendorUtf16;
  EXPECT_EQ(hostVendor, c.factoryVendor) << "a class vendor other than the factory's";

  const auto str = [](const Value* v) { return v && v->type == Value::Type::String ? v->text : "<missing>"; };
  const auto num = [](const Value* v) { return v && v->type == Value::Type::Number ? v->text : "<missing>"; };
  const auto flag = [](const Value* v) { return v && v->type == Value::Type::Bool ? int(v->boolean) : -1; };
  const auto empty = [](const Value* v) { return v && v->type == Value::Type::Array && v->items.empty(); };

  EXPECT_EQ(doc.keys(),
            (std::vector<std::string>{"Name", "Version", "Factory Info", "Compatibility", "Classes"}));
  EXPECT_EQ(str(doc.find("Name")), "Kelvorra");
  EXPECT_EQ(str(doc.find("Version")), c.versionUtf16);
  const Value* factory = doc.find("Factory Info");
  ASSERT_TRUE(factory);
  EXPECT_EQ(str(factory->find("Vendor")), c.factoryVendor);
  EXPECT_EQ(str(factory->find("URL")), c.factoryUrl);
  EXPECT_EQ(str(factory->find("E-Mail")), c.factoryEmail);
  const Value* flags = factory->find("Flags");
  ASSERT_TRUE(flags);
  EXPECT_EQ(flags->keys().size(), 3u);
  EXPECT_EQ(flag(flags->find("Unicode")), int((c.factoryFlags & 16) != 0));
  EXPECT_EQ(flag(flags->find("Classes Discardable")), int((c.factoryFlags & 1) != 0));
  EXPECT_EQ(flag(flags->find("Component Non Discardable")), int((c.factoryFlags & 8) != 0));
  EXPECT_TRUE(empty(doc.find("Compatibility")));

  const Value* classes = doc.find("Classes");
  ASSERT_TRUE(classes && classes->type == Value::Type::Array);
  ASSERT_EQ(classes->items.size(), 1u) << "one class in the factory";
  const Value& k = classes->items[0];
  EXPECT_EQ(k.keys(),
            (std::vector<std::string>{"CID", "Category", "Name", "Vendor", "Version", "SDKVersion",
                                      "Sub Categories", "Class Flags", "Cardinality", "Snapshots"}));
  std::string cid;
  char hex[3];
  for (uint8_t b : c.classId) {
    std::snprintf(hex, sizeof hex, "%02X", unsigned(b));
    cid += hex;
  }
  EXPECT_EQ(str(k.find("CID")), cid);
  EXPECT_EQ(str(k.find("Category")), c.category);
  EXPECT_EQ(str(k.find("Name")), c.nameUtf16);
  EXPECT_EQ(str(k.find("Vendor")), hostVendor);
  EXPECT_EQ(str(k.find("Version")), c.versionUtf16);
  EXPECT_EQ(str(k.find("SDKVersion")), c.sdkVersionUtf16);
  std::string subs;
  if (const Value* list = k.find("Sub Categories"))
    for (const Value& sub : list->items) {
      if (!subs.empty()) subs += '|';
      subs += str(&sub);
    }
  EXPECT_EQ(subs, c.subCategories);
  EXPECT_EQ(num(k.find("Class Flags")), std::to_string(c.classFlags));
  EXPECT_EQ(num(k.find("Cardinality")), std::to_string(c.cardinality));
  EXPECT_TRUE(empty(k.find("Snapshots")));
}

TEST(Vst3Module, ExportsOnlyTheModuleEntryPoints) {
  FILE* nm = popen(("nm -D --defined-only '" + kBinary + "' 2>/dev/null").c_str(), "r");
  ASSERT_TRUE(nm);
  std::set<std::string> names;
  char line[512];
  while (std::fgets(line, sizeof line, nm)) {
    char addr[64], type[8], name[400];
    if (std::sscanf(line, "%63s %7s %399s", addr, type, name) == 3) names.insert(name);
  }
  ASSERT_EQ(pclose(nm), 0) << "nm failed on " << kBinary;
  EXPECT_EQ(names, (std::set<std::string>{"GetPluginFactory", "ModuleEntry", "ModuleExit"}));
}

TEST(Vst3Module, ParametersAsTheHostSeesThem) {
  auto p = load();
  ASSERT_TRUE(p);
  struct Want {
    uint32_t id;
    const char* name;
    const char* unit;
    double min, max, def;
    const char* text;
    int steps; // 0: continuous (the step only sets the display precision)
    int32_t flags;
  };
  const Want want[] = {
      {0, "Trim", "dB", -24, 24, 0, "0.0", 0, V3_PARAM_CAN_AUTOMATE},
      {1, "Sustained target", "dB", -30, -6, -18, "-18.0", 0, V3_PARAM_CAN_AUTOMATE},
      {2, "Percussive target", "dB", -40, -10, -25, "-25.0", 0, V3_PARAM_CAN_AUTOMATE},
      {3, "Peak ceiling", "dB", -12, 0, -1, "-1.0", 0, V3_PARAM_CAN_AUTOMATE},
      {4, "Capture length", "s", 1, 10, 4, "4.0", 0, V3_PARAM_CAN_AUTOMATE},
      {kBypassId, "Bypass", "", 0, 1, 0, "Off", 1, V3_PARAM_CAN_AUTOMATE | V3_PARAM_IS_BYPASS},
  };
  const auto params = p->params();
  ASSERT_EQ(params.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(params[i].id, want[i].id);
    EXPECT_EQ(params[i].name, want[i].name);
    EXPECT_EQ(params[i].unit, want[i].unit);
    EXPECT_NEAR(params[i].min, want[i].min, 1e-9);
    EXPECT_NEAR(params[i].max, want[i].max, 1e-9);
    EXPECT_NEAR(params[i].defaultValue, want[i].def, 1e-9);
    EXPECT_EQ(params[i].defaultText, want[i].text);
    EXPECT_EQ(params[i].stepCount, want[i].steps);
    EXPECT_EQ(p->paramFlags(want[i].id), want[i].flags);
    EXPECT_NEAR(p->paramValue(want[i].id), want[i].def, 1e-9) << "a new instance holds its defaults";
  }
  // Text to value and back, and texts that are no value.
  struct Text {
    uint32_t id;
    const char* text;
    bool ok;
    double plain;
    const char* shown;
  };
  const Text texts[] = {{0, "6", true, 6, "6.0"},          {0, "-3.46", true, -3.46, "-3.5"},
                        {1, "-100", true, -30, "-30.0"},   {4, "2.5 s", true, 2.5, "2.5"},
                        {0, "loud", false, 0, nullptr},    {kBypassId, "On", true, 1, "On"},
                        {kBypassId, "Off", true, 0, "Off"}};
  for (const Text& t : texts) {
    SCOPED_TRACE(t.text);
    double plain = 0;
    ASSERT_EQ(p->textToPlain(t.id, t.text, plain), t.ok);
    if (!t.ok) continue;
    EXPECT_NEAR(plain, t.plain, 1e-9);
    EXPECT_EQ(p->paramText(t.id, plain), t.shown);
  }
}

// Gain through the host's parameter changes in every layout and sample format, including blocks
// longer than the host promised.
TEST(Vst3Module, ProcessesWithTheRightGain) {
  struct Case {
    int channels;
    bool dbl;
    int maxBlock, block;
  };
  const Case cases[] = {{1, false, 512, 512}, {2, false, 512, 512}, {1, true, 512, 512},
                        {2, true, 512, 512},  {2, false, 64, 1000}, {2, true, 64, 1000}};
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.channels << " channel(s), " << (k.dbl ? "64" : "32")
                                      << "-bit, block " << k.block << " of at most " << k.maxBlock);
    auto p = load();
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->activate(48000, k.maxBlock, k.channels, k.dbl));
    Block b(k.channels, k.block);
    const double tolerance = k.dbl ? 1e-12 : 1e-6;
    // The changes arrive with the first block, the last one wins: the first block after
    // activation starts at its target without a ramp.
    p->setParam(0, 3.0);
    p->setParam(0, 6.0);
    ASSERT_TRUE(b.run(*p, k.dbl));
    EXPECT_LT(b.worstError(dbToGain(6), k.dbl), tolerance);
    EXPECT_DOUBLE_EQ(p->paramValue(0), 6.0);
    // A later change ramps: the block that brings it starts near the old gain, and a second
    // later the new one holds.
    p->setParam(0, -6.0);
    ASSERT_TRUE(b.run(*p, k.dbl));
    for (int c = 0; c < k.channels; ++c)
      EXPECT_NEAR(b.out(c, 1, k.dbl), dbToGain(6) * b.in(c, 1, k.dbl), 0.01) << "channel " << c;
    for (int i = 0; i < 48000 / k.block + 1; ++i) ASSERT_TRUE(b.run(*p, k.dbl));
    EXPECT_LT(b.worstError(dbToGain(-6), k.dbl), 1e-5);
    p->deactivate();
  }
}

TEST(Vst3Module, ParameterFlushWithoutAudio) {
  auto p = load();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->activate(44100, 256, 2, false));
  p->setParam(0, 6.0);
  EXPECT_TRUE(p->flushParams(false)) << "no buses at all";
  EXPECT_DOUBLE_EQ(p->paramValue(0), 6.0);
  p->setParam(0, -3.0);
  p->setParam(kBypassId, 1.0);
  EXPECT_TRUE(p->flushParams(true)) << "buses of 0 channels and no buffers";
  EXPECT_DOUBLE_EQ(p->paramValue(0), -3.0);
  EXPECT_EQ(p->paramValue(kBypassId), 1.0);
  Block b(2, 0);
  EXPECT_TRUE(b.run(*p, false)) << "0 frames with buffers";
}

TEST(Vst3Module, BypassPassesTheInputThrough) {
  for (bool dbl : {false, true}) {
    SCOPED_TRACE(dbl ? "64-bit" : "32-bit");
    auto p = load();
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->activate(48000, 256, 2, dbl));
    Block b(2, 256);
    p->setParam(0, 6.0);
    p->setParam(kBypassId, 1.0);
    ASSERT_TRUE(b.run(*p, dbl));
    EXPECT_EQ(b.worstError(1.0, dbl), 0.0);
    p->setParam(kBypassId, 0.0);
    ASSERT_TRUE(b.run(*p, dbl));
    EXPECT_LT(b.worstError(dbToGain(6), dbl), 1e-6);
  }
}

// Save and restore through IBStream, also when the host hands the state over a few bytes at a time.
TEST(Vst3Module, StateRoundTripsThroughTheHostsStreams) {
  auto a = load();
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->activate(48000, 256, 2, false));
  a->setParam(0, 3.5);
  a->setParam(1, -20.0);
  a->setParam(4, 7.0);
  Block b(2, 256);
  ASSERT_TRUE(b.run(*a, false));
  std::vector<uint8_t> saved;
  ASSERT_TRUE(a->saveState(saved));
  ASSERT_EQ(saved.size(), 168u + 4u) << "our block, then the framework's bypass word";
  EXPECT_EQ(std::memcmp(saved.data(), "VLEK", 4), 0);
  EXPECT_EQ(std::memcmp(saved.data() + 168, "\0\0\0\0", 4), 0);

  for (int chunk : {0, 1, 7, 100}) {
    SCOPED_TRACE(::testing::Message() << "reads of " << chunk << " bytes");
    auto c = load();
    ASSERT_TRUE(c);
    c->streamChunk = size_t(chunk);
    ASSERT_TRUE(c->loadState(saved));
    EXPECT_DOUBLE_EQ(c->paramValue(0), 3.5);
    EXPECT_DOUBLE_EQ(c->paramValue(1), -20.0);
    EXPECT_DOUBLE_EQ(c->paramValue(4), 7.0);
    std::vector<uint8_t> again;
    ASSERT_TRUE(c->saveState(again));
    EXPECT_EQ(again, saved) << "save, load, save gives the same bytes";
  }

  // Data that is not ours is refused and changes nothing.
  auto d = load();
  ASSERT_TRUE(d);
  d->setParam(0, 1.0);
  ASSERT_TRUE(d->flushParams(false));
  for (const std::vector<uint8_t>& junk :
       {std::vector<uint8_t>{}, std::vector<uint8_t>{'n', 'o', 't', ' ', 'o', 'u', 'r', 's'},
        std::vector<uint8_t>(saved.begin(), saved.begin() + 8)}) {
    EXPECT_FALSE(d->loadState(junk)) << junk.size() << " bytes";
    EXPECT_DOUBLE_EQ(d->paramValue(0), 1.0);
  }
}

// A host's on/off switch for the plug-in is the Bypass parameter: it comes back as saved, into an
// instance in either position, and a state without the bypass word (saved by the CLAP module)
// plays. Trim is continuous: a host value between the 0.1 dB display steps survives as it is.
TEST(Vst3Module, BypassAndAContinuousTrimSurviveSaveAndReload) {
  struct Case {
    const char* what;
    double savedBypass, loaderBypass;
    bool dropBypassWord;
    double wantBypass;
  };
  const Case cases[] = {
      {"saved off, loaded into a playing instance", 1, 0, false, 1},
      {"saved on, loaded into a switched-off instance", 0, 1, false, 0},
      {"no bypass word, loaded into a switched-off instance", 1, 1, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = load();
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->activate(48000, 256, 2, false));
    a->setParam(0, 0.25);
    a->setParam(kBypassId, c.savedBypass);
    Block b(2, 256);
    ASSERT_TRUE(b.run(*a, false));
    EXPECT_EQ(a->paramValue(0), 0.25) << "the host's value, not the nearest display step";
    std::vector<uint8_t> saved;
    ASSERT_TRUE(a->saveState(saved));
    ASSERT_EQ(saved.size(), 172u);
    double trim = 0;
    std::memcpy(&trim, saved.data() + 8, 8);
    EXPECT_EQ(trim, 0.25);
    if (c.dropBypassWord) saved.resize(168);

    auto r = load();
    ASSERT_TRUE(r);
    r->streamChunk = 7;
    ASSERT_TRUE(r->activate(48000, 256, 2, false));
    r->setParam(kBypassId, c.loaderBypass);
    ASSERT_TRUE(r->flushParams(false));
    ASSERT_TRUE(r->loadState(saved));
    EXPECT_EQ(r->paramValue(kBypassId), c.wantBypass);
    EXPECT_EQ(r->paramValue(0), 0.25);
    Block d(2, 256);
    ASSERT_TRUE(d.run(*r, false));
    EXPECT_LT(d.worstError(c.wantBypass != 0 ? 1.0 : dbToGain(0.25), false), 1e-6)
        << "switched off passes the input unchanged; on applies the restored Trim";
  }
}

// One cap on saved-state size in both formats: a state over 1 MB is refused whole.
TEST(Vst3Module, AStateOverTheSizeCapIsRefusedWithNothingApplied) {
  auto a = load();
  ASSERT_TRUE(a);
  a->setParam(0, 4.0);
  ASSERT_TRUE(a->flushParams(false));
  std::vector<uint8_t> saved;
  ASSERT_TRUE(a->saveState(saved));
  std::vector<uint8_t> atCap = saved, overCap = saved;
  atCap.resize(size_t(1) << 20, 0); // padding after the bypass word: nothing reads it
  overCap.resize((size_t(1) << 20) + 1, 0);

  auto r = load();
  ASSERT_TRUE(r);
  r->streamChunk = 4096;
  r->setParam(0, -2.0);
  ASSERT_TRUE(r->flushParams(false));
  EXPECT_FALSE(r->loadState(overCap));
  EXPECT_EQ(r->paramValue(0), -2.0) << "nothing of the refused state is applied";
  EXPECT_TRUE(r->loadState(atCap));
  EXPECT_EQ(r->paramValue(0), 4.0);
}

TEST(Vst3Module, AcceptsOnlyMonoToMonoAndStereoToStereo) {
  auto p = load();
  ASSERT_TRUE(p);
  struct Case {
    int in, out;
    bool accepted;
    int after; // the bus channels afterwards
  };
  const Case cases[] = {{1, 1, true, 1},  {1, 2, false, 1}, {2, 1, false, 1}, {2, 2, true, 2},
                        {1, 2, false, 2}, {6, 6, false, 2}, {1, 1, true, 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.in << " in, " << k.out << " out");
    EXPECT_EQ(p->setBusArrangement(k.in, k.out), k.accepted);
    EXPECT_EQ(p->busChannels(false), k.after);
    EXPECT_EQ(p->busChannels(true), k.after);
  }
  // Not while active.
  ASSERT_TRUE(p->activate(48000, 128, 2, false));
  EXPECT_FALSE(p->setBusArrangement(1, 1));
  EXPECT_EQ(p->busChannels(true), 2);
}

TEST(Vst3Module, TwoInstancesInOneProcessStayApart) {
  auto a = load();
  auto b = load();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->activate(48000, 256, 2, false));
  ASSERT_TRUE(b->activate(48000, 256, 1, true));
  a->setParam(0, 6.0);
  b->setParam(0, -6.0);
  Block ba(2, 256), bb(1, 256);
  ASSERT_TRUE(ba.run(*a, false));
  ASSERT_TRUE(bb.run(*b, true));
  EXPECT_LT(ba.worstError(dbToGain(6), false), 1e-6);
  EXPECT_LT(bb.worstError(dbToGain(-6), true), 1e-12);
  a.reset(); // the second instance outlives the first and goes on working
  ASSERT_TRUE(bb.run(*b, true));
  EXPECT_LT(bb.worstError(dbToGain(-6), true), 1e-12);
}

// A state change made through the registry (as another instance's editor would) reaches the host
// as one setDirty per change, on the host's main thread: straight from the idle tick when the
// host offers its run loop; otherwise from the host's next main-thread call into the plug-in.
TEST(Vst3Module, ReportsAChangedStateOncePerChangeOnTheMainThread) {
  using namespace stage::shm;
  // The module's instances live in the shipped segment: map it as an editor of this process.
  test::ShippedSegment shipped;
  ASSERT_TRUE(shipped.mapped);
  Client& editor = shipped.client;
  auto findRow = [&](const std::string& name, LiveSlot& out) {
    for (const LiveSlot& row : shipped.rows())
      if (std::strncmp(row.status.name, name.c_str(), sizeof row.status.name) == 0) {
        out = row;
        return true;
      }
    return false;
  };

  for (bool runLoop : {true, false}) {
    SCOPED_TRACE(runLoop ? "host run loop" : "private idle thread");
    host::Vst3Options options;
    options.runLoopAt =
        runLoop ? host::Vst3Options::RunLoopAt::Context : host::Vst3Options::RunLoopAt::Nowhere;
    auto p = load(options);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->runLoopTimers(), runLoop ? 1 : 0);
    const std::string track = "vst3 " + std::to_string(::getpid()) + (runLoop ? " loop" : " thread");
    ASSERT_TRUE(p->setTrackName(track));
    LiveSlot row;
    ASSERT_TRUE(waitFor([&] { return findRow(track, row); }, [&] { p->idle(); }))
        << "the track name is published";
    EXPECT_EQ(p->dirtyCount(), 0);

    for (uint8_t mode : {1, 2}) {
      SCOPED_TRACE(::testing::Message() << "mode " << int(mode));
      const int before = p->dirtyCount();
      ASSERT_TRUE(postCommand(editor, row.slot, row.owner, Cmd::SetMode, mode));
      if (runLoop) {
        ASSERT_TRUE(waitFor([&] { return p->dirtyCount() > before; }, [&] { p->idle(); }));
      } else {
        // The private thread runs the command and publishes it, but may not call the host.
        ASSERT_TRUE(waitFor([&] { return findRow(track, row) && row.status.mode == mode; }, [] {}));
        EXPECT_EQ(p->dirtyCount(), before) << "no setDirty from the idle thread";
        p->paramValue(0); // the host's next main-thread call delivers it
        EXPECT_EQ(p->dirtyCount(), before + 1);
      }
      // Further turns of the host's main thread report nothing new.
      for (int i = 0; i < 10; ++i) {
        p->idle();
        p->paramValue(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_EQ(p->dirtyCount(), before + 1);
    }
    EXPECT_EQ(p->dirtyOffMainThread(), 0);

    // A host that reports an empty channel name keeps the name it reported before.
    ASSERT_TRUE(p->setTrackName(""));
    for (int i = 0; i < 5; ++i) {
      p->idle();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(findRow(track, row));
  }
}

// Our instance's row in the segment: the one whose owner was not there before it was loaded.
struct OwnRow {
  test::ShippedSegment& shipped;
  std::set<uint64_t> before = shipped.owners();
  bool find(stage::shm::LiveSlot& out) {
    for (const stage::shm::LiveSlot& row : shipped.rows())
      if (!before.count(row.owner)) {
        out = row;
        return true;
      }
    return false;
  }
};

// The idle tick runs on exactly one driver: a host run loop wherever the host offers one (the
// initialize context, the factory's context, an editor's frame), else the private thread. While
// a host loop drives it nothing happens between the host's turns; when the frame that brought
// the loop goes, the private thread takes over again.
TEST(Vst3Module, TheIdleTickMovesToWhicheverRunLoopTheHostOffers) {
  using RunLoopAt = host::Vst3Options::RunLoopAt;
  using namespace stage::shm;
  test::ShippedSegment shipped;
  ASSERT_TRUE(shipped.mapped);
  struct Case {
    RunLoopAt at;
    const char* what;
    int timersLoaded, timersWithEditor;
  };
  const Case cases[] = {
      {RunLoopAt::Context, "initialize context", 1, 1},
      {RunLoopAt::FactoryContext, "factory context", 1, 1},
      {RunLoopAt::Frame, "editor frame only", 0, 1},
      {RunLoopAt::Nowhere, "no run loop", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host::Vst3Options options;
    options.runLoopAt = c.at;
    OwnRow own{shipped};
    auto p = load(options);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->runLoopTimers(), c.timersLoaded);
    LiveSlot row;
    ASSERT_TRUE(waitFor([&] { return own.find(row); }, [&] { p->idle(); })) << "the instance publishes";

    // Whether the tick runs by itself (the private thread) or only in the host's turns.
    const auto checkDriver = [&](bool onHostLoop, uint8_t mode) {
      ASSERT_TRUE(postCommand(shipped.client, row.slot, row.owner, Cmd::SetMode, mode));
      if (onHostLoop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_TRUE(own.find(row));
        EXPECT_NE(row.status.mode, mode) << "a tick ran outside the host's run loop";
      }
      EXPECT_TRUE(waitFor([&] { return own.find(row) && row.status.mode == mode; },
                          [&] {
                            if (onHostLoop) p->idle();
                          }))
          << "the command is never run";
    };
    checkDriver(c.timersLoaded == 1, 1);

    std::string error;
    ASSERT_TRUE(p->createEditor(error)) << error; // createView and setFrame; no window needed
    EXPECT_EQ(p->runLoopTimers(), c.timersWithEditor);
    checkDriver(c.timersWithEditor == 1, 2);
    p->closeEditor();
    EXPECT_EQ(p->runLoopTimers(), c.timersLoaded) << "a loop the frame brought leaves with it";
    checkDriver(c.timersLoaded == 1, 0);
  }
}

// The threads of this process, from /proc.
int processThreads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return -1;
}

// A host with no run loop (Ardour with no editor open): every instance of the module ticks on one
// timer thread, which the first instance starts and the last one ends, and every instance answers
// commands with no host turn at all.
TEST(Vst3Module, WithoutARunLoopEveryInstanceTicksOnOneSharedThread) {
  using namespace stage::shm;
  test::ShippedSegment shipped;
  ASSERT_TRUE(shipped.mapped);
  const std::set<uint64_t> before = shipped.owners();
  constexpr size_t kInstances = 12;
  std::vector<std::unique_ptr<host::Vst3Plugin>> plugins;
  std::vector<LiveSlot> ours;
  const auto listed = [&](size_t n) {
    ours.clear();
    for (const LiveSlot& row : shipped.rows())
      if (!before.count(row.owner)) ours.push_back(row);
    return ours.size() == n;
  };
  const auto add = [&] {
    plugins.push_back(load(host::Vst3Options::like(host::HostLike::Ardour)));
    return plugins.back() && plugins.back()->runLoopTimers() == 0;
  };
  // The threads the first instance brings (a sanitizer may start one of its own with it).
  const int threadsBefore = processThreads();
  ASSERT_TRUE(add());
  ASSERT_TRUE(waitFor([&] { return listed(1); }, [] {})) << "the instance publishes with no host turn";
  const int threadsWithOne = processThreads();
  ASSERT_GT(threadsWithOne, threadsBefore);
  while (plugins.size() < kInstances) ASSERT_TRUE(add());
  ASSERT_TRUE(waitFor([&] { return listed(kInstances); }, [] {})) << "every instance publishes";
  EXPECT_EQ(processThreads(), threadsWithOne) << "no thread per instance";

  for (const LiveSlot& row : ours)
    ASSERT_TRUE(postCommand(shipped.client, row.slot, row.owner, Cmd::SetMode, 1));
  EXPECT_TRUE(waitFor(
      [&] {
        return listed(kInstances) &&
               std::all_of(ours.begin(), ours.end(), [](const LiveSlot& r) { return r.status.mode == 1; });
      },
      [] {}))
      << "every instance runs its command on the shared thread";

  plugins.resize(1);
  EXPECT_EQ(processThreads(), threadsWithOne) << "the thread stays while an instance is left";
  plugins.clear();
  EXPECT_EQ(processThreads(), threadsWithOne - 1) << "the last instance ends the thread";
}

// Like Ardour (IRunLoop only through an editor's frame, no call into the plug-in while idle), a
// change another process makes to an instance with no editor still marks the project modified:
// setDirty once per change, with no host call at all. With the editor open the host's run loop
// drives the tick and setDirty comes on the host's main thread.
TEST(Vst3Module, LikeArdourAChangeFromAnotherProcessMarksTheProjectModified) {
  using namespace stage::shm;
  test::ShippedSegment shipped;
  ASSERT_TRUE(shipped.mapped);
  OwnRow own{shipped};
  std::string error;
  auto p = host::loadVst3Plugin(KELVORRA_VST3_BUNDLE, error, host::Vst3Options::like(host::HostLike::Ardour));
  ASSERT_TRUE(p) << error;
  ASSERT_EQ(p->runLoopTimers(), 0);
  ASSERT_TRUE(p->activate(48000, 512, 2, false));
  p->setParam(kCaptureLengthId, 1.0); // seconds of sound a capture takes
  Block block(2, 512);
  ASSERT_TRUE(block.run(*p, false));
  LiveSlot row;
  ASSERT_TRUE(waitFor([&] { return own.find(row); }, [] {})) << "the instance publishes with no host turn";
  EXPECT_EQ(p->dirtyCount(), 0);

  const std::vector<test::ShippedSegment::Change> changes = shipped.remoteChanges(row);
  for (bool editorOpen : {false, true}) {
    SCOPED_TRACE(editorOpen ? "editor open" : "no editor");
    if (editorOpen) {
      ASSERT_TRUE(p->createEditor(error)) << error;
      ASSERT_EQ(p->runLoopTimers(), 1) << "the frame offers the run loop";
    }
    for (const auto& c : changes) {
      SCOPED_TRACE(c.what);
      const int before = p->dirtyCount(), offMainBefore = p->dirtyOffMainThread();
      ASSERT_TRUE(own.find(row));
      ASSERT_TRUE(c.post());
      // Only the host's audio thread and, with the editor, its run loop's turns.
      const auto turn = [&] {
        ASSERT_TRUE(block.run(*p, false));
        if (editorOpen) p->idle();
      };
      EXPECT_TRUE(waitFor([&] { return p->dirtyCount() > before; }, turn)) << "the project never hears of it";
      for (int i = 0; i < 10; ++i) {
        turn();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_EQ(p->dirtyCount(), before + 1);
      if (editorOpen) {
        EXPECT_EQ(p->dirtyOffMainThread(), offMainBefore) << "the run loop's tick is the main thread's";
      }
    }
  }
  ASSERT_TRUE(own.find(row));
  EXPECT_EQ(row.status.hasResult, 1u) << "Capture all staged the instance";
  EXPECT_STREQ(row.status.name, "renamed");
}

// Silence through the real entry points, 32- and 64-bit, mono and stereo: one instance gets the
// host's silence flags on its all-zero blocks (their buffers hold garbage it must not read), the
// other the same input with no flags at all. Random input with silent stretches, Trim moves that
// ramp through the silence. The outputs agree bit for bit, and a silent output is flagged by both
// (the unflagged one found its input silent by looking), a sounding one by neither.
template <typename T> void silenceFlagsCase(int channels, unsigned seed) {
  const bool dbl = sizeof(T) == 8;
  SCOPED_TRACE(std::string(dbl ? "64-bit, " : "32-bit, ") + std::to_string(channels) + " channels, seed " +
               std::to_string(seed));
  std::mt19937 rng(seed);
  constexpr int kMaxBlock = 1024;
  test::Vst3Blocks flagged, plain;
  std::string error;
  ASSERT_TRUE(flagged.open(KELVORRA_VST3_BUNDLE, channels, dbl, kMaxBlock, 48000, error)) << error;
  ASSERT_TRUE(plain.open(KELVORRA_VST3_BUNDLE, channels, dbl, kMaxBlock, 48000, error)) << error;
  std::uniform_int_distribution<int> blockLen(1, kMaxBlock), kind(0, 4), trim(0, 480);
  std::uniform_real_distribution<double> sample(-0.5, 0.5);
  std::vector<T> in[2], flaggedIn[2], outA[2], outB[2];
  const int64_t all = channels == 2 ? 3 : 1;
  int silentBlocks = 0;
  for (int b = 0; b < 300; ++b) {
    if (kind(rng) == 0) {
      const double normalized = trim(rng) / 480.0;
      ASSERT_TRUE(flagged.setParamNormalized(0, normalized));
      ASSERT_TRUE(plain.setParamNormalized(0, normalized));
    }
    const int n = blockLen(rng), k = kind(rng); // 0-2 silent, 3 sound, 4 sound ending in silence
    const int edge = std::max(1, n / 2);
    for (int c = 0; c < 2; ++c) {
      in[c].resize(size_t(n));
      for (int i = 0; i < n; ++i)
        in[c][size_t(i)] = (k <= 2 || (k == 4 && i >= edge)) ? T(0) : T(sample(rng));
      flaggedIn[c].assign(size_t(n), k <= 2 ? T(0.5) : T(0));
      if (k > 2) flaggedIn[c] = in[c];
      outA[c].assign(size_t(n), T(3));
      outB[c].assign(size_t(n), T(3));
    }
    T* ins[2] = {in[0].data(), in[1].data()};
    T* fins[2] = {flaggedIn[0].data(), flaggedIn[1].data()};
    T* outsA[2] = {outA[0].data(), outA[1].data()};
    T* outsB[2] = {outB[0].data(), outB[1].data()};
    const int64_t flagsA = flagged.process(fins, outsA, n, k <= 2 ? uint64_t(all) : 0);
    const int64_t flagsB = plain.process(ins, outsB, n, 0);
    for (int c = 0; c < channels; ++c)
      ASSERT_EQ(std::memcmp(outA[c].data(), outB[c].data(), size_t(n) * sizeof(T)), 0)
          << "block " << b << " (kind " << k << ") channel " << c;
    EXPECT_EQ(flagsA, k <= 2 ? all : 0) << "block " << b;
    EXPECT_EQ(flagsB, k <= 2 ? all : 0) << "block " << b;
    silentBlocks += k <= 2;
  }
  EXPECT_GT(silentBlocks, 100);
}

TEST(Vst3Module, SilenceFlagsOutForSilentOutputAndInputFlagsChangeNothing) {
  const unsigned seed = std::random_device{}();
  std::printf("[ seed ] SilenceFlagsOutForSilentOutputAndInputFlagsChangeNothing seed=%u\n", seed);
  for (const int channels : {1, 2}) {
    silenceFlagsCase<float>(channels, seed);
    silenceFlagsCase<double>(channels, seed + 1);
  }
}

// Bypassed, the output is the input copied: flagged silent exactly where the input was.
TEST(Vst3Module, BypassedOutputCarriesTheInputsSilenceFlags) {
  test::Vst3Blocks p;
  std::string error;
  ASSERT_TRUE(p.open(KELVORRA_VST3_BUNDLE, 2, false, 256, 48000, error)) << error;
  ASSERT_TRUE(p.setParamNormalized(kBypassId, 1));
  std::vector<float> in[2] = {std::vector<float>(256, 0.0f), std::vector<float>(256, 0.25f)}, out[2];
  for (auto& o : out) o.assign(256, 1.0f);
  float* ins[2] = {in[0].data(), in[1].data()};
  float* outs[2] = {out[0].data(), out[1].data()};
  EXPECT_EQ(p.process(ins, outs, 256, 1), 1);
  EXPECT_EQ(out[0], in[0]);
  EXPECT_EQ(out[1], in[1]);
}

} // namespace
