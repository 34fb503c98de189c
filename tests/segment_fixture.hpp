// Each test gets a registry segment of its own (named after the process and the test), so no
// test depends on what another left behind, even when one process runs them all.
#pragma once

#include "stage/shm/Client.hpp"
#include "stage/shm/SegmentFile.hpp"
#include "stage/shm/Segments.hpp"

#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <gtest/gtest.h>

#include <string>

namespace test {

inline void removeFurtherSegments(const std::string& first) {
  for (int k = 1; k < stage::shm::kMaxSegments; ++k)
    stage::shm::segfile::removeObject(stage::shm::segments::nameOf(first, k));
}

// The further segments of the registry named first, valid and with every slot held by a live
// instance of another module beaten at `beat`: a registry with no room beyond its first segment.
inline void fillFurtherSegments(const std::string& first, int64_t beat) {
  namespace bip = boost::interprocess;
  using namespace stage::shm;
  for (int k = 1; k < kMaxSegments; ++k) {
    const std::string name = segments::nameOf(first, k);
    // Reused when it exists: this module may still map it, and Windows keeps a mapped file's name.
    bip::shared_memory_object o(bip::open_or_create, name.c_str(), bip::read_write);
    bip::offset_t size = 0;
    if (!o.get_size(size) || size != bip::offset_t(kSegmentSize)) o.truncate(kSegmentSize);
    bip::mapped_region r(o, bip::read_write, 0, kSegmentSize);
    auto* b = static_cast<uint8_t*>(r.get_address());
    formatSegment(b, beat);
    for (int i = 0; i < kSlotCount; ++i) {
      store(slotOf(b, i)->owner, uint64_t(0xFEED0000 + k * kSlotCount + i));
      store(slotOf(b, i)->heartbeat, beat);
    }
  }
}

struct SegmentPerTest : ::testing::Test {
  std::string processName = stage::shm::Client::segmentName();
  std::string name;

  void SetUp() override {
    name = processName + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    stage::shm::segfile::removeObject(name);
    removeFurtherSegments(name);
    stage::shm::Client::setSegmentNameForTests(name);
  }
  void TearDown() override {
    auto& ids = stage::shm::Client::localIds();
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], 0u) << "slot " << i << " kept";
    ids.fill(0);
    stage::shm::Client::setSegmentNameForTests(processName);
    stage::shm::segfile::removeObject(name);
    removeFurtherSegments(name);
  }
};

} // namespace test
