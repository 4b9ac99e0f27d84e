// Tests of the row order (RowCompare, MedianOfThree) and of the quicksort of key rows.
//
// Two references: std::stable_sort by the keys and then the tie word, where the order is unique
// (distinct tie words, no NaN keys); and a plain transcription of the quicksort that always
// recurses into the left part, where NaN keys make the comparison intransitive and the result
// depends on the exact sequence of comparisons.
#include "rungen/SortRows.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

#include "qzfilesort931r/QZCommon.h"
#include "rungen/RowCompare.h"

namespace QZMath_931 {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::uint64_t kHighBit = std::uint64_t{1} << 63;

std::int32_t Sign(std::int32_t v) {
  return (v > 0) - (v < 0);
}

std::vector<SortKey> KeysOf(const std::vector<std::int32_t>& directions) {
  std::vector<SortKey> keys;
  for (std::size_t k = 0; k < directions.size(); ++k) {
    keys.push_back(SortKey{static_cast<std::uint32_t>(k), directions[k]});
  }
  return keys;
}

//! Key directions of the configurations: every key count 0..5, plain ascending, and mixed
//! lists of -1, 0, +1, 5 and the most negative 32-bit value.
std::vector<std::vector<std::int32_t>> DirectionLists() {
  const std::vector<std::int32_t> mixed = {-1, 5, INT32_MIN, 1, 0};
  std::vector<std::vector<std::int32_t>> lists;
  for (std::size_t k = 0; k <= 5; ++k) {
    lists.push_back(std::vector<std::int32_t>(k, 1));
    if (k == 0) continue;
    for (std::size_t rotation : {0, 2}) {
      std::vector<std::int32_t> d;
      for (std::size_t i = 0; i < k; ++i) d.push_back(mixed[(i + rotation) % mixed.size()]);
      lists.push_back(d);
    }
  }
  lists.push_back({0, 0, 0});
  lists.push_back({INT32_MIN});
  return lists;
}

//! Strict order by the keys and then the tie word, written independently of RowCompare. NaN
//! keys are not allowed here.
bool ReferenceLess(const std::vector<SortKey>& keys, const double* a, const double* b) {
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const std::int32_t d = keys[k].direction;
    if (d == 0 || a[k] == b[k]) continue;
    return (a[k] < b[k]) == (d > 0);
  }
  return RowTieWord(a, keys.size()) < RowTieWord(b, keys.size());
}

//! The rows sorted by std::stable_sort under ReferenceLess.
std::vector<double> ReferenceSorted(const std::vector<double>& rows, std::size_t width,
                                    const std::vector<SortKey>& keys) {
  const std::size_t n = width == 0 ? 0 : rows.size() / width;
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    return ReferenceLess(keys, &rows[x * width], &rows[y * width]);
  });
  std::vector<double> out(rows.size());
  for (std::size_t i = 0; i < n; ++i) {
    std::memcpy(&out[i * width], &rows[order[i] * width], width * sizeof(double));
  }
  return out;
}

bool SameBits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  return a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

enum class Arrangement { kRandom, kSorted, kReversed, kEqualKeys };

//! n rows of `keyCount` keys drawn from a small set full of ties (signed zeros and infinities
//! among them), with distinct tie words, half of them at or above 2^63.
std::vector<double> MakeRows(std::int32_t n, std::size_t keyCount, Arrangement arrangement,
                             const std::vector<SortKey>& keys, std::mt19937_64& rng) {
  static const double kValues[] = {-kInf, -2.5, -0.0, 0.0, 1.0, 3.0, kInf};
  const std::size_t width = keyCount + 1;
  std::vector<double> rows(static_cast<std::size_t>(n) * width);
  std::vector<std::uint64_t> ties(n);
  std::iota(ties.begin(), ties.end(), 0);
  std::shuffle(ties.begin(), ties.end(), rng);
  for (std::int32_t i = 0; i < n; ++i) {
    double* row = &rows[i * width];
    for (std::size_t k = 0; k < keyCount; ++k) {
      row[k] = arrangement == Arrangement::kEqualKeys ? 1.0 : kValues[rng() % 7];
    }
    const std::uint64_t t = ties[i];
    SetRowTieWord(row, keyCount, (t % 2 == 0 ? kHighBit : 0) + t);
  }
  if (arrangement == Arrangement::kSorted || arrangement == Arrangement::kReversed) {
    rows = ReferenceSorted(rows, width, keys);
    if (arrangement == Arrangement::kReversed) {
      for (std::int32_t i = 0, j = n - 1; i < j; ++i, --j) {
        std::swap_ranges(&rows[i * width], &rows[i * width] + width, &rows[j * width]);
      }
    }
  }
  return rows;
}

