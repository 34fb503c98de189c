// Two Windows processes meet in the registry: each lists the other's instance, and a Capture all
// pressed in one reaches the instance of the other, which captures, stages and publishes it. The
// second process is this test program started again with --peer (CreateProcess), as a second host
// would be; both tick their instances on the real clock.
#include "plug_fixture.hpp"
#include "stage/shm/Registry.hpp"
#include "stage/shm/SegmentFile.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

namespace {

using namespace stage::shm;
using Clock = std::chrono::steady_clock;

constexpr int kBlock = 4800; // 100 ms at 48 kHz: a 1 s capture completes in 10 turns
constexpr auto kBudget = std::chrono::seconds(30);

// Peer exit codes.
constexpr int kPeerOk = 0;
constexpr int kPeerTimedOut = 3;
constexpr int kPeerNeverSawUs = 4;

int64_t now() {
  return int64_t(std::time(nullptr));
}

// One turn of a host: the idle tick's first two steps, then 100 ms of a -20 dB tone.
void turn(test::PlugHost& h) {
  h.k.commitPending();
  h.k.runRemote(now());
  h.block(kBlock, test::sine(-20));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

int liveCount(const Kelvorra& k) {
  LiveSlot rows[kMaxInstances];
  return readLiveSlots(k.client, now(), rows);
}

bool stagedByCaptureAll(const Kelvorra& k) {
  const Snapshot s = k.snapshot();
  return s.result.ok && s.listening == 0 && s.inLastAll;
}

// The other process: one instance that ticks until a Capture all it did not press has staged it,
// having listed the test's instance beside its own; then it keeps publishing for a moment so
// that the test sees the result, and closes.
int peerMain(const char* segment) {
  Client::setSegmentNameForTests(segment);
  test::PlugHost h(48000, 2, 2, kBlock);
  h.k.GetParam(kelvorra::kCaptureLength)->Set(1);
  bool sawBoth = false;
  const auto deadline = Clock::now() + kBudget;
  while (!stagedByCaptureAll(h.k)) {
    if (Clock::now() > deadline) return kPeerTimedOut;
    turn(h);
    sawBoth = sawBoth || liveCount(h.k) == 2;
  }
  for (int i = 0; i < 25; ++i) turn(h);
  return sawBoth ? kPeerOk : kPeerNeverSawUs;
}

struct Peer {
  PROCESS_INFORMATION process{};
  bool started = false;

  bool start(const std::string& segment) {
    char self[MAX_PATH] = {};
    if (!::GetModuleFileNameA(nullptr, self, MAX_PATH)) return false;
    std::string command = std::string("\"") + self + "\" --peer " + segment;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    started = ::CreateProcessA(self, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                               &process) != 0;
    return started;
  }
  bool running() const { return started && ::WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT; }
  // The exit code, or -1 when it does not end within the wait.
  int finish(DWORD waitMs) {
    if (!started) return -1;
    DWORD code = DWORD(-1);
    if (::WaitForSingleObject(process.hProcess, waitMs) != WAIT_OBJECT_0) {
      ::TerminateProcess(process.hProcess, 99);
      ::WaitForSingleObject(process.hProcess, INFINITE);
    } else {
      ::GetExitCodeProcess(process.hProcess, &code);
    }
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    started = false;
    return int(code);
  }
  ~Peer() { finish(0); }
};

TEST(TwoProcesses, EachListsTheOtherAndCaptureAllInOneReachesTheOther) {
  test::PlugHost h(48000, 2, 2, kBlock);
  h.k.GetParam(kelvorra::kCaptureLength)->Set(1);
  ASSERT_TRUE(h.k.client.isOpen());
  const int ownSlot = h.k.client.slotIndex();

  Peer peer;
  ASSERT_TRUE(peer.start(Client::segmentName()));
  const auto deadline = Clock::now() + kBudget;
  while (liveCount(h.k) < 2) {
    ASSERT_TRUE(peer.running()) << "the other process ended early";
    ASSERT_LT(Clock::now(), deadline) << "the other process's instance was never listed";
    turn(h);
  }

  ASSERT_TRUE(postCaptureAll(h.k.client, now()));
  bool peerStaged = false;
  while (!(peerStaged && stagedByCaptureAll(h.k))) {
    ASSERT_LT(Clock::now(), deadline) << "the Capture all did not stage both instances";
    turn(h);
    LiveSlot rows[kMaxInstances];
    const int n = readLiveSlots(h.k.client, now(), rows);
    for (int i = 0; i < n; ++i)
      if (rows[i].slot != ownSlot && rows[i].status.hasResult && !rows[i].status.listening &&
          rows[i].status.inLastAll && rows[i].status.soundClass == uint32_t(stage::Mode::Sustained))
        peerStaged = true;
  }
  EXPECT_EQ(peer.finish(20000), kPeerOk);
}

} // namespace

// The test's own main, except when started as the other process.
int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--peer") == 0) return peerMain(argv[2]);
  const std::string name = "kelvorra_test_" + std::to_string(segfile::processId());
  Client::setSegmentNameForTests(name);
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  segfile::removeObject(name);
  return rc;
}
