// The registry's two recurring costs, in microseconds: one idle tick of an instance (OnIdle with an
// open client: commit, slot upkeep, header counters, mailboxes, publish) with 8 live instances in
// the segment, and an editor frame's read of every slot's status box with all 64 slots live (and
// with all 256 live, the first segment full and the three beside it).
//
// The benchmark runs on a segment of its own, so it never meets a running host.
#include "bench/private_registry.hpp"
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

// Every live slot read once: one segment's 64, or a full registry (the first segment and the
// three beside it).
void BM_ReadLiveSlots(benchmark::State& state) {
  const int live = int(state.range(0));
  auto instances = makeInstances(live);
  const Client& c = instances[0]->client;
  std::vector<LiveSlot> rows(kMaxInstances);
  const int64_t now = int64_t(std::time(nullptr));
  int n = 0;
  for (auto _ : state) {
    n = readLiveSlots(c, now, rows.data());
    benchmark::DoNotOptimize(rows.data());
  }
  state.counters["live"] = n;
  if (n != live) state.SkipWithError("not every slot is live");
}

BENCHMARK(BM_IdleTick)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadLiveSlots)->Arg(kSlotCount)->Arg(kMaxInstances)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
  const bench::PrivateRegistry registry; // before any instance exists
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("build", KELVORRA_BUILD_DESCRIPTION);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("goals: idle tick < 1 us, reading 64 slots < 1 us\n");
  return 0;
}
