// The binary heap of run readers that a merge group draws its rows from.
#pragma once

#include <cstddef>
#include <vector>

#include "facade/SortKey.h"
#include "merge/RunReader.h"
#include "rungen/RowCompare.h"

namespace QZMath_931 {

//! One element of the heap: a reader whose current row takes part in the merge.
struct MergeEntry {
  RunReader* reader;                     //!< not owned
  const std::vector<SortKey>* sortKeys;  //!< the key list the rows are compared by
};

//! A binary heap ordered by RowCompare: the top holds the row that sorts first. Position 0 is
//! the top; the children of i are 2i + 1 and 2i + 2. Invariant: RowCompare(parent, child) is
//! never positive. The exact moves matter only where NaN keys make the order intransitive.
class ReaderHeap {
 public:
  explicit ReaderHeap(std::size_t capacity) { entries.reserve(capacity); }

  bool Empty() const { return entries.empty(); }

  void Push(MergeEntry v) {
    entries.push_back(v);
    SiftUp(entries.size() - 1, v);
  }

  MergeEntry Pop() {
    const MergeEntry top = entries[0];
    const std::size_t n = entries.size() - 1;
    if (n == 0) {
      entries.pop_back();
      return top;
    }
    const MergeEntry v = entries[n];
    entries.pop_back();
    std::size_t h = 0;
    const std::size_t half = (n - 1) / 2;
    while (h < half) {
      const std::size_t l = 2 * h + 1;
      const std::size_t r = l + 1;
      const std::size_t child = SortsAfter(entries[r], entries[l]) ? l : r;
      entries[h] = entries[child];
      h = child;
    }
    if (h == half && n % 2 == 0) {
      entries[h] = entries[n - 1];
      h = n - 1;
    }
    SiftUp(h, v);
    return top;
  }

 private:
  static bool SortsAfter(const MergeEntry& a, const MergeEntry& b) {
    return RowCompare(*a.sortKeys, a.reader->keyBuffer.get(), b.reader->keyBuffer.get()) > 0;
  }

  //! Moves the hole at `h` up while its parent sorts after `v`, then puts `v` there.
  void SiftUp(std::size_t h, const MergeEntry& v) {
    while (h > 0) {
      const std::size_t q = (h - 1) / 2;
      if (!SortsAfter(entries[q], v)) break;
      entries[h] = entries[q];
      h = q;
    }
    entries[h] = v;
  }

  std::vector<MergeEntry> entries;  //!< in heap order
};

}  // namespace QZMath_931