TEST(SortRowsTest, MatchesStableSortForAllSmallCountsAndConfigurations) {
  std::mt19937_64 rng(17);
  for (const std::vector<std::int32_t>& directions : DirectionLists()) {
    const std::vector<SortKey> keys = KeysOf(directions);
    const std::size_t width = keys.size() + 1;
    for (Arrangement arrangement : {Arrangement::kRandom, Arrangement::kSorted,
                                    Arrangement::kReversed, Arrangement::kEqualKeys}) {
      for (std::int32_t n = 0; n <= 200; ++n) {
        std::vector<double> rows = MakeRows(n, keys.size(), arrangement, keys, rng);
        const std::vector<double> expected = ReferenceSorted(rows, width, keys);
        SortRows(rows.data(), n, width, keys);
        ASSERT_TRUE(SameBits(rows, expected))
            << "n " << n << ", keys " << keys.size() << ", arrangement "
            << static_cast<int>(arrangement) << ", first direction "
            << (directions.empty() ? 0 : directions[0]);
      }
    }
  }
}

TEST(SortRowsTest, MatchesStableSortForLargeCounts) {
  std::mt19937_64 rng(29);
  for (const std::vector<std::int32_t>& directions : std::vector<std::vector<std::int32_t>>{
           {}, {1}, {-1, 5}, {1, INT32_MIN, 0, 1}, {1, -1, 1, -1, 1}}) {
    const std::vector<SortKey> keys = KeysOf(directions);
    const std::size_t width = keys.size() + 1;
    for (std::int32_t n : {1000, 4099, 60000}) {
      for (Arrangement arrangement : {Arrangement::kRandom, Arrangement::kEqualKeys}) {
        std::vector<double> rows = MakeRows(n, keys.size(), arrangement, keys, rng);
        const std::vector<double> expected = ReferenceSorted(rows, width, keys);
        SortRows(rows.data(), n, width, keys);
        ASSERT_TRUE(SameBits(rows, expected)) << "n " << n << ", keys " << keys.size();
      }
    }
  }
}

TEST(SortRowsTest, EqualKeysInInputOrderStayUnchanged) {
  const std::vector<SortKey> keys = KeysOf({1, -1});
  std::vector<double> rows;
  for (std::uint64_t i = 0; i < 1000; ++i) {
    rows.insert(rows.end(), {2.0, i % 2 ? 0.0 : -0.0, 0.0});
    SetRowTieWord(&rows[rows.size() - 3], 2, i);
  }
  const std::vector<double> before = rows;
  SortRows(rows.data(), 1000, 3, keys);
  EXPECT_TRUE(SameBits(rows, before));
}

//! `n` rows of `keyCount` keys of awkward and random finite values, or NaN with probability
//! `nanRate` in key column `nanColumn`, with shuffled distinct tie words, half of them with the
//! high bit set.
std::vector<double> AwkwardRows(std::int32_t n, std::size_t keyCount, std::mt19937_64& rng,
                                double nanRate = 0, std::size_t nanColumn = 0) {
  static const double kPalette[] = {-0.0,
                                    0.0,
                                    kInf,
                                    -kInf,
                                    std::numeric_limits<double>::denorm_min(),
                                    -std::numeric_limits<double>::denorm_min(),
                                    std::numeric_limits<double>::max(),
                                    -std::numeric_limits<double>::max(),
                                    QZCommon_931::QZMV::Missing(),
                                    1.0,
                                    2.0,
                                    20.0};
  const std::size_t width = keyCount + 1;
  std::vector<double> rows(static_cast<std::size_t>(n) * width);
  std::vector<std::uint64_t> ties(n);
  std::iota(ties.begin(), ties.end(), 0);
  std::shuffle(ties.begin(), ties.end(), rng);
  std::uniform_real_distribution<double> unit(0, 1);
  for (std::int32_t i = 0; i < n; ++i) {
    double* row = &rows[i * width];
    for (std::size_t k = 0; k < keyCount; ++k) {
      if (k == nanColumn && unit(rng) < nanRate) {
        row[k] = std::numeric_limits<double>::quiet_NaN();
      } else if (rng() % 2 == 0) {
        row[k] = kPalette[rng() % (sizeof kPalette / sizeof kPalette[0])];
      } else {
        std::uint64_t bits;
        do {
          bits = rng();
          std::memcpy(&row[k], &bits, sizeof bits);
        } while (std::isnan(row[k]));
      }
    }
    SetRowTieWord(row, keyCount, (ties[i] % 2 == 0 ? kHighBit : 0) + ties[i]);
  }
  return rows;
}

