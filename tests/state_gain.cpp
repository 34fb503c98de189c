// Prints what saved Kelvorra states stage, to the micro-decibel, or checks them against expected
// values: the same demo sounds staged by builds for different platforms must agree.
//
//   kelvorra_state_gain FILE.kstate...                  prints "<file> <gain> <rms> <peak>" (dB)
//   kelvorra_state_gain --expect EXPECTED FILE.kstate... exit 1 unless each file's line in EXPECTED
//                                                        (same form, by file name) agrees within 1e-6
#include "core/Kelvorra.hpp"
#include "stage/shm/Client.hpp"
#include "stage/shm/SegmentFile.hpp"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr double kToleranceDb = 1e-6;

struct Staged {
  double gainDb = 0, rmsDb = 0, peakDb = 0;
};

bool readState(const std::string& path, Staged& out) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return false;
  iplug::IByteChunk chunk;
  if (chunk.PutBytes(bytes.data(), int(bytes.size())) < 0) return false;
  Kelvorra k(iplug::InstanceInfo{});
  if (k.UnserializeState(chunk, 0) < 0) return false;
  const Snapshot s = k.snapshot();
  if (!s.result.ok) return false;
  out = {s.stagedGainDb, s.result.rmsDb, s.result.peakDb};
  return true;
}

int run(int argc, char** argv) {
  int first = 1;
  std::map<std::string, Staged> expected;
  const bool check = argc > 2 && std::string(argv[1]) == "--expect";
  if (check) {
    std::ifstream in(argv[2]);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string name;
      Staged e;
      if (line.empty() || line[0] == '#') continue;
      if (fields >> name >> e.gainDb >> e.rmsDb >> e.peakDb) expected[name] = e;
    }
    if (expected.empty()) {
      std::fprintf(stderr, "%s: no expected values\n", argv[2]);
      return 1;
    }
    first = 3;
  }
  int failures = 0;
  for (int i = first; i < argc; ++i) {
    const std::string name = std::filesystem::path(argv[i]).filename().string();
    Staged s;
    if (!readState(argv[i], s)) {
      std::fprintf(stderr, "%s: not a saved state with a measurement\n", argv[i]);
      ++failures;
      continue;
    }
    std::printf("%s %.7f %.7f %.7f\n", name.c_str(), s.gainDb, s.rmsDb, s.peakDb);
    if (!check) continue;
    const auto e = expected.find(name);
    if (e == expected.end()) {
      std::fprintf(stderr, "%s: no expected values for it\n", name.c_str());
      ++failures;
    } else if (!(std::fabs(s.gainDb - e->second.gainDb) <= kToleranceDb &&
                 std::fabs(s.rmsDb - e->second.rmsDb) <= kToleranceDb &&
                 std::fabs(s.peakDb - e->second.peakDb) <= kToleranceDb)) {
      std::fprintf(stderr, "%s: expected gain %.7f rms %.7f peak %.7f dB\n", name.c_str(), e->second.gainDb,
                   e->second.rmsDb, e->second.peakDb);
      ++failures;
    }
  }
  return failures ? 1 : 0;
}

} // namespace

int main(int argc, char** argv) {
  // The instances made here to read the states stay out of every registry but their own.
  const std::string segment = "kelvorra_state_gain_" + std::to_string(stage::shm::segfile::processId());
  stage::shm::Client::setSegmentNameForTests(segment);
  const int rc = run(argc, argv);
  stage::shm::segfile::removeObject(segment);
  return rc;
}
