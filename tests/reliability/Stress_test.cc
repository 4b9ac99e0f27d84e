// Stress: a few hundred sorts of random shape, each checked bit for bit against std::stable_sort
// of the same records. Every sort draws its thread number (2 to 32), its memory target (given to
// the problem directly, far below the public minimum, so that chunks are small and runs and
// merges many), its record width, its key list (mixed and zero directions, repeated columns),
// the shape of every column's values and the record count from one seeded generator, so a run
// is reproducible from the printed seed. QZ_STRESS_SEED and QZ_STRESS_SORTS override the seed
// and the count; the sanitizer builds run fewer sorts by default.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ReliabilityHarness.h"
#include "qzfilesort931r/QZMemoryStorage.h"

namespace qztest {
namespace {

using QZMath_931::kStatusEndOfRun;

#if defined(__SANITIZE_THREAD__)
constexpr long kDefaultSorts = 150;
#elif defined(__SANITIZE_ADDRESS__)
constexpr long kDefaultSorts = 250;
#else
constexpr long kDefaultSorts = 400;
#endif
constexpr std::uint64_t kDefaultSeed = 0x5EED931;

//! The shape of one column's values.
enum class ColumnShape {
  kConstant,     //!< one value throughout: every record ties on this column
  kTwoValues,    //!< 0 or 1
  kSmallInts,    //!< -3 to 12
  kSignedZeros,  //!< +0.0 and -0.0, which compare equal but differ in their bits
  kMissingMost,  //!< mostly the missing value, some small numbers
  kInfinities,   //!< +-inf, +-max, the missing value and a few numbers
  kNasty,        //!< the harness's awkward values (denormals, 253-255, 2^-50, ...)
  kFull,         //!< full-precision doubles, rarely equal
  kAscending,    //!< already sorted upwards, with runs of equal values
  kDescending,   //!< already sorted downwards
};
constexpr int kColumnShapeCount = 10;

const char* ShapeName(ColumnShape shape) {
  static const char* const kNames[kColumnShapeCount] = {"const", "0/1",   "int",  "+-0", "missing",
                                                        "inf",   "nasty", "full", "asc", "desc"};
  return kNames[static_cast<int>(shape)];
}

double ColumnValue(ColumnShape shape, std::uint64_t row, double constant, std::mt19937_64& rng) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  switch (shape) {
    case ColumnShape::kConstant:
      return constant;
    case ColumnShape::kTwoValues:
      return static_cast<double>(rng() % 2);
    case ColumnShape::kSmallInts:
      return static_cast<double>(static_cast<int>(rng() % 16) - 3);
    case ColumnShape::kSignedZeros:
      return rng() % 2 == 0 ? 0.0 : -0.0;
    case ColumnShape::kMissingMost:
      return rng() % 4 != 0 ? QZCommon_931::QZMV::Missing() : static_cast<double>(rng() % 3);
    case ColumnShape::kInfinities: {
      static const double kValues[] = {kInf,
                                       -kInf,
                                       std::numeric_limits<double>::max(),
                                       -std::numeric_limits<double>::max(),
                                       QZCommon_931::QZMV::Missing(),
                                       0.0,
                                       -0.0,
                                       1.0};
      return kValues[rng() % (sizeof kValues / sizeof kValues[0])];
    }
    case ColumnShape::kNasty:
      return NastyValue(rng);
    case ColumnShape::kFull:
      return std::uniform_real_distribution<double>(-1e9, 1e9)(rng);
    case ColumnShape::kAscending:
      return static_cast<double>(row / 3);
    case ColumnShape::kDescending:
      return -static_cast<double>(row / 2);
  }
  return 0.0;
}

//! One drawn sort.
struct StressCase {
  std::uint32_t width = 1;
  std::vector<SortKey> keys;
  std::vector<ColumnShape> shapes;  //!< one per column
  std::uint64_t records = 0;
  std::uint64_t memoryTarget = 0;
  int threads = 2;
  std::uint64_t valueSeed = 0;

