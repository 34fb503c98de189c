// The built Kelvorra.lv2 as LV2 hosts load it: through lilv, from its Turtle and its one exported
// entry, with the state interface called as a host calls it. Its instances live in the registry
// segment this test process keeps for modules, beside CLAP and VST3 instances of the other modules.
#include "forked_children.hpp"
#include "framework/IPlugLV2.hpp"
#include "kelvorra/Version.h"
#include "lv2_host.hpp"
#include "shipped_segment.hpp"
#include "stage/shm/Registry.hpp"
#include "tools/host/HostedPlugin.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>
#include <set>
#include <thread>

namespace {

using test::lv2::Instance;
using test::lv2::kMono;
using test::lv2::kStereo;
using Clock = std::chrono::steady_clock;

// One row per parameter control port as the Turtle must declare it: symbol, display name, default,
// range and unit URI. Rows are in parameter index order, and later tests use that index both as
// the control-port offset and as the position of the value in a saved block.
struct ParamPort {
  const char* symbol;
  const char* name;
  float def, min, max;
  const char* unit;
};
// Five rows, matching the five float64 values savedParams reads. The tests loop over exactly five
// and compare defaults, ranges and saved values with these numbers, so a new parameter means
// changing those counts too.
const ParamPort kParamPorts[] = {
    {"trim", "Trim", 0, -24, 24, "http://lv2plug.in/ns/extensions/units#db"},
    {"sustained_target", "Sustained target", -18, -30, -6, "http://lv2plug.in/ns/extensions/units#db"},
    {"percussive_target", "Percussive target", -25, -40, -10, "http://lv2plug.in/ns/extensions/units#db"},
    {"peak_ceiling", "Peak ceiling", -1, -12, 0, "http://lv2plug.in/ns/extensions/units#db"},
    {"capture_length", "Capture length", 4, 1, 10, "http://lv2plug.in/ns/extensions/units#s"},
};

// The parameter values a saved block holds (float64 at offset 8, in index order).
std::vector<double> savedParams(const std::vector<uint8_t>& block) {
  // The vector is sized before the length check, but a short block still returns an empty vector,
  // which callers catch by asserting a size of 5.
  std::vector<double> v(5);
  // 48 is 8 header bytes plus 5 doubles of 8 bytes each. A 168-byte saved block passes and bytes 8
  // to 47 are copied; a 12-byte block returns {}.
  if (block.size() < 48) return {};
  // memcpy instead of a pointer cast because offset 8 of a byte vector need not be aligned for
  // double; values are read in the machine's byte order.
  std::memcpy(v.data(), block.data() + 8, 40);
  return v;
}

// Polls done every 5 ms until it returns true or the limit passes. The predicates passed in often
// run audio blocks themselves, so each poll also drives the instances forward.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check after the deadline, so a condition that became true during the final sleep
  // still counts.
  return done();
}

