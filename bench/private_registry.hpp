// Benchmarks stay off the user's session: their instances join a registry of the run's own
// ("kelvorra_bench_<pid>", set before the first instance opens), and every segment of it is
// removed when the program ends, so a DAW open beside a benchmark never lists its instances.
#pragma once

#include "stage/shm/Client.hpp"
#include "stage/shm/SegmentFile.hpp"
#include "stage/shm/Segments.hpp"

#include <string>

namespace bench {

struct PrivateRegistry {
  const std::string name = "kelvorra_bench_" + std::to_string(stage::shm::segfile::processId());
  PrivateRegistry() { stage::shm::Client::setSegmentNameForTests(name); }
  ~PrivateRegistry() {
    for (int k = 0; k < stage::shm::kMaxSegments; ++k)
      stage::shm::segfile::removeObject(stage::shm::segments::nameOf(name, k));
  }
  PrivateRegistry(const PrivateRegistry&) = delete;
  PrivateRegistry& operator=(const PrivateRegistry&) = delete;
};

} // namespace bench
