// ArrayRecordIter: the sort's input over the rows of a 2-D array of doubles that the caller
// keeps alive (a numpy array or memory map), with any strides. Nothing is copied up front: each
// Next copies one row into the iterator's record, so a memory map is read as the sort goes.
//
// Key columns are checked for NaN as the rows are read. By default a NaN fails the source (the
// sort then stops with an input failure) and NanRow/NanColumn tell where it was. With
// kMissing, a NaN key sorts as the missing value: the record gets QZMV::Missing() in the key
// column and, after the row's own values, one extra value per key column holding the key's
// original bits, so that the output can put the NaN back as it was (ArrayOutputStorage).
//
// A set cancel flag fails the source at the next IsValid. One thread at a time (the sort reads
// its input under its input lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "qzfilesort931r/QZCommon.h"

namespace QZPython {

//! How NaN in a key column is treated.
enum class NanKeys {
  kRefuse,   //!< fails the input
  kMissing,  //!< sorts as the missing value; the bits are kept
};

//! Where a 2-D array of doubles lies in memory: the address of [0, 0] and byte strides.
struct ArrayView {
  const char* base = nullptr;
  std::uint64_t rows = 0;
  std::uint32_t columns = 0;
  std::int64_t rowStride = 0;     //!< bytes from one row to the next
  std::int64_t columnStride = 0;  //!< bytes from one column to the next
};

//! GetStatus of a source that met a NaN key (with NanKeys::kRefuse).
inline constexpr int kSourceNanKey = 4;
//! GetStatus of a source whose cancel flag was set.
inline constexpr int kSourceCancelled = 5;

class ArrayRecordIter : public QZCommon_931::MultiPassRecordIter {
 public:
  //! REQUIRES: `array` stays valid and unchanged for the iterator's life; every key column is
  //! below array.columns; `cancel` outlives the iterator.
  ArrayRecordIter(const ArrayView& array, const std::vector<std::uint32_t>& keyColumns,
                  NanKeys nanKeys, const std::atomic<bool>* cancel);
  ~ArrayRecordIter() override;
  ArrayRecordIter(const ArrayRecordIter&) = delete;
  ArrayRecordIter& operator=(const ArrayRecordIter&) = delete;

  bool IsValid() override;
  QZCommon_931::Record* Next() override;
  int GetStatus() override;
  int Rewind() override;

  //! Values per record handed to the sort: the array's columns, plus one per key column with
  //! NanKeys::kMissing.
  int RecordWidth() const { return recordWidth_; }
  //! Records handed out in the current pass.
  std::uint64_t RecordsRead() const { return next_; }
  //! The row and column of the NaN key that failed the source (kSourceNanKey).
  std::uint64_t NanRow() const { return nanRow_; }
  std::uint32_t NanColumn() const { return nanColumn_; }

 private:
  ArrayView array_;
  std::vector<std::uint32_t> keyColumns_;  //!< the distinct key columns
  NanKeys nanKeys_;
  const std::atomic<bool>* cancel_;  //!< not owned
  int recordWidth_;                  //!< values per record handed out
  bool contiguousRow_;               //!< a row's values lie back to back
  int failure_ = 0;                  //!< kSourceNanKey or kSourceCancelled once failed; sticky
  std::uint64_t next_ = 0;           //!< index of the row Next hands out
  std::uint64_t nanRow_ = 0;
  std::uint32_t nanColumn_ = 0;
  QZCommon_931::Record record_;  //!< the record Next fills
};

}  // namespace QZPython