// Loads the shared object directly, as a host's loader would, to check the exported symbols rather
// than the Turtle.
TEST(Lv2Module, OnlyTheEntryIsExportedAndItNamesBothPlugins) {
  // RTLD_LOCAL keeps the module's symbols out of the global namespace, so dlsym on this handle
  // finds only what the module exports.
  void* h = dlopen((std::string(KELVORRA_LV2_BUNDLE) + "/Kelvorra.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_TRUE(h) << dlerror();
  using Entry = const LV2_Descriptor* (*)(uint32_t);
  const auto entry = reinterpret_cast<Entry>(dlsym(h, "lv2_descriptor"));
  ASSERT_TRUE(entry);
  // Descriptor indices are dense from 0: index 0 must be the stereo plug-in and 1 the mono one.
  ASSERT_TRUE(entry(0) && entry(1));
  EXPECT_STREQ(entry(0)->URI, kStereo);
  EXPECT_STREQ(entry(1)->URI, kMono);
  // Any index past the last plug-in, including the largest uint32, must give null so a host's
  // enumeration loop stops there.
  EXPECT_EQ(entry(2), nullptr);
  EXPECT_EQ(entry(~0u), nullptr);
  // Neither an internal C++ symbol nor a CLAP entry may be visible from the LV2 module.
  EXPECT_EQ(dlsym(h, "_ZN8Kelvorra6OnIdleEv"), nullptr);
  EXPECT_EQ(dlsym(h, "clap_entry"), nullptr);
  dlclose(h);
}

// What hosts read from the Turtle: the plug-ins, their ports in the module's order, the parameters'
// names, ranges, defaults and units, the bypass designation, no latency, the state interface.
TEST(Lv2Module, TurtleDescribesBothPluginsWithTheModulesPorts) {
  // World loads the bundle under test through lilv. The URI nodes created below belong to the test
  // and are freed together at the end.
  test::lv2::World w;
  const LilvPlugins* all = lilv_world_get_all_plugins(w.world);
  // Exactly two plug-ins means no other bundle on lilv's search path mixes into these checks.
  EXPECT_EQ(lilv_plugins_size(all), 2u);
  LilvNode* unitNode = w.uri("http://lv2plug.in/ns/extensions/units#unit");
  LilvNode* audio = w.uri(LV2_CORE__AudioPort);
  LilvNode* control = w.uri(LV2_CORE__ControlPort);
  LilvNode* input = w.uri(LV2_CORE__InputPort);
  LilvNode* output = w.uri(LV2_CORE__OutputPort);
  LilvNode* atomPort = w.uri(LV2_ATOM__AtomPort);
  LilvNode* enabled = w.uri(LV2_CORE__enabled);
  LilvNode* toggled = w.uri(LV2_CORE__toggled);
  LilvNode* reportsLatency = w.uri(LV2_CORE__reportsLatency);
  LilvNode* supports = w.uri(LV2_ATOM__supports);
  LilvNode* stateChanged = w.uri(LV2_STATE__StateChanged);
  LilvNode* patchMessage = w.uri("http://lv2plug.in/ns/ext/patch#Message");
  LilvNode* minor = w.uri(LV2_CORE__minorVersion);
  LilvNode* micro = w.uri(LV2_CORE__microVersion);
  LilvNode* stateIface = w.uri(LV2_STATE__interface);
  struct Want {
    const char* uri;
    const char* name;
    int channels;
    std::vector<const char*> audioSymbols;
  };
  // Audio symbols are listed in port order, inputs first. The loop below compares each position
  // with the channel count to decide whether that port must be an input or an output.
  const Want wants[] = {{kStereo, "Kelvorra", 2, {"in_l", "in_r", "out_l", "out_r"}},
                        {kMono, "Kelvorra Mono", 1, {"in", "out"}}};
  for (const Want& want : wants) {
    SCOPED_TRACE(want.uri);
    const LilvPlugin* p = w.plugin(want.uri);
    ASSERT_TRUE(p);
    EXPECT_TRUE(lilv_plugin_verify(p));
    LilvNode* name = lilv_plugin_get_name(p);
    EXPECT_STREQ(lilv_node_as_string(name), want.name);
    lilv_node_free(name);
    LilvNode* author = lilv_plugin_get_author_name(p);
    // A missing author becomes an empty string, so the comparison fails with a message instead of
    // dereferencing a null node.
    EXPECT_STREQ(author ? lilv_node_as_string(author) : "", KELVORRA_VENDOR);
    lilv_node_free(author);
    const LilvNode* lib = lilv_plugin_get_library_uri(p);
    EXPECT_NE(std::string(lilv_node_as_uri(lib)).find("/Kelvorra.lv2/Kelvorra.so"), std::string::npos);
    LilvNodes* mi = lilv_plugin_get_value(p, minor);
    LilvNodes* mc = lilv_plugin_get_value(p, micro);
    ASSERT_TRUE(mi && mc);
    // The Turtle's version must track the build's version header: minorVersion against the minor
    // number, microVersion against the patch number.
    EXPECT_EQ(lilv_node_as_int(lilv_nodes_get_first(mi)), KELVORRA_VERSION_MINOR);
    EXPECT_EQ(lilv_node_as_int(lilv_nodes_get_first(mc)), KELVORRA_VERSION_PATCH);
    lilv_nodes_free(mi);
    lilv_nodes_free(mc);
    EXPECT_TRUE(lilv_plugin_has_extension_data(p, stateIface));
    LilvNodes* required = lilv_plugin_get_required_features(p);
    // The URID map is the only required feature, so a host offering just that must be able to
    // instantiate the plug-in.
    ASSERT_EQ(lilv_nodes_size(required), 1u);
    EXPECT_STREQ(lilv_node_as_uri(lilv_nodes_get_first(required)), LV2_URID__map);
    lilv_nodes_free(required);
    EXPECT_FALSE(lilv_plugin_has_latency(p));

    // The expected port count comes from the framework's own layout function, so the Turtle and
    // the code must agree for each channel count.
    ASSERT_EQ(lilv_plugin_get_num_ports(p), iplug::lv2port::count(want.channels));
    EXPECT_EQ(lilv_plugin_get_num_ports_of_class(p, audio, input, nullptr), uint32_t(want.channels));
    EXPECT_EQ(lilv_plugin_get_num_ports_of_class(p, audio, output, nullptr), uint32_t(want.channels));
    // No control output port at all, hence no port through which latency could be reported.
    EXPECT_EQ(lilv_plugin_get_num_ports_of_class(p, control, output, nullptr), 0u) << "no latency port";
    // lilv fills one entry per port index, so the vectors are sized to the full port count.
    std::vector<float> mins(lilv_plugin_get_num_ports(p)), maxs(mins.size()), defs(mins.size());
    lilv_plugin_get_port_ranges_float(p, mins.data(), maxs.data(), defs.data());
    // Walks the five parameter ports by index from kFirstParam, checking each against the
    // kParamPorts row of the same index.
    for (uint32_t i = 0; i < 5; ++i) {
      const ParamPort& pp = kParamPorts[i];
      SCOPED_TRACE(pp.symbol);
      const LilvPort* port = lilv_plugin_get_port_by_index(p, iplug::lv2port::kFirstParam + i);
      ASSERT_TRUE(port);
      EXPECT_STREQ(lilv_node_as_string(lilv_port_get_symbol(p, port)), pp.symbol);
      LilvNode* pn = lilv_port_get_name(p, port);
      EXPECT_STREQ(lilv_node_as_string(pn), pp.name);
      lilv_node_free(pn);
      EXPECT_TRUE(lilv_port_is_a(p, port, control) && lilv_port_is_a(p, port, input));
      EXPECT_EQ(defs[i], pp.def);
      EXPECT_EQ(mins[i], pp.min);
      EXPECT_EQ(maxs[i], pp.max);
      LilvNodes* units = lilv_port_get_value(p, port, unitNode);
      ASSERT_TRUE(units);
      EXPECT_STREQ(lilv_node_as_uri(lilv_nodes_get_first(units)), pp.unit);
      lilv_nodes_free(units);
    }
    // The bypass port is found by its lv2:enabled designation, not by index. It is then checked to
    // sit where the framework expects, to be a toggle, and to default to 1, meaning enabled.
    const LilvPort* en = lilv_plugin_get_port_by_designation(p, input, enabled);
    ASSERT_TRUE(en);
    EXPECT_EQ(lilv_port_get_index(p, en), iplug::lv2port::kEnabled);
    EXPECT_TRUE(lilv_port_has_property(p, en, toggled));
    EXPECT_EQ(defs[iplug::lv2port::kEnabled], 1.0f);
    // The notify port must be an atom output that declares both state:StateChanged and
    // patch:Message events.
    const LilvPort* notify = lilv_plugin_get_port_by_index(p, iplug::lv2port::kNotify);
    ASSERT_TRUE(notify);
    EXPECT_TRUE(lilv_port_is_a(p, notify, atomPort) && lilv_port_is_a(p, notify, output));
    EXPECT_TRUE(lilv_port_supports_event(p, notify, stateChanged));
    EXPECT_TRUE(lilv_port_supports_event(p, notify, patchMessage)) << "Ardour reads it only then";
    for (size_t i = 0; i < want.audioSymbols.size(); ++i) {
      const LilvPort* port = lilv_plugin_get_port_by_index(p, iplug::lv2port::kFirstAudio + uint32_t(i));
      ASSERT_TRUE(port);
      EXPECT_TRUE(lilv_port_is_a(p, port, audio));
      EXPECT_STREQ(lilv_node_as_string(lilv_port_get_symbol(p, port)), want.audioSymbols[i]);
      // The first `channels` audio ports are inputs and the rest outputs. For stereo, in_l and
      // in_r are inputs and out_l and out_r outputs.
      EXPECT_TRUE(lilv_port_is_a(p, port, int(i) < want.channels ? input : output));
    }
    EXPECT_EQ(lilv_plugin_get_port_by_designation(p, output, reportsLatency), nullptr);
  }
  // Only nodes created with w.uri are freed here. Nodes returned by getters such as
  // lilv_port_get_symbol or lilv_plugin_get_library_uri stay owned by lilv.
  for (LilvNode* n : {unitNode, audio, control, input, output, atomPort, enabled, toggled, reportsLatency,
                      supports, stateChanged, patchMessage, minor, micro, stateIface})
    lilv_node_free(n);
}

// Two refusals, each of which must yield a null instance: an empty feature list without the
// required URID map, and a sample rate of 0.
TEST(Lv2Module, RefusesAHostWithoutAUridMap) {
  test::lv2::World w;
  const LilvPlugin* p = w.plugin(kStereo);
  ASSERT_TRUE(p);
  const LV2_Feature* none[] = {nullptr};
  // The feature array holds only its null terminator.
  EXPECT_EQ(lilv_plugin_instantiate(p, 48000, none), nullptr);
  test::lv2::UridMap m;
  Instance zeroRate(w, m, kStereo, 0);
  EXPECT_EQ(zeroRate.inst, nullptr);
}

// Both plug-ins, at several rates and block sizes (longer than the host's promised block too),
// with a host that offers its largest block and one that does not, in place and not.
TEST(Lv2Module, RunsBlocksOfManySizesAtManyRatesWithTheTrimGain) {
  test::lv2::World w;
  test::lv2::UridMap m;
  struct Case {
    const char* uri;
    double rate;
    int maxBlock; // offered through the host's options; 0: none
    bool inPlace;
  };
  // maxBlock 1, combined with blocks of up to 5000 frames, makes most runs longer than the block
  // size the host promised.
  const Case cases[] = {{kStereo, 44100, 0, false},    {kMono, 44100, 0, true},
                        {kStereo, 48000, 512, true},   {kMono, 48000, 512, false},
                        {kStereo, 96000, 4096, false}, {kMono, 192000, 0, false},
                        {kStereo, 22050, 1, false}};
  // 5000 is the largest block the buffers hold, since connectAll(5000) sizes them. 0 checks an
  // empty run, and 17 after it checks that an ordinary block still works after an empty one.
  const int sizes[] = {1, 64, 511, 512, 1000, 4096, 5000, 0, 17};
  // +6 dB as a linear factor: 10^(6/20) ≈ 1.9953. An input of 0.25 should come out near 0.4988,
  // and -0.5 near -0.9976.
  const double g = std::pow(10.0, 6.0 / 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.uri) + " at " + std::to_string(c.rate) + ", max block " +
                 std::to_string(c.maxBlock) + (c.inPlace ? ", in place" : ""));
    Instance in(w, m, c.uri, c.rate, c.maxBlock);
    ASSERT_TRUE(in.inst);
    in.control[0] = 6; // Trim +6 dB before the first block: no ramp after activation
    in.connectAll(5000);
    // In place, each output port is reconnected to its input buffer, so results are read back from
    // in.in.
    if (c.inPlace)
      for (int ch = 0; ch < in.channels; ++ch)
        lilv_instance_connect_port(in.inst, in.audioOut(ch), in.in[ch].data());
    lilv_instance_activate(in.inst);
    for (int n : sizes) {
      for (int ch = 0; ch < in.channels; ++ch) {
        // Constant input per channel and a 9.0 sentinel in the outputs, refilled before every
        // block so each block is judged on its own.
        std::fill(in.in[ch].begin(), in.in[ch].end(), ch == 0 ? 0.25f : -0.5f);
        std::fill(in.out[ch].begin(), in.out[ch].end(), 9.0f);
      }
      in.run(n);
      for (int ch = 0; ch < in.channels; ++ch) {
        const std::vector<float>& out = c.inPlace ? in.in[ch] : in.out[ch];
        const float x = ch == 0 ? 0.25f : -0.5f;
        // First, middle and last sample of the block. For n = 1 all three are index 0, and for n =
        // 0 the guard below skips the check.
        for (int i : {0, n / 2, n - 1}) {
          if (n > 0) {
            EXPECT_NEAR(out[size_t(i)], x * g, 1e-5) << "block " << n << " channel " << ch << " at " << i;
          }
        }
        // The sample just past the block must still hold the sentinel. At n = 5000 that index is
        // outside the buffer, and in place the sentinel was never written to the buffer being
        // read.
        if (!c.inPlace && n < 5000) {
          EXPECT_EQ(out[size_t(n)], 9.0f) << "wrote past the block of " << n;
        }
      }
      // Running audio is not a state change the host needs to hear about.
      EXPECT_EQ(in.notices(LV2_STATE__StateChanged), 0);
    }
    // The host moves the port: the gain follows (smoothed, settled after 0.3 s).
    in.control[0] = -6;
    // Runs 1000-frame blocks until at least 0.3 s of audio has passed at this rate. At 48 kHz that
    // is 15 blocks: done takes 0, 1000, …, 14000, against a limit of 14400.
    for (long done = 0; done < long(c.rate * 0.3); done += 1000) {
      for (int ch = 0; ch < in.channels; ++ch) std::fill(in.in[ch].begin(), in.in[ch].end(), 0.25f);
      in.run(1000);
    }
    // The last sample of the final block should sit near 0.25 × 10^(-6/20) ≈ 0.1253. The tolerance
    // is looser than above to allow for the smoothed gain.
    EXPECT_NEAR((c.inPlace ? in.in[0] : in.out[0])[999], 0.25 * std::pow(10.0, -6.0 / 20), 1e-4);
    lilv_instance_deactivate(in.inst);
  }
}

