// The registry's name as KELVORRA_REGISTRY gives it: only a short portable name is taken, so no
// value can point the instances at a path, a hidden file or a name another platform refuses;
// anything else means the machine's registry.
#include "stage/shm/Client.hpp"

#include <gtest/gtest.h>

#include <string>

using stage::shm::Client;

TEST(RegistryName, OnlyAShortPortableNameIsTaken) {
  const std::string longest(60, 'k'), tooLong(61, 'k');
  const struct {
    const char* given;
    std::string expected;
  } cases[] = {
      {nullptr, "ra_kelvorra"},
      {"", "ra_kelvorra"},
      {"ra_kelvorra_host_4242", "ra_kelvorra_host_4242"},
      {"Az09_-", "Az09_-"},
      {"-", "-"},
      {longest.c_str(), longest},
      {tooLong.c_str(), "ra_kelvorra"},
      {"a/b", "ra_kelvorra"},
      {"/ra_kelvorra", "ra_kelvorra"},
      {"..", "ra_kelvorra"},
      {".hidden", "ra_kelvorra"},
      {"with space", "ra_kelvorra"},
      {"tab\there", "ra_kelvorra"},
      {"line\n", "ra_kelvorra"},
      {"caf\xc3\xa9", "ra_kelvorra"},
      {"name.ext", "ra_kelvorra"},
      {"back\\slash", "ra_kelvorra"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Client::registryName(c.given), c.expected) << (c.given ? c.given : "(unset)");
}
