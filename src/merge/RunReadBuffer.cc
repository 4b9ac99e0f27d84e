// RunReadBuffer: allocation and refills.
#include "merge/RunReadBuffer.h"

#include <algorithm>

#include "framework/LockGuard.h"
#include "framework/NoThrowAlloc.h"

namespace QZMath_931 {

bool RunReadBuffer::Allocate(std::uint64_t capacity) {
  // At least one byte: with a capacity of 0, ReadSlow would ask for 0 bytes, see no shortfall and
  // loop forever.
  capacity_ = std::max<std::uint64_t>(capacity, 1);
  bytes_.reset(NewArrayNoThrow<unsigned char>(capacity_));
  return bytes_ != nullptr;
}

void RunReadBuffer::Reset(QZCommon_931::IQZTempFileStorage* storage, std::int64_t position,
                          std::int64_t end) {
  storage_ = storage;
  start_ = position;
  end_ = end;
  fill_ = 0;
  pos_ = 0;
  failed_ = false;
}

std::uint64_t RunReadBuffer::ReadSlow(unsigned char* destination, std::uint64_t count) {
  std::uint64_t done = 0;
  for (;;) {
    const std::uint64_t take = std::min(count - done, fill_ - pos_);
    std::memcpy(destination + done, bytes_.get() + pos_, take);
    pos_ += take;
    done += take;
    // failed_ is tested after the copy, so the bytes of a short read are still handed out before
    // reads come up short.
    if (done == count || failed_) return done;
    // Everything held is handed out: read the next piece of the run.
    start_ += static_cast<std::int64_t>(fill_);
    fill_ = 0;
    pos_ = 0;
    if (start_ >= end_) return done;
    // With a capacity of 65536 and 70000 bytes left in the run, the refills ask for 65536 and then
    // 4464 bytes.
    const std::uint64_t wanted =
        std::min<std::uint64_t>(capacity_, static_cast<std::uint64_t>(end_ - start_));
    int err = -1;
    if (lock_ != nullptr) {
      LockGuard guard(*lock_);
      if (storage_->Seek(start_, 0, &err) != 0) {
        failed_ = true;
        return done;
      }
      err = -1;
      fill_ = storage_->Read(bytes_.get(), wanted, &err);
    } else {
      // No seek here: the storage must still stand where Reset or the previous refill left it.
      fill_ = storage_->Read(bytes_.get(), wanted, &err);
    }
    // Counting 0 keeps later copies inside bytes_ and makes the next line record the failure.
    if (fill_ > wanted) fill_ = 0;  // a storage that claims more than it was asked for
    if (fill_ < wanted) failed_ = true;
  }
}

}  // namespace QZMath_931
