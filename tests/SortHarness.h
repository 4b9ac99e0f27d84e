// Shared test support for sorts: record generators, the reference sort (std::stable_sort by
// the same keys), and runners that sort through the problem (any memory target) or through
// the public API, returning the output read back from the iterator.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "facade/MainProcess.h"
#include "qzfilesort931r/QZCommon.h"
#include "qzfilesort931r/QZFileSort.h"
#include "qzfilesort931r/QZMemoryStorage.h"
#include "qzfilesort931r/QZRecordSources.h"
#include "qzfilesort931r/QZStdThread.h"

namespace qztest {

using QZCommon_931::QZStatus;
using QZMath_931::QZFileSort;
using QZMath_931::SortKey;

//! Kinds of generated values.
enum class Values {
  kSmallInts,  //!< 0 to 9: many ties, all one code byte
  kMixed,      //!< small codes, negatives, fractions, large values
  kFull,       //!< full-precision doubles
  kNasty,      //!< +-0.0, infinities, denormals, the missing value, 253/254/255, 2^-50, tiny
};

//! One case of the sort tables: the records, their keys and the problem that sorts them.
struct SortCase {
  std::string name;
  std::uint32_t width;
  std::vector<SortKey> keys;
  std::uint64_t records;
  Values kind;
  std::uint64_t memoryTarget;
  int threads;
  bool exactRuns = false;  //!< width 1, key column 0, small values: runs of 100 rows of known size
};

inline std::ostream& operator<<(std::ostream& os, const SortCase& c) {
  return os << c.name;
}

inline double NastyValue(std::mt19937_64& rng) {
  static const double kNasty[] = {0.0,
                                  -0.0,
                                  std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::denorm_min(),
                                  -std::numeric_limits<double>::denorm_min(),
                                  std::numeric_limits<double>::min(),
                                  std::numeric_limits<double>::max(),
                                  -std::numeric_limits<double>::max(),
                                  QZCommon_931::QZMV::Missing(),
                                  253.0,
                                  254.0,
                                  255.0,
                                  -1.0,
                                  std::ldexp(1.0, -50),
                                  1e-300,
                                  1.5,
                                  7.0};
  return kNasty[rng() % (sizeof kNasty / sizeof kNasty[0])];
}

//! `count` records of `width` values of the given kind, reproducible from `seed`.
inline std::vector<double> MakeValues(std::uint64_t count, std::uint32_t width, Values kind,
                                      std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<double> values(count * width);
  for (double& v : values) {
    switch (kind) {
      case Values::kSmallInts:
        v = static_cast<double>(rng() % 10);
        break;
      case Values::kMixed: {
        const std::uint64_t r = rng() % 6;
        v = r < 2   ? static_cast<double>(rng() % 300)
            : r < 3 ? -static_cast<double>(rng() % 50)
            : r < 4 ? static_cast<double>(rng() % 1000) / 8.0
            : r < 5 ? std::ldexp(static_cast<double>(rng() % 1000000), 20)
                    : NastyValue(rng);
        break;
      }
      case Values::kFull:
        v = std::uniform_real_distribution<double>(-1e6, 1e6)(rng);
        break;
      case Values::kNasty:
        v = NastyValue(rng);
        break;
    }
  }
  return values;
}

//! The order of the sort, written independently of the library: each key of the list as
//! given, in order, by the sign of its direction (ordered comparisons, so +0.0 == -0.0), then
//! the input position. Repeated columns need no special handling here: a later entry of a
//! column is only reached when an earlier one compared equal.
inline std::vector<double> ReferenceSort(const std::vector<double>& values, std::uint32_t width,
                                         const std::vector<SortKey>& keys) {
  const std::size_t n = width == 0 ? 0 : values.size() / width;
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    for (const SortKey& key : keys) {
      const double x = values[a * width + key.column];
      const double y = values[b * width + key.column];
      const int r = x < y ? -1 : (x > y ? 1 : 0);
      const int d = key.direction > 0 ? 1 : (key.direction < 0 ? -1 : 0);
      if (r * d != 0) return r * d < 0;
    }
    return false;
  });
  std::vector<double> sorted(values.size());
  for (std::size_t i = 0; i < n; ++i) {
    std::memcpy(&sorted[i * width], &values[order[i] * width], width * sizeof(double));
  }
  return sorted;
}

