// The sequence-counter box: empty state, sequence steps, layout, a write in progress, and one
// writer against one reader.
#include "stage/shm/SeqBox.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <type_traits>

namespace {

using stage::shm::SeqBox;

// Same shape as the stored measurement: two words and four floats, 24 bytes.
struct Record {
  uint32_t valid;
  uint32_t soundClass;
  float rmsDb, peakDb, fill, spread;
};
static_assert(sizeof(Record) == 24);

struct Word3 {
  uint32_t a, b, c;
};

// Every field follows from one counter, so a torn copy shows as a mismatch.
Record recordFor(uint32_t n) {
  return Record{
      n, n ^ 0xA5A5A5A5u, float(n % 100000) * 0.5f, -float(n % 77777), float(n & 0xFFFF), float(n >> 3)};
}

bool consistent(const Record& r) {
  const Record e = recordFor(r.valid);
  return r.soundClass == e.soundClass && r.rmsDb == e.rmsDb && r.peakDb == e.peakDb && r.fill == e.fill &&
         r.spread == e.spread;
}

TEST(SeqBox, LayoutIsSeqThenValueRoundedToEightBytes) {
  static_assert(std::is_standard_layout_v<SeqBox<Record>>);
  static_assert(std::is_trivially_copyable_v<SeqBox<Record>>);
  EXPECT_EQ(offsetof(SeqBox<Record>, seq), 0u);
  EXPECT_EQ(offsetof(SeqBox<Record>, value), 8u);
  EXPECT_EQ(sizeof(SeqBox<Record>), 32u);
  EXPECT_EQ(offsetof(SeqBox<Word3>, value), 8u);
  EXPECT_EQ(sizeof(SeqBox<Word3>), 24u); // 8 + 12, rounded up
  EXPECT_EQ(alignof(SeqBox<Word3>), 8u);
  EXPECT_EQ(SeqBox<Record>::kMaxAttempts, 8);
}

TEST(SeqBox, NothingStoredMeansNothingToLoad) {
  SeqBox<Record> box;
  Record out{};
  EXPECT_EQ(box.sequence(), 0u);
  EXPECT_FALSE(box.tryLoad(out));
}

TEST(SeqBox, StoreAdvancesByTwoAndRoundTrips) {
  SeqBox<Record> box;
  const Record first{1, 2, -18.5f, -0.25f, 0.3f, 12.75f};
  const Record second{0, 1, -200.0f, 3.5f, 1.0f, 0.0f};

  box.store(first);
  EXPECT_EQ(box.sequence(), 2u);
  Record out{};
  uint64_t seqRead = 0;
  ASSERT_TRUE(box.tryLoad(out, &seqRead));
  EXPECT_EQ(seqRead, 2u);
  EXPECT_EQ(std::memcmp(&out, &first, sizeof out), 0);

  box.store(second);
  EXPECT_EQ(box.sequence(), 4u);
  ASSERT_TRUE(box.tryLoad(out, &seqRead));
  EXPECT_EQ(seqRead, 4u);
  EXPECT_EQ(std::memcmp(&out, &second, sizeof out), 0);
  // The payload sits right after seq, as 32-bit words in the record's own byte order.
  EXPECT_EQ(std::memcmp(box.value.data(), &second, sizeof second), 0);
}

TEST(SeqBox, WriteInProgressFailsEveryAttempt) {
  SeqBox<Record> box;
  box.store(recordFor(7));
  box.seq += 1; // a writer stopped between its two sequence stores
  Record out{};
  EXPECT_FALSE(box.tryLoad(out));
  EXPECT_FALSE(box.tryLoad(out)); // still nothing: odd means unstable, whatever the payload
  box.seq += 1;                   // the write completes
  ASSERT_TRUE(box.tryLoad(out));
  EXPECT_TRUE(consistent(out));
  EXPECT_EQ(out.valid, 7u);
}

// One writer stores records derived from a counter; one reader checks every load it gets is a
// whole record, never older than the one before, and carries the sequence that belongs to it.
TEST(SeqBox, ReaderNeverSeesATornRecord) {
  constexpr uint32_t kStores = 200000;
  SeqBox<Record> box;
  std::atomic<bool> done{false};

  std::thread writer([&] {
    for (uint32_t n = 1; n <= kStores; ++n) box.store(recordFor(n));
    done.store(true, std::memory_order_release);
  });

  uint32_t last = 0;
  uint64_t loads = 0, torn = 0, backwards = 0, wrongSeq = 0;
  auto check = [&](const Record& r, uint64_t seqRead) {
    ++loads;
    if (!consistent(r)) ++torn;
    if (r.valid < last) ++backwards;
    if (seqRead != 2ull * r.valid) ++wrongSeq;
    last = r.valid;
  };
  while (!done.load(std::memory_order_acquire)) {
    Record r{};
    uint64_t seqRead = 0;
    if (box.tryLoad(r, &seqRead)) check(r, seqRead);
  }
  writer.join();

  Record r{};
  uint64_t seqRead = 0;
  ASSERT_TRUE(box.tryLoad(r, &seqRead));
  check(r, seqRead);
  EXPECT_EQ(r.valid, kStores);
  EXPECT_EQ(torn, 0u) << "of " << loads << " loads";
  EXPECT_EQ(backwards, 0u);
  EXPECT_EQ(wrongSeq, 0u);
}

} // namespace
