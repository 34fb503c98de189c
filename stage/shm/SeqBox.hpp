// A sequence-counter box: one writer at a time, lock-free readers that retry a bounded number of
// times. The same layout serves in process memory and in the shared segment, so the box is a
// plain standard-layout record: seq (uint64) followed by the value as 32-bit words, its size
// rounded up to a multiple of 8. seq is even while the value is stable, odd during a write, and 0
// when nothing was ever stored.
//
// Every word is reached through std::atomic_ref. The payload words are stored with release (so the
// odd seq is visible before any of them) and loaded with acquire (so the reader's second seq load
// cannot move before them); the final even seq is a release store and the reader's first seq load
// acquires. No locked instruction and no fence: on x86-64 these are all plain moves.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace stage::shm {

template <class T> struct SeqBox {
  static_assert(std::is_trivially_copyable_v<T>, "SeqBox holds plain records");
  static_assert(sizeof(T) % 4 == 0, "SeqBox copies its value as 32-bit words");
  static constexpr int kMaxAttempts = 8;
  static constexpr size_t kWords = sizeof(T) / 4;

  alignas(8) uint64_t seq = 0;
  std::array<uint32_t, kWords> value{};

  static_assert(std::atomic_ref<uint64_t>::is_always_lock_free && std::atomic_ref<uint32_t>::is_always_lock_free,
                "the box is shared between processes and must be address-free");

  // The one writer. Never blocks, never allocates.
  void store(const T& v) noexcept {
    std::array<uint32_t, kWords> local;
    std::memcpy(local.data(), &v, sizeof(T));
    std::atomic_ref<uint64_t> s(seq);
    // Even in every state this protocol leaves behind. An odd value (a writer in the segment that
    // died mid-write, or a hostile one) is taken as that write's start, so this write still ends
    // even and readers recover instead of failing forever.
    const uint64_t s0 = s.load(std::memory_order_relaxed) & ~uint64_t(1);
    s.store(s0 + 1, std::memory_order_relaxed);
    for (size_t i = 0; i < kWords; ++i) std::atomic_ref<uint32_t>(value[i]).store(local[i], std::memory_order_release);
    s.store(s0 + 2, std::memory_order_release);
  }

  // Any reader: up to kMaxAttempts consistent-copy attempts, no pause between them. False when
  // nothing was ever stored or every attempt met a write; out is then unspecified.
  bool tryLoad(T& out, uint64_t* seqRead = nullptr) const noexcept {
    std::atomic_ref<uint64_t> s(const_cast<uint64_t&>(seq));
    std::array<uint32_t, kWords> local;
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
      const uint64_t s0 = s.load(std::memory_order_acquire);
      if (s0 == 0) return false;
      if (s0 & 1) continue;
      for (size_t i = 0; i < kWords; ++i)
        local[i] = std::atomic_ref<uint32_t>(const_cast<uint32_t&>(value[i])).load(std::memory_order_acquire);
      if (s.load(std::memory_order_relaxed) == s0) {
        std::memcpy(static_cast<void*>(&out), local.data(), sizeof(T));
        if (seqRead) *seqRead = s0;
        return true;
      }
    }
    return false;
  }

  // The current sequence, for readers that skip an unchanged box.
  uint64_t sequence() const noexcept {
    return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(seq)).load(std::memory_order_acquire);
  }
};

}  // namespace stage::shm
