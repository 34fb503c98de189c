// Every test process gets registry segments of its own, so parallel tests and a running host
// never meet: one for the instances this process builds from the sources, and one, named in
// KELVORRA_REGISTRY, for the instances of the built modules it loads and for the tools it starts
// (which join it with --shared). Both are removed when the process ends.
#include "stage/shm/Client.hpp"
#include "stage/shm/SegmentFile.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const std::string pid = std::to_string(stage::shm::segfile::processId());
  const std::string modules = "kelvorra_mod_" + pid;
#ifdef _WIN32
  ::_putenv_s("KELVORRA_REGISTRY", modules.c_str());
#else
  ::setenv("KELVORRA_REGISTRY", modules.c_str(), 1);
#endif
  const std::string name = "kelvorra_test_" + pid;
  stage::shm::Client::setSegmentNameForTests(name);
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  stage::shm::segfile::removeObject(name);
  stage::shm::segfile::removeObject(modules);
  return rc;
}