  std::string Describe() const {
    std::ostringstream os;
    os << "width " << width << ", records " << records << ", memory " << memoryTarget
       << ", threads " << threads << ", keys [";
    for (const SortKey& key : keys) os << " " << key.column << ":" << key.direction;
    os << " ], shapes [";
    for (ColumnShape shape : shapes) os << " " << ShapeName(shape);
    os << " ], value seed " << valueSeed;
    return os.str();
  }
};

StressCase DrawCase(std::mt19937_64& rng) {
  StressCase c;
  // Mostly narrow records, some wide ones whose payload dominates.
  const std::uint64_t widthClass = rng() % 10;
  c.width = widthClass < 6   ? static_cast<std::uint32_t>(1 + rng() % 6)
            : widthClass < 9 ? static_cast<std::uint32_t>(7 + rng() % 26)
                             : static_cast<std::uint32_t>(60 + rng() % 140);
  // Most columns share the record's main shape, so keys tie often enough to test stability.
  const auto mainShape = static_cast<ColumnShape>(rng() % kColumnShapeCount);
  for (std::uint32_t i = 0; i < c.width; ++i) {
    c.shapes.push_back(rng() % 3 == 0 ? static_cast<ColumnShape>(rng() % kColumnShapeCount)
                                      : mainShape);
  }
  // Up to six keys; columns may repeat and directions may be 0 or of any magnitude.
  static const std::int32_t kDirections[] = {1, -1, 1, -1, 0, 2, -7, INT32_MAX, INT32_MIN};
  const std::uint64_t keyCount = rng() % 7;
  for (std::uint64_t i = 0; i < keyCount; ++i) {
    const std::uint32_t column = i > 0 && rng() % 4 == 0
                                     ? c.keys[rng() % c.keys.size()].column
                                     : static_cast<std::uint32_t>(rng() % c.width);
    c.keys.push_back({column, kDirections[rng() % (sizeof kDirections / sizeof kDirections[0])]});
  }
  // Empty, tiny and larger inputs; the value count stays moderate so that a sort is quick.
  const std::uint64_t sizeClass = rng() % 10;
  const std::uint64_t maxRecords = std::max<std::uint64_t>(1, 40000 / c.width);
  c.records = sizeClass == 0  ? rng() % 3
              : sizeClass < 4 ? rng() % 100
                              : rng() % std::min<std::uint64_t>(maxRecords, 3000);
  c.threads = static_cast<int>(2 + rng() % 31);
  // From one record per chunk (the target divided among the workers gives each less than a
  // record) to chunks of a few hundred records; now and then one chunk for everything.
  const std::uint64_t memoryClass = rng() % 8;
  c.memoryTarget = memoryClass == 0  ? 1 + rng() % 64
                   : memoryClass < 7 ? static_cast<std::uint64_t>(c.threads) * (200 + rng() % 8000)
                                     : std::uint64_t{1} << 26;
  c.valueSeed = rng();
  return c;
}

std::vector<double> MakeCaseValues(const StressCase& c) {
  std::mt19937_64 rng(c.valueSeed);
  std::vector<double> constants(c.width);
  for (double& v : constants) v = NastyValue(rng);
  std::vector<double> values(c.records * c.width);
  for (std::uint64_t r = 0; r < c.records; ++r) {
    for (std::uint32_t i = 0; i < c.width; ++i) {
      values[r * c.width + i] = ColumnValue(c.shapes[i], r, constants[i], rng);
    }
  }
  return values;
}

TEST(Stress, RandomSortsEqualStableSortBitForBit) {
  const auto seed = static_cast<std::uint64_t>(EnvCount("QZ_STRESS_SEED", kDefaultSeed));
  const long sorts = EnvCount("QZ_STRESS_SORTS", kDefaultSorts);
  std::mt19937_64 rng(seed);
  long run = 0;
  long merged = 0;
  std::uint64_t chunks = 0;
  for (long i = 0; i < sorts; ++i) {
    const StressCase c = DrawCase(rng);
    const std::vector<double> values = MakeCaseValues(c);
    const std::vector<double> expected = ReferenceSort(values, c.width, c.keys);
    QZCommon_931::QZMemoryStorageFactory factory;
    const SortResult result =
        SortWithProblem(values, c.width, c.keys, c.memoryTarget, c.threads, factory);
    const std::string context = "sort " + std::to_string(i) + ": " + c.Describe();

    ASSERT_FALSE(result.status.IsError()) << context << ": status " << result.status.GetCode();
    if (result.stats.merges.empty()) {
      EXPECT_TRUE(result.status.IsOK()) << context << ": status " << result.status.GetCode();
    } else {
      EXPECT_TRUE(result.status.IsWarning()) << context;
      EXPECT_EQ(result.status.GetCode(), kStatusEndOfRun) << context;
      // Every chunk became a run, and R runs take R - 1 groups of two (one group for one run).
      const std::size_t runs = result.stats.chunks.size();
      EXPECT_EQ(result.stats.merges.size(), runs > 1 ? runs - 1 : 1) << context;
      ++merged;
    }
    EXPECT_EQ(result.finalState, 1) << context;
    EXPECT_EQ(result.stats.totalRecords, c.records) << context;
    EXPECT_TRUE(BitEqual(result.output, expected)) << context << ": output differs";
    EXPECT_EQ(factory.Counts().live, 0u) << context << ": storages left behind";
    chunks += result.stats.chunks.size();
    ++run;
    if (HasFailure()) break;
  }
  std::cout << "[stress] seed " << seed << ": " << run << " sorts run (" << merged
            << " of them merged runs, " << chunks << " chunks in all)\n";
}

}  // namespace
}  // namespace qztest
