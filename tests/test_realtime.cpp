// Proof that the audio path neither allocates nor locks once prepared: this binary replaces the
// global allocator and interposes the pthread locking calls, counting what the watched thread does.
#include "framework/ProcessBuffers.hpp"
#include "plug_fixture.hpp"
#include "realtime_watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

namespace {
// Counts an allocation only while the calling thread is being watched, then allocates with malloc.
// A zero size asks for one byte so that a distinct non-null pointer comes back, and a failed
// malloc throws as operator new must.
void* countedAlloc(std::size_t size) {
  if (tWatched) gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
} // namespace

// Both plain forms go through the counter. The deletes below are not counted, so frees made on the
// audio path pass unseen.
void* operator new(std::size_t size) {
  return countedAlloc(size);
}
void* operator new[](std::size_t size) {
  return countedAlloc(size);
}
// aligned_alloc takes only sizes that are multiples of the alignment, so the size is rounded up
// first: 40 bytes at alignment 64 gives (40 + 63) / 64 * 64 = 64.
void* operator new(std::size_t size, std::align_val_t al) {
  if (tWatched) gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::aligned_alloc(std::size_t(al),
                                   (size + std::size_t(al) - 1) / std::size_t(al) * std::size_t(al)))
    return p;
  throw std::bad_alloc();
}
// Memory from malloc and from aligned_alloc is released with free alike, so every delete form ends
// here whatever its size or alignment arguments.
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}