TEST(SortRowsTest, LargeArraysWithoutNaNKeysGiveTheQuicksortsOrder) {
  // Large arrays go through the radix sort: the same rows in the same order as the quicksort
  // and the stable reference, for every direction, ±0.0 as equals, infinities, denormals and
  // the missing value; a NaN in a key that never decides changes nothing.
  std::mt19937_64 rng(41);
  struct Case {
    std::vector<std::int32_t> directions;
    double nanRate;
    std::size_t nanColumn;
  };
  const Case cases[] = {{{1}, 0, 0},
                        {{-1}, 0, 0},
                        {{-1, 1}, 0, 0},
                        {{1, 0, -1}, 0.01, 1},
                        {{-1, -1, -1, -1}, 0, 0},
                        {{1, INT32_MIN, 7, 1}, 0, 0}};
  for (const Case& c : cases) {
    const std::vector<SortKey> keys = KeysOf(c.directions);
    const std::size_t width = keys.size() + 1;
    for (std::int32_t n : {20000, 150000}) {
      std::vector<double> rows = AwkwardRows(n, keys.size(), rng, c.nanRate, c.nanColumn);
      std::vector<double> byComparison = rows;
      SortRowsByComparison(byComparison.data(), n, width, keys);
      const std::vector<double> expected = ReferenceSorted(rows, width, keys);
      ASSERT_TRUE(SameBits(byComparison, expected)) << "n " << n << ", keys " << keys.size();
      SortRows(rows.data(), n, width, keys);
      ASSERT_TRUE(SameBits(rows, expected)) << "n " << n << ", keys " << keys.size();
    }
  }
}

TEST(SortRowsTest, LargeArraysOfCodesAndValuesGiveTheQuicksortsOrder) {
  // Rows as a chunk holds them: small codes (one value for all rows, or 21, or 2 with one
  // row apart) that many rows share, then full-precision values, with tie words in input
  // order. The radix sort skips the bytes that all rows share and places rows in several
  // rounds; the result must still be the quicksort's and the stable reference's.
  std::mt19937_64 rng(43);
  std::uniform_real_distribution<double> value(-1000, 1000);
  const std::vector<SortKey> keys = KeysOf({1, -1});
  for (const std::uint64_t codes : {1, 21, 2}) {
    const std::int32_t n = 200000;
    std::vector<double> rows(static_cast<std::size_t>(n) * 3);
    for (std::int32_t i = 0; i < n; ++i) {
      double* row = &rows[i * 3];
      row[0] = codes == 2 ? (i == n / 3 ? 1.0 : 0.0) : static_cast<double>(rng() % codes);
      row[1] = value(rng);
      SetRowTieWord(row, 2, static_cast<std::uint64_t>(i));
    }
    std::vector<double> byComparison = rows;
    SortRowsByComparison(byComparison.data(), n, 3, keys);
    const std::vector<double> expected = ReferenceSorted(rows, 3, keys);
    ASSERT_TRUE(SameBits(byComparison, expected)) << codes << " codes";
    SortRows(rows.data(), n, 3, keys);
    ASSERT_TRUE(SameBits(rows, expected)) << codes << " codes";
  }
}

