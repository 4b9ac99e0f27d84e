// RunIndex: a sparse index of one run's rows, kept in memory while the run is written, so that
// a merge can start reading a run in the middle, at the first row past a key. It changes no
// stored byte.
//
// Entry e describes row e * stride of the run: its key row (the key values, then the tie word
// as an unsigned 64-bit integer, as RowCompare takes it) and the run offset where the row
// begins. Since the rows stand in RowCompare order, so do the entries. The writer of the run
// adds every row; one thread at a time, and readers only once the run is complete.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace QZMath_931 {

class RunIndex {
 public:
  //! Rows between entries unless the problem says otherwise.
  static constexpr std::uint32_t kDefaultStride = 256;

  //! An index of rows of `keyCount` keys, one entry every `stride` (at least 1) rows. A part
  //! of an index (AppendPart) starts at row `firstRow` of the run.
  RunIndex(std::uint32_t keyCount, std::uint32_t stride, std::uint64_t firstRow = 0)
      : keyCount_(keyCount), stride_(stride == 0 ? 1 : stride), firstRow_(firstRow) {}

  //! Counts the next row of the run, `keyRow` (keyCount values and the tie word), which begins
  //! at run offset `offset`; every stride-th row becomes an entry. Notes NaN keys, which make
  //! the order of the merge depend on its steps.
  void Add(const double* keyRow, std::int64_t offset) {
    std::uint64_t tieWord;
    std::memcpy(&tieWord, keyRow + keyCount_, sizeof tieWord);
    AddKeys(keyRow, tieWord, offset);
  }

  //! As Add, for the key values `keys` and the tie word `tieWord` given apart.
  void AddKeys(const double* keys, std::uint64_t tieWord, std::int64_t offset) {
    for (std::uint32_t k = 0; k < keyCount_; ++k) {
      if (keys[k] != keys[k]) hasNaNKey_ = true;
    }
    if ((firstRow_ + rows_++) % stride_ != 0) return;
    keys_.insert(keys_.end(), keys, keys + keyCount_);
    double word;
    std::memcpy(&word, &tieWord, sizeof word);
    keys_.push_back(word);
    offsets_.push_back(offset);
  }

  //! Appends `part`, the index of the rows that follow those counted here (its firstRow is
  //! Rows()), whose offsets count from `offsetBase`.
  void AppendPart(const RunIndex& part, std::int64_t offsetBase) {
    keys_.insert(keys_.end(), part.keys_.begin(), part.keys_.end());
    for (std::int64_t offset : part.offsets_) offsets_.push_back(offsetBase + offset);
    rows_ += part.rows_;
    hasNaNKey_ = hasNaNKey_ || part.hasNaNKey_;
  }

  std::uint64_t Rows() const { return rows_; }
  std::uint32_t Stride() const { return stride_; }
  std::uint32_t KeyCount() const { return keyCount_; }
  bool HasNaNKey() const { return hasNaNKey_; }
  std::size_t Entries() const { return offsets_.size(); }
  //! The key row of entry `e`: keyCount values, then the tie word.
  const double* EntryKey(std::size_t e) const { return keys_.data() + e * (keyCount_ + 1); }
  std::int64_t EntryOffset(std::size_t e) const { return offsets_[e]; }
  std::uint64_t EntryRow(std::size_t e) const { return std::uint64_t{stride_} * e; }

 private:
  std::uint32_t keyCount_;             //!< key values per row
  std::uint32_t stride_;               //!< rows between entries
  std::uint64_t firstRow_;             //!< run row of the first row counted
  std::uint64_t rows_ = 0;             //!< rows counted
  bool hasNaNKey_ = false;             //!< some row has a NaN key value
  std::vector<double> keys_;           //!< the entries' key rows, keyCount + 1 words each
  std::vector<std::int64_t> offsets_;  //!< the entries' run offsets
};

}  // namespace QZMath_931
