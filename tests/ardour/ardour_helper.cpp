// Helper of the Ardour session test: what the Lua script inside Ardour cannot do itself.
//   ardour_helper capture-all SEGMENT   presses Capture all in the registry SEGMENT, as another
//                                       process's editor does
//   ardour_helper list SEGMENT          one line per live instance:
//                                       slot<TAB>hasResult<TAB>gainDb<TAB>trimDb<TAB>locked<TAB>name
//   ardour_helper rename SEGMENT OLD NEW
//                                       renames the instance listed as OLD, as an editor's rename
//                                       field does
//   ardour_helper lock SEGMENT NAME 0|1 unlocks or locks the instance listed as NAME
//   ardour_helper remove SEGMENT        removes the registry segment
//   ardour_helper level FILE SKIP       RMS and peak (dBFS) of channel 1 of an audio file, leaving
//                                       out SKIP seconds at each end: "rms peak frames"
// Exit status 0 on success, 1 with a message on stderr otherwise. The registry commands never
// create a segment: a missing one is an error.
#include "stage/shm/Registry.hpp"

#include <boost/interprocess/shared_memory_object.hpp>
#include <sndfile.h>

#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace bip = boost::interprocess;

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool segmentExists(const std::string& name) {
  try {
    bip::shared_memory_object probe(bip::open_only, name.c_str(), bip::read_only);
    return true;
  } catch (...) {
    return false;
  }
}

// Maps the named segment without claiming a slot, validated as the instances validate it.
bool mapExisting(stage::shm::Client& client, const std::string& name) {
  if (!segmentExists(name)) {
    std::fprintf(stderr, "registry segment \"%s\" does not exist\n", name.c_str());
    return false;
  }
  stage::shm::Client::setSegmentNameForTests(name);
  if (!client.mapSegment(nowSeconds())) {
    std::fprintf(stderr, "registry segment \"%s\" could not be mapped as a Kelvorra registry\n",
                 name.c_str());
    return false;
  }
  return true;
}

int captureAll(const std::string& name) {
  stage::shm::Client client;
  if (!mapExisting(client, name)) return 1;
  if (!stage::shm::postCaptureAll(client, nowSeconds())) return 1;
  std::printf("captureAllGen %" PRIu64 "\n", stage::shm::load(client.header()->captureAllGen));
  return 0;
}

int listSegment(const std::string& name) {
  stage::shm::Client client;
  if (!mapExisting(client, name)) return 1;
  static stage::shm::LiveSlot rows[stage::shm::kMaxInstances];
  client.followSegments();
  const int n = stage::shm::readLiveSlots(client, nowSeconds(), rows);
  for (int i = 0; i < n; ++i) {
    const kelvorra::SlotStatus& s = rows[i].status;
    std::printf("%d\t%u\t%.4f\t%.4f\t%u\t%s\n", rows[i].slot, s.hasResult ? 1u : 0u, double(s.gainDb),
                double(s.trimDb), s.locked ? 1u : 0u, s.name);
  }
  return 0;
}

// The live row listed under `name`; false (with a message) when there is none or more than one.
bool findRow(const stage::shm::Client& client, const std::string& name, stage::shm::LiveSlot& out) {
  static stage::shm::LiveSlot rows[stage::shm::kMaxInstances];
  const int n = stage::shm::readLiveSlots(client, nowSeconds(), rows);
  int found = 0;
  for (int i = 0; i < n; ++i) {
    if (name == rows[i].status.name) {
      out = rows[i];
      ++found;
    }
  }
  if (found != 1) std::fprintf(stderr, "%d instances listed as \"%s\"\n", found, name.c_str());
  return found == 1;
}

int rename(const std::string& segment, const std::string& from, const std::string& to) {
  stage::shm::Client client;
  if (!mapExisting(client, segment)) return 1;
  client.followSegments();
  stage::shm::LiveSlot row;
  if (!findRow(client, from, row)) return 1;
  // Another writer may hold the name box for a moment (one that died is passed after 2 s).
  for (int attempt = 0; attempt < 60; ++attempt) {
    if (stage::shm::writeRename(client, row.slot, row.owner, to.c_str(), nowSeconds())) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::fprintf(stderr, "could not rename \"%s\"\n", from.c_str());
  return 1;
}

int lock(const std::string& segment, const std::string& name, bool locked) {
  stage::shm::Client client;
  if (!mapExisting(client, segment)) return 1;
  client.followSegments();
  stage::shm::LiveSlot row;
  if (!findRow(client, name, row)) return 1;
  if (!stage::shm::postCommand(client, row.slot, row.owner, stage::shm::Cmd::Lock, locked ? 1 : 0)) {
    std::fprintf(stderr, "could not post the lock to \"%s\"\n", name.c_str());
    return 1;
  }
  return 0;
}

int removeSegment(const std::string& name) {
  if (!bip::shared_memory_object::remove(name.c_str()) && segmentExists(name)) {
    std::fprintf(stderr, "registry segment \"%s\" could not be removed\n", name.c_str());
    return 1;
  }
  return 0;
}

int level(const std::string& path, double skipSeconds) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) {
    std::fprintf(stderr, "cannot read %s: %s\n", path.c_str(), sf_strerror(nullptr));
    return 1;
  }
  std::vector<double> all(size_t(info.frames) * size_t(info.channels));
  const sf_count_t got = sf_readf_double(f, all.data(), info.frames);
  sf_close(f);
  const sf_count_t skip = sf_count_t(skipSeconds * info.samplerate);
  if (got <= 2 * skip) {
    std::fprintf(stderr, "%s: %lld frames, too short to leave out %.2f s at each end\n", path.c_str(),
                 (long long)got, skipSeconds);
    return 1;
  }
  double sum = 0, peak = 0;
  for (sf_count_t i = skip; i < got - skip; ++i) {
    const double x = all[size_t(i) * size_t(info.channels)];
    sum += x * x;
    peak = std::fmax(peak, std::fabs(x));
  }
  const double frames = double(got - 2 * skip);
  const double rms = sum > 0 ? 10 * std::log10(sum / frames) : -400;
  std::printf("%.4f %.4f %lld\n", rms, peak > 0 ? 20 * std::log10(peak) : -400, (long long)(got - 2 * skip));
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (argc == 3 && cmd == "capture-all") return captureAll(argv[2]);
  if (argc == 3 && cmd == "list") return listSegment(argv[2]);
  if (argc == 3 && cmd == "remove") return removeSegment(argv[2]);
  if (argc == 5 && cmd == "rename") return rename(argv[2], argv[3], argv[4]);
  if (argc == 5 && cmd == "lock") return lock(argv[2], argv[3], std::string(argv[4]) == "1");
  if (argc == 4 && cmd == "level") return level(argv[2], std::atof(argv[3]));
  std::fprintf(stderr, "usage: ardour_helper capture-all|list|remove SEGMENT | rename SEGMENT OLD NEW |\n"
                       "       lock SEGMENT NAME 0|1 | level FILE SKIP\n");
  return 1;
}
