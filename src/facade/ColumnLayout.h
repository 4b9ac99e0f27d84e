// ColumnLayout: which record columns are keys and which are payload, and the two block copies
// that take a record apart and put it back together.
//
// A key row holds the key values in key-list order, one per key, followed by the tie word; a
// packed payload holds the other columns in ascending column order. The layout is built once
// and read-only afterwards, so any number of threads may use one instance without a lock.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "facade/SortKey.h"

namespace QZMath_931 {

//! A run of consecutive record columns.
struct ColumnSegment {
  std::uint32_t firstColumn;  //!< first column of the run
  std::uint32_t columnCount;  //!< number of columns in the run
};

//! The split of a record into key columns and payload columns.
//! Invariants: keyCount == keySegments.size(); payloadCount is the sum of the payload
//! segments' counts; keyCount + payloadCount == record width; every column lies in exactly one
//! segment; key segments have one column each, in key order (never merged, so position k of a
//! key row is the k-th key); payload segments are maximal runs in ascending order.
class ColumnLayout {
 public:
  //! An empty layout (width 0, no keys).
  ColumnLayout() = default;
  //! Builds the layout; a column that repeats keeps its first entry, and a column at or beyond
  //! `recordWidth` is left out (callers refuse such lists before).
  ColumnLayout(const std::vector<SortKey>& sortKeys, std::uint32_t recordWidth);

  std::uint32_t keyCount = 0;                  //!< number of distinct key columns
  std::uint32_t payloadCount = 0;              //!< number of non-key columns
  std::vector<ColumnSegment> keySegments;      //!< one segment per key, in key order
  std::vector<ColumnSegment> payloadSegments;  //!< non-key columns as maximal runs
};

//! Copies the columns of `segments` from `record` to consecutive positions of `destination`,
//! bit for bit. REQUIRES: `record` has the layout's width and `destination` room for the sum of
//! the segments' counts.
inline void GatherColumns(const double* record, double* destination,
                          const std::vector<ColumnSegment>& segments) {
  std::uint32_t f = 0;
  for (const ColumnSegment& s : segments) {
    std::memcpy(destination + f, record + s.firstColumn, sizeof(double) * s.columnCount);
    f += s.columnCount;
  }
}

//! The inverse of GatherColumns: copies consecutive positions of `source` into the columns of
//! `segments` of `record`, bit for bit. A key row's tie word belongs to no segment.
inline void ScatterColumns(const double* source, double* record,
                           const std::vector<ColumnSegment>& segments) {
  std::uint32_t f = 0;
  for (const ColumnSegment& s : segments) {
    std::memcpy(record + s.firstColumn, source + f, sizeof(double) * s.columnCount);
    f += s.columnCount;
  }
}

}  // namespace QZMath_931