// Ports a host leaves unconnected: control ports keep their parameters (the defaults of a new
// instance), a missing input reads silence, a missing output is not written, and a stereo
// instance with one side connected runs as mono on it.
TEST(Lv2Module, UnconnectedPortsKeepDefaultsAndNeverCrash) {
  test::lv2::World w;
  test::lv2::UridMap m;
  struct Case {
    const char* what;
    const char* uri;
    std::vector<uint32_t> connected; // ports connected, beyond none
    float wantOut0;                  // output 0 for an input of 0.5 on every channel (NaN: unconnected)
  };
  // NaN marks the cases where output 0 is not connected, so no output value is checked.
  const float nan = std::nanf("");
  // Port numbers are each plug-in's audio ports. For stereo, 7 and 8 are the inputs and 9 and 10
  // the outputs; for mono, 7 is the input and 8 the output, as the buffer choice below assumes.
  const Case cases[] = {
      {"audio only, stereo", kStereo, {7, 8, 9, 10}, 0.5f},
      {"audio only, mono", kMono, {7, 8}, 0.5f},
      {"no input", kStereo, {9, 10}, 0.0f},
      {"no outputs", kStereo, {7, 8}, nan},
      {"left side only", kStereo, {7, 9}, 0.5f},
      {"right input, left output", kStereo, {8, 9}, 0.0f}, // a mono output carries the left side
      {"nothing at all", kStereo, {}, nan},
      {"nothing at all, mono", kMono, {}, nan},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Instance in(w, m, c.uri, 48000);
    ASSERT_TRUE(in.inst);
    // Both channel buffers are filled even for mono, so a port mapped to channel 1 always has 3000
    // samples. The 9.0 value marks samples the plug-in never wrote.
    for (int ch = 0; ch < 2; ++ch) {
      in.in[ch].assign(3000, 0.5f);
      in.out[ch].assign(3000, 9.0f);
    }
    // Inputs are indexed by port - audioIn(0) and outputs by port - audioOut(0). This relies on
    // every audio input preceding every output. Control ports are never connected in this test.
    for (uint32_t port : c.connected) {
      float* buf =
          port < in.audioOut(0) ? in.in[port - in.audioIn(0)].data() : in.out[port - in.audioOut(0)].data();
      lilv_instance_connect_port(in.inst, port, buf);
    }
    lilv_instance_activate(in.inst);
    // A short, a long and a one-frame block, all with the control ports unconnected.
    for (int n : {64, 3000, 1}) lilv_instance_run(in.inst, uint32_t(n));
    // In "no input", 0 is expected because a missing input must read as silence, not as the 0.5
    // left in the unconnected buffer.
    if (!std::isnan(c.wantOut0)) {
      EXPECT_NEAR(in.out[0][0], c.wantOut0, 1e-6);
      EXPECT_NEAR(in.out[0][2999], c.wantOut0, 1e-6);
    }
    // The saved block must still carry every default: with its control port unconnected, each
    // parameter stays at the value a new instance starts with.
    const std::vector<double> params = savedParams(in.saveBytes());
    ASSERT_EQ(params.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(params[size_t(i)], kParamPorts[i].def) << kParamPorts[i].symbol;
  }
}

// lv2:enabled off is the host's bypass: the input passes untouched, in place or not; on (or
// unconnected) the audio path runs.
TEST(Lv2Module, TheEnabledPortBypasses) {
  test::lv2::World w;
  test::lv2::UridMap m;
  for (const char* uri : {kStereo, kMono}) {
    SCOPED_TRACE(uri);
    Instance in(w, m, uri, 48000);
    ASSERT_TRUE(in.inst);
    // Trim -12 dB is a gain of 10^(-12/20) ≈ 0.2512, clearly different from the untouched signal.
    in.control[0] = -12;
    in.connectAll(256);
    lilv_instance_activate(in.inst);
    // Each call sets or disconnects the enabled port (index 5, right after the five parameters).
    // It writes a fresh sine on each channel, resets the outputs to 9.0, and runs one 256-frame
    // block.
    const auto runWith = [&](float enabled, bool connected) {
      in.control[5] = enabled;
      // Connecting a null pointer is how a host disconnects a port; the plug-in must then behave
      // as enabled.
      lilv_instance_connect_port(in.inst, 5, connected ? &in.control[5] : nullptr);
      for (int ch = 0; ch < in.channels; ++ch) {
        for (int i = 0; i < 256; ++i) in.in[ch][size_t(i)] = 0.3f * std::sin(float(i) * 0.1f + float(ch));
        std::fill(in.out[ch].begin(), in.out[ch].end(), 9.0f);
      }
      in.run(256);
    };
    runWith(0, true);
    // Exact equality, not near: bypass must copy the input bit for bit.
    for (int ch = 0; ch < in.channels; ++ch) EXPECT_EQ(in.out[ch], in.in[ch]) << "bypassed: untouched";
    runWith(1, true);
    // With enabled at 1, the -12 dB trim applies to the signal.
    EXPECT_NEAR(in.out[0][100], in.in[0][100] * std::pow(10.0f, -12.0f / 20), 1e-3) << "enabled: gained";
    runWith(0, false);
    EXPECT_NEAR(in.out[0][100], in.in[0][100] * std::pow(10.0f, -12.0f / 20), 1e-3) << "unconnected: enabled";
  }
}

// Save: one property, the plug-in's key, an atom:Chunk of POD and portable bytes: the 168-byte
// block the other formats save. Restore into the other plug-in, and through lilv's own state (as
// Turtle text and back), gives the same bytes again.
TEST(Lv2Module, StateIsOnePropertyWithTheOtherFormatsBytesAndComesBack) {
  test::lv2::World w;
  test::lv2::UridMap m;
  Instance a(w, m, kStereo, 48000);
  ASSERT_TRUE(a.inst);
  // Trim 2.5 dB and capture length 7 s, with the other three parameters left at their defaults, so
  // the saved values must read {2.5, -18, -25, -1, 7}.
  a.control[0] = 2.5f;
  a.control[4] = 7;
  a.connectAll(64);
  lilv_instance_activate(a.inst);
  // One block is run before saving, so the port values have been taken in.
  a.run(64);
  std::vector<Instance::Property> props;
  ASSERT_EQ(a.save(props), LV2_STATE_SUCCESS);
  ASSERT_EQ(props.size(), 1u);
  // Exactly one property, keyed with the plug-in's state URI. Its type atom:Chunk and flags POD |
  // portable let a host store the bytes as they are.
  EXPECT_STREQ(m.unmap(props[0].key), test::lv2::kStateKey);
  EXPECT_STREQ(m.unmap(props[0].type), LV2_ATOM__Chunk);
  EXPECT_EQ(props[0].flags, uint32_t(LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE));
  const std::vector<uint8_t> saved = props[0].value;
  ASSERT_EQ(saved.size(), 168u);
  EXPECT_EQ(std::string(saved.begin(), saved.begin() + 4), "VLEK");
  EXPECT_EQ(savedParams(saved), (std::vector<double>{2.5, -18, -25, -1, 7}));

  // A mono instance at another rate restores the stereo state and saves identical bytes, so the
  // block depends on neither channel count nor sample rate.
  Instance b(w, m, kMono, 44100);
  ASSERT_TRUE(b.inst);
  ASSERT_EQ(b.restore(props), LV2_STATE_SUCCESS);
  EXPECT_EQ(b.saveBytes(), saved) << "restored into the mono plug-in";

  // Through lilv: the state as a host keeps it in a project (Turtle), read back into a new instance.
  const auto portIndex = [&](const char* symbol) -> int {
    for (int i = 0; i < 5; ++i)
      if (!std::strcmp(symbol, kParamPorts[i].symbol)) return i;
    return !std::strcmp(symbol, "enabled") ? 5 : -1;
  };
  // lilv takes plain C function pointers, so the callbacks must be captureless lambdas. They reach
  // the symbol mapping and the float URID through these statics instead, which are reassigned each
  // time the test runs.
  static std::function<int(const char*)> indexOf;
  indexOf = portIndex;
  static LV2_URID floatType;
  floatType = m.map(LV2_ATOM__Float);
  // Arguments, in order: the plug-in, the instance, the URID map, four directories left null, the
  // port-value callback, its user data (instance a), flags 0, and a's features.
  LilvState* st = lilv_state_new_from_instance(
      w.plugin(kStereo), a.inst, m.mapFeature(), nullptr, nullptr, nullptr, nullptr,
      [](const char* symbol, void* user, uint32_t* size, uint32_t* type) -> const void* {
        const int i = indexOf(symbol);
        // Returning null leaves that port out of the saved state, so only the control ports are
        // saved.
        if (i < 0) return nullptr;
        *size = sizeof(float);
        *type = floatType;
        // Points into a's control array, which must stay alive until lilv has built the state.
        return &static_cast<Instance*>(user)->control[i];
      },
      &a, 0, a.features);
  ASSERT_TRUE(st);
  // Serialises the state as Turtle under a test URI, the form a host keeps in a project file.
  char* text =
      lilv_state_to_string(w.world, m.mapFeature(), m.unmapFeature(), st, "urn:kelvorra:test", nullptr);
  ASSERT_TRUE(text);
  // The plug-in's state key appears in the text, so the block itself was written, not only the
  // port values.
  EXPECT_NE(std::string(text).find("kelvorra#state"), std::string::npos);
  LilvState* back = lilv_state_new_from_string(w.world, m.mapFeature(), text);
  ASSERT_TRUE(back);
  // A new stereo instance with default ports; only the restore below can bring it to a's values.
  Instance c(w, m, kStereo, 48000);
  ASSERT_TRUE(c.inst);
  c.connectAll(64);
  lilv_state_restore(
      back, c.inst,
      [](const char* symbol, void* user, const void* value, uint32_t size, uint32_t type) {
        const int i = indexOf(symbol);
        if (i >= 0 && size == sizeof(float) && type == floatType)
          std::memcpy(&static_cast<Instance*>(user)->control[i], value, sizeof(float));
      },
      &c, 0, c.features);
  // control[0] is written by the callback above, not by the plug-in.
  EXPECT_EQ(c.control[0], 2.5f) << "the host restores the ports too";
  EXPECT_EQ(c.saveBytes(), saved);
  lilv_instance_activate(c.inst);
  c.run(64);
  // After a run with the restored port values, the state is unchanged: the ports and the restored
  // block describe the same parameters.
  EXPECT_EQ(c.saveBytes(), saved) << "the ports the host restored agree with the state";
  lilv_state_free(back);
  lilv_free(text);
  lilv_state_free(st);
}

// A state saved by one format's instance restores in the others': CLAP saves the block alone,
// VST3 follows it with its bypass word, LV2 holds it in its property.
TEST(Lv2Module, StateMovesBetweenLv2ClapAndVst3) {
  test::lv2::World w;
  test::lv2::UridMap m;
  std::string error;
  // Both are loaded in this process through the host tool, next to the LV2 instances.
  auto clap = host::loadClap(KELVORRA_CLAP_MODULE, error);
  ASSERT_TRUE(clap) << error;
  auto vst3 = host::loadVst3(KELVORRA_VST3_BUNDLE, error);
  ASSERT_TRUE(vst3) << error;
  // One zeroed stereo buffer serves as both input and output. These blocks only let the parameter
  // changes take effect.
  float buf[2][64] = {};
  float* ptr[2] = {buf[0], buf[1]};
  for (host::HostedPlugin* p : {clap.get(), vst3.get()}) ASSERT_TRUE(p->activate(48000, 64, 2, false));

  // CLAP -> LV2 -> VST3 -> LV2 (mono) -> CLAP, the values changing at the start only.
  clap->setParam(0, -7.5);
  clap->setParam(3, -6);
  clap->process(ptr, ptr, nullptr, nullptr, 64);
  std::vector<uint8_t> fromClap;
  ASSERT_TRUE(clap->saveState(fromClap));
  Instance lv2(w, m, kStereo, 48000);
  ASSERT_TRUE(lv2.inst);
  ASSERT_EQ(lv2.restoreBytes(fromClap), LV2_STATE_SUCCESS);
  const std::vector<uint8_t> fromLv2 = lv2.saveBytes();
  EXPECT_EQ(fromLv2, fromClap);
  EXPECT_EQ(savedParams(fromLv2), (std::vector<double>{-7.5, -18, -25, -6, 4}));

  // VST3 must accept the LV2 bytes unchanged.
  ASSERT_TRUE(vst3->loadState(fromLv2));
  std::vector<uint8_t> fromVst3;
  ASSERT_TRUE(vst3->saveState(fromVst3));
  // VST3's save appends 4 bytes to the block; its first 168 bytes must be identical to the LV2
  // block.
  ASSERT_EQ(fromVst3.size(), fromLv2.size() + 4) << "the block and the bypass word";
  EXPECT_TRUE(std::equal(fromLv2.begin(), fromLv2.end(), fromVst3.begin()));
  Instance mono(w, m, kMono, 44100);
  ASSERT_TRUE(mono.inst);
  // restoreBytes hands the bytes to the instance as the state property, so the extra trailing word
  // must be ignored rather than refused.
  ASSERT_EQ(mono.restoreBytes(fromVst3), LV2_STATE_SUCCESS) << "the bypass word after the block is not ours";
  EXPECT_EQ(mono.saveBytes(), fromLv2);

  // A fresh CLAP instance, so the values read back can only come from the loaded state.
  auto clap2 = host::loadClap(KELVORRA_CLAP_MODULE, error);
  ASSERT_TRUE(clap2) << error;
  ASSERT_TRUE(clap2->loadState(mono.saveBytes()));
  EXPECT_EQ(clap2->paramValue(0), -7.5);
  EXPECT_EQ(clap2->paramValue(3), -6);
}

// A property that is missing, of another type, too large or not ours is refused with an error
// and changes nothing; anything else is read as the other formats read it, never past its end.
TEST(Lv2Module, RefusedStatesAreReportedAndChangeNothing) {
  test::lv2::World w;
  test::lv2::UridMap m;
  Instance in(w, m, kStereo, 48000);
  ASSERT_TRUE(in.inst);
  // Non-default values (trim -3.5, sustained target at its minimum of -30), so any restore that
  // changed anything, even back to defaults, shows in the saved bytes.
  in.control[0] = -3.5f;
  in.control[2] = -30;
  in.connectAll(64);
  lilv_instance_activate(in.inst);
  in.run(64);
  const std::vector<uint8_t> before = in.saveBytes();
  ASSERT_EQ(before.size(), 168u);
  const uint32_t key = m.map(test::lv2::kStateKey), chunk = m.map(LV2_ATOM__Chunk);
  // A valid block padded with zeros to 1,048,577 bytes, one byte over 1 MiB.
  std::vector<uint8_t> huge = before;
  huge.resize(size_t(1 << 20) + 1, 0);
  // Only the first 8 bytes: magic and version, with no parameters.
  const std::vector<uint8_t> magicOnly(before.begin(), before.begin() + 8);
  // 12 bytes: the 8-byte header followed by the magic again. Too short for even the first
  // parameter, which needs bytes 8 to 15.
  std::vector<uint8_t> noParams(before.begin(), before.begin() + 8);
  noParams.insert(noParams.end(), before.begin(), before.begin() + 4);
  struct Case {
    const char* what;
    std::vector<Instance::Property> props;
    LV2_State_Status want;
  };
  // Wrong key or no property gives NO_PROPERTY. The right key with the wrong type gives BAD_TYPE.
  // The right key and type with bytes that cannot be read give UNKNOWN.
  const Case cases[] = {
      {"no property", {}, LV2_STATE_ERR_NO_PROPERTY},
      {"another key only", {{m.map("urn:other#state"), chunk, 0, before}}, LV2_STATE_ERR_NO_PROPERTY},
      {"a string", {{key, m.map(LV2_ATOM__String), 0, before}}, LV2_STATE_ERR_BAD_TYPE},
      {"empty", {{key, chunk, 0, {}}}, LV2_STATE_ERR_UNKNOWN},
      {"foreign bytes", {{key, chunk, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9}}}, LV2_STATE_ERR_UNKNOWN},
      {"magic and version only", {{key, chunk, 0, magicOnly}}, LV2_STATE_ERR_UNKNOWN},
      {"no parameter value", {{key, chunk, 0, noParams}}, LV2_STATE_ERR_UNKNOWN},
      {"larger than any state of ours", {{key, chunk, 0, huge}}, LV2_STATE_ERR_UNKNOWN},
  };
  // One instance serves every case, so each case also shows that the refusals before it left the
  // state unchanged.
  for (const Case& c : cases) {
    EXPECT_EQ(in.restore(c.props), c.want) << c.what;
    EXPECT_EQ(in.saveBytes(), before) << c.what << ": nothing applied";
  }

  // Random bytes, half of them behind our magic and version, and cut or damaged saved blocks.
  const unsigned seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> bytes = before;
    // One round in three: the saved block cut to 0 to 199 bytes, with up to five random bytes
    // overwritten.
    if (round % 3 == 0) {
      bytes.resize(rng() % 200);
      for (int k = int(rng() % 6); k > 0 && !bytes.empty(); --k) bytes[rng() % bytes.size()] = uint8_t(rng());
    } else {
      // Otherwise 168 to 467 random bytes, cut to a random shorter length. On odd rounds, if at
      // least 8 bytes remain, they are headed by the saved block's first 8 bytes.
      bytes.resize(rng() % 300 + 168);
      for (uint8_t& b : bytes) b = uint8_t(rng());
      // rng() % size gives 0 to size-1, so this can empty the vector. Size is at least 168 here,
      // so the modulo never divides by zero.
      bytes.resize(rng() % bytes.size());
      if (round % 2 && bytes.size() >= 8) std::copy(before.begin(), before.begin() + 8, bytes.begin());
    }
    // With key and type correct, any bytes may be accepted or refused, but a refusal must be
    // UNKNOWN.
    const LV2_State_Status st = in.restoreBytes(bytes);
    EXPECT_TRUE(st == LV2_STATE_SUCCESS || st == LV2_STATE_ERR_UNKNOWN) << "round " << round;
    const std::vector<uint8_t> now = in.saveBytes();
    // Whatever was read, the instance keeps a full 168-byte state with every parameter inside its
    // declared range.
    ASSERT_EQ(now.size(), 168u) << "round " << round;
    const std::vector<double> params = savedParams(now);
    for (int i = 0; i < 5; ++i) {
      EXPECT_GE(params[size_t(i)], kParamPorts[i].min) << "round " << round;
      EXPECT_LE(params[size_t(i)], kParamPorts[i].max) << "round " << round;
    }
    // An int32 at offset 68 of the block must stay within 0 to 2, and the byte at offset 163 must
    // stay 0.
    int32_t mode = 0;
    std::memcpy(&mode, now.data() + 68, 4);
    EXPECT_TRUE(mode >= 0 && mode <= 2) << "round " << round;
    EXPECT_EQ(now[68 + 95], 0) << "the name stays terminated";
    // A block after each restore runs the audio path with whatever values were accepted.
    in.run(64);
  }
}

