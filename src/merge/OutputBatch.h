// OutputBatch: records gathered in a small buffer and handed to the sort's output iterator many
// at a time, so that the per-row loops that produce the sorted records (the final merge group,
// the sort of a single chunk) make no storage call per row. The stored bytes are those of one
// AddRecord per record.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>

#include "framework/NoThrowAlloc.h"
#include "merge/SortIterator.h"

namespace QZMath_931 {

class OutputBatch {
 public:
  //! Bytes gathered before they are handed over (at least one record).
  static constexpr std::uint64_t kBytes = 64 * 1024;

  OutputBatch(SortIterator& output, std::uint32_t recordWidth)
      : output_(output),
        width_(recordWidth),
        capacity_(std::max<std::uint64_t>(1, kBytes / (8 * std::uint64_t{recordWidth}))),
        records_(NewArrayNoThrow<double>(capacity_ * recordWidth)) {}

  //! False when the buffer could not be allocated.
  bool IsReady() const { return records_ != nullptr; }
  //! Where the next record's recordWidth values go.
  double* Slot() { return records_.get() + used_ * width_; }
  //! Takes the record written at Slot(); false when handing over a full buffer failed.
  bool Add() { return ++used_ < capacity_ || Flush(); }
  //! Hands the gathered records to the output; false when its write failed.
  bool Flush() {
    const std::uint64_t records = used_;
    used_ = 0;
    return records == 0 || output_.AddRecords(records_.get(), records);
  }

 private:
  SortIterator& output_;
  std::uint64_t width_;
  std::uint64_t capacity_;  //!< records the buffer holds
  std::unique_ptr<double[]> records_;
  std::uint64_t used_ = 0;  //!< records gathered
};

}  // namespace QZMath_931
