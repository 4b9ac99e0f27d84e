// The counters that both stand-in storage factories keep over their storages, as relaxed
// atomics so that Counts may be read from any thread while the storages are in use. Storages
// add to them in batches (per buffer flush, refill, seek or close), never per small call.
#pragma once

#include <atomic>
#include <cstdint>

#include "qzfilesort931r/QZStorageCounters.h"

namespace QZCommon_931 {

class AtomicStorageCounts {
 public:
  //! A storage was made.
  void AddStorage() {
    created_.fetch_add(1, std::memory_order_relaxed);
    RaisePeak(peakLive_, live_.fetch_add(1, std::memory_order_relaxed) + 1);
  }
  //! A storage was destroyed.
  void RemoveStorage() { live_.fetch_sub(1, std::memory_order_relaxed); }

  void AddWritten(std::uint64_t bytes) {
    if (bytes != 0) bytesWritten_.fetch_add(bytes, std::memory_order_relaxed);
  }
  void AddRead(std::uint64_t bytes) {
    if (bytes != 0) bytesRead_.fetch_add(bytes, std::memory_order_relaxed);
  }

  //! The bytes held by one live storage changed from `before` to `after`.
  void ResizeLive(std::uint64_t before, std::uint64_t after) {
    if (after > before) {
      RaisePeak(peakLiveBytes_,
                liveBytes_.fetch_add(after - before, std::memory_order_relaxed) + after - before);
    } else if (after < before) {
      liveBytes_.fetch_sub(before - after, std::memory_order_relaxed);
    }
  }

  QZStorageCounts Snapshot() const {
    QZStorageCounts counts;
    counts.created = created_.load(std::memory_order_relaxed);
    counts.live = live_.load(std::memory_order_relaxed);
    counts.peakLive = peakLive_.load(std::memory_order_relaxed);
    counts.bytesWritten = bytesWritten_.load(std::memory_order_relaxed);
    counts.bytesRead = bytesRead_.load(std::memory_order_relaxed);
    counts.liveBytes = liveBytes_.load(std::memory_order_relaxed);
    counts.peakLiveBytes = peakLiveBytes_.load(std::memory_order_relaxed);
    return counts;
  }

 private:
  static void RaisePeak(std::atomic<std::uint64_t>& peak, std::uint64_t value) {
    std::uint64_t seen = peak.load(std::memory_order_relaxed);
    while (seen < value && !peak.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
  }

  std::atomic<std::uint64_t> created_{0};        //!< storages made
  std::atomic<std::uint64_t> live_{0};           //!< storages made and not destroyed
  std::atomic<std::uint64_t> peakLive_{0};       //!< largest live_ so far
  std::atomic<std::uint64_t> bytesWritten_{0};   //!< bytes accepted by Write
  std::atomic<std::uint64_t> bytesRead_{0};      //!< bytes returned by Read
  std::atomic<std::uint64_t> liveBytes_{0};      //!< bytes held by the live storages
  std::atomic<std::uint64_t> peakLiveBytes_{0};  //!< largest liveBytes_ so far
};

}  // namespace QZCommon_931