//! The merge groups that `runs` runs take at fan-in `fanIn`: ceil((runs - 1) / (fanIn - 1)),
//! and one for a single run.
inline std::uint64_t MergeGroupCount(std::uint64_t runs, std::uint64_t fanIn) {
  if (runs <= 1) return runs;
  return (runs - 1 + fanIn - 2) / (fanIn - 1);
}

//! True when both hold the same bytes.
inline bool BitEqual(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

//! The records of `values` sorted by their bit patterns, to compare multisets of records.
inline std::vector<std::vector<std::uint64_t>> RecordMultiset(const std::vector<double>& values,
                                                              std::uint32_t width) {
  std::vector<std::vector<std::uint64_t>> records(values.size() / width,
                                                  std::vector<std::uint64_t>(width));
  for (std::size_t i = 0; i < records.size(); ++i) {
    std::memcpy(records[i].data(), &values[i * width], width * sizeof(double));
  }
  std::sort(records.begin(), records.end());
  return records;
}

//! Reads every record of a pass after a Rewind; `state` gets the final GetStatus.
inline std::vector<double> ReadAll(QZCommon_931::MultiPassRecordIter& iter, std::uint32_t width,
                                   int* state) {
  std::vector<double> out;
  iter.Rewind();
  while (iter.IsValid()) {
    QZCommon_931::Record* record = iter.Next();
    if (record == nullptr) break;
    out.insert(out.end(), record->GetAll(), record->GetAll() + width);
  }
  if (state != nullptr) *state = iter.GetStatus();
  return out;
}

//! What a sort gave.
struct SortResult {
  QZStatus status;
  std::vector<double> output;    //!< read back from the detached iterator
  int finalState = -1;           //!< GetStatus after the pass; -1 when there was no iterator
  QZFileSort::Statistics stats;  //!< the figures of the sort
  std::uint64_t groupsMergedInRanges = 0;  //!< merge groups split into key ranges
};

//! Sorts through the problem, so that any memory target (also below the public minimum) can
//! be used to force many runs.
inline SortResult SortWithProblem(
    const std::vector<double>& values, std::uint32_t width, const std::vector<SortKey>& keys,
    std::uint64_t memoryTarget, int threads, QZCommon_931::IQZTempFileStorageFactory& factory,
    std::uint32_t fanIn = QZMath_931::kDefaultMergeFanIn,
    const std::function<void(QZMath_931::MainProcess&)>& configure = {}) {
  SortResult result;
  QZCommon_931::QZMemoryRecordIter input(values.data(), width == 0 ? 0 : values.size() / width,
                                         static_cast<int>(width));
  QZThread_931::QZStdThreadFactory threadFactory;
  std::unique_ptr<QZCommon_931::MultiPassRecordIter> output;
  {
    QZMath_931::MainProcess problem(input, keys, width, factory, threadFactory, &result.stats);
    problem.memoryTarget = memoryTarget;
    problem.threadNumber = threads;
    problem.mergeFanIn = fanIn;
    if (configure) configure(problem);
    result.status = problem.Sort();
    result.groupsMergedInRanges = problem.groupsMergedInRanges;
    output = std::move(problem.output);
  }
  if (output) result.output = ReadAll(*output, width, &result.finalState);
  return result;
}

//! Sorts through the public API; without a `fanIn` the merge fan-in stays at its default.
inline SortResult SortWithPublicApi(const std::vector<double>& values, std::uint32_t width,
                                    const std::vector<SortKey>& keys, int threads,
                                    QZCommon_931::IQZTempFileStorageFactory& factory,
                                    std::uint64_t memoryTarget = 0,
                                    std::optional<unsigned int> fanIn = std::nullopt) {
  SortResult result;
  QZCommon_931::QZMemoryRecordIter input(values.data(), width == 0 ? 0 : values.size() / width,
                                         static_cast<int>(width == 0 ? 1 : width));
  QZThread_931::QZStdThreadFactory threadFactory;
  std::unique_ptr<QZCommon_931::MultiPassRecordIter> output;
  {
    QZFileSort sort(input, keys, width, factory, threadFactory, &result.stats);
    sort.SetThreadNumber(threads);
    if (memoryTarget != 0) sort.SetMemoryTarget(memoryTarget);
    if (fanIn) sort.SetMergeFanIn(*fanIn);
    result.status = sort.Sort();
    output.reset(sort.DetachSortedIter());
  }
  if (output) result.output = ReadAll(*output, width, &result.finalState);
  return result;
}

}  // namespace qztest
