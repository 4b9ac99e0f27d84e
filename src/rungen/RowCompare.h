// RowCompare: the one order of the whole sort, shared by the chunk sort and the merge.
//
// A key row is the key values in key-list order followed by the 64-bit unsigned tie word in
// the next 8-byte word. The tie word grows with the input order inside a chunk and is the chunk
// number inside a run, so ordering equal keys by it makes the sort stable although the chunk
// sort itself is not. Pure function: any number of threads may call it at once.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "facade/SortKey.h"

namespace QZMath_931 {

//! Compares the first key values of two key rows for one key: -1, 0 or +1 scaled by the sign of
//! `direction`. Both tests are ordered comparisons, so a NaN equals every value, and +0.0
//! equals -0.0. Only the sign of `direction` is used: its product with -1 would overflow for
//! the most negative value, and the sign is all any caller looks at.
inline std::int32_t KeyCompare(double x, double y, std::int32_t direction) {
  if (x < y) return direction > 0 ? -1 : (direction < 0 ? 1 : 0);
  if (x > y) return direction > 0 ? 1 : (direction < 0 ? -1 : 0);
  return 0;
}

//! The tie word of a key row of `keyCount` key values.
inline std::uint64_t RowTieWord(const double* row, std::size_t keyCount) {
  std::uint64_t word;
  std::memcpy(&word, row + keyCount, sizeof word);
  return word;
}

//! Stores `word` as the tie word of a key row of `keyCount` key values.
inline void SetRowTieWord(double* row, std::size_t keyCount, std::uint64_t word) {
  std::memcpy(row + keyCount, &word, sizeof word);
}

//! Orders two key rows: negative when `a` sorts before `b`, positive when after, 0 when equal.
//! Keys are compared in list order, entry k with row position k; the first key that is not
//! equal decides. When all keys are equal (or have direction 0) the tie words decide as
//! unsigned integers. Callers test only the sign.
//! REQUIRES: each row holds sortKeys.size() key values followed by its tie word.
inline std::int32_t RowCompare(const std::vector<SortKey>& sortKeys, const double* a,
                               const double* b) {
  const std::size_t keyCount = sortKeys.size();
  for (std::size_t k = 0; k < keyCount; ++k) {
    const std::int32_t r = KeyCompare(a[k], b[k], sortKeys[k].direction);
    if (r != 0) return r;
  }
  const std::uint64_t ta = RowTieWord(a, keyCount);
  const std::uint64_t tb = RowTieWord(b, keyCount);
  if (ta < tb) return -1;
  return ta > tb ? 1 : 0;
}

}  // namespace QZMath_931
