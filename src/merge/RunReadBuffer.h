// RunReadBuffer: reads a run's bytes from its storage in large pieces, so that the merge decodes
// each row from memory instead of making two storage calls per block and one Tell per part.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "qzfilesort931r/QZCommon.h"
#include "qzfilesort931r/QZThread.h"

namespace QZMath_931 {

//! The bytes [start, start + fill) of a run, pos of them handed out. A refill asks the storage
//! for exactly min(capacity, end - (start + fill)) bytes, so it never reads past the run's end,
//! and a storage that gives fewer makes every later read come up short. One thread.
class RunReadBuffer {
 public:
  //! Bytes read from the storage at a time unless the merge chooses otherwise.
  static constexpr std::uint64_t kBytes = 64 * 1024;

  //! Allocates `capacity` bytes (at least 1; without exceptions); false when that fails.
  bool Allocate(std::uint64_t capacity = kBytes);
  bool IsAllocated() const { return bytes_ != nullptr; }
  //! Forgets any bytes held; the storage stands at run offset `position` of a run ending at
  //! `end`.
  void Reset(QZCommon_931::IQZTempFileStorage* storage, std::int64_t position, std::int64_t end);
  //! Makes every refill seek the storage to the buffer's position first, holding `lock` over
  //! the seek and the read, so that readers of several parts of one run can share its storage
  //! from several threads. A failed seek makes every later read come up short.
  void Share(QZThread_931::IQZLock* lock) { lock_ = lock; }
  //! The run offset of the next byte a read gives.
  std::int64_t Position() const { return start_ + static_cast<std::int64_t>(pos_); }

  //! Copies up to `count` bytes to `destination`; fewer only at the end of the run or after a
  //! short read of the storage.
  std::uint64_t Read(void* destination, std::uint64_t count) {
    if (count <= fill_ - pos_) {
      std::memcpy(destination, bytes_.get() + pos_, count);
      pos_ += count;
      return count;
    }
    return ReadSlow(static_cast<unsigned char*>(destination), count);
  }

  //! The bytes held from the read position on, `*count` of them, without taking them; Skip
  //! takes them.
  const unsigned char* Held(std::uint64_t* count) const {
    *count = fill_ - pos_;
    return bytes_.get() + pos_;
  }
  //! Takes `count` of the bytes that Held reported.
  void Skip(std::uint64_t count) { pos_ += count; }

 private:
  std::uint64_t ReadSlow(unsigned char* destination, std::uint64_t count);

  std::unique_ptr<unsigned char[]> bytes_;               //!< capacity_ bytes, or null
  std::uint64_t capacity_ = 0;                           //!< bytes read at a time
  QZCommon_931::IQZTempFileStorage* storage_ = nullptr;  //!< not owned
  std::int64_t start_ = 0;                               //!< run offset of bytes_[0]
  std::int64_t end_ = 0;                                 //!< the run's end offset
  std::uint64_t fill_ = 0;                               //!< bytes held
  std::uint64_t pos_ = 0;                                //!< bytes handed out
  bool failed_ = false;                                  //!< the storage gave fewer than asked
  QZThread_931::IQZLock* lock_ = nullptr;  //!< when set, the storage is shared: seek first
};

//! The byte-store read of the compact value stream over a run buffer.
inline std::uint64_t StoreRead(RunReadBuffer& store, void* destination, std::uint64_t bytes) {
  return store.Read(destination, bytes);
}

}  // namespace QZMath_931