TEST(SortRowsTest, LargeArraysWithNaNKeysFollowTheQuicksort) {
  std::mt19937_64 rng(43);
  for (const std::vector<std::int32_t>& directions :
       std::vector<std::vector<std::int32_t>>{{1}, {-1, 1}, {1, 1, -1}}) {
    const std::vector<SortKey> keys = KeysOf(directions);
    const std::size_t width = keys.size() + 1;
    for (double rate : {0.00001, 0.05}) {
      std::vector<double> rows = AwkwardRows(60000, keys.size(), rng, rate, keys.size() - 1);
      std::vector<double> byComparison = rows;
      SortRowsByComparison(byComparison.data(), 60000, width, keys);
      SortRows(rows.data(), 60000, width, keys);
      ASSERT_TRUE(SameBits(rows, byComparison)) << "keys " << keys.size() << ", rate " << rate;
    }
  }
}

struct CompareCase {
  double a;
  double b;
  std::int32_t direction;
  std::uint64_t tieA;
  std::uint64_t tieB;
  std::int32_t expected;  //!< sign of RowCompare(a, b)
};

TEST(RowCompareTest, Table) {
  const CompareCase cases[] = {
      {1.0, 2.0, 1, 0, 0, -1},
      {1.0, 2.0, -1, 0, 0, 1},
      {1.0, 2.0, 5, 0, 0, -1},
      {1.0, 2.0, INT32_MIN, 0, 0, 1},
      {2.0, 1.0, INT32_MIN, 0, 0, -1},
      {1.0, 2.0, 0, 7, 3, 1},
      {-0.0, 0.0, 1, 2, 1, 1},
      {0.0, -0.0, 1, 1, 2, -1},
      {-kInf, kInf, 1, 0, 0, -1},
      {kInf, kInf, 1, 4, 4, 0},
      {kNaN, 1.0, 1, 2, 1, 1},
      {1.0, kNaN, -1, 1, 2, -1},
      {kNaN, kNaN, 1, 9, 9, 0},
      {kNaN, -kInf, 1, 0, 1, -1},
      {3.0, 3.0, 1, 1, kHighBit + 1, -1},
      {3.0, 3.0, -1, kHighBit + 1, 1, 1},
      {3.0, 3.0, 1, ~std::uint64_t{0}, 0, 1},
  };
  const std::size_t count = sizeof cases / sizeof cases[0];
  for (std::size_t i = 0; i < count; ++i) {
    const CompareCase& c = cases[i];
    const std::vector<SortKey> keys = KeysOf({c.direction});
    double a[2] = {c.a, 0};
    double b[2] = {c.b, 0};
    SetRowTieWord(a, 1, c.tieA);
    SetRowTieWord(b, 1, c.tieB);
    EXPECT_EQ(Sign(RowCompare(keys, a, b)), c.expected) << "case " << i;
    EXPECT_EQ(Sign(RowCompare(keys, b, a)), -c.expected) << "case " << i;
  }
}

TEST(RowCompareTest, FirstUnequalKeyDecidesAndTieWordsComeLast) {
  const std::vector<SortKey> keys = KeysOf({1, 0, -1});
  double a[4] = {1.0, 9.0, 5.0, 0};
  double b[4] = {1.0, 0.0, 4.0, 0};
  SetRowTieWord(a, 3, 1);
  SetRowTieWord(b, 3, 2);
  EXPECT_LT(RowCompare(keys, a, b), 0);  // key 1 is left out; key 2 descending puts 5 first
  b[2] = 5.0;
  EXPECT_LT(RowCompare(keys, a, b), 0);  // all keys equal: tie 1 before tie 2
  EXPECT_EQ(RowCompare({}, b, b), 0);
  SetRowTieWord(a, 0, kHighBit + 1);
  SetRowTieWord(b, 0, 1);
  EXPECT_GT(RowCompare({}, a, b), 0);
}

