// The sort of key rows: a quicksort, and for large chunks without NaN keys a radix sort that
// gives the same result (see below).
//
// The quicksort.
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
#include <bit>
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

// The radix sort of rows of K keys and the tie word, for large chunks without NaN keys. There
// RowCompare is a strict total order on rows with distinct tie words, and it equals the order of
// the rows' digit strings: for each key with a non-zero direction, in list order, the 8 bytes of
// OrderedBits most significant first, then the 8 bytes of the tie word. So the in-place
// most-significant-digit radix sort below (each bucket sorted in turn, small buckets by the
// quicksort above) gives the same rows in the same order as the quicksort alone, in fewer
// passes over the rows.

//! Rows from which the radix sort is used; below, the quicksort alone is as fast.
constexpr std::int32_t kRadixMinRows = 1 << 14;
//! Buckets of fewer rows go to the quicksort.
constexpr std::int32_t kRadixLeafRows = 64;

//! An unsigned image of key value `x` whose unsigned order is KeyCompare's order for the sign
//! of `direction` (not 0): -0.0 and 0.0 map to the same image, negative values below positive.
//! REQUIRES: x is not NaN.
inline std::uint64_t OrderedBits(double x, std::int32_t direction) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  if (bits == std::uint64_t{1} << 63) bits = 0;
  bits = (bits >> 63) != 0 ? ~bits : bits | std::uint64_t{1} << 63;
  return direction < 0 ? ~bits : bits;
}

//! The digits of rows of K keys and the tie word.
template <std::size_t K>
class RowDigits {
 public:
  explicit RowDigits(const std::vector<SortKey>& sortKeys) {
    for (std::size_t k = 0; k < K; ++k) {
      if (sortKeys[k].direction == 0) continue;  // a key that never decides
      keys_[words_] = k;
      directions_[words_] = sortKeys[k].direction;
      ++words_;
    }
    keys_[words_++] = K;  // the tie word
  }

  unsigned Count() const { return 8 * words_; }
  //! Word `w` of the digit string of `row`.
  std::uint64_t Word(const double* row, std::size_t w) const {
    const std::size_t k = keys_[w];
    return k == K ? RowTieWord(row, K) : OrderedBits(row[k], directions_[w]);
  }

 private:
  std::array<std::size_t, K + 1> keys_{};         //!< the row word of each digit word
  std::array<std::int32_t, K + 1> directions_{};  //!< and its direction
  std::size_t words_ = 0;                         //!< words that have digits
};

//! Where the permutation of one bucket places its next rows. Shared by all levels: a level is
//! done with it before its sub-buckets are sorted.
struct RadixPlaces {
  std::array<std::int32_t, 256> next;         //!< next row to place in each sub-bucket
  std::array<std::int32_t, 256> end;          //!< end of each sub-bucket
  std::array<unsigned char, 256> unfinished;  //!< sub-buckets with rows still to place
};

