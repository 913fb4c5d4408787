// The record and update time of the last completed round, for readers on
// other threads (the status report, the value lookup) while the next round
// overwrites the live record field by field.
//
// A sequence lock: the copy is a set of words that only the round end writes,
// making the sequence odd while it writes; a reader retries a copy that the
// sequence shows was written meanwhile. No lock on the round's path, and no
// reader ever sees half a round.
#pragma once

#include <atomic>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <cstring>
#include <thread>
#include <type_traits>

template <class T>
class RoundSnapshot {
  static_assert(std::is_trivially_copyable<T>::value, "the record is copied byte for byte");
  static_assert(std::is_trivially_copyable<boost::posix_time::ptime>::value,
                "the update time is copied as bytes");

 public:
  /// Until a round completes, the copy is the empty record of no time.
  RoundSnapshot() {
    T empty;
    std::memset(static_cast<void*>(&empty), 0, sizeof empty);
    store_words(empty, boost::posix_time::ptime(boost::posix_time::not_a_date_time));
  }
  RoundSnapshot(const RoundSnapshot&) = delete;
  RoundSnapshot& operator=(const RoundSnapshot&) = delete;

  /// Takes the copy. One writer at a time: the round end.
  void keep(const T& record, const boost::posix_time::ptime& update_time) {
    const unsigned sequence = sequence_.load(std::memory_order_relaxed);
    sequence_.store(sequence + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    store_words(record, update_time);
    sequence_.store(sequence + 2, std::memory_order_release);
  }

  /// The copy as the last keep() left it; any thread.
  void read(T& record, boost::posix_time::ptime& update_time) const {
    std::uint32_t words[kWords];
    for (;;) {
      const unsigned before = sequence_.load(std::memory_order_acquire);
      if ((before & 1U) == 0) {
        for (std::size_t i = 0; i < kWords; ++i) {
          words[i] = words_[i].load(std::memory_order_relaxed);
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        if (sequence_.load(std::memory_order_relaxed) == before) break;
      }
      // The round end is writing the copy right now: let it finish (on a
      // single core it cannot while this thread spins).
      std::this_thread::yield();
    }
    std::memcpy(static_cast<void*>(&record), words, sizeof(T));
    std::memcpy(static_cast<void*>(&update_time),
                reinterpret_cast<const unsigned char*>(words) + sizeof(T), sizeof update_time);
  }

  /// Changes with every keep(). A reader that remembers the value it last
  /// read the copy at can skip reading it while the value stays the same.
  unsigned generation() const { return sequence_.load(std::memory_order_acquire); }

 private:
  static constexpr std::size_t kWords =
      (sizeof(T) + sizeof(boost::posix_time::ptime) + sizeof(std::uint32_t) - 1) /
      sizeof(std::uint32_t);

  /// A word at any address: read with the processor's unaligned loads
  /// where a copy through memcpy would, at -Os, be a call to the C library.
  struct __attribute__((packed, may_alias)) UnalignedWord {
    std::uint32_t value;
  };

  // Word by word straight from the record, then the tail of the record and
  // the time through a small buffer.
  void store_words(const T& record, const boost::posix_time::ptime& update_time) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
    constexpr std::size_t kWhole = sizeof(T) / sizeof(std::uint32_t);
    for (std::size_t i = 0; i < kWhole; ++i) {
      const auto* word = reinterpret_cast<const UnalignedWord*>(bytes + i * sizeof(std::uint32_t));
      words_[i].store(word->value, std::memory_order_relaxed);
    }
    constexpr std::size_t kTail = sizeof(T) - kWhole * sizeof(std::uint32_t);
    std::uint32_t rest[kWords - kWhole] = {};
    auto* rest_bytes = reinterpret_cast<unsigned char*>(rest);
    for (std::size_t i = 0; i < kTail; ++i) {
      rest_bytes[i] = bytes[kWhole * sizeof(std::uint32_t) + i];
    }
    std::memcpy(rest_bytes + kTail, &update_time, sizeof update_time);
    for (std::size_t i = kWhole; i < kWords; ++i) {
      words_[i].store(rest[i - kWhole], std::memory_order_relaxed);
    }
  }

  std::atomic<std::uint32_t> words_[kWords] = {};
  std::atomic<unsigned> sequence_{0};
};