namespace {

TEST(RealTime, TheCountersSeeWhatTheyShouldSee) {
  // Guards against a build where the interposition silently does nothing.
  const long a = gAllocations, l = gLocks, t = gTryLocks;
  {
    // One new, one lock and one try_lock inside the watch must each move their counter by exactly
    // one; the delete moves nothing.
    Watch w;
    int* volatile p = new int(3);
    delete p;
    std::mutex m;
    m.lock();
    m.unlock();
    if (m.try_lock()) m.unlock();
  }
  EXPECT_EQ(gAllocations - a, 1);
  EXPECT_EQ(gLocks - l, 1);
  EXPECT_EQ(gTryLocks - t, 1);
}

TEST(RealTime, ProcessBlockNeitherAllocatesNorLocksOncePrepared) {
  // The three layouts run in turn: layout 0 has one input and two outputs, layout 1 has two inputs
  // and one output, and layout 2 has two of each.
  for (int layout = 0; layout < 3; ++layout) {
    const int inCh = layout == 0 ? 1 : 2, outCh = layout == 1 ? 1 : 2;
    test::PlugHost h(48000, inCh, outCh, 4096);
    h.k.GetParam(kelvorra::kCaptureLength)->Set(1);
    const auto tone = test::sine(-20);
    // Every other block comes as a 32-bit host's floats.
    std::vector<float> floatIn[2] = {std::vector<float>(1024), std::vector<float>(1024)},
                       floatOut[2] = {std::vector<float>(1024), std::vector<float>(1024)};
    const float* floatInPtr[2] = {floatIn[0].data(), floatIn[1].data()};
    float* floatOutPtr[2] = {floatOut[0].data(), floatOut[1].data()};
    long captures = 0;
    // The counters are read after the host and the float buffers are built, so those setup
    // allocations do not count against the audio path.
    const long a = gAllocations, l = gLocks, t = gTryLocks, w = gWaits;
    for (int round = 0; round < 12; ++round) {
      // Main-thread work between blocks: requests, commits into the result box, target changes.
      if (h.k.captureState != 1) h.k.requestCapture();
      if (round % 4 == 3) h.k.requestCancel();
      h.k.GetParam(kelvorra::kSustainedTarget)->Set(-18 - round % 5);
      h.k.GetParam(kelvorra::kTrim)->Set(round % 3);
      if (round % 2) h.k.revert();
      h.k.commitPending();
      for (int b = 0; b < 30; ++b) {
        for (int i = 0; i < 1024; ++i) {
          // Every seventh block is silence, so captures also listen through zeros.
          h.in[0][size_t(i)] = h.in[1][size_t(i)] = (b % 7 == 6) ? 0.0 : tone(h.samplesFed + i, 0);
          floatIn[0][size_t(i)] = floatIn[1][size_t(i)] = float(h.in[0][size_t(i)]);
        }
        const bool wasListening = h.k.captureState == 1;
        {
          // Only the block call is watched; the main-thread work above it may allocate and lock
          // freely.
          Watch watch;
          if (b % 2)
            h.k.ProcessBlockFloat(floatInPtr, floatOutPtr, 1024);
          else
            h.k.ProcessBlock(h.inPtr, h.outPtr, 1024);
        }
        h.samplesFed += 1024;
        // A capture counts as finished when one block moves the state away from listening.
        if (wasListening && h.k.captureState != 1) ++captures;
      }
    }
    EXPECT_GT(captures, 2) << "captures ran to their end and handed over";
    EXPECT_EQ(gAllocations - a, 0) << "layout " << layout;
    EXPECT_EQ(gLocks - l, 0) << "layout " << layout;
    EXPECT_EQ(gWaits - w, 0) << "layout " << layout;
    // Tries of the hand-over lock must stay at or under the number of finished captures, and at
    // least one try must happen.
    EXPECT_LE(gTryLocks - t, captures) << "one try of the hand-over lock per finished capture";
    EXPECT_GT(gTryLocks - t, 0);
  }
}

TEST(RealTime, ABusyHandOverIsTriedOncePerBlockWithoutWaiting) {
  test::PlugHost h(48000, 2, 2, 4096);
  h.k.GetParam(kelvorra::kCaptureLength)->Set(1);
  h.k.requestCapture();
  // The main thread holds the hand-over lock (a commit or a save in progress) from another thread.
  std::atomic<bool> held{false}, release{false};
  // The holder takes the lock before the counters are read below, so its own lock is not counted.
  std::thread holder([&] {
    std::lock_guard<std::mutex> lock(h.k.pendingLock);
    held = true;
    while (!release) std::this_thread::yield();
  });
  while (!held) std::this_thread::yield();
  const auto tone = test::sine(-20);
  for (int i = 0; i < 1024; ++i) h.in[0][size_t(i)] = h.in[1][size_t(i)] = tone(i, 0);
  const long a = gAllocations, l = gLocks, t = gTryLocks, w = gWaits;
  int blocks = 0;
  auto run = [&] {
    Watch watch;
    h.k.ProcessBlock(h.inPtr, h.outPtr, 1024);
    ++blocks;
  };
  // Blocks run until the capture leaves listening, capped at 200 so that a capture that never ends
  // cannot hang the test.
  do run();
  while (h.k.captureState == 1 && blocks < 200);
  const int32_t atEnd = h.k.captureState;
  // Ten more blocks while the lock is still held: each retries the hand-over once and is refused
  // without blocking.
  for (int b = 0; b < 10; ++b) run();
  release = true;
  holder.join();
  // Once the holder has let go, this block's try succeeds, which makes the twelfth try checked
  // below.
  run();
  EXPECT_EQ(atEnd, 2) << "the capture ended on the busy lock";
  EXPECT_TRUE(h.k.pendingReady) << "handed over once the lock was free";
  EXPECT_EQ(gTryLocks - t, 12) << "the block that ended the capture, ten refused retries, one success";
  EXPECT_LE(gTryLocks - t, blocks);
  EXPECT_EQ(gAllocations - a, 0);
  EXPECT_EQ(gLocks - l, 0);
  EXPECT_EQ(gWaits - w, 0);
}

// The silent path as hosts reach it: the framework's block runner with the host's silence flags
// (and without, so the input is looked at), 64- and 32-bit, with captures listening through the
// silence, requests, commits and target changes between blocks, and the quiescence check a CLAP
// host's sleep asks after each block.
TEST(RealTime, SilentBlocksAndTheSleepCheckNeitherAllocateNorLock) {
  for (int layout = 0; layout < 3; ++layout) {
    const int inCh = layout == 0 ? 1 : 2, outCh = layout == 1 ? 1 : 2;
    test::PlugHost h(48000, inCh, outCh, 4096);
    h.k.GetParam(kelvorra::kCaptureLength)->Set(1);
    iplug::ProcessBuffers buffers;
    buffers.prepare(512); // blocks of 1024 run in two pieces
    const auto tone = test::sine(-20);
    std::vector<float> floatIn[2] = {std::vector<float>(1024), std::vector<float>(1024)},
                       floatOut[2] = {std::vector<float>(1024), std::vector<float>(1024)};
    const float* floatInPtr[2] = {floatIn[0].data(), floatIn[1].data()};
    float* floatOutPtr[2] = {floatOut[0].data(), floatOut[1].data()};
    long captures = 0, silentBlocks = 0, quiet = 0;
    const long a = gAllocations, l = gLocks, t = gTryLocks, w = gWaits;
    for (int round = 0; round < 12; ++round) {
      if (h.k.captureState != 1) h.k.requestCapture();
      if (round % 4 == 3) h.k.requestCancel();
      h.k.GetParam(kelvorra::kTrim)->Set(round % 3);
      if (round % 2) h.k.revert();
      h.k.commitPending();
      for (int b = 0; b < 60; ++b) {
        const bool silent = b % 3 != 0;
        for (int i = 0; i < 1024; ++i) {
          h.in[0][size_t(i)] = h.in[1][size_t(i)] = silent ? 0.0 : tone(h.samplesFed + i, 0);
          floatIn[0][size_t(i)] = floatIn[1][size_t(i)] = float(h.in[0][size_t(i)]);
        }
        // For example, b = 1 is silent and odd and gets flags 3, while b = 2 is silent and even
        // and gets none, which leaves the runner to find the silence in the samples.
        const uint64_t flags = (silent && b % 2) ? 3 : 0; // every other silent block found by looking
        const bool wasListening = h.k.captureState == 1;
        uint32_t zero = 0;
        {
          Watch watch;
          // The paths alternate in pairs: b % 4 of 0 or 1 runs the float path, and 2 or 3 runs the
          // double path.
          if (b % 4 < 2)
            zero = buffers.processFloat(h.k, floatInPtr, inCh, floatOutPtr, outCh, 1024, flags);
          else
            zero = buffers.processDouble(h.k, h.inPtr, inCh, h.outPtr, outCh, 1024, flags);
          // The sleep check is asked inside the watch, so it too must neither allocate nor lock.
          quiet += h.k.Quiescent();
        }
        h.samplesFed += 1024;
        // A nonzero return from the runner counts the block as one the silent path handled.
        silentBlocks += zero != 0;
        if (wasListening && h.k.captureState != 1) ++captures;
      }
    }
    EXPECT_GT(captures, 2) << "captures ran to their end through the silence";
    // Of the 720 blocks per layout (12 rounds of 60), 480 carry zero input; more than 400 must be
    // reported silent.
    EXPECT_GT(silentBlocks, 400) << "the silent path ran";
    EXPECT_GT(quiet, 0) << "the sleep check said yes at times";
    EXPECT_EQ(gAllocations - a, 0) << "layout " << layout;
    EXPECT_EQ(gLocks - l, 0) << "layout " << layout;
    EXPECT_EQ(gWaits - w, 0) << "layout " << layout;
    EXPECT_LE(gTryLocks - t, captures) << "one try of the hand-over lock per finished capture";
  }
}

} // namespace