TEST(MedianOfThreeTest, EveryOutcomeOfTheThreeComparisons) {
  // Each pair is decided by a key of its own: the third row holds NaN there, which compares
  // equal to anything, and equal tie words leave 0 when that key is equal too. Key 0 decides
  // (a, b), key 1 (b, c), key 2 (a, c).
  const std::vector<SortKey> keys = KeysOf({1, 1, 1});
  for (std::int32_t ab = -1; ab <= 1; ++ab) {
    for (std::int32_t bc = -1; bc <= 1; ++bc) {
      for (std::int32_t ac = -1; ac <= 1; ++ac) {
        double a[4] = {0.0, kNaN, 0.0, 0.0};
        double b[4] = {static_cast<double>(-ab), 0.0, kNaN, 0.0};
        double c[4] = {kNaN, static_cast<double>(-bc), static_cast<double>(-ac), 0.0};
        ASSERT_EQ(Sign(RowCompare(keys, a, b)), ab);
        ASSERT_EQ(Sign(RowCompare(keys, b, c)), bc);
        ASSERT_EQ(Sign(RowCompare(keys, a, c)), ac);
        const double* expected;
        if (ab < 0) {
          expected = bc < 0 ? b : (ac < 0 ? c : a);
        } else {
          expected = bc > 0 ? b : (ac > 0 ? c : a);
        }
        EXPECT_EQ(MedianOfThree(a, b, c, keys), expected) << ab << " " << bc << " " << ac;
      }
    }
  }
}

//! Recursion figures of the transcription below.
struct DepthProbe {
  std::int32_t depth = 0;
  std::int32_t maxDepth = 0;
  char* top = nullptr;      //!< frame address of the outermost call
  char* deepest = nullptr;  //!< lowest frame address reached
};

template <class Compare>
double* TranscribedMedian(double* a, double* b, double* c, Compare& compare) {
  const std::int32_t bc = compare(b, c);
  const std::int32_t ab = compare(a, b);
  if (ab < 0) {
    if (bc < 0) return b;
    return compare(a, c) < 0 ? c : a;
  }
  if (bc > 0) return b;
  return compare(a, c) > 0 ? c : a;
}

void TranscribedSwap(double* rows, std::uint64_t w, std::int32_t i, std::int32_t j) {
  for (std::uint64_t k = 0; k < w; ++k) std::swap(rows[i * w + k], rows[j * w + k]);
}

//! The quicksort step by step, left part by recursion and right part by the loop, with its
//! recursion depth and stack use recorded.
template <class Compare>
void TranscribedSort(double* rows, std::int32_t n, std::uint64_t w, Compare& compare,
                     DepthProbe& probe) {
  char* frame = static_cast<char*>(__builtin_frame_address(0));
  if (probe.depth == 0) probe.top = probe.deepest = frame;
  probe.deepest = std::min(probe.deepest, frame);
  probe.maxDepth = std::max(probe.maxDepth, ++probe.depth);
  const auto row = [&](std::int32_t i) { return rows + static_cast<std::uint64_t>(i) * w; };
  while (n >= 7) {
    double* m = row(n / 2);
    if (n > 7) {
      double* lo = row(0);
      double* hi = row(n - 1);
      if (n > 40) {
        const std::int32_t d = n / 8;
        lo = TranscribedMedian(row(0), row(d), row(2 * d), compare);
        m = TranscribedMedian(row(n / 2 - d), row(n / 2), row(n / 2 + d), compare);
        hi = TranscribedMedian(row(n - 1 - 2 * d), row(n - 1 - d), row(n - 1), compare);
      }
      m = TranscribedMedian(lo, m, hi, compare);
    }
    TranscribedSwap(rows, w, static_cast<std::int32_t>((m - rows) / w), 0);
    std::int32_t i = 0;
    std::int32_t j = n;
    for (;;) {
      i = i + 1;
      while (i < n && compare(row(i), row(0)) < 0) i = i + 1;
      j = j - 1;
      while (compare(row(j), row(0)) > 0) j = j - 1;
      if (j < i) break;
      TranscribedSwap(rows, w, i, j);
    }
    TranscribedSwap(rows, w, 0, j);
    TranscribedSort(rows, j, w, compare, probe);
    rows = row(j + 1);
    n = n - j - 1;
  }
  for (std::int32_t k = 1; k < n; ++k) {
    for (std::int32_t i = k; i > 0 && compare(row(i - 1), row(i)) > 0; --i) {
      TranscribedSwap(rows, w, i - 1, i);
    }
  }
  --probe.depth;
}

//! RowCompare over a key list, as the transcription's comparison.
struct ListCompare {
  const std::vector<SortKey>* keys;
  std::int32_t operator()(const double* a, const double* b) const {
    return RowCompare(*keys, a, b);
  }
};

