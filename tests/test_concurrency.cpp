// The audio thread against the editor and main threads, for ThreadSanitizer.
#include "plug_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(Concurrency, AudioThreadAgainstRequestsCommitsAndTheIdleTimer) {
  test::PlugHost h(48000, 2, 2, 512);
  Kelvorra& k = h.k;
  k.GetParam(kelvorra::kCaptureLength)->Set(1);
  std::atomic<bool> stop{false};
  std::atomic<long> blocks{0};

  std::thread audio([&] {
    const auto tone = test::sine(-20);
    long i = 0;
    while (!stop.load()) {
      for (int n = 0; n < 256; ++n, ++i) h.in[0][size_t(n)] = h.in[1][size_t(n)] = tone(i, 0);
      k.ProcessBlock(h.inPtr, h.outPtr, 256);
      blocks.fetch_add(1);
    }
  });

  // The framework's idle timer commits on its thread while this "editor" thread presses buttons
  // and the test stores results into the box the way a commit does.
  k.StartIdleTimer();
  const auto waitBlocks = [&](long n) {
    const long until = blocks.load() + n;
    while (blocks.load() < until) std::this_thread::yield();
  };
  for (int round = 0; round < 60; ++round) {
    k.requestCapture();
    waitBlocks(20);
    if (round % 3 == 0) k.requestCancel();
    if (round % 4 == 0) k.startCapture(uint64_t(round));
    k.setMode(stage::Mode(round % 3));
    {
      std::lock_guard<std::mutex> lock(k.stateLock);
      kelvorra::StoredResult r{1, uint32_t(round % 2 + 1), -20.0f - float(round % 7), -3.0f, 0.5f, 6.0f};
      k.resultBox.store(r);
    }
    k.revert();
    k.GetParam(kelvorra::kTrim)->Set(round % 5);
    (void)k.snapshot();
    waitBlocks(5);
  }
  stop = true;
  audio.join();
  k.StopIdleTimer();
  k.OnIdle();
  EXPECT_GT(blocks.load(), 0);
  EXPECT_TRUE(std::isfinite(k.gainNow));
}

}  // namespace
