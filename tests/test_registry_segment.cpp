// The registry segment as a wire format and the client that joins it: byte layout, creation,
// validation and replacement, slot claims, take-overs and release, the owner and mode check, the
// sequence boxes in the segment and the reader's view of live slots.
#include "plug_fixture.hpp"
#include "segment_fixture.hpp"
#include "stage/shm/OpenFailure.hpp"
#include "stage/shm/Registry.hpp"
#include "stage/shm/SegmentFile.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#ifdef _WIN32
#include <boost/interprocess/detail/shared_dir_helpers.hpp>
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <string>

namespace bip = boost::interprocess;
using namespace stage::shm;

namespace {

constexpr int64_t kNow = 1'700'000'000;

// Each test gets a segment of its own (named after the process's and the test's), so no test
// depends on what another left behind, even when one process runs them all.
struct Segment : test::SegmentPerTest {

  void removeSegment() { segfile::removeObject(name); }
};

// The segment as another process or module sees it: a plain mapping, no client, no slot.
struct RawSegment {
  bip::shared_memory_object shm;
  bip::mapped_region region;
  explicit RawSegment(const std::string& name)
      : shm(bip::open_only, name.c_str(), bip::read_write), region(shm, bip::read_write) {}
  uint8_t* base() const { return static_cast<uint8_t*>(region.get_address()); }
  Header* header() const { return headerOf(base()); }
  Slot* slot(int i) const { return slotOf(base(), i); }
#ifndef _WIN32
  int fd() const {
    return shm.get_mapping_handle().handle;
  }
#endif
};

// A valid segment with every slot free, made the way the first instance makes it.
void createValidSegment(int64_t now) {
  Client creator;
  ASSERT_TRUE(creator.open(now));
}

// Makes every slot look held by a live instance of another module (owner ids this module's
// table does not know), beaten at `beat`; the further segments are full of live ones for good.
void occupyAll(const RawSegment& seg, int64_t beat) {
  test::fillFurtherSegments(Client::segmentName(), kNow + 1000);
  for (int i = 0; i < kSlotCount; ++i) {
    if (Client::localIds()[size_t(i)] != 0) continue;
    store(seg.slot(i)->owner, uint64_t(0xF00D0000 + i));
    store(seg.slot(i)->heartbeat, beat);
  }
}

uint64_t readLE(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t k = 0; k < n; ++k) v |= uint64_t(p[k]) << (8 * k);
  return v;
}
void putLE(uint8_t* p, size_t n, uint64_t v) {
  for (size_t k = 0; k < n; ++k) p[k] = uint8_t(v >> (8 * k));
}
uint32_t bitsOf(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// ---- layout -------------------------------------------------------------------------------------

// Writes every field through the records and compares the whole buffer with an image built from
// the published offsets, so a moved field, a wrong width or a stray write into a reserved range
// all show. Values are distinct so that two swapped fields cannot pass.
TEST(SegmentLayout, FieldsLandAtTheirPublishedOffsetsLittleEndian) {
  alignas(8) static std::array<uint8_t, kSegmentSize> buf;
  alignas(8) static std::array<uint8_t, kSegmentSize> image;
  buf.fill(0);
  image.fill(0);
  ASSERT_EQ(kSegmentSize, 16512u);

  Header* h = headerOf(buf.data());
  h->magic = kMagic;
  h->headerVersion = kHeaderVersion;
  h->layoutVersion = kLayoutVersion;
  h->readyMagic = kMagic;
  h->lastBeat = 0x1122334455667788;
  h->captureAllGen = 0x0102030405060708;
  h->captureAllTime = -2;
  h->cancelAllGen = 0xA1;
  h->revertAllGen = 0xB2B3;
  h->revertAllTarget = 0xC4C5C6;
  h->revertAllRedo = 1;

  constexpr int kSlot = 2;
  Slot* s = slotOf(buf.data(), kSlot);
  s->owner = 0x0A0B0C0D0E0F1011;
  s->heartbeat = 1'700'000'123;
  s->command = mailboxWord(0x01020304, Cmd::SetMode, 2);
  s->lockCommand = mailboxWord(9, Cmd::Lock, 1);
  kelvorra::SlotStatus st{};
  std::memcpy(st.name, "Bass DI", 8);
  st.mode = 2;
  st.listening = 3;
  st.progress = 0.5f;
  st.hasResult = 4;
  st.soundClass = 5;
  st.targetKind = 6;
  st.rmsDb = -20.25f;
  st.peakDb = -3.5f;
  st.targetDb = -18.0f;
  st.gainDb = 2.25f;
  st.trimDb = -1.0f;
  st.peakHeld = 7;
  st.canRevert = 8;
  st.closeCall = 9;
  st.inLastAll = 10;
  st.onLastAllResult = 11;
  st.locked = 12;
  s->status.store(st);
  s->renameLock = 0x7E7D;
  s->renameGen = 0x7F;
  const char newName[40] = "Lead Vox";
  s->rename.store(newName);
  slotOf(buf.data(), 63)->owner = 0x6363;

  struct Field {
    size_t offset, size;
    uint64_t value;
  };
  const size_t so = 128 + 256 * kSlot;
  const Field fields[] = {
      {0, 4, 0x524B454C}, // bytes 4C 45 4B 52, checked below
      {4, 4, 1},
      {8, 4, 4},
      {12, 4, 0x524B454C},
      {16, 8, 0x1122334455667788},
      {64, 8, 0x0102030405060708},
      {72, 8, 0xFFFFFFFFFFFFFFFE},
      {80, 8, 0xA1},
      {88, 8, 0xB2B3},
      {96, 8, 0xC4C5C6},
      {104, 4, 1},
      {so + 0, 8, 0x0A0B0C0D0E0F1011},
      {so + 8, 8, 1'700'000'123},
      {so + 16, 8, 0x0102030400000102},
      {so + 24, 8, 0x0000000900000501},
      {so + 32, 8, 2}, // one completed store
      {so + 80, 4, 2},
      {so + 84, 4, 3},
      {so + 88, 4, bitsOf(0.5f)},
      {so + 92, 4, 4},
      {so + 96, 4, 5},
      {so + 100, 4, 6},
      {so + 104, 4, bitsOf(-20.25f)},
      {so + 108, 4, bitsOf(-3.5f)},
      {so + 112, 4, bitsOf(-18.0f)},
      {so + 116, 4, bitsOf(2.25f)},
      {so + 120, 4, bitsOf(-1.0f)},
      {so + 124, 4, 7},
      {so + 128, 4, 8},
      {so + 132, 4, 9},
      {so + 136, 4, 10},
      {so + 140, 4, 11},
      {so + 144, 4, 12},
      {so + 152, 8, 0x7E7D},
      {so + 160, 8, 0x7F},
      {so + 168, 8, 2},
      {128 + 256 * 63, 8, 0x6363},
  };
  for (const Field& f : fields) putLE(image.data() + f.offset, f.size, f.value);
  std::memcpy(image.data() + so + 40, "Bass DI", 7);
  std::memcpy(image.data() + so + 176, "Lead Vox", 8);

  for (const Field& f : fields)
    EXPECT_EQ(readLE(buf.data() + f.offset, f.size), f.value) << "field at offset " << f.offset;
  const uint8_t magicBytes[4] = {0x4C, 0x45, 0x4B, 0x52};
  EXPECT_EQ(std::memcmp(buf.data(), magicBytes, 4), 0);
  EXPECT_EQ(std::memcmp(buf.data() + 12, magicBytes, 4), 0);
  for (size_t i = 0; i < kSegmentSize; ++i)
    if (buf[i] != image[i]) {
      ADD_FAILURE() << "first difference at byte " << i << ": " << int(buf[i]) << " instead of "
                    << int(image[i]);
      break;
    }
}

TEST(SegmentLayout, MailboxWordBits) {
  struct Case {
    uint32_t sequence;
    Cmd cmd;
    uint8_t argument;
    uint64_t word;
  };
  const Case cases[] = {
      {0, Cmd::None, 0, 0},
      {1, Cmd::SetMode, 2, 0x0000000100000102},
      {7, Cmd::Revert, 0, 0x0000000700000400},
      {0xFFFFFFFF, Cmd::Lock, 1, 0xFFFFFFFF00000501},
      {0x80000000, Cmd::Capture, 0xFF, 0x80000000000002FF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mailboxWord(c.sequence, c.cmd, c.argument), c.word) << std::hex << c.word;
    EXPECT_EQ(mailboxSequence(c.word), c.sequence);
    EXPECT_EQ(mailboxCode(c.word), uint8_t(c.cmd));
    EXPECT_EQ(mailboxArgument(c.word), c.argument);
  }
}

// ---- creation and slots ------------------------------------------------------------------------

TEST_F(Segment, FirstOpenCreatesTheSegmentAndTakesSlotZero) {
  Client c;
  ASSERT_TRUE(c.open(kNow));
  EXPECT_TRUE(c.isOpen());
  EXPECT_EQ(c.slotIndex(), 0);
  EXPECT_NE(c.ownerId, 0u);
  EXPECT_EQ(Client::localIds()[0], c.ownerId);

  RawSegment seg(name);
  ASSERT_EQ(seg.region.get_size(), kSegmentSize);
  std::array<uint8_t, kSegmentSize> image{};
  putLE(&image[0], 4, kMagic);
  putLE(&image[4], 4, 1);
  putLE(&image[8], 4, 4);
  putLE(&image[12], 4, kMagic);
  putLE(&image[16], 8, uint64_t(kNow));
  putLE(&image[128], 8, c.ownerId);
  putLE(&image[136], 8, uint64_t(kNow));
  EXPECT_EQ(std::memcmp(seg.base(), image.data(), kSegmentSize), 0) << "anything else must be zero";

  EXPECT_TRUE(c.open(kNow + 5)) << "already open";
  EXPECT_EQ(c.slotIndex(), 0);
  Client second;
  ASSERT_TRUE(second.open(kNow));
  EXPECT_EQ(second.slotIndex(), 1);

  // Closing frees the slot but leaves its contents for the next claimer to reset.
  c.close();
  EXPECT_FALSE(c.isOpen());
  EXPECT_FALSE(c.mapped());
  EXPECT_EQ(c.slotIndex(), -1);
  EXPECT_EQ(c.ownerId, 0u);
  EXPECT_EQ(load(seg.slot(0)->owner), 0u);
  EXPECT_EQ(load(seg.slot(0)->heartbeat), kNow);
  EXPECT_EQ(Client::localIds()[0], 0u);
  EXPECT_EQ(Client::localIds()[1], second.ownerId);
}

// A client made where a closed one was, claiming in the same second, must not repeat its id:
// rows listed with the old id would otherwise reach the new owner.
TEST_F(Segment, EveryClaimGetsAnOwnerIdOfItsOwn) {
  std::optional<Client> c;
  c.emplace();
  ASSERT_TRUE(c->open(kNow));
  const uint64_t first = c->ownerId;
  c.reset();
  c.emplace();
  ASSERT_TRUE(c->open(kNow));
  EXPECT_EQ(c->slotIndex(), 0);
  EXPECT_NE(c->ownerId, first);
  EXPECT_NE(c->ownerId, 0u);
}

// A free slot wins over a stale one; the claim resets the status box and takes the mailboxes'
// current sequences, so nothing posted to the former owner runs for the new one.
TEST_F(Segment, FreeSlotsBeatStaleOnesAndAClaimStartsFromTheMailboxesItFinds) {
  createValidSegment(kNow);
  RawSegment seg(name);
  occupyAll(seg, kNow);
  Slot* stale = seg.slot(0);
  store(stale->heartbeat, kNow - 60);
  store(stale->status.seq, uint64_t(6));
  store(stale->command, mailboxWord(7, Cmd::SetMode, 2));
  store(stale->lockCommand, mailboxWord(3, Cmd::Lock, 1));
  store(stale->renameGen, uint64_t(4));
  store(seg.slot(5)->owner, uint64_t(0));
  store(seg.slot(9)->owner, uint64_t(0));

  Client first, second, third, fourth;
  ASSERT_TRUE(first.open(kNow));
  EXPECT_EQ(first.slotIndex(), 5);
  ASSERT_TRUE(second.open(kNow));
  EXPECT_EQ(second.slotIndex(), 9);
  ASSERT_TRUE(third.open(kNow)) << "the stale slot of another module is taken once nothing is free";
  EXPECT_EQ(third.slotIndex(), 0);
  EXPECT_EQ(load(stale->owner), third.ownerId);
  EXPECT_EQ(load(stale->heartbeat), kNow);
  EXPECT_EQ(load(stale->status.seq), 0u);
  EXPECT_EQ(third.seenCommand, 7u);
  EXPECT_EQ(third.seenLock, 3u);
  EXPECT_EQ(third.seenRename, 4u);
  EXPECT_FALSE(fourth.open(kNow));
  EXPECT_FALSE(fourth.mapped());
}

TEST_F(Segment, AStaleSlotIsTakenOnlyWhenItsHeartbeatIsOlderThanTenSeconds) {
  struct Case {
    int64_t age;
    bool taken;
  };
  for (const Case& c : {Case{10, false}, Case{11, true}}) {
    SCOPED_TRACE(c.age);
    removeSegment();
    createValidSegment(kNow);
    RawSegment seg(name);
    occupyAll(seg, kNow);
    store(seg.slot(3)->heartbeat, kNow - c.age);
    Client client;
    EXPECT_EQ(client.open(kNow), c.taken);
    EXPECT_EQ(client.slotIndex(), c.taken ? 3 : -1);
    EXPECT_EQ(load(seg.slot(3)->owner), c.taken ? client.ownerId : uint64_t(0xF00D0003));
  }
}

// Instances of one module never take each other's slots, however stale: a host that has been
// loading a project without idle calls keeps its instances' slots.
TEST_F(Segment, ASlotOfThisModuleIsNeverTakenOverEvenWhenStale) {
  Client held;
  ASSERT_TRUE(held.open(kNow));
  RawSegment seg(name);
  occupyAll(seg, kNow + 15);

  Client late;
  EXPECT_FALSE(late.open(kNow + 15));
  EXPECT_EQ(load(seg.slot(0)->owner), held.ownerId);

  store(seg.slot(7)->heartbeat, kNow + 15 - 11); // another module's stale slot
  ASSERT_TRUE(late.open(kNow + 15));
  EXPECT_EQ(late.slotIndex(), 7);
}

TEST_F(Segment, AllSixtyFourSlotsLiveAndNoRoomBeyondMeansTheNextOpenFails) {
  std::array<Client, kSlotCount> clients;
  for (int i = 0; i < kSlotCount; ++i) {
    ASSERT_TRUE(clients[size_t(i)].open(kNow));
    EXPECT_EQ(clients[size_t(i)].slotIndex(), i);
  }
  test::fillFurtherSegments(name, kNow + 1000);
  Client extra;
  EXPECT_FALSE(extra.open(kNow));
  EXPECT_FALSE(extra.open(kNow + 60)) << "stale, but all of this module";
  EXPECT_FALSE(extra.isOpen());
  EXPECT_FALSE(extra.mapped());
  EXPECT_EQ(extra.slotIndex(), -1);

  clients[17].close();
  ASSERT_TRUE(extra.open(kNow));
  EXPECT_EQ(extra.slotIndex(), 17);
  extra.close();
  for (Client& c : clients) c.close();
}

// Another module's instance takes the slot over: the former owner's next upkeep leaves the slot
// exactly as the new owner wrote it, and the one after that claims a slot again.
TEST_F(Segment, TheFormerOwnerGivesATakenSlotUpUntouchedAndClaimsAgainNextTick) {
  Client a;
  ASSERT_TRUE(a.open(kNow));
  RawSegment seg(name);
  occupyAll(seg, kNow + 11);
  const uint64_t otherModule = 0xABCDEF12;
  uint64_t expected = a.ownerId;
  ASSERT_TRUE(word(seg.slot(0)->owner).compare_exchange_strong(expected, otherModule));
  store(seg.slot(0)->heartbeat, kNow + 11);
  store(seg.header()->lastBeat, kNow + 11);

  a.upkeep(kNow + 12);
  EXPECT_TRUE(a.isOpen());
  EXPECT_EQ(a.slotIndex(), -1);
  EXPECT_EQ(Client::localIds()[0], 0u);
  EXPECT_EQ(load(seg.slot(0)->owner), otherModule);
  EXPECT_EQ(load(seg.slot(0)->heartbeat), kNow + 11) << "the new owner's slot is not beaten";
  EXPECT_EQ(load(seg.header()->lastBeat), kNow + 11);

  a.upkeep(kNow + 13); // nothing free or stale yet
  EXPECT_EQ(a.slotIndex(), -1);

  store(seg.slot(20)->owner, uint64_t(0));
  a.upkeep(kNow + 14);
  EXPECT_EQ(a.slotIndex(), 20);
  EXPECT_EQ(load(seg.slot(20)->owner), a.ownerId);
  EXPECT_EQ(load(seg.slot(20)->heartbeat), kNow + 14) << "claimed and beaten in the same upkeep";
  EXPECT_EQ(load(seg.header()->lastBeat), kNow + 14);
  EXPECT_EQ(Client::localIds()[20], a.ownerId);

  a.upkeep(kNow + 15);
  EXPECT_EQ(load(seg.slot(20)->heartbeat), kNow + 15);
}

TEST_F(Segment, CloseAfterATakeOverLeavesTheNewOwnerInPlace) {
  Client a;
  ASSERT_TRUE(a.open(kNow));
  RawSegment seg(name);
  occupyAll(seg, kNow + 11);
  // Forget that a belongs to this module, so that b may take its stale slot as another module would.
  Client::localIds()[0] = 0;
  Client b;
  ASSERT_TRUE(b.open(kNow + 11));
  ASSERT_EQ(b.slotIndex(), 0);

  a.close();
  EXPECT_EQ(load(seg.slot(0)->owner), b.ownerId);
  EXPECT_EQ(Client::localIds()[0], b.ownerId);
  EXPECT_EQ(a.slotIndex(), -1);
  EXPECT_FALSE(a.mapped());

  b.upkeep(kNow + 12);
  EXPECT_EQ(b.slotIndex(), 0);
  EXPECT_EQ(load(seg.slot(0)->heartbeat), kNow + 12);
}

// ---- validation and replacement ----------------------------------------------------------------

// Gives the named object's file the given age (seconds; negative: dated ahead).
void ageFile(const std::string& name, int64_t seconds) {
#ifdef _WIN32
  std::string path;
  bip::ipcdetail::shared_filepath(name.c_str(), path);
  HANDLE file = ::CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // Windows file times count 100 ns since 1601.
  const int64_t t = (segfile::wallClockNs() / 1'000'000'000 - seconds) * 10'000'000 + 116444736000000000LL;
  const FILETIME ft{DWORD(uint64_t(t)), DWORD(uint64_t(t) >> 32)};
  EXPECT_TRUE(::SetFileTime(file, nullptr, &ft, &ft));
  ::CloseHandle(file);
#else
  const int fd = ::open(("/dev/shm/" + name).c_str(), O_RDWR | O_NOFOLLOW);
  ASSERT_GE(fd, 0);
  const int64_t t = segfile::wallClockNs() / 1'000'000'000 - seconds;
  const struct timespec times[2] = {{time_t(t), 0}, {time_t(t), 0}};
  EXPECT_EQ(::futimens(fd, times), 0);
  ::close(fd);
#endif
}

// Segments left behind by a creator that died, or by a build of another layout, are replaced only
// when nobody has beaten them for more than 30 s and their header version says how to read that;
// one that never became ready is also replaced once its file is older than any creator at work.
TEST_F(Segment, BrokenOrForeignSegmentsAreReplacedOnlyByTheRules) {
  struct Case {
    const char* what;
    size_t size;
    uint32_t magic, headerVersion, layoutVersion, readyMagic;
    int64_t lastBeat;
    bool replaced;
    int64_t fileAge = 0; // seconds since the file was last written; 0 = just now
  };
  const Case cases[] = {
      {"no magic, never beaten, file untouched for 2 s", kSegmentSize, 0, 0, 0, 0, 0, true, 2},
      {"no magic, never beaten, file dated a day ahead", kSegmentSize, 0, 0, 0, 0, 0, true, -86400},
      {"zero-length, file untouched for 2 s", 0, 0, 0, 0, 0, 0, true, 2},
      {"shorter than 64 bytes, file untouched for 2 s", 32, 0, 0, 0, 0, 0, true, 2},
      {"layout 4, shorter than its slots, file untouched for 2 s", 1024, kMagic, 1, 4, kMagic, kNow, true, 2},
      {"layout 4, ready mark never written, file untouched for 2 s", kSegmentSize, kMagic, 1, 4, 0, kNow,
       true, 2},
      {"layout 3 of header version 2, file untouched for a day", kSegmentSize, kMagic, 2, 3, kMagic, kNow,
       false, 86400},
      {"layout 3, beaten 20 s ago, file untouched for a day", kSegmentSize, kMagic, 1, 3, kMagic, kNow - 20,
       false, 86400},
      {"no magic, untouched for 31 s", kSegmentSize, 0, 0, 0, 0, kNow - 31, true},
      {"no magic, untouched for exactly 30 s", kSegmentSize, 0, 0, 0, 0, kNow - 30, false},
      {"no magic, never beaten", kSegmentSize, 0, 0, 0, 0, 0, false},
      {"layout 3, beaten 20 s ago", kSegmentSize, kMagic, 1, 3, kMagic, kNow - 20, false},
      {"layout 3, beaten exactly 30 s ago", kSegmentSize, kMagic, 1, 3, kMagic, kNow - 30, false},
      {"layout 3, beaten 40 s ago", kSegmentSize, kMagic, 1, 3, kMagic, kNow - 40, true},
      {"layout 3 of header version 2", kSegmentSize, kMagic, 2, 3, kMagic, kNow - 100000, false},
      {"layout 4, shorter than its slots", 1024, kMagic, 1, 4, kMagic, kNow - 100000, false},
      {"layout 4, ready mark never written", kSegmentSize, kMagic, 1, 4, 0, kNow - 100000, false},
      {"shorter than 64 bytes", 32, 0, 0, 0, 0, kNow - 100000, false},
  };
  constexpr size_t kMarker = 128 + 256 * 10; // slot 10's owner word
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    removeSegment();
    std::array<uint8_t, kHeaderSize> header{};
    {
      bip::shared_memory_object made(bip::create_only, name.c_str(), bip::read_write);
      made.truncate(bip::offset_t(c.size));
      if (c.size > 0) {
        bip::mapped_region map(made, bip::read_write);
        putLE(&header[0], 4, c.magic);
        putLE(&header[4], 4, c.headerVersion);
        putLE(&header[8], 4, c.layoutVersion);
        putLE(&header[12], 4, c.readyMagic);
        putLE(&header[16], 8, uint64_t(c.lastBeat));
        auto* bytes = static_cast<uint8_t*>(map.get_address());
        std::memcpy(bytes, header.data(), std::min(c.size, kHeaderSize));
        if (c.size > kMarker + 8) putLE(bytes + kMarker, 8, 0x5EED);
      }
    }
    if (c.fileAge != 0) ageFile(name, c.fileAge);

    Client client;
    EXPECT_EQ(client.open(kNow), c.replaced);
    RawSegment seg(name);
    if (c.replaced) {
      ASSERT_EQ(seg.region.get_size(), kSegmentSize);
      EXPECT_EQ(load(seg.header()->magic), kMagic);
      EXPECT_EQ(load(seg.header()->readyMagic), kMagic);
      EXPECT_EQ(load(seg.header()->headerVersion), 1u);
      EXPECT_EQ(load(seg.header()->layoutVersion), 4u);
      EXPECT_EQ(load(seg.header()->lastBeat), kNow);
      EXPECT_EQ(readLE(seg.base() + kMarker, 8), 0u) << "a fresh segment";
      EXPECT_EQ(client.slotIndex(), 0);
    } else {
      EXPECT_FALSE(client.isOpen());
      EXPECT_FALSE(client.mapped());
      EXPECT_EQ(client.slotIndex(), -1);
      ASSERT_EQ(seg.region.get_size(), c.size) << "left alone";
      EXPECT_EQ(std::memcmp(seg.base(), header.data(), std::min(c.size, kHeaderSize)), 0);
      if (c.size > kMarker + 8) {
        EXPECT_EQ(readLE(seg.base() + kMarker, 8), 0x5EEDu);
      }
    }
  }
}

#ifndef _WIN32 // FIFOs, links and directories in /dev/shm
// Whatever else sits under the name (a FIFO, a link to a segment, a directory) is never opened
// through, never waited on and never removed: the instance works alone.
TEST_F(Segment, OnlyAPlainFileUnderTheNameIsEverJoined) {
  const std::string path = "/dev/shm/" + name;
  const std::string target = name + "_target";
  struct Case {
    const char* what;
    std::function<bool()> make;
  };
  const Case cases[] = {
      {"a FIFO", [&] { return ::mkfifo(path.c_str(), 0600) == 0; }},
      {"a link to a valid segment",
       [&] {
         Client::setSegmentNameForTests(target);
         createValidSegment(kNow);
         Client::setSegmentNameForTests(name);
         return ::symlink(("/dev/shm/" + target).c_str(), path.c_str()) == 0;
       }},
      {"a directory", [&] { return ::mkdir(path.c_str(), 0700) == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.make());
    const auto start = std::chrono::steady_clock::now();
    Client client;
    EXPECT_FALSE(client.open(kNow));
    EXPECT_FALSE(client.mapped());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << "left where it was";
    ::unlink(path.c_str());
    ::rmdir(path.c_str());
  }
  bip::shared_memory_object::remove(target.c_str());
}
#endif

#ifndef _WIN32 // Windows refuses to truncate a mapped file
// Between a reader's size check and its access the object can still be truncated. The page lost
// that way reads as zeros instead of ending the process, and the tick's check then sees the change.
TEST_F(Segment, APageLostToATruncationReadsAsZerosAndTheObjectCountsAsChanged) {
  Client client;
  ASSERT_TRUE(client.open(kNow));
  ASSERT_TRUE(client.segmentIntact());
  Header* h = client.header(); // unchecked on purpose: the access the check could not cover
  ASSERT_EQ(load(h->magic), kMagic);
  const uint64_t before = segfile::absorbedFaults();
  {
    RawSegment seg(name);
    ASSERT_EQ(::ftruncate(seg.fd(), 0), 0);
  }
  EXPECT_EQ(load(h->magic), 0u);
  store(h->lastBeat, kNow); // writes land in a private page, not in anyone's segment
  EXPECT_EQ(segfile::absorbedFaults(), before + 1);
  EXPECT_FALSE(client.view()) << "readers see nothing";
  EXPECT_FALSE(client.segmentIntact());
  LiveSlot rows[kMaxInstances];
  EXPECT_EQ(readLiveSlots(client, kNow, rows), 0);
  client.close();
  EXPECT_EQ(segfile::ofName(name).size, 0u) << "nothing of ours reached the file";
}
#endif

// (Not on Windows: under Wine each look at the file takes milliseconds and a new file can reuse a
// removed one's id; the bounds and the identity check of this test are /dev/shm's.)
#ifndef _WIN32
// The calling thread's CPU time and context switches: voluntary ones are its own pauses,
// involuntary ones the scheduler's.
struct ThreadCost {
  std::chrono::nanoseconds cpu{};
  long pauses = 0;
  long involuntarySwitches = 0;
  static ThreadCost now() {
    ThreadCost c;
    struct timespec ts {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    c.cpu = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    struct rusage ru {};
    ::getrusage(RUSAGE_THREAD, &ru);
    c.pauses = ru.ru_nvcsw;
    c.involuntarySwitches = ru.ru_nivcsw;
    return c;
  }
  ThreadCost operator-(const ThreadCost& o) const {
    return {cpu - o.cpu, pauses - o.pauses, involuntarySwitches - o.involuntarySwitches};
  }
};

// A creator killed between making the object and writing its magic leaves it zero-filled or
// empty. A host loading 16 instances must neither stall on it (each attempt may wait a few
// milliseconds at most, and one instance's look spares the others theirs) nor stay apart from the
// machine for good: the object is replaced once its file is older than any creator at work.
TEST_F(Segment, AHalfMadeSegmentNeitherStallsTheHostNorOutlivesItsBound) {
  using Steady = std::chrono::steady_clock;
  constexpr int kInstances = 16;
  constexpr auto kIdleLimit = std::chrono::milliseconds(20);
  const int64_t bound = Client::kUnreadyReplaceNs;
  struct Case {
    const char* what;
    size_t size;
    int64_t fileAge; // seconds; 0 = made just now
  };
  const Case cases[] = {
      {"zero-filled, made just now", kSegmentSize, 0},
      {"zero-length, made just now", 0, 0},
      {"zero-filled, untouched for 5 s", kSegmentSize, 5},
      {"zero-length, untouched for 5 s", 0, 5},
  };
  // What loading 16 instances costs this build on this machine with a healthy segment: the
  // half-made one may add a few milliseconds of looking, not a wait per instance.
  const auto loadSixteen = [] {
    std::vector<std::unique_ptr<test::PlugHost>> hosts;
    for (int i = 0; i < kInstances; ++i) hosts.push_back(std::make_unique<test::PlugHost>());
    return hosts;
  };
  Steady::duration healthyLoad{};
  ThreadCost healthyCost;
  {
    removeSegment();
    const ThreadCost before = ThreadCost::now();
    const auto start = Steady::now();
    auto hosts = loadSixteen();
    healthyLoad = Steady::now() - start;
    healthyCost = ThreadCost::now() - before;
    for (auto& h : hosts) ASSERT_TRUE(h->k.client.isOpen());
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    removeSegment();
    {
      bip::shared_memory_object made(bip::create_only, name.c_str(), bip::read_write);
      made.truncate(bip::offset_t(c.size));
    }
    if (c.fileAge != 0) ageFile(name, c.fileAge);
    const segfile::Facts half = segfile::ofName(name);
    ASSERT_TRUE(half.exists);

    const ThreadCost before = ThreadCost::now();
    const auto start = Steady::now();
    std::vector<std::unique_ptr<test::PlugHost>> hosts = loadSixteen();
    const Steady::duration loaded = Steady::now() - start;
    const ThreadCost loadCost = ThreadCost::now() - before;
    // Longer only while the scheduler took the core away: neither more computing nor more than
    // a few pauses beyond the healthy load's (waiting per instance is a pause each).
    constexpr auto kLoadMargin = std::chrono::milliseconds(200);
    const bool loadPreempted = loadCost.involuntarySwitches > 0 &&
                               loadCost.cpu < healthyCost.cpu + kLoadMargin &&
                               loadCost.pauses <= healthyCost.pauses + 20;
    EXPECT_TRUE(loaded < healthyLoad + kLoadMargin || loadPreempted)
        << "16 instances load as fast as on a healthy segment ("
        << std::chrono::duration_cast<std::chrono::milliseconds>(healthyLoad).count() << " ms, now "
        << std::chrono::duration_cast<std::chrono::milliseconds>(loaded).count() << " ms, " << loadCost.pauses
        << " pauses against " << healthyCost.pauses << ")";
    int openAfterLoad = 0;
    for (auto& h : hosts) openAfterLoad += h->k.client.isOpen() ? 1 : 0;
    // An old one is replaced by the first instance's own attempt; a new one is left to its creator.
    EXPECT_EQ(openAfterLoad, c.fileAge != 0 ? kInstances : 0);

    // Idle calls every 20 ms, as a host makes them, until every instance has joined. A call is
    // only excused its length when the scheduler took the core away meanwhile (a loaded machine,
    // a sanitizer build) and the call itself neither computed nor paused for longer.
    Steady::duration longest{};
    int excused = 0, calls = 0;
    int64_t joinedAtNs = openAfterLoad > 0 ? segfile::wallClockNs() : 0;
    int roundsPastBound = 0; // idle rounds begun once the file was old enough to replace
    const int64_t giveUpNs = std::max(half.modifiedNs, segfile::wallClockNs()) + bound + 3'000'000'000;
    while (segfile::wallClockNs() < giveUpNs) {
      if (segfile::wallClockNs() - half.modifiedNs > bound) ++roundsPastBound;
      int open = 0;
      for (auto& h : hosts) {
        const ThreadCost before = ThreadCost::now();
        const auto t = Steady::now();
        h->k.OnIdle();
        ++calls;
        const Steady::duration took = Steady::now() - t;
        const ThreadCost cost = ThreadCost::now() - before;
        const bool preempted = cost.involuntarySwitches > 0 && cost.cpu < kIdleLimit && cost.pauses <= 10;
        if (took >= kIdleLimit && preempted)
          ++excused;
        else
          longest = std::max(longest, took);
        open += h->k.client.isOpen() ? 1 : 0;
      }
      if (open > 0 && joinedAtNs == 0) joinedAtNs = segfile::wallClockNs();
      if (open == kInstances) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_LT(longest, kIdleLimit) << "longest idle call "
                                   << std::chrono::duration_cast<std::chrono::microseconds>(longest).count()
                                   << " us";
    // Only a loaded machine's share of them: a machine that preempts most calls proves nothing.
    EXPECT_TRUE(excused < 16 || excused * 2 < calls)
        << excused << " of " << calls << " calls excused for preemption";
    for (auto& h : hosts) EXPECT_TRUE(h->k.client.isOpen());
    ASSERT_NE(joinedAtNs, 0) << "never replaced";
    if (c.fileAge == 0) {
      EXPECT_GT(joinedAtNs - half.modifiedNs, bound) << "replaced while its creator could still be at work";
      // The first idle round past the bound replaces it, or one a module's 100 ms quiet after
      // its last look allows: later than a second only when the rounds themselves came late.
      EXPECT_TRUE(joinedAtNs - half.modifiedNs < bound + 1'000'000'000 || roundsPastBound <= 10)
          << "replaced late: " << (joinedAtNs - half.modifiedNs) / 1'000'000
          << " ms after its file was made, " << roundsPastBound << " idle rounds past the bound";
    }
    const segfile::Facts now = segfile::ofName(name);
    EXPECT_FALSE(segfile::sameObject(now, half)) << "a new object under the name";
    EXPECT_EQ(now.size, kSegmentSize);
    // All of them in that one segment, each in a slot of its own.
    std::vector<int> slots;
    for (auto& h : hosts) {
      EXPECT_TRUE(segfile::sameObject(segfile::ofHandle(h->k.client.shm.get_mapping_handle().handle), now));
      slots.push_back(h->k.client.slotIndex());
    }
    std::sort(slots.begin(), slots.end());
    EXPECT_EQ(std::unique(slots.begin(), slots.end()), slots.end());
    EXPECT_GE(slots.front(), 0);
  }
}
#endif

// A further segment is removed by whoever frees its last slot, and only then: it is sealed slot by
// slot first, so a slot held elsewhere keeps it (the seal undone), and a slot a remover left
// sealed is neither claimed nor listed.
TEST_F(Segment, AFurtherSegmentIsRemovedOnlyWhenEverySlotIsFreeAndSealedFirst) {
  createValidSegment(kNow);
  {
    RawSegment seg(name);
    for (int i = 0; i < kSlotCount; ++i) {
      store(seg.slot(i)->owner, uint64_t(0xF00D0000 + i));
      store(seg.slot(i)->heartbeat, kNow + 1000);
    }
  }
  const std::string further = segments::nameOf(name, 1);
  Client a;
  ASSERT_TRUE(a.open(kNow));
  ASSERT_EQ(a.slotIndex(), kSlotCount);
  store(a.slotAt(kSlotCount + 1)->owner, segments::kSealedOwner); // a remover that died mid-way
  store(a.slotAt(kSlotCount + 1)->heartbeat, kNow - 600);
  Client b;
  ASSERT_TRUE(b.open(kNow));
  EXPECT_EQ(b.slotIndex(), kSlotCount + 2) << "a sealed slot is neither free nor stale";
  {
    LiveSlot rows[kMaxInstances];
    EXPECT_EQ(readLiveSlots(b, kNow, rows), 0) << "nothing published yet";
  }
  // Held by an instance of another process: closing every client here keeps the segment, and no
  // slot stays sealed.
  store(a.slotAt(kSlotCount + 40)->owner, uint64_t(0xABCD));
  store(a.slotAt(kSlotCount + 40)->heartbeat, kNow);
  b.close();
  a.close();
  ASSERT_TRUE(segfile::ofName(further).exists) << "removed under a live slot";
  {
    RawSegment seg(further);
    for (int i = 0; i < kSlotCount; ++i) {
      const uint64_t owner = load(seg.slot(i)->owner);
      EXPECT_TRUE(owner == 0 || i == 1 || i == 40) << "slot " << i << " left as " << std::hex << owner;
    }
    store(seg.slot(40)->owner, uint64_t(0)); // that instance leaves without removing
  }
  Client c;
  ASSERT_TRUE(c.open(kNow));
  EXPECT_EQ(c.slotIndex(), kSlotCount);
  c.close();
  EXPECT_FALSE(segfile::ofName(further).exists) << "the last one out removes it";
}

// A seal whose remover died mid-way goes stale like a slot whose instance died: it is claimed
// again once no free slot is left, while a fresh seal (a remover at work) never is.
TEST_F(Segment, AStaleSealIsClaimedAgainAndAFreshOneIsNot) {
  createValidSegment(kNow);
  {
    RawSegment seg(name);
    for (int i = 0; i < kSlotCount; ++i) {
      store(seg.slot(i)->owner, uint64_t(0xF00D0000 + i));
      store(seg.slot(i)->heartbeat, kNow + 1000);
    }
  }
  Client a;
  ASSERT_TRUE(a.open(kNow));
  ASSERT_EQ(a.slotIndex(), kSlotCount);
  for (int i = kSlotCount + 1; i < 2 * kSlotCount; ++i) {
    store(a.slotAt(i)->owner, uint64_t(0xBEEF0000 + i));
    store(a.slotAt(i)->heartbeat, kNow + 1000);
  }
  store(a.slotAt(kSlotCount + 1)->owner, segments::kSealedOwner);
  store(a.slotAt(kSlotCount + 1)->heartbeat, kNow);
  store(a.slotAt(kSlotCount + 2)->owner, segments::kSealedOwner);
  store(a.slotAt(kSlotCount + 2)->heartbeat, kNow - 600);
  Client b;
  ASSERT_TRUE(b.open(kNow));
  EXPECT_EQ(b.slotIndex(), kSlotCount + 2) << "the stale seal is taken";
  Client c;
  ASSERT_TRUE(c.open(kNow));
  EXPECT_EQ(c.slotIndex(), 2 * kSlotCount) << "the fresh seal is left; the next segment is made";
  c.close();
  b.close();
  a.close();
}

#ifndef _WIN32
// A further segment meets what the first one may meet: cut short, removed, its header overwritten
// in place, replaced by a half-made object or by a FIFO. The instance in it never faults or
// hangs, leaves it, and holds a listed slot again within a second or so: in a new segment under
// that name or, while the name holds something unusable, in the next one. A segment cut short
// or damaged in place is removed by the instance that finds it so, and nothing of ours is left
// once the instance has gone.
TEST_F(Segment, AnInstanceInAFurtherSegmentSurvivesItsTruncationRemovalDamageOrForgery) {
  const std::string further = segments::nameOf(name, 1);
  const std::string path = "/dev/shm/" + further;
  struct Case {
    const char* what;
    std::function<void()> harm;
    int slotAfter; // 64: a new segment under the name; 128: the next one, the name being unusable
  };
  const Case cases[] = {
      {"truncated to nothing", [&] { ASSERT_EQ(::truncate(path.c_str(), 0), 0); }, kSlotCount},
      {"cut below its layout",
       [&] { ASSERT_EQ(::truncate(path.c_str(), off_t(kSegmentSize - kSlotSize)), 0); }, kSlotCount},
      {"removed", [&] { ASSERT_TRUE(segfile::removeObject(further)); }, kSlotCount},
      {"header overwritten in place",
       [&] {
         RawSegment seg(further);
         for (size_t i = 0; i < kHeaderSize; ++i) seg.base()[i] = uint8_t(0xA5 ^ (i * 37));
       },
       kSlotCount},
      {"replaced by a half-made one",
       [&] {
         segfile::removeObject(further);
         bip::shared_memory_object made(bip::create_only, further.c_str(), bip::read_write);
         made.truncate(bip::offset_t(kSegmentSize));
       },
       2 * kSlotCount},
      {"replaced by a FIFO",
       [&] {
         segfile::removeObject(further);
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
       },
       2 * kSlotCount},
      {"replaced by a link to the first segment",
       [&] {
         segfile::removeObject(further);
         ASSERT_EQ(::symlink(("/dev/shm/" + name).c_str(), path.c_str()), 0);
       },
       2 * kSlotCount},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    removeSegment();
    test::removeFurtherSegments(name);
    const int64_t now = int64_t(std::time(nullptr));
    createValidSegment(now);
    {
      RawSegment seg(name);
      for (int i = 0; i < kSlotCount; ++i) { // the first segment held by live instances elsewhere
        store(seg.slot(i)->owner, uint64_t(0xF00D0000 + i));
        store(seg.slot(i)->heartbeat, now + 1000);
      }
    }
    test::PlugHost h;
    h.k.runRemote(now);
    ASSERT_EQ(h.k.client.slotIndex(), kSlotCount) << "the first slot beside the full first segment";
    const uint64_t faults = segfile::absorbedFaults();
    // The instance's open editor lists the rows meanwhile, on a thread of its own, while the main
    // thread leaves the segment and maps another.
    std::atomic<bool> editorStop{false};
    std::thread editor([&] {
      std::vector<LiveSlot> listed(kMaxInstances);
      while (!editorStop.load()) {
        const int n = readLiveSlots(h.k.client, int64_t(std::time(nullptr)), listed.data(), Busy::List);
        for (int r = 0; r < n; ++r) ASSERT_LT(strnlen(listed[size_t(r)].status.name, 40), 40u);
        std::this_thread::yield();
      }
    });
    c.harm();
    bool back = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    std::vector<LiveSlot> rows(kMaxInstances);
    int slot = -1;
    while (!back && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const int64_t t = int64_t(std::time(nullptr));
      h.k.runRemote(t);
      slot = h.k.client.slotIndex();
      const int n = readLiveSlots(h.k.client, t, rows.data());
      back = h.k.client.ownsSlot() && slot >= kSlotCount && n == 1 && rows[0].slot == slot;
    }
    editorStop = true;
    editor.join();
    EXPECT_TRUE(back) << "no listed slot again; slot " << slot;
    EXPECT_EQ(slot, c.slotAfter);
    EXPECT_LE(segfile::absorbedFaults() - faults, 4u);
    h.plug.reset();
    // Whoever frees the last slot of a further segment removes it; what is no segment stays.
    for (int k = 1; k < kMaxSegments; ++k) {
      const segfile::Facts left = segfile::ofName(segments::nameOf(name, k));
      EXPECT_TRUE(!left.exists || !left.regular || left.size < kSegmentSize || k == 1)
          << "segment " << k + 1 << " outlived its last instance";
    }
    if (c.slotAfter == kSlotCount) {
      EXPECT_FALSE(segfile::ofName(further).exists) << "left behind";
    }
    ::unlink(path.c_str());
  }
}
#endif

#ifndef _WIN32 // owners and modes of POSIX shared memory
// A further segment of another user (or one others may write) is refused like the first one: with
// no other room the instance works alone; given back, it is joined.
TEST_F(Segment, AFurtherSegmentAnotherUserCouldWriteIsNeverJoined) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a segment to another user needs root";
  createValidSegment(kNow);
  {
    RawSegment seg(name);
    for (int i = 0; i < kSlotCount; ++i) {
      store(seg.slot(i)->owner, uint64_t(0xF00D0000 + i));
      store(seg.slot(i)->heartbeat, kNow + 1000);
    }
  }
  test::fillFurtherSegments(name, kNow + 1000);
  const std::string path = "/dev/shm/" + segments::nameOf(name, 1);
  {
    RawSegment seg(segments::nameOf(name, 1));
    for (int i = 0; i < kSlotCount; ++i) store(seg.slot(i)->owner, uint64_t(0));
  }
  struct Case {
    const char* what;
    uid_t uid;
    mode_t mode;
  };
  for (const Case& c : {Case{"another user's", 65534, 0644}, Case{"writable by the group", 0, 0664},
                        Case{"writable by everyone", 0, 0606}}) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::chown(path.c_str(), c.uid, c.uid), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    Client refused;
    EXPECT_FALSE(refused.open(kNow)) << "joined " << refused.slotIndex();
  }
  ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  Client joined;
  ASSERT_TRUE(joined.open(kNow));
  EXPECT_EQ(joined.slotIndex(), kSlotCount);
  joined.close();
}

// Any local user can create the named object first. As root the test can give a segment away
// or open it to everyone; the instance must refuse it, work alone, and keep retrying every 2 s.
TEST_F(Segment, ASegmentAnotherUserCouldWriteIsRefusedAndTheInstanceWorksAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a segment to another user needs root";
  struct Case {
    const char* what;
    uid_t owner;
    mode_t mode;
  };
  const Case cases[] = {
      {"owned by another user", 65534, 0644},
      {"writable by everyone", 0, 0666},
      {"writable by the group", 0, 0664},
  };
  const int64_t t0 = int64_t(std::time(nullptr));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    removeSegment();
    createValidSegment(t0);
    RawSegment seg(name);
    ASSERT_EQ(::fchown(seg.fd(), c.owner, gid_t(-1)), 0);
    ASSERT_EQ(::fchmod(seg.fd(), c.mode), 0);

    Client client;
    EXPECT_FALSE(client.open(t0));
    EXPECT_FALSE(client.mapped());

    test::PlugHost h;
    Kelvorra& k = h.k;
    EXPECT_FALSE(k.client.isOpen());
    EXPECT_EQ(k.displayName(), "This instance");
    h.block(480, test::sine(-20));
    for (int i = 0; i < 480; ++i) ASSERT_EQ(h.out[0][size_t(i)], h.in[0][size_t(i)]) << "unity gain, alone";
    k.requestCapture();
    for (int i = 0; i < 500 && !k.pendingReady; ++i) h.block(960, test::sine(-20));
    k.commitPending();
    EXPECT_TRUE(k.snapshot().result.ok) << "captures alone";

    k.runRemote(t0); // the constructor's attempt set no wait: this tick retries at once
    EXPECT_FALSE(k.client.isOpen());
    EXPECT_EQ(k.nextOpenAttempt, t0 + 2);
    struct stat st {};
    ASSERT_EQ(::fstat(seg.fd(), &st), 0);
    EXPECT_EQ(st.st_uid, c.owner) << "a refused segment is never removed";
    EXPECT_EQ(st.st_mode & 0777, c.mode);

    // Made trustworthy again, it is joined at the next attempt, not before.
    ASSERT_EQ(::fchown(seg.fd(), 0, gid_t(-1)), 0);
    ASSERT_EQ(::fchmod(seg.fd(), 0644), 0);
    k.runRemote(t0 + 1);
    EXPECT_FALSE(k.client.isOpen());
    k.runRemote(t0 + 2);
    EXPECT_TRUE(k.client.isOpen());
    EXPECT_EQ(k.nextOpenAttempt, t0 + 4);
    EXPECT_EQ(k.displayName(), "Instance 1");
  }
}
#endif

// ---- boxes and readers -------------------------------------------------------------------------

TEST_F(Segment, SeqBoxesInTheSegmentFailOnNothingStoredAndOnAWriteThatNeverEnds) {
  Client c;
  ASSERT_TRUE(c.open(kNow));
  Slot* s = c.slotAt(40);
  kelvorra::SlotStatus st{};
  char text[40];
  EXPECT_FALSE(s->status.tryLoad(st));
  EXPECT_FALSE(s->rename.tryLoad(text));

  s->status.store(st);
  ASSERT_TRUE(s->status.tryLoad(st));
  store(s->status.seq, uint64_t(3)); // a writer stopped between its two sequence stores
  EXPECT_FALSE(s->status.tryLoad(st));
  store(s->rename.seq, uint64_t(1));
  EXPECT_FALSE(s->rename.tryLoad(text));
}

TEST_F(Segment, ReadersListOwnedSlotsBeatenWithinTenSecondsWithAReadableStatus) {
  Client reader;
  ASSERT_TRUE(reader.open(kNow)); // slot 0, nothing published: not listed
  struct Row {
    int slot;
    uint64_t owner;
    int64_t beatAgo;
    bool publish, midWrite, listed;
  };
  const Row rows[] = {
      {2, 0x22, 10, true, false, true},  // exactly 10 s old: still live
      {3, 0x33, 11, true, false, false}, // stale
      {4, 0, 0, true, false, false},     // free, whatever it holds
      {5, 0x55, 0, true, true, false},   // status being written
      {6, 0x66, 0, false, false, false}, // claimed, nothing published yet
      {7, 0x77, -5, true, false, true},  // a clock slightly ahead
  };
  for (const Row& r : rows) {
    Slot* s = reader.slotAt(r.slot);
    store(s->owner, r.owner);
    store(s->heartbeat, kNow - r.beatAgo);
    kelvorra::SlotStatus st{};
    std::memset(st.name, 'A' + r.slot, sizeof st.name); // no terminator of its own
    st.mode = uint32_t(r.slot);
    if (r.publish) s->status.store(st);
    if (r.midWrite) store(s->status.seq, load(s->status.seq) + 1);
  }

  LiveSlot live[kSlotCount];
  const int n = readLiveSlots(reader, kNow, live);
  int expected = 0;
  for (const Row& r : rows) {
    if (!r.listed) continue;
    ASSERT_LT(expected, n);
    const LiveSlot& l = live[expected++];
    EXPECT_EQ(l.slot, r.slot);
    EXPECT_EQ(l.owner, r.owner);
    EXPECT_EQ(l.status.mode, uint32_t(r.slot));
    EXPECT_EQ(l.status.name[39], '\0');
    EXPECT_EQ(std::string(l.status.name), std::string(39, char('A' + r.slot)));
  }
  EXPECT_EQ(n, expected);

  Client closed;
  EXPECT_EQ(readLiveSlots(closed, kNow, live), 0);
}

// ---- why an open failed ---------------------------------------------------------------------

// The reason a failed open keeps is the one every party words: the tools' long form and the
// editor's short hint, both from the same record. The Windows case (Boost cannot name its folder
// without a boot time, as in a Wine prefix) is worded here from its record.
TEST(OpenFailureText, EachReasonReadsTheSameForTheToolsAndTheEditor) {
  const auto other = [] {
    OpenFailure f;
    f.fault = OpenFault::OtherUser;
    std::snprintf(f.owner, sizeof f.owner, "%s", "alice");
    return f;
  };
  const auto layout = [] {
    OpenFailure f;
    f.fault = OpenFault::OtherLayout;
    f.layout = 3;
    return f;
  };
  struct Case {
    const char* what;
    OpenFailure failure;
    const char* longForm;
    const char* hint; // "" keeps the usual words
  };
  const Case cases[] = {
      {"another user's", other(),
       "it belongs to user alice, and only a registry of this user's own is used: the instances of this user "
       "run alone",
       "The instance registry belongs to alice: this user's instances run alone."},
      {"another layout", layout(),
       "it holds registry layout 3, not 4 (another Kelvorra version's instances are using it): the instances "
       "of this version run alone until it has been unused for 30 s",
       "Another Kelvorra version holds the instance registry: this instance runs alone."},
      {"no folder on Windows",
       systemFailure(kFolderStep,
                     "Boost names the folder after the last boot time in the System event log, and Windows "
                     "gave none",
                     0),
       "reaching the shared-memory folder failed: Boost names the folder after the last boot time in the "
       "System event log, and Windows gave none",
       "No instance registry (reaching the shared-memory folder failed): this instance runs alone."},
      {"a system error", systemFailure("opening it", "Permission denied", 13),
       "opening it failed: Permission denied (error 13)", ""},
      {"opened", OpenFailure{}, "it is open", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(describe(c.failure), c.longForm);
    EXPECT_EQ(shortHint(c.failure), c.hint);
  }
}

#ifndef _WIN32
// What the name can hold when an instance's open fails, and the reason the client keeps for it:
// the fault, the owner named, and the words the tools and the editor give it.
TEST_F(Segment, AFailedOpenKeepsWhyForTheToolsAndTheEditor) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* what;
    std::function<void()> make;
    bool needsRoot;
    OpenFault fault;
    const char* says;
  };
  const Case cases[] = {
      {"none yet: made and joined", [] {}, false, OpenFault::None, "it is open"},
      {"another user's",
       [&] {
         createValidSegment(kNow);
         RawSegment seg(name);
         ASSERT_EQ(::fchown(seg.fd(), 65534, gid_t(-1)), 0); // nobody
       },
       true, OpenFault::OtherUser, "it belongs to user nobody"},
      {"writable by everyone",
       [&] {
         createValidSegment(kNow);
         RawSegment seg(name);
         ASSERT_EQ(::fchmod(seg.fd(), 0666), 0);
       },
       false, OpenFault::SharedWrite, "other users may write to it (mode 0666)"},
      {"another layout still in use",
       [&] {
         createValidSegment(kNow);
         RawSegment seg(name);
         store(seg.header()->layoutVersion, 3u);
       },
       false, OpenFault::OtherLayout, "it holds registry layout 3, not 4"},
      {"every slot held",
       [&] {
         createValidSegment(kNow);
         occupyAll(RawSegment(name), kNow);
       },
       false, OpenFault::Full, "all 256 of its slots are held by live instances"},
      {"cut short a moment ago",
       [&] {
         createValidSegment(kNow);
         RawSegment seg(name);
         ASSERT_EQ(::ftruncate(seg.fd(), 100), 0);
       },
       false, OpenFault::TooShort, "it holds 100 bytes, not the 16512 of a registry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && !root) continue;
    removeSegment();
    test::removeFurtherSegments(name);
    c.make();
    Client client;
    EXPECT_EQ(client.open(kNow), c.fault == OpenFault::None);
    const OpenFailure f = client.failure();
    EXPECT_EQ(f.fault, c.fault);
    EXPECT_NE(describe(f).find(c.says), std::string::npos) << describe(f);
    EXPECT_EQ(shortHint(f).empty(), c.fault == OpenFault::None) << shortHint(f);
    if (c.fault == OpenFault::OtherUser) {
      EXPECT_STREQ(f.owner, "nobody");
    }
    client.close();
  }
  test::removeFurtherSegments(name);
}
#endif

} // namespace