//! Sorts rows[0..n) from digit `d` on. A level keeps only its counts (1 KiB) in its frame, and
//! there is at most one level a digit, so the stack holds at most 40 KiB of them.
//!
//! The permutation runs in rounds. A round visits, for each sub-bucket with rows still to
//! place, every row of its unplaced range in turn and swaps that row into the next free place
//! of the sub-bucket of its digit: every visit places one row for good, and the row it displaces
//! waits in the visited place for the next round. A sub-bucket's next free place never passes
//! the row being visited, so no placed row moves again; when one sub-bucket is left unfinished,
//! its unplaced rows are all its own and the level is done. Unlike swapping each displaced row
//! on at once, the visits of a round do not wait for each other's loads.
template <std::size_t K>
void RadixSort(const FixedShape<K>& shape, const RowDigits<K>& digits, RadixPlaces& places,
               double* rows, std::int32_t n, unsigned d) {
  constexpr std::uint64_t w = K + 1;
  const auto row = [&rows](std::int32_t i) { return rows + static_cast<std::uint64_t>(i) * w; };
  std::array<std::int32_t, 256> counts;  // rows with each digit
  for (;;) {
    if (n < kRadixLeafRows || d == digits.Count()) return Sort(shape, rows, n);
    // One pass counts the digits and collects the bits that every row has and that some row
    // has in the digit's word, for the case where all rows share the digit.
    const std::size_t word = d / 8;
    const unsigned shift = 56 - 8 * (d % 8);
    counts.fill(0);
    std::uint64_t all = ~std::uint64_t{0}, any = 0;
    for (std::int32_t i = 0; i < n; ++i) {
      const std::uint64_t bits = digits.Word(row(i), word);
      all &= bits;
      any |= bits;
      ++counts[(bits >> shift) & 0xFF];
    }
    if (counts[(all >> shift) & 0xFF] == n) {
      // Every row has this digit. Rows of a bucket often share more bytes of the word (small
      // codes, growing tie words): skip to the next digit of the word in which they differ, or
      // to the next word.
      const unsigned after = 64 - shift;  // bits of the word up to and with digit d
      const std::uint64_t differ = after == 64 ? 0 : (all ^ any) & (~std::uint64_t{0} >> after);
      d = differ == 0 ? 8 * static_cast<unsigned>(word + 1)
                      : 8 * static_cast<unsigned>(word) +
                            static_cast<unsigned>(std::countl_zero(differ)) / 8;
      continue;
    }
    std::int32_t start = 0;
    unsigned unfinished = 0;
    for (unsigned b = 0; b < 256; ++b) {
      places.next[b] = start;
      start += counts[b];
      places.end[b] = start;
      if (counts[b] != 0) places.unfinished[unfinished++] = static_cast<unsigned char>(b);
    }
    while (unfinished > 1) {
      unsigned left = 0;
      for (unsigned u = 0; u < unfinished; ++u) {
        const unsigned b = places.unfinished[u];
        const std::int32_t stop = places.end[b];
        for (std::int32_t i = places.next[b]; i < stop; ++i) {
          double* r = row(i);
          const unsigned c = static_cast<unsigned>(digits.Word(r, word) >> shift) & 0xFF;
          shape.Swap(r, row(places.next[c]++));
        }
        if (places.next[b] != stop) places.unfinished[left++] = static_cast<unsigned char>(b);
      }
      unfinished = left;
    }
    start = 0;
    for (unsigned b = 0; b < 256; ++b) {
      if (counts[b] > 1) RadixSort(shape, digits, places, row(start), counts[b], d + 1);
      start += counts[b];
    }
    return;
  }
}

//! Sorts rows of K keys: by the radix sort when `radix` allows it, the rows are many and no key
//! that decides is NaN, else by the quicksort.
template <std::size_t K>
void SortFixed(const std::vector<SortKey>& sortKeys, double* rows, std::int32_t n, bool radix) {
  const FixedShape<K> shape(sortKeys);
  if constexpr (K > 0) {
    if (radix && n >= kRadixMinRows) {
      bool nan = false;
      for (std::size_t k = 0; k < K && !nan; ++k) {
        if (sortKeys[k].direction == 0) continue;
        const double* at = rows + k;
        for (std::int32_t i = 0; i < n; ++i, at += K + 1) nan |= *at != *at;
      }
      if (!nan) {
        RadixPlaces places;
        return RadixSort(shape, RowDigits<K>(sortKeys), places, rows, n, 0);
      }
    }
  }
  Sort(shape, rows, n);
}

//! SortRows, with the radix sort allowed or not.
void SortAnyShape(double* rows, std::int32_t rowCount, std::uint64_t rowWidth,
                  const std::vector<SortKey>& sortKeys, bool radix) {
  if (rowCount < 2) return;
  if (rowWidth == sortKeys.size() + 1) {
    switch (sortKeys.size()) {
      case 0:
        return SortFixed<0>(sortKeys, rows, rowCount, radix);
      case 1:
        return SortFixed<1>(sortKeys, rows, rowCount, radix);
      case 2:
        return SortFixed<2>(sortKeys, rows, rowCount, radix);
      case 3:
        return SortFixed<3>(sortKeys, rows, rowCount, radix);
      case 4:
        return SortFixed<4>(sortKeys, rows, rowCount, radix);
      default:
        break;
    }
  }
  Sort(ListShape(sortKeys, rowWidth), rows, rowCount);
}

}  // namespace

void SortRows(double* rows, std::int32_t rowCount, std::uint64_t rowWidth,
              const std::vector<SortKey>& sortKeys) {
  SortAnyShape(rows, rowCount, rowWidth, sortKeys, true);
}

void SortRowsByComparison(double* rows, std::int32_t rowCount, std::uint64_t rowWidth,
                          const std::vector<SortKey>& sortKeys) {
  SortAnyShape(rows, rowCount, rowWidth, sortKeys, false);
}

const double* MedianOfThree(const double* a, const double* b, const double* c,
                            const std::vector<SortKey>& sortKeys) {
  return Median(ListShape(sortKeys, 0), a, b, c);
}

}  // namespace QZMath_931
