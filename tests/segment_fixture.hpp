// Each test gets a registry segment of its own (named after the process and the test), so no
// test depends on what another left behind, even when one process runs them all.
#pragma once

#include "stage/shm/Client.hpp"
#include "stage/shm/SegmentFile.hpp"

#include <gtest/gtest.h>

#include <string>

namespace test {

struct SegmentPerTest : ::testing::Test {
  std::string processName = stage::shm::Client::segmentName();
  std::string name;

  void SetUp() override {
    name = processName + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    stage::shm::segfile::removeObject(name);
    stage::shm::Client::setSegmentNameForTests(name);
  }
  void TearDown() override {
    auto& ids = stage::shm::Client::localIds();
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], 0u) << "slot " << i << " kept";
    ids.fill(0);
    stage::shm::Client::setSegmentNameForTests(processName);
    stage::shm::segfile::removeObject(name);
  }
};

}  // namespace test
