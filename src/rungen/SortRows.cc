// The quicksort of key rows.
//
// Algorithm, on a sub-array of n rows:
//   - While n >= 7: choose a pivot (row n/2 for n = 7; the median of the first, middle and
//     last rows for 8..40; for more, the median of three medians of rows spaced n/8 apart),
//     move it to row 0, and partition with two scans that both stop on rows equal to the pivot,
//     so that runs of equal rows are split evenly. The pivot then lands at its final place j;
//     the smaller side is sorted by a recursive call and the loop goes on with the larger one,
//     which bounds the recursion depth by log2(n) even on inputs that keep one side large.
//   - Below 7 rows, insertion sort.
// Each sub-array is sorted by the same steps whichever side is taken first, so the order of the
// two sides changes no comparison and no result; this matters where NaN keys make the order
// intransitive and the result depends on the exact comparisons made.
//
// The body is a template over the row shape: the usual key counts 0..4, with the tie word right
// after the keys, get a fixed row width, so that row addressing and swaps compile to fixed
// moves; any other shape goes through the general RowCompare. Both make the same comparisons
// with the same results.
#include "rungen/SortRows.h"

#include <array>
#include <cstddef>
#include <cstring>

#include "rungen/RowCompare.h"

namespace QZMath_931 {
namespace {

//! Exchanges two rows of `width` words word by word; the rows are equal or do not overlap.
inline void SwapWords(double* a, double* b, std::uint64_t width) {
  for (std::uint64_t k = 0; k < width; ++k) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a + k, sizeof x);
    std::memcpy(&y, b + k, sizeof y);
    std::memcpy(a + k, &y, sizeof y);
    std::memcpy(b + k, &x, sizeof x);
  }
}

//! Rows of any width, ordered by the general RowCompare.
class ListShape {
 public:
  ListShape(const std::vector<SortKey>& sortKeys, std::uint64_t width)
      : sortKeys_(sortKeys), width_(width) {}

  std::uint64_t Width() const { return width_; }
  std::int32_t Compare(const double* a, const double* b) const {
    return RowCompare(sortKeys_, a, b);
  }
  void Swap(double* a, double* b) const { SwapWords(a, b, width_); }

 private:
  const std::vector<SortKey>& sortKeys_;
  const std::uint64_t width_;
};

//! Rows of exactly K keys and the tie word, with the directions copied next to the code.
template <std::size_t K>
class FixedShape {
 public:
  explicit FixedShape(const std::vector<SortKey>& sortKeys) {
    for (std::size_t k = 0; k < K; ++k) directions_[k] = sortKeys[k].direction;
  }

  static constexpr std::uint64_t Width() { return K + 1; }
  std::int32_t Compare(const double* a, const double* b) const {
    for (std::size_t k = 0; k < K; ++k) {
      const std::int32_t r = KeyCompare(a[k], b[k], directions_[k]);
      if (r != 0) return r;
    }
    const std::uint64_t ta = RowTieWord(a, K);
    const std::uint64_t tb = RowTieWord(b, K);
    if (ta < tb) return -1;
    return ta > tb ? 1 : 0;
  }
  void Swap(double* a, double* b) const { SwapWords(a, b, K + 1); }

 private:
  std::array<std::int32_t, K> directions_{};
};

//! The median of three rows: compares (b, c), then (a, b), then at most (a, c).
template <class Shape, class Row>
Row* Median(const Shape& shape, Row* a, Row* b, Row* c) {
  const std::int32_t bc = shape.Compare(b, c);
  const std::int32_t ab = shape.Compare(a, b);
  if (ab < 0) {
    if (bc < 0) return b;
    return shape.Compare(a, c) < 0 ? c : a;
  }
  if (bc > 0) return b;
  return shape.Compare(a, c) > 0 ? c : a;
}

template <class Shape>
void Sort(const Shape& shape, double* rows, std::int32_t n) {
  const std::uint64_t w = shape.Width();
  const auto row = [&rows, w](std::int32_t i) { return rows + static_cast<std::uint64_t>(i) * w; };
  while (n >= 7) {
    const std::int32_t half = n / 2;
    double* pivot = row(half);
    if (n > 7) {
      double* lo = rows;
      double* hi = row(n - 1);
      if (n > 40) {
        const std::int32_t d = n / 8;
        lo = Median(shape, rows, row(d), row(2 * d));
        pivot = Median(shape, row(half - d), pivot, row(half + d));
        hi = Median(shape, row(n - 1 - 2 * d), row(n - 1 - d), hi);
      }
      pivot = Median(shape, lo, pivot, hi);
    }
    shape.Swap(rows, pivot);

    // Invariant: rows before `left` sort no later than the pivot, rows after `right` no
    // earlier. The right scan needs no bound: it stops at row 0, the pivot, at the latest.
    double* const end = row(n);
    double* left = rows;
    double* right = end;
    for (;;) {
      left += w;
      while (left < end && shape.Compare(left, rows) < 0) left += w;
      right -= w;
      while (shape.Compare(right, rows) > 0) right -= w;
      if (right < left) break;
      shape.Swap(left, right);
    }
    shape.Swap(rows, right);

    const std::int32_t j = static_cast<std::int32_t>(static_cast<std::uint64_t>(right - rows) / w);
    const std::int32_t leftCount = j;
    const std::int32_t rightCount = n - j - 1;
    if (leftCount < rightCount) {
      Sort(shape, rows, leftCount);
      rows = right + w;
      n = rightCount;
    } else {
      Sort(shape, right + w, rightCount);
      n = leftCount;
    }
  }
  for (std::int32_t k = 1; k < n; ++k) {
    for (double* r = row(k); r > rows && shape.Compare(r - w, r) > 0; r -= w) shape.Swap(r - w, r);
  }
}

}  // namespace

void SortRows(double* rows, std::int32_t rowCount, std::uint64_t rowWidth,
              const std::vector<SortKey>& sortKeys) {
  if (rowCount < 2) return;
  if (rowWidth == sortKeys.size() + 1) {
    switch (sortKeys.size()) {
      case 0:
        return Sort(FixedShape<0>(sortKeys), rows, rowCount);
      case 1:
        return Sort(FixedShape<1>(sortKeys), rows, rowCount);
      case 2:
        return Sort(FixedShape<2>(sortKeys), rows, rowCount);
      case 3:
        return Sort(FixedShape<3>(sortKeys), rows, rowCount);
      case 4:
        return Sort(FixedShape<4>(sortKeys), rows, rowCount);
      default:
        break;
    }
  }
  Sort(ListShape(sortKeys, rowWidth), rows, rowCount);
}

const double* MedianOfThree(const double* a, const double* b, const double* c,
                            const std::vector<SortKey>& sortKeys) {
  return Median(ListShape(sortKeys, 0), a, b, c);
}

}  // namespace QZMath_931
