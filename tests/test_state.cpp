// Saved state: the block an instance writes, and the tolerant reader.
#include "plug_fixture.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <random>

using stage::Mode;

namespace {

// Builds saved blocks byte by byte, the way older or newer versions would have written them.
struct Block {
  iplug::IByteChunk c;
  Block& i32(int32_t v) { c.Put(&v); return *this; }
  Block& u32(uint32_t v) { c.Put(&v); return *this; }
  Block& f64(double v) { c.Put(&v); return *this; }
  Block& magic() { return i32(kelvorra::kChunkMagic); }
  Block& tag(const char* t, uint32_t length, const void* payload) {
    c.PutBytes(t, 4);
    u32(length);
    c.PutBytes(payload, int(length));
    return *this;
  }
  Block& record(const kelvorra::PersistedState& r) { return tag("1STS", 100, &r); }
};

kelvorra::PersistedState sampleRecord() {
  kelvorra::PersistedState r{};
  r.mode = 1;
  r.current = {1, 1, -21.5f, -4.25f, 0.25f, 18.0f};
  r.previous = {1, 2, -30.0f, -9.0f, 0.9f, 3.0f};
  r.hasPrevious = 1;
  std::snprintf(r.userName, sizeof r.userName, "%s", "Snare top");
  r.locked = 1;
  return r;
}

kelvorra::PersistedState persistedOf(Kelvorra& k) {
  std::lock_guard<std::mutex> lock(k.stateLock);
  return k.persisted;
}

bool sameRecord(const kelvorra::PersistedState& a, const kelvorra::PersistedState& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(State, NewInstanceSavesThe168ByteBlock) {
  Kelvorra k{iplug::InstanceInfo{}};
  iplug::IByteChunk c;
  ASSERT_TRUE(k.SerializeState(c));
  ASSERT_EQ(c.Size(), 168);
  const uint8_t* b = c.GetData();
  EXPECT_EQ(std::memcmp(b, "VLEK", 4), 0);
  int32_t i = 0;
  double d = 0;
  c.Get(&i, 4);
  EXPECT_EQ(i, 1);
  const double params[] = {0, -18, -25, -1, 4};
  for (int j = 0; j < 5; ++j) {
    c.Get(&d, 8 + 8 * j);
    EXPECT_EQ(d, params[j]) << j;
  }
  EXPECT_EQ(std::memcmp(b + 48, "VLEK", 4), 0);
  c.Get(&i, 52);
  EXPECT_EQ(i, 720);
  c.Get(&i, 56);
  EXPECT_EQ(i, 440);
  EXPECT_EQ(std::memcmp(b + 60, "1STS", 4), 0);
  c.Get(&i, 64);
  EXPECT_EQ(i, 100);
  for (int k2 = 68; k2 < 168; ++k2) EXPECT_EQ(b[k2], 0) << "record byte " << k2 - 68;
}

TEST(State, SaveChangeEverythingLoadBringsItBack) {
  test::PlugHost h;
  Kelvorra& k = h.k;
  test::commit(k, test::analysis(-30, -12, Mode::Sustained));
  test::commit(k, test::analysis(-20, -6, Mode::Percussive, 0.2, 25));
  k.setMode(Mode::Sustained);
  k.setUserName("Overheads");
  k.editorWidth = 1000;
  k.editorHeight = 611;
  const double values[] = {2.5, -20, -30, -3, 6.5};
  for (int j = 0; j < 5; ++j) k.GetParam(j)->Set(values[j]);
  k.setLocked(true);
  iplug::IByteChunk saved;
  ASSERT_TRUE(k.SerializeState(saved));
  const kelvorra::PersistedState before = persistedOf(k);

  // Change everything, then load.
  k.setLocked(false);
  k.revert();
  k.setMode(Mode::Percussive);
  k.setUserName("Other");
  for (int j = 0; j < 5; ++j) k.GetParam(j)->SetToDefault();
  k.editorWidth = 720;
  k.editorHeight = 440;
  k.hostDirty = false;
  EXPECT_EQ(k.UnserializeState(saved, 0), 168);
  EXPECT_TRUE(sameRecord(persistedOf(k), before)) << "mode, measurements, revert flag, name and the Lock";
  for (int j = 0; j < 5; ++j) EXPECT_EQ(k.GetParam(j)->Value(), values[j]) << j;
  EXPECT_EQ(k.editorWidth.load(), 1000);
  EXPECT_EQ(k.GetEditorHeight(), 611);
  EXPECT_EQ(k.settingsNow().mode, Mode::Sustained);
  EXPECT_FALSE(k.hostDirty) << "loading does not mark the state changed";
  h.block(64, test::sine(-20));
  EXPECT_TRUE(h.k.appliedResult.ok) << "the audio path re-stages the restored measurement";
  EXPECT_NEAR(h.k.appliedResult.rmsDb, -20, 1e-6);

  // A second load brings everything but the Lock.
  k.setLocked(false);
  k.setUserName("Other");
  EXPECT_EQ(k.UnserializeState(saved, 0), 168);
  EXPECT_FALSE(k.locked()) << "only the first load restores the Lock";
  EXPECT_EQ(k.displayName(), "Overheads");
}

TEST(State, AFinishedButUncommittedCaptureIsSavedAsStagedUnlessLocked) {
  for (bool lockIt : {false, true}) {
    Kelvorra k{iplug::InstanceInfo{}};
    test::commit(k, test::analysis(-30, -12, Mode::Sustained));
    {
      std::lock_guard<std::mutex> lock(k.pendingLock);
      k.pendingResult = test::analysis(-22, -7, Mode::Percussive, 0.3, 20);
      k.pendingReady = true;
    }
    if (lockIt) k.setLocked(true);
    iplug::IByteChunk c;
    ASSERT_TRUE(k.SerializeState(c));
    kelvorra::PersistedState saved;
    std::memcpy(&saved, c.GetData() + 68, 100);
    EXPECT_FLOAT_EQ(saved.current.rmsDb, lockIt ? -30.0f : -22.0f);
    EXPECT_FLOAT_EQ(saved.previous.rmsDb, lockIt ? 0.0f : -30.0f);
    EXPECT_FLOAT_EQ(persistedOf(k).current.rmsDb, -30.0f) << "the live state does not change";
  }
}

TEST(State, TolerantReader) {
  const kelvorra::PersistedState rec = sampleRecord();
  kelvorra::PersistedState mode7 = rec;
  mode7.mode = 7;
  const char other[12] = "other block";
  struct Case {
    const char* what;
    Block block;
    int wantPos;
    double wantCaptureLength;  // parameter 4 after the load
    int32_t wantMode;
    bool wantRecord;
    int wantWidth;
  };
  const auto params = [](Block b, int n) {
    const double v[] = {1, -20, -30, -2, 2, 99};
    for (int j = 0; j < n; ++j) b.f64(v[j]);
    return b;
  };
  Block base;
  base.magic().i32(1);
  Case cases[] = {
      {"five values", params(base, 5).magic().i32(800).i32(500).record(rec), 168, 2, 1, true, 800},
      {"six values", params(base, 6).magic().i32(800).i32(500).record(rec), 176, 2, 1, true, 800},
      {"four values", params(base, 4).magic().i32(800).i32(500).record(rec), 160, 4, 1, true, 800},
      {"mode 7", params(base, 5).magic().i32(800).i32(500).record(mode7), 168, 2, 0, true, 800},
      {"extra blocks around", params(base, 5).magic().i32(800).i32(500).tag("XYZS", 12, other).record(rec).tag("ABCS", 12, other),
       168 + 40, 2, 1, true, 800},
      {"no state block", params(base, 5).magic().i32(800).i32(500), 60, 2, 0, false, 800},
      {"size out of range", params(base, 5).magic().i32(99).i32(500).record(rec), 168, 2, 1, true, 720},
      {"a tag not ending in S stops", params(base, 5).magic().i32(800).i32(500).tag("ABCD", 12, other).record(rec), 60, 2, 0,
       false, 800},
  };
  for (Case& c : cases) {
    Kelvorra k{iplug::InstanceInfo{}};
    EXPECT_EQ(k.UnserializeState(c.block.c, 0), c.wantPos) << c.what;
    EXPECT_EQ(k.GetParam(kelvorra::kCaptureLength)->Value(), c.wantCaptureLength) << c.what;
    EXPECT_EQ(k.GetParam(kelvorra::kTrim)->Value(), 1) << c.what;
    const kelvorra::PersistedState got = persistedOf(k);
    EXPECT_EQ(got.mode, c.wantMode) << c.what;
    EXPECT_EQ(got.current.valid, c.wantRecord ? 1u : 0u) << c.what;
    EXPECT_EQ(got.locked, c.wantRecord ? 1 : 0) << c.what;
    EXPECT_STREQ(got.userName, c.wantRecord ? "Snare top" : "") << c.what;
    EXPECT_EQ(k.editorWidth.load(), c.wantWidth) << c.what;
  }
}

TEST(State, NoBlockOfOursChangesNothing) {
  Block noMagic, magicOnly, noValue;
  noMagic.i32(1234).i32(1).f64(3);
  magicOnly.magic();
  noValue.magic().i32(1).magic().i32(800).i32(500);
  for (Block* b : {&noMagic, &magicOnly, &noValue}) {
    Kelvorra k{iplug::InstanceInfo{}};
    k.setUserName("Keep");
    EXPECT_EQ(k.UnserializeState(b->c, 0), -1);
    EXPECT_EQ(k.displayName(), "Keep");
  }
  Kelvorra k{iplug::InstanceInfo{}};
  iplug::IByteChunk c;
  k.SerializeState(c);
  EXPECT_EQ(k.UnserializeState(c, 168), -1) << "startPos at the end";
  EXPECT_EQ(k.UnserializeState(c, -4), -1);
}

TEST(State, LoadingWhileListeningCancels) {
  test::PlugHost h;
  iplug::IByteChunk c;
  h.k.SerializeState(c);
  h.k.requestCapture();
  h.block(4800, test::sine(-20));
  ASSERT_EQ(h.k.captureState, 1);
  h.k.UnserializeState(c, 0);
  EXPECT_EQ(h.k.snapshot().listening, 0u);
  h.block(64, test::sine(-20));
  EXPECT_EQ(h.k.captureState, 0);
}

TEST(State, TruncatedAtEveryLength) {
  Kelvorra source{iplug::InstanceInfo{}};
  test::commit(source, test::analysis(-30, -12, Mode::Sustained));
  source.setUserName("Truncated");
  source.GetParam(kelvorra::kTrim)->Set(3);
  iplug::IByteChunk full;
  source.SerializeState(full);
  for (int len = 0; len <= 168; ++len) {
    iplug::IByteChunk cut;
    cut.PutBytes(full.GetData(), len);
    Kelvorra k{iplug::InstanceInfo{}};
    const int pos = k.UnserializeState(cut, 0);
    // Where reading stops for this length: inside the values, at the second magic, after the
    // editor size (the state block incomplete), or at the end.
    int want = -1;
    if (len >= 168)
      want = 168;
    else if (len >= 60)
      want = 60;
    else if (len >= 52)
      want = 52;
    else if (len >= 48)
      want = 48;
    else if (len >= 16) {
      const int afterValues = 8 + 8 * ((len - 8) / 8);
      want = len - afterValues >= 4 ? len : afterValues;  // a value cut short ends the data
    }
    EXPECT_EQ(pos, want) << len;
    // Every reader of saved state (the plug-in, the host tool) goes through the one reader.
    kelvorra::SavedState read;
    const bool ok = kelvorra::readSavedState(cut.GetData(), cut.Size(), 0, read);
    EXPECT_EQ(ok ? read.end : -1, pos) << len;
    EXPECT_EQ(ok && read.paramCount >= 1 ? read.params[0] : 0.0, len >= 16 ? 3.0 : 0.0) << len;
    EXPECT_EQ(k.GetParam(kelvorra::kTrim)->Value(), len >= 16 ? 3.0 : 0.0) << len;
    EXPECT_EQ(persistedOf(k).current.valid, len == 168 ? 1u : 0u) << len;
    EXPECT_EQ(k.displayName() == "Truncated", len == 168) << len;
  }
}

TEST(State, NamesFromSavedStatePassTheRenameTextCheck) {
  struct Case {
    const char* what;
    const char* saved; // the 40-byte field's text as saved
    const char* want;  // the instance's user name after the load
  };
  const Case cases[] = {
      {"plain", "Kick in", "Kick in"},
      {"two-byte and three-byte characters", "Caf\xc3\xa9 \xe2\x86\x92 B", "Caf\xc3\xa9 \xe2\x86\x92 B"},
      {"terminal escape", "\x1b]0;owned\x07\x1b[2J", ""},
      {"newline", "Kick\nrm -rf", ""},
      {"delete byte", "Kick\x7f", ""},
      {"invalid UTF-8 byte", "Kick \xff", ""},
      {"lead byte without its continuation", "Kick \xc3", ""},
      {"continuation byte alone", "Kick \x80", ""},
  };
  for (const Case& c : cases) {
    kelvorra::PersistedState rec = sampleRecord();
    std::memset(rec.userName, 0, sizeof rec.userName);
    std::memcpy(rec.userName, c.saved, std::strlen(c.saved));
    Block b;
    b.magic().i32(1).f64(0).magic().i32(720).i32(440).record(rec);
    Kelvorra k{iplug::InstanceInfo{}};
    ASSERT_EQ(k.UnserializeState(b.c, 0), b.c.Size()) << c.what;
    EXPECT_STREQ(persistedOf(k).userName, c.want) << c.what;
    EXPECT_EQ(persistedOf(k).current.rmsDb, rec.current.rmsDb)
        << c.what << ": the rest of the record is kept";
    kelvorra::SavedState read;
    ASSERT_TRUE(kelvorra::readSavedState(b.c.GetData(), b.c.Size(), 0, read)) << c.what;
    EXPECT_EQ(read.nameDropped, *c.want == '\0') << c.what;
    // What the instance shows and saves again holds no byte of a dropped name.
    iplug::IByteChunk again;
    ASSERT_TRUE(k.SerializeState(again));
    EXPECT_STREQ(reinterpret_cast<const char*>(again.GetData()) + 68 + 56, c.want) << c.what;
  }
  // The whole 40 bytes without a terminator: the last byte is cut to 0, then the text is checked.
  kelvorra::PersistedState rec = sampleRecord();
  std::memset(rec.userName, 'a', sizeof rec.userName);
  rec.userName[37] = char(0xc3); // a two-byte character cut by the terminator
  rec.userName[38] = char(0xa9);
  Block b;
  b.magic().i32(1).f64(0).magic().i32(720).i32(440).record(rec);
  Kelvorra k{iplug::InstanceInfo{}};
  k.UnserializeState(b.c, 0);
  EXPECT_EQ(std::strlen(persistedOf(k).userName), 39u);
}

TEST(State, RandomBytesNeverCrashTheReader) {
  const unsigned seed = std::random_device{}();
  std::cout << "[ seed ] RandomBytesNeverCrashTheReader seed=" << seed << "\n";
  std::mt19937 rng(seed);
  Kelvorra k{iplug::InstanceInfo{}};
  iplug::IByteChunk good;
  k.SerializeState(good);
  for (int round = 0; round < 3000; ++round) {
    iplug::IByteChunk c;
    const int len = int(rng() % 400);
    std::vector<uint8_t> bytes(static_cast<size_t>(len));
    for (auto& b : bytes) b = uint8_t(rng());
    // Mostly start from a real block so the reader gets deep before meeting garbage.
    if (round % 2 == 0 && len > 0) std::memcpy(bytes.data(), good.GetData(), size_t(std::min(len, 68)));
    c.PutBytes(bytes.data(), len);
    const int pos = k.UnserializeState(c, 0);
    ASSERT_LE(pos, len) << "seed " << seed << " round " << round;
    const Snapshot snap = k.snapshot();
    ASSERT_LE(int(snap.mode), 2);
    ASSERT_LE(snap.name.size(), 39u);
    for (int j = 0; j < 5; ++j) {
      const iplug::IParam* p = k.GetParam(j);
      ASSERT_TRUE(p->Value() >= p->GetMin() && p->Value() <= p->GetMax()) << "seed " << seed;
    }
  }
}

}  // namespace
