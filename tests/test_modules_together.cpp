// Both built modules in one process: each keeps its own statics (registry lock and slot table),
// and they meet only in the shared segment. Also: a module needs nothing beyond the system's
// standard libraries.
#include "shipped_segment.hpp"
#include "stage/shm/Registry.hpp"
#include "tools/host/HostedPlugin.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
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

} // namespace