void SortByTranscription(std::vector<double>& rows, std::uint64_t width,
                         const std::vector<SortKey>& keys, DepthProbe* probeOut = nullptr) {
  ListCompare compare{&keys};
  DepthProbe probe;
  TranscribedSort(rows.data(), static_cast<std::int32_t>(rows.size() / width), width, compare,
                  probe);
  if (probeOut != nullptr) *probeOut = probe;
}

//! Rows whose keys are NaN in about a third of the places, among few distinct values, so that
//! RowCompare is intransitive and the outcome depends on every comparison made. With
//! `repeatTies` the tie words repeat, so that rows also compare equal to the pivot. Width may
//! exceed keyCount + 1: the extra words hold the row's index and are carried along.
std::vector<double> MakeNaNRows(std::int32_t n, std::size_t keyCount, std::size_t width,
                                bool repeatTies, std::mt19937_64& rng) {
  std::vector<double> rows(static_cast<std::size_t>(n) * width);
  for (std::int32_t i = 0; i < n; ++i) {
    double* row = &rows[i * width];
    for (std::size_t k = 0; k < keyCount; ++k) {
      row[k] = rng() % 3 == 0 ? kNaN : static_cast<double>(rng() % 4);
    }
    const std::uint64_t tie = static_cast<std::uint64_t>(i);
    SetRowTieWord(row, keyCount, repeatTies ? rng() % (tie / 4 + 1) : tie);
    for (std::size_t k = keyCount + 1; k < width; ++k) row[k] = static_cast<double>(i);
  }
  return rows;
}

TEST(SortRowsTest, FollowsTheExactComparisonsOnIntransitiveInput) {
  struct Shape {
    std::vector<std::int32_t> directions;
    std::size_t width;
  };
  const Shape shapes[] = {{{1}, 2},           {{-1, 1}, 3},          {{1, INT32_MIN, 5}, 4},
                          {{1, -1, 1, 1}, 5}, {{1, 0, 1, -1, 1}, 6}, {{1, 1}, 4}};
  std::mt19937_64 rng(41);
  for (const Shape& shape : shapes) {
    const std::vector<SortKey> keys = KeysOf(shape.directions);
    std::vector<std::int32_t> counts(201);
    std::iota(counts.begin(), counts.end(), 0);
    counts.insert(counts.end(), {1000, 5003, 30000});
    for (std::int32_t n : counts) {
      for (int repeat = 0; repeat < 3; ++repeat) {
        std::vector<double> rows = MakeNaNRows(n, keys.size(), shape.width, repeat > 0, rng);
        std::vector<double> expected = rows;
        SortByTranscription(expected, shape.width, keys);
        SortRows(rows.data(), n, shape.width, keys);
        ASSERT_TRUE(SameBits(rows, expected))
            << "n " << n << ", keys " << keys.size() << ", width " << shape.width;
      }
    }
  }
}

//! Records the pairs compared, by tie word; with one key.
struct RecordingCompare {
  const std::vector<SortKey>* keys;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
  std::int32_t operator()(const double* a, const double* b) {
    pairs.emplace_back(RowTieWord(a, 1), RowTieWord(b, 1));
    return RowCompare(*keys, a, b);
  }
};

TEST(SortRowsTest, TranscriptionChoosesThePivotsStepByStep) {
  using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  struct PivotCase {
    std::int32_t n;
    Pairs firstPairs;  //!< the first comparisons made on ascending rows with tie word = index
  };
  const PivotCase cases[] = {
      // Insertion sort alone.
      {6, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}}},
      // Row 3 is the pivot without a comparison; the scans start at once.
      {7, {{1, 3}, {2, 3}, {0, 3}, {4, 3}, {6, 3}}},
      // Median of rows 0, 4 and 7, (b, c) before (a, b).
      {8, {{4, 7}, {0, 4}, {1, 4}, {2, 4}, {3, 4}, {0, 4}, {5, 4}}},
      {40, {{20, 39}, {0, 20}, {1, 20}}},
      // Median of the medians of rows 0, 5, 10; 15, 20, 25; 30, 35, 40.
      {41, {{5, 10}, {0, 5}, {20, 25}, {15, 20}, {35, 40}, {30, 35}, {20, 35}, {5, 20}, {1, 20}}},
  };
  const std::vector<SortKey> keys = KeysOf({1});
  for (const PivotCase& c : cases) {
    std::vector<double> rows(2 * c.n);
    for (std::int32_t i = 0; i < c.n; ++i) {
      rows[2 * i] = i;
      SetRowTieWord(&rows[2 * i], 1, static_cast<std::uint64_t>(i));
    }
    RecordingCompare compare{&keys, {}};
    DepthProbe probe;
    TranscribedSort(rows.data(), c.n, 2, compare, probe);
    ASSERT_GE(compare.pairs.size(), c.firstPairs.size());
    EXPECT_EQ(Pairs(compare.pairs.begin(), compare.pairs.begin() + c.firstPairs.size()),
              c.firstPairs)
        << "n " << c.n;
  }
}

