// Every test process gets a registry segment of its own, so parallel tests and a running host
// never meet; the segment is removed when the process ends.
#include "stage/shm/Client.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

int main(int argc, char** argv) {
  const std::string name = "kelvorra_test_" + std::to_string(::getpid());
  stage::shm::Client::setSegmentNameForTests(name);
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  boost::interprocess::shared_memory_object::remove(name.c_str());
  return rc;
}
