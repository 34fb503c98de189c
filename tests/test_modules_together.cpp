// Both built modules in one process: each keeps its own statics (registry lock and slot table),
// and they meet only in the shared segment. Also: a module needs nothing beyond the system's
// standard libraries.
#include "shipped_segment.hpp"
#include "stage/shm/Registry.hpp"
#include "tools/host/HostedPlugin.hpp"

#include <gtest/gtest.h>

#include <xmmintrin.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <thread>

namespace {

const std::string kVst3Binary = std::string(KELVORRA_VST3_BUNDLE) + "/Contents/x86_64-linux/Kelvorra.so";

// Owners of the live slots of the shipped segment, where module instances live.
std::set<uint64_t> liveOwners() {
  return test::ShippedSegment().owners();
}

TEST(ModulesTogether, AVst3AndAClapInstanceJoinOneRegistryWithSeparateStatics) {
  const std::set<uint64_t> before = liveOwners();
  std::string error;
  auto clap = host::loadClap(KELVORRA_CLAP_MODULE, error);
  ASSERT_TRUE(clap) << error;
  auto vst3 = host::loadVst3(KELVORRA_VST3_BUNDLE, error);
  ASSERT_TRUE(vst3) << error;
  auto clap2 = host::loadClap(KELVORRA_CLAP_MODULE, error);
  ASSERT_TRUE(clap2) << error;
  for (auto* p : {clap.get(), vst3.get(), clap2.get()}) ASSERT_TRUE(p->activate(48000, 256, 2, false));
  // Let every instance tick and publish (the VST3 one ticks on its own timer).
  std::set<uint64_t> added;
  for (int i = 0; i < 100 && added.size() < 3; ++i) { // other hosts may come and go meanwhile
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    for (auto* p : {clap.get(), vst3.get(), clap2.get()}) p->idle();
    added.clear();
    for (uint64_t o : liveOwners())
      if (!before.count(o)) added.insert(o);
  }
  EXPECT_GE(added.size(), 3u) << "three instances, three slots, from two modules in one process";

  // Each still processes after the others are gone.
  clap.reset();
  float buf[2][64];
  for (auto& ch : buf)
    for (float& x : ch) x = 0.5f;
  float* ptr[2] = {buf[0], buf[1]};
  EXPECT_TRUE(vst3->process(ptr, ptr, nullptr, nullptr, 64));
  EXPECT_TRUE(clap2->process(ptr, ptr, nullptr, nullptr, 64));
  EXPECT_FLOAT_EQ(buf[0][10], 0.5f);
}

TEST(ModulesTogether, ModulesNeedOnlySystemLibraries) {
  for (const std::string& path : {std::string(KELVORRA_CLAP_MODULE), kVst3Binary}) {
    FILE* p = popen(("ldd '" + path + "' 2>&1").c_str(), "r");
    ASSERT_TRUE(p);
    char line[1024];
    int libs = 0;
    while (fgets(line, sizeof line, p)) {
      const std::string l = line;
      EXPECT_EQ(l.find("not found"), std::string::npos) << path << ": " << l;
      const size_t arrow = l.find("=> ");
      if (arrow == std::string::npos) continue;
      const std::string target = l.substr(arrow + 3);
      ++libs;
      // Sanitizer builds add their runtimes, which live there as well.
      EXPECT_TRUE(target.rfind("/lib/", 0) == 0 || target.rfind("/usr/lib/", 0) == 0) << path << ": " << l;
    }
    pclose(p);
    EXPECT_GT(libs, 0) << path;
  }
}

// Hosts hand 32-bit audio with their own floating-point mode (flush-to-zero off): subnormal and
// barely normal input, gained, must never leave either module as a subnormal float, and the
// caller's mode must come back unchanged.
TEST(ModulesTogether, The32BitPathOfBothFormatsNeverOutputsSubnormals) {
  const unsigned seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  const auto tinyFloat = [&rng] { // a subnormal, or a normal within 4x of the smallest normal
    std::uint32_t bits = rng() & 0x807FFFFFu;
    if (rng() & 1u) bits |= 0x00800000u;
    if ((bits & 0x7FFFFFFFu) == 0) bits |= 1u;
    float x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
  };
  struct Case {
    const char* format;
    int channels;
    double trimDb;
  };
  const Case cases[] = {{"clap", 1, 0.0}, {"clap", 2, -6.0}, {"clap", 2, 6.0},
                        {"vst3", 1, 0.0}, {"vst3", 2, -6.0}, {"vst3", 2, 6.0}};
  const unsigned callers = _mm_getcsr() & ~0x8040u; // flush-to-zero and denormals-are-zero off
  _mm_setcsr(callers);
  constexpr int kBlock = 512;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.channels) + "ch trim " +
                 std::to_string(c.trimDb));
    std::string error;
    auto p = std::string(c.format) == "clap" ? host::loadClap(KELVORRA_CLAP_MODULE, error)
                                             : host::loadVst3(KELVORRA_VST3_BUNDLE, error);
    ASSERT_TRUE(p) << error;
    ASSERT_TRUE(p->activate(48000, kBlock, c.channels, false));
    p->setParam(0, c.trimDb);
    std::vector<float> in[2], out[2];
    float* inPtr[2] = {};
    float* outPtr[2] = {};
    for (int ch = 0; ch < 2; ++ch) {
      in[ch].resize(kBlock);
      out[ch].assign(kBlock, 1.0f);
      inPtr[ch] = in[ch].data();
      outPtr[ch] = out[ch].data();
    }
    int subnormals = 0, wrong = 0;
    for (int block = 0; block < 8; ++block) {
      for (auto& ch : in)
        for (float& x : ch) x = tinyFloat();
      ASSERT_TRUE(p->process(inPtr, outPtr, nullptr, nullptr, kBlock));
      EXPECT_EQ(_mm_getcsr() & 0xFFC0u, callers & 0xFFC0u) << "the caller's mode is restored";
      for (int ch = 0; ch < c.channels; ++ch)
        for (int i = 0; i < kBlock; ++i) {
          const float x = in[size_t(ch)][size_t(i)], y = out[size_t(ch)][size_t(i)];
          subnormals += std::fpclassify(y) == FP_SUBNORMAL;
          // Unity gain passes normal values exactly: flushing must not go further than that.
          if (c.trimDb == 0.0 && std::fpclassify(x) == FP_NORMAL) wrong += y != x;
        }
    }
    EXPECT_EQ(subnormals, 0);
    EXPECT_EQ(wrong, 0);
  }
}

} // namespace
