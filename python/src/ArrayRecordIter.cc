// Reading the rows of a strided array as the sort's input.
#include "ArrayRecordIter.h"

#include <cmath>
#include <cstring>

namespace QZPython {

// Feeds the rows of a strided array to the sort, one copied row per Next, and checks the key
// columns for NaN on the way. IsValid, Next and Rewind all go through GetStatus, which latches a
// set cancel flag into failure_; Next latches a refused NaN key there too. Rewind resets only the
// row index, so a failed source stays failed.
ArrayRecordIter::ArrayRecordIter(const ArrayView& array,
                                 const std::vector<std::uint32_t>& keyColumns, NanKeys nanKeys,
                                 const std::atomic<bool>* cancel)
    : array_(array),
      keyColumns_(keyColumns),
      nanKeys_(nanKeys),
      cancel_(cancel),
      recordWidth_(static_cast<int>(array.columns) +
                   (nanKeys == NanKeys::kMissing ? static_cast<int>(keyColumns.size()) : 0)),
      contiguousRow_(array.columnStride == static_cast<std::int64_t>(sizeof(double))),
      record_(recordWidth_) {}

ArrayRecordIter::~ArrayRecordIter() = default;

bool ArrayRecordIter::IsValid() {
  return GetStatus() == 0;
}

QZCommon_931::Record* ArrayRecordIter::Next() {
  if (GetStatus() != 0) return nullptr;
  double* values = &record_[0];
  // The index is cast to signed so that a negative stride steps backwards from base.
  const char* row = array_.base + static_cast<std::int64_t>(next_) * array_.rowStride;
  if (contiguousRow_) {
    std::memcpy(values, row, array_.columns * sizeof(double));
  } else {
    for (std::uint32_t c = 0; c < array_.columns; ++c) {
      std::memcpy(&values[c], row + static_cast<std::int64_t>(c) * array_.columnStride,
                  sizeof(double));
    }
  }
  for (std::size_t i = 0; i < keyColumns_.size(); ++i) {
    const std::uint32_t column = keyColumns_[i];
    if (nanKeys_ == NanKeys::kMissing) {
      // The original bits are saved before the key is overwritten: with 5 columns and keys 3 and
      // 1, values[5] keeps column 3 and values[6] column 1.
      values[array_.columns + i] = values[column];
      if (std::isnan(values[column])) values[column] = QZCommon_931::QZMV::Missing();
    } else if (std::isnan(values[column])) {
      // The record is handed out, but the source has failed: the sort stops on it.
      failure_ = kSourceNanKey;
      nanRow_ = next_;
      nanColumn_ = column;
    }
  }
  ++next_;
  return &record_;
}

int ArrayRecordIter::GetStatus() {
  // A NaN failure already recorded is not replaced by a later cancel.
  if (failure_ == 0 && cancel_->load(std::memory_order_relaxed)) failure_ = kSourceCancelled;
  if (failure_ != 0) return failure_;
  return next_ < array_.rows ? 0 : 1;
}

int ArrayRecordIter::Rewind() {
  next_ = 0;
  return GetStatus();
}

}  // namespace QZPython
