// The registry's two recurring costs, in microseconds: one idle tick of an instance (OnIdle with an
// open client: commit, slot upkeep, header counters, mailboxes, publish) with 8 live instances in
// the segment, and an editor frame's read of every slot's status box with all 64 slots live.
//
// The benchmark runs on a segment of its own, so it never meets a running host.
#include "core/Kelvorra.hpp"
#include "stage/shm/Registry.hpp"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#ifndef KELVORRA_BUILD_DESCRIPTION
#define KELVORRA_BUILD_DESCRIPTION "unknown build"
#endif

namespace {

using namespace stage::shm;

// n instances, each holding a slot and having published once.
std::vector<std::unique_ptr<Kelvorra>> makeInstances(int n) {
  std::vector<std::unique_ptr<Kelvorra>> v;
  for (int i = 0; i < n; ++i) {
    v.push_back(std::make_unique<Kelvorra>(iplug::InstanceInfo{}));
    v.back()->OnIdle();
  }
  return v;
}

void BM_IdleTick(benchmark::State& state) {
  auto instances = makeInstances(8);
  Kelvorra& k = *instances[3];
  if (!k.client.ownsSlot()) {
    state.SkipWithError("no slot");
    return;
  }
  for (auto _ : state) k.OnIdle();
  std::vector<LiveSlot> rows(kMaxInstances);
  state.counters["live"] = readLiveSlots(k.client, int64_t(std::time(nullptr)), rows.data());
}

void BM_ReadLiveSlots(benchmark::State& state) {
  auto instances = makeInstances(kSlotCount);
  const Client& c = instances[0]->client;
  std::vector<LiveSlot> rows(kMaxInstances);
  const int64_t now = int64_t(std::time(nullptr));
  int n = 0;
  for (auto _ : state) {
    n = readLiveSlots(c, now, rows.data());
    benchmark::DoNotOptimize(rows.data());
  }
  state.counters["live"] = n;
  if (n != kSlotCount) state.SkipWithError("not every slot is live");
}

BENCHMARK(BM_IdleTick)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadLiveSlots)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
  const std::string segment = "kelvorra_bench_" + std::to_string(::getpid());
  Client::setSegmentNameForTests(segment);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("build", KELVORRA_BUILD_DESCRIPTION);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  boost::interprocess::shared_memory_object::remove(segment.c_str());
  std::printf("goals: idle tick < 5 us, reading 64 slots < 20 us\n");
  return 0;
}
