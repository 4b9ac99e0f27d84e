// SortRows: the in-place sort of a chunk's key rows into RowCompare order, and the median of
// three rows that picks its pivots.
//
// Rows have a width known only at run time and lie back to back. Both functions only read the
// key list and touch only the rows they are given, so any number of threads may sort arrays of
// their own at once.
#pragma once

#include <cstdint>
#include <vector>

#include "facade/SortKey.h"

namespace QZMath_931 {

//! Sorts `rowCount` rows of `rowWidth` 8-byte words, starting at `rows`, in place into
//! ascending RowCompare order. Not stable by itself: with distinct tie words (as chunk rows
//! have) and no NaN keys the order is unique, so the result is the stable order by the keys.
//! With NaN keys the comparison is intransitive and the result is the one the fixed sequence
//! of comparisons of the quicksort (SortRowsByComparison) produces. Large arrays of rows of 1
//! to 4 keys and the tie word without NaN keys are sorted by a radix sort instead, which gives
//! the same order (rows equal in every key and in the tie word may change places). Allocates
//! nothing and cannot fail; the recursion is at most log2(rowCount) deep for the quicksort and
//! one level a digit (at most 40, of 1 KiB each) for the radix sort. A row count below 2
//! changes nothing.
//! REQUIRES: rowWidth >= sortKeys.size() + 1, and each row holds its key values in key-list
//! order with its tie word at word sortKeys.size().
void SortRows(double* rows, std::int32_t rowCount, std::uint64_t rowWidth,
              const std::vector<SortKey>& sortKeys);

//! The quicksort alone, whatever the rows: the same requirements and comparisons as SortRows
//! with NaN keys; allocates nothing.
void SortRowsByComparison(double* rows, std::int32_t rowCount, std::uint64_t rowWidth,
                          const std::vector<SortKey>& sortKeys);

//! The one of `a`, `b` and `c` that lies between the other two under RowCompare. Compares
//! (b, c) first, then (a, b), then at most (a, c).
const double* MedianOfThree(const double* a, const double* b, const double* c,
                            const std::vector<SortKey>& sortKeys);

}  // namespace QZMath_931