//! The lazy comparison that builds the adversarial input; rows hold their index as the key.
struct Adversary {
  std::vector<std::int64_t> value;                 //!< per row: kGas, or the value fixed for it
  std::int64_t nextSolid;                          //!< the next value to fix, counting down
  std::int64_t candidate = -1;                     //!< the gas row last compared, likely the pivot
  static constexpr std::int64_t kGas = INT64_MIN;  //!< the value of a row not yet fixed

  std::int32_t operator()(const double* a, const double* b) {
    const std::int64_t x = static_cast<std::int64_t>(a[0]);
    const std::int64_t y = static_cast<std::int64_t>(b[0]);
    if (value[x] == kGas && value[y] == kGas) value[x == candidate ? x : y] = nextSolid--;
    if (value[x] == kGas) {
      candidate = x;
    } else if (value[y] == kGas) {
      candidate = y;
    }
    return (value[x] > value[y]) - (value[x] < value[y]);
  }
};

//! Builds an input on which the quicksort always takes a pivot near the maximum, so that the
//! left part stays large: the comparison is answered lazily while the transcription runs. Rows
//! start as gas, below every fixed value; when two gas rows meet, the one that looks like the
//! pivot candidate is fixed to the next value from the top. Every answer given stays true for
//! the final values, so the same comparisons happen again on the real input.
std::vector<double> AdversarialRows(std::int32_t n) {
  Adversary adversary{std::vector<std::int64_t>(n, Adversary::kGas), n, -1};
  std::vector<double> ids(2 * n);
  for (std::int32_t i = 0; i < n; ++i) ids[2 * i] = i;
  DepthProbe probe;
  TranscribedSort(ids.data(), n, 2, adversary, probe);
  std::int64_t below = 0;
  std::vector<double> rows(2 * n);
  for (std::int32_t i = 0; i < n; ++i) {
    const std::int64_t v = adversary.value[i];
    rows[2 * i] = static_cast<double>(v == Adversary::kGas ? --below : v);
    SetRowTieWord(&rows[2 * i], 1, static_cast<std::uint64_t>(i));
  }
  return rows;
}

struct SortJob {
  std::vector<double>* rows;
  const std::vector<SortKey>* keys;
};

void* RunSortJob(void* arg) {
  SortJob* job = static_cast<SortJob*>(arg);
  SortRows(job->rows->data(), static_cast<std::int32_t>(job->rows->size() / 2), 2, *job->keys);
  return nullptr;
}

TEST(SortRowsTest, AdversarialInputSortsOnASmallStack) {
  constexpr std::int32_t kRows = 10000;
  constexpr std::size_t kStackBytes = 64 * 1024;
  const std::vector<SortKey> keys = KeysOf({1});
  const std::vector<double> input = AdversarialRows(kRows);

  // Always recursing into the left part goes thousands of calls deep on this input and needs
  // more stack than the thread below has.
  std::vector<double> transcribed = input;
  DepthProbe probe;
  SortByTranscription(transcribed, 2, keys, &probe);
  EXPECT_GT(probe.maxDepth, kRows / 8);
  EXPECT_GT(static_cast<std::size_t>(probe.top - probe.deepest), kStackBytes);
  const std::vector<double> expected = ReferenceSorted(input, 2, keys);
  ASSERT_TRUE(SameBits(transcribed, expected));

  std::vector<double> rows = input;
  SortJob job{&rows, &keys};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, kStackBytes), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, RunSortJob, &job), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(SameBits(rows, expected));
}

}  // namespace
}  // namespace QZMath_931