// The host hears of a change it cannot see in the ports (a lock from another instance's editor,
// through the registry) once, as state:StateChanged on the notify port; a notice that does not
// fit in the host's buffer waits for a run with room; a restored state is no change.
TEST(Lv2Module, StateChangesReachTheHostOnceOnTheNotifyPort) {
  test::lv2::World w;
  test::lv2::UridMap m;
  // Maps the registry segment. The owners recorded before the instance exists let the test tell
  // its own row from rows of other instances.
  test::ShippedSegment registry;
  ASSERT_TRUE(registry.mapped);
  const std::set<uint64_t> before = registry.owners();
  Instance in(w, m, kStereo, 48000);
  ASSERT_TRUE(in.inst);
  in.connectAll(128);
  lilv_instance_activate(in.inst);
  int notices = 0;
  // Runs 128-frame blocks for span, with a notify buffer of `capacity` bytes, adding each run's
  // StateChanged count to notices.
  const auto runFor = [&](std::chrono::milliseconds span, uint32_t capacity = Instance::kNotifyCapacity) {
    const auto end = Clock::now() + span;
    while (Clock::now() < end) {
      in.run(128, capacity);
      const int n = in.notices(LV2_STATE__StateChanged);
      EXPECT_GE(n, 0) << "the notify port always holds a sequence";
      notices += n;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  stage::shm::LiveSlot row{};
  // Waits for the instance's row, the first owner not in `before`. Blocks keep running meanwhile,
  // and any notices are counted.
  ASSERT_TRUE(waitFor([&] {
    in.run(128);
    notices += in.notices(LV2_STATE__StateChanged);
    for (const auto& r : registry.rows())
      if (!before.count(r.owner)) row = r;
    return row.owner != 0;
  })) << "the instance is listed";
  runFor(std::chrono::milliseconds(100));
  EXPECT_EQ(notices, 0) << "a new instance has nothing to tell";

  // Locks the instance through the registry, as another instance's editor would. No port shows
  // this change, so the notify port is the host's only way to learn of it.
  ASSERT_TRUE(stage::shm::postCommand(registry.client, row.slot, row.owner, stage::shm::Cmd::Lock, 1));
  ASSERT_TRUE(waitFor([&] {
    runFor(std::chrono::milliseconds(10));
    return notices > 0;
  }));
  // Further runs must not repeat the notice.
  runFor(std::chrono::milliseconds(150));
  EXPECT_EQ(notices, 1) << "told once";

  notices = 0;
  ASSERT_TRUE(stage::shm::postCommand(registry.client, row.slot, row.owner, stage::shm::Cmd::Lock, 0));
  // Unlocking while each run's notify buffer, 8 + 16 = 24 bytes, cannot hold an event: for 300 ms
  // no notice may appear, yet the change must not be lost.
  runFor(std::chrono::milliseconds(300), sizeof(LV2_Atom) + 16); // room for the sequence header only
  EXPECT_EQ(notices, 0);
  // With full capacity again, the pending notice goes out exactly once.
  runFor(std::chrono::milliseconds(60));
  EXPECT_EQ(notices, 1) << "the notice waited for room";

  notices = 0;
  const std::vector<uint8_t> saved = in.saveBytes();
  // The instance restores its own saved bytes, a load the host started itself and so needs no
  // notice.
  ASSERT_EQ(in.restoreBytes(saved), LV2_STATE_SUCCESS);
  runFor(std::chrono::milliseconds(150));
  EXPECT_EQ(notices, 0) << "loading a state is no change to report";
}

// The three formats in one registry: LV2 (both plug-ins), CLAP and VST3 instances in one process
// are listed together, and one Capture all reaches every one of them, each capturing its own input.
TEST(Lv2Module, Lv2ClapAndVst3InstancesAnswerOneCaptureAll) {
  test::ShippedSegment registry;
  ASSERT_TRUE(registry.mapped);
  const std::set<uint64_t> before = registry.owners();
  test::lv2::World w;
  test::lv2::UridMap m;
  // Both LV2 plug-ins in this process, alongside a CLAP and a VST3 instance, each with its own
  // registry row.
  Instance stereo(w, m, kStereo, 48000), mono(w, m, kMono, 48000);
  ASSERT_TRUE(stereo.inst && mono.inst);
  std::string error;
  auto clap = host::loadClap(KELVORRA_CLAP_MODULE, error);
  ASSERT_TRUE(clap) << error;
  auto vst3 = host::loadVst3(KELVORRA_VST3_BUNDLE, error);
  ASSERT_TRUE(vst3) << error;
  constexpr int kBlock = 480;
  for (Instance* in : {&stereo, &mono}) {
    // Capture length of 1 s: index 4 in the LV2 control ports and in the CLAP and VST3 parameters
    // alike.
    in->control[4] = 1; // capture length 1 s
    in->connectAll(kBlock);
    lilv_instance_activate(in->inst);
  }
  for (host::HostedPlugin* p : {clap.get(), vst3.get()}) {
    ASSERT_TRUE(p->activate(48000, kBlock, 2, false));
    p->setParam(4, 1);
  }
  std::vector<float> tone[2] = {std::vector<float>(kBlock), std::vector<float>(kBlock)};
  float* tonePtr[2] = {tone[0].data(), tone[1].data()};
  std::vector<float> sink[2] = {std::vector<float>(kBlock), std::vector<float>(kBlock)};
  float* sinkPtr[2] = {sink[0].data(), sink[1].data()};
  long frame = 0;
  // A 440 Hz sine of amplitude 0.1, continuous across blocks through frame; 20·log10(0.1) = -20
  // dB, the peak each capture must report.
  const auto cycle = [&] { // one block of a -20 dB tone through every instance, then the hosts' turn
    for (int i = 0; i < kBlock; ++i)
      tone[0][size_t(i)] = tone[1][size_t(i)] =
          0.1f * std::sin(2 * 3.14159265f * 440.0f * float(frame + i) / 48000);
    frame += kBlock;
    for (Instance* in : {&stereo, &mono}) {
      // The mono instance takes only the first channel of the tone.
      for (int ch = 0; ch < in->channels; ++ch) in->in[ch] = tone[ch];
      in->run(kBlock);
    }
    // CLAP and VST3 share one output buffer that is never checked.
    clap->process(tonePtr, sinkPtr, nullptr, nullptr, kBlock);
    vst3->process(tonePtr, sinkPtr, nullptr, nullptr, kBlock);
    clap->idle();
    vst3->idle();
  };
  std::vector<stage::shm::LiveSlot> ours;
  // Collects the rows whose owners were not in the registry before the test: the instances created
  // here.
  const auto listed = [&] {
    ours.clear();
    for (const auto& r : registry.rows())
      if (!before.count(r.owner)) ours.push_back(r);
    return ours;
  };
  ASSERT_TRUE(waitFor([&] {
    cycle();
    // Four rows: two LV2 instances, one CLAP and one VST3.
    return listed().size() == 4;
  })) << listed().size()
      << " of 4 instances listed";
  // A single command for every listed instance, stamped with the current wall-clock time.
  ASSERT_TRUE(stage::shm::postCaptureAll(registry.client, int64_t(std::time(nullptr))));
  const bool captured = waitFor(
      [&] {
        cycle();
        int done = 0;
        // An instance counts once it has a result and is marked as part of the last Capture all.
        for (const auto& r : listed()) done += r.status.hasResult && r.status.inLastAll;
        return done == 4;
      },
      std::chrono::seconds(30));
  for (const auto& r : listed())
    EXPECT_TRUE(r.status.hasResult && r.status.inLastAll)
        << r.status.name << ": listening " << r.status.listening << ", result " << r.status.hasResult;
  EXPECT_TRUE(captured);
  // ours holds the rows from the last listed() call. The 0.5 dB tolerance is a factor of about
  // 1.06 either way.
  for (const auto& r : ours) EXPECT_NEAR(r.status.peakDb, -20, 0.5) << r.status.name;
}

// Across processes: LV2 instances (both plug-ins) in a forked host process and a CLAP instance in
// this one, one Capture all from here reaching all three; the other process's instances leave the
// registry when its host frees them.
TEST(Lv2Module, Lv2InstancesOfAnotherProcessAnswerCaptureAllWithAClapInstance) {
  test::ShippedSegment registry;
  ASSERT_TRUE(registry.mapped);
  const std::set<uint64_t> before = registry.owners();
  // Shared lives in a mapping that both processes see after the fork, so setting stop here reaches
  // the child's loop.
  struct Shared {
    std::atomic<int> stop{0};
  };
  test::SharedMapping<Shared> shared;
  ASSERT_TRUE(shared.get());
  test::ForkedChildren children;
  // The child hosts both LV2 plug-ins through its own lilv world. It returns 2 if either fails to
  // instantiate; otherwise it returns 0 once told to stop or after 60 s.
  const pid_t child = children.spawn([&]() -> int {
    test::lv2::World w;
    test::lv2::UridMap m;
    {
      // This scope ends before the child returns, so the instances are destroyed, and their slots
      // freed, first.
      Instance stereo(w, m, kStereo, 48000), mono(w, m, kMono, 48000);
      if (!stereo.inst || !mono.inst) return 2;
      for (Instance* in : {&stereo, &mono}) {
        in->control[4] = 1;
        in->connectAll(480);
        lilv_instance_activate(in->inst);
      }
      long frame = 0;
      for (auto end = Clock::now() + std::chrono::seconds(60);
           !shared.get()->stop.load() && Clock::now() < end;) {
        for (Instance* in : {&stereo, &mono}) {
          for (int ch = 0; ch < in->channels; ++ch)
            for (int i = 0; i < 480; ++i)
              in->in[ch][size_t(i)] = 0.1f * std::sin(2 * 3.14159265f * 440.0f * float(frame + i) / 48000);
          in->run(480);
        }
        frame += 480;
        // The same -20 dB tone as the parent's cycle, continuous across blocks through frame.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    } // the host frees its instances: their slots are released
    return 0;
  });
  // spawn must return a positive child pid.
  ASSERT_GT(child, 0);

  std::string error;
  auto clap = host::loadClap(KELVORRA_CLAP_MODULE, error);
  ASSERT_TRUE(clap) << error;
  ASSERT_TRUE(clap->activate(48000, 480, 2, false));
  clap->setParam(4, 1);
  std::vector<float> tone[2] = {std::vector<float>(480), std::vector<float>(480)};
  std::vector<float> sink[2] = {std::vector<float>(480), std::vector<float>(480)};
  float* tonePtr[2] = {tone[0].data(), tone[1].data()};
  float* sinkPtr[2] = {sink[0].data(), sink[1].data()};
  long frame = 0;
  const auto cycle = [&] {
    for (int i = 0; i < 480; ++i)
      tone[0][size_t(i)] = tone[1][size_t(i)] =
          0.1f * std::sin(2 * 3.14159265f * 440.0f * float(frame + i) / 48000);
    frame += 480;
    clap->process(tonePtr, sinkPtr, nullptr, nullptr, 480);
    clap->idle();
  };
  std::vector<stage::shm::LiveSlot> ours;
  const auto listed = [&] {
    ours.clear();
    for (const auto& r : registry.rows())
      if (!before.count(r.owner)) ours.push_back(r);
    return ours;
  };
  ASSERT_TRUE(waitFor([&] {
    cycle();
    // Three rows: the child's two LV2 instances and the CLAP instance in this process.
    return listed().size() == 3;
  })) << listed().size()
      << " of 3 instances listed";
  // Posted from this process, the command reaches the child's instances through the shared
  // segment.
  ASSERT_TRUE(stage::shm::postCaptureAll(registry.client, int64_t(std::time(nullptr))));
  EXPECT_TRUE(waitFor(
      [&] {
        cycle();
        int done = 0;
        for (const auto& r : listed()) done += r.status.hasResult && r.status.inLastAll;
        return done == 3;
      },
      std::chrono::seconds(30)));
  for (const auto& r : listed())
    EXPECT_TRUE(r.status.hasResult && r.status.inLastAll)
        << r.status.name << ": result " << r.status.hasResult;

  // Stops the child's loop, then waits up to 20 s for it to exit with status 0.
  shared.get()->stop.store(1);
  EXPECT_EQ(children.reap(child, std::chrono::seconds(20)), 0);
  // Released by the host's cleanup, not dropped as stale 10 s after their last heartbeat.
  EXPECT_TRUE(waitFor(
      [&] {
        cycle();
        return listed().size() == 1;
      },
      std::chrono::seconds(2)))
      << "the other process's instances left the registry";
}

} // namespace
