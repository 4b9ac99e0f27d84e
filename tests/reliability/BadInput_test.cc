// Bad and awkward input through the public sort class: refused key lists and record widths
// (status 22, nothing read, no storage made), the accepted limits around them, NaN keys (the
// output is a permutation of the input), records of a million values, and inputs that fail
// part way (an error status, no merge, no storage left behind).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ReliabilityHarness.h"
#include "facade/MainProcess.h"
#include "qzfilesort931r/QZFileSort.h"
#include "qzfilesort931r/QZMemoryStorage.h"
#include "qzfilesort931r/QZRecordSources.h"
#include "qzfilesort931r/QZStdThread.h"

namespace qztest {
namespace {

using QZCommon_931::QZMemoryStorageFactory;
using QZMath_931::kStatusEndOfRun;
using QZMath_931::kStatusInvalidArgument;
using QZMath_931::kStatusStorageFailed;
using QZMath_931::kStatusWorkerFailed;

constexpr std::uint64_t kNever = ~std::uint64_t{0};

//! Records held in memory, read through the record iterator interface, that can fail on
//! purpose: from record `failAt` on the source stops being valid and reports `failStatus`
//! (2 or more), or, with `nullRecord`, it stays valid but Next gives null for record `failAt`
//! and the source reports `failStatus` from then on. It counts what the sort asks of it.
class ScriptedInput : public QZCommon_931::MultiPassRecordIter {
 public:
  ScriptedInput(const std::vector<double>& values, int width, std::uint64_t failAt = kNever,
                int failStatus = 2, bool nullRecord = false)
      : values_(values),
        width_(width),
        count_(values.size() / static_cast<std::size_t>(width)),
        failAt_(failAt),
        failStatus_(failStatus),
        nullRecord_(nullRecord),
        record_(width) {}

  bool IsValid() override { return GetStatus() == 0; }
  QZCommon_931::Record* Next() override {
    ++nextCalls;
    if (GetStatus() != 0) {
      ++nextWhileInvalid;
      return nullptr;
    }
    if (nullRecord_ && next_ == failAt_) {
      failed_ = true;
      return nullptr;
    }
    std::memcpy(&record_[0], values_.data() + next_ * width_, width_ * sizeof(double));
    ++next_;
    return &record_;
  }
  int GetStatus() override {
    if (failed_ || (!nullRecord_ && next_ >= failAt_)) return failStatus_;
    return next_ < count_ ? 0 : 1;
  }
  int Rewind() override {
    ++rewinds;
    next_ = 0;
    failed_ = false;
    return GetStatus();
  }

  int rewinds = 0;
  std::uint64_t nextCalls = 0;
  std::uint64_t nextWhileInvalid = 0;  //!< Next called after IsValid had said false

 private:
  const std::vector<double>& values_;
  std::uint64_t width_;
  std::uint64_t count_;
  std::uint64_t failAt_;
  int failStatus_;
  bool nullRecord_;
  std::uint64_t next_ = 0;
  bool failed_ = false;
  QZCommon_931::Record record_;
};

//! What a sort over a ScriptedInput gave.
struct InputSortResult {
  QZStatus status;
  QZFileSort::Statistics stats;
  bool hadOutput = false;
  std::vector<double> output;  //!< read back when the sort succeeded
  int finalState = -1;
  std::uint64_t liveStorages = 0;  //!< after the sort and its output were destroyed
  std::uint64_t createdStorages = 0;
};

//! Sorts `input` through the public class, or, with a non-zero `problemMemory`, through the
//! problem with that memory target so that runs are written before a failure comes.
InputSortResult SortInput(ScriptedInput& input, std::uint32_t width,
                          const std::vector<SortKey>& keys, int threads,
                          std::uint64_t problemMemory = 0) {
  InputSortResult result;
  QZMemoryStorageFactory factory;
  QZThread_931::QZStdThreadFactory threadFactory;
  std::unique_ptr<QZCommon_931::MultiPassRecordIter> output;
  if (problemMemory == 0) {
    QZFileSort sort(input, keys, width, factory, threadFactory, &result.stats);
    sort.SetThreadNumber(threads);
    result.status = sort.Sort();
    output.reset(sort.DetachSortedIter());
  } else {
    QZMath_931::MainProcess problem(input, keys, width, factory, threadFactory, &result.stats);
    problem.memoryTarget = problemMemory;
    problem.threadNumber = threads;
    result.status = problem.Sort();
    output = std::move(problem.output);
  }
  result.hadOutput = output != nullptr;
  if (output && !result.status.IsError()) {
    result.output = ReadAll(*output, width, &result.finalState);
  }
  output.reset();
  result.liveStorages = factory.Counts().live;
  result.createdStorages = factory.Counts().created;
  return result;
}

// Every list or width that the class refuses. Directions are never refused: only their sign
// counts. Nothing may be read, counted or stored, and a second Sort is refused the same way.
TEST(BadInput, RefusedKeyListsAndWidthsAreStatus22AndTouchNothing) {
  constexpr std::uint32_t kLimit = std::uint32_t{1} << 28;
  struct Case {
    const char* name;
    std::uint32_t width;
    std::vector<SortKey> keys;
  };
  const Case cases[] = {
      {"WidthZeroNoKeys", 0, {}},
      {"WidthZeroWithKey", 0, {{0, 1}}},
      {"WidthAtTheLimit", kLimit, {}},
      {"WidthAtTheLimitWithKey", kLimit, {{5, -1}}},
      {"WidthBeyondTheLimit", kLimit + 12345, {{0, 1}}},
      {"WidthLargest", std::numeric_limits<std::uint32_t>::max(), {{0, 1}}},
      {"KeyAtTheWidth", 4, {{4, 1}}},
      {"KeyAtTheLargestColumn", 4, {{std::numeric_limits<std::uint32_t>::max(), 1}}},
      {"KeyBeyondAfterGoodKeys", 4, {{0, 1}, {3, -1}, {9, 1}}},
      {"KeyBeyondWithDirectionZero", 4, {{2, 1}, {4, 0}}},
      {"KeyBeyondRepeated", 4, {{1, 1}, {7, -1}, {7, -1}}},
      {"KeyBeyondOnWidthOne", 1, {{0, 1}, {1, 1}}},
      {"KeyAtTheLimitBelowTheLimit", kLimit - 1, {{kLimit - 1, 1}}},
  };
  const std::vector<double> values = MakeValues(20, 1, Values::kSmallInts, 22);
  for (const Case& c : cases) {
    for (int threads : {1, 4}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      ScriptedInput input(values, 1);
      QZMemoryStorageFactory factory;
      QZThread_931::QZStdThreadFactory threadFactory;
      QZFileSort::Statistics stats;
      {
        QZFileSort sort(input, c.keys, c.width, factory, threadFactory, &stats);
        sort.SetThreadNumber(threads);
        sort.SetMemoryTarget(std::uint64_t{1} << 30);
        const QZStatus status = sort.Sort();
        EXPECT_TRUE(status.IsError());
        EXPECT_EQ(status.GetCode(), kStatusInvalidArgument);
        const QZStatus again = sort.Sort();
        EXPECT_TRUE(again.IsError());
        EXPECT_EQ(again.GetCode(), kStatusInvalidArgument);
        EXPECT_EQ(sort.DetachSortedIter(), nullptr);
      }
      EXPECT_EQ(input.rewinds, 1);
      EXPECT_EQ(input.nextCalls, 0u);
      EXPECT_EQ(factory.Counts().created, 0u);
      EXPECT_EQ(factory.Counts().live, 0u);
      EXPECT_EQ(stats.totalRecords, 0u);
      EXPECT_EQ(stats.runBytes, 0u);
      EXPECT_EQ(stats.recordBytes, 0u);
      EXPECT_EQ(stats.threadsUsed, 0);
      EXPECT_TRUE(stats.chunks.empty());
      EXPECT_TRUE(stats.merges.empty());
    }
  }
}

// The accepted lists next to the refused ones sort exactly as the reference orders them.
TEST(BadInput, AcceptedLimitsSortLikeTheReference) {
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  struct Case {
    const char* name;
    std::uint32_t width;
    std::vector<SortKey> keys;
  };
  const Case cases[] = {
      {"LastColumn", 3, {{2, -1}}},
      {"OnlyColumn", 1, {{0, 1}}},
      {"ExtremeDirections", 4, {{1, kMin}, {3, kMax}}},
      {"AllDirectionsZero", 3, {{0, 0}, {2, 0}}},
      {"NoKeys", 3, {}},
      {"MoreKeysThanColumns", 2, {{0, 0}, {1, 5}, {0, -3}, {1, -1}, {0, 1}, {1, 1}, {0, 0}}},
  };
  for (const Case& c : cases) {
    const std::vector<double> values = MakeValues(3000, c.width, Values::kSmallInts, c.width);
    const std::vector<double> expected = ReferenceSort(values, c.width, c.keys);
    for (int threads : {1, 3}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      ScriptedInput input(values, static_cast<int>(c.width));
      const InputSortResult result = SortInput(input, c.width, c.keys, threads);
      ASSERT_TRUE(result.status.IsOK()) << result.status.GetCode();
      EXPECT_EQ(result.finalState, 1);
      EXPECT_TRUE(BitEqual(result.output, expected));
      EXPECT_EQ(result.liveStorages, 0u);
    }
  }
}

//! A NaN with the given sign, quiet bit and payload.
double MakeNaN(bool negative, bool quiet, std::uint64_t payload) {
  std::uint64_t bits = (std::uint64_t{0x7FF} << 52) | (payload & ((std::uint64_t{1} << 51) - 1));
  if (quiet) bits |= std::uint64_t{1} << 51;
  if (bits == (std::uint64_t{0x7FF} << 52)) bits |= 1;  // a zero payload would be infinity
  if (negative) bits |= std::uint64_t{1} << 63;
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

//! Puts NaNs of many bit patterns into a third of the values of `columns`.
void SprinkleNaNs(std::vector<double>& values, std::uint32_t width,
                  const std::vector<std::uint32_t>& columns, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (std::size_t r = 0; r < values.size() / width; ++r) {
    for (std::uint32_t column : columns) {
      if (rng() % 3 == 0) values[r * width + column] = MakeNaN(rng() % 2, rng() % 2, rng());
    }
  }
}

// NaN is neither below, above nor equal to anything, so no order is promised for records with
// NaN keys; but the sort must neither crash nor lose, double or alter a record.
TEST(BadInput, NaNKeysGiveAPermutationOfTheInput) {
  struct Case {
    const char* name;
    std::uint32_t width;
    std::vector<SortKey> keys;
    std::vector<std::uint32_t> nanColumns;
    std::uint64_t records;
    std::uint64_t problemMemory;  //!< 0: the public class, one chunk
  };
  const Case cases[] = {
      {"OneKeyOneChunk", 3, {{0, 1}}, {0}, 5000, 0},
      {"TwoKeysOneChunk", 4, {{1, -1}, {2, 1}}, {1, 2}, 5000, 0},
      {"KeysOnlyOneChunk", 2, {{0, 1}, {1, 1}}, {0, 1}, 5000, 0},
      {"OneKeyManyRuns", 3, {{0, 1}}, {0}, 4000, 3000},
      {"TwoKeysManyRuns", 5, {{4, -1}, {0, 1}}, {4, 0, 2}, 4000, 4000},
      {"KeysOnlyManyRuns", 2, {{1, 1}, {0, -1}}, {0, 1}, 4000, 1500},
  };
  for (const Case& c : cases) {
    std::vector<double> values = MakeValues(c.records, c.width, Values::kSmallInts, 31);
    SprinkleNaNs(values, c.width, c.nanColumns, 32);
    for (int threads : {1, 2, 8}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      ScriptedInput input(values, static_cast<int>(c.width));
      const InputSortResult result = SortInput(input, c.width, c.keys, threads, c.problemMemory);
      ASSERT_FALSE(result.status.IsError()) << result.status.GetCode();
      if (c.problemMemory != 0) {
        EXPECT_GT(result.stats.merges.size(), 2u);
      }
      EXPECT_EQ(result.finalState, 1);
      EXPECT_EQ(result.stats.totalRecords, c.records);
      EXPECT_EQ(RecordMultiset(result.output, c.width), RecordMultiset(values, c.width));
      EXPECT_EQ(result.liveStorages, 0u);
    }
  }
}

// NaNs outside the key columns are payload like any other value: the order is exact and every
// NaN keeps its bits.
TEST(BadInput, NaNsOutsideTheKeysPassThroughBitForBit) {
  std::vector<double> values = MakeValues(3000, 5, Values::kSmallInts, 41);
  SprinkleNaNs(values, 5, {0, 2, 4}, 42);
  const std::vector<SortKey> keys = {{3, -1}, {1, 1}};
  const std::vector<double> expected = ReferenceSort(values, 5, keys);
  for (std::uint64_t memory : {std::uint64_t{0}, std::uint64_t{2500}}) {
    for (int threads : {1, 4}) {
      SCOPED_TRACE("memory " + std::to_string(memory) + ", threads " + std::to_string(threads));
      ScriptedInput input(values, 5);
      const InputSortResult result = SortInput(input, 5, keys, threads, memory);
      ASSERT_FALSE(result.status.IsError()) << result.status.GetCode();
      EXPECT_EQ(result.finalState, 1);
      EXPECT_TRUE(BitEqual(result.output, expected));
    }
  }
}

// A record of a million values: through the public class (a few records a chunk), and through
// the problem with a budget below one record, so that every chunk holds exactly one record and
// every run is merged.
TEST(BadInput, RecordsOfAMillionValuesSortExactly) {
  constexpr std::uint32_t kWidth = 1000000;
  constexpr std::uint64_t kRecords = 5;
  std::vector<double> values = MakeValues(kRecords, kWidth, Values::kMixed, 51);
  // Ties on the first key, so that the second key and the input order decide.
  for (std::uint64_t r = 0; r < kRecords; ++r) {
    values[r * kWidth + kWidth - 1] = static_cast<double>(r % 2);
    values[r * kWidth + 3] = static_cast<double>(r % 3 == 0);
  }
  const std::vector<SortKey> keys = {{kWidth - 1, -1}, {3, 1}};
  const std::vector<double> expected = ReferenceSort(values, kWidth, keys);
  struct Case {
    std::uint64_t problemMemory;
    int threads;
  } cases[] = {{0, 1}, {0, 3}, {1, 1}, {1, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE("memory " + std::to_string(c.problemMemory) + ", threads " +
                 std::to_string(c.threads));
    ScriptedInput input(values, static_cast<int>(kWidth));
    const InputSortResult result = SortInput(input, kWidth, keys, c.threads, c.problemMemory);
    ASSERT_FALSE(result.status.IsError()) << result.status.GetCode();
    EXPECT_EQ(result.finalState, 1);
    EXPECT_TRUE(BitEqual(result.output, expected));
    EXPECT_EQ(result.stats.totalRecords, kRecords);
    EXPECT_EQ(result.liveStorages, 0u);
    if (c.problemMemory != 0) {
      ASSERT_EQ(result.stats.chunks.size(), kRecords);
      for (const QZFileSort::ChunkStats& chunk : result.stats.chunks) EXPECT_EQ(chunk.rows, 1u);
      EXPECT_EQ(result.status.GetCode(), kStatusEndOfRun);
      EXPECT_EQ(result.stats.merges.size(), kRecords - 1);
    }
  }
}

// An input that fails part way must not pass for a short input: the sort reports the input
// failure (2; 303 from one of several workers), merges nothing, leaves no storage and never
// reads the input past the point where it stopped being valid.
TEST(BadInput, InputFailingPartWayIsAnErrorAndLeavesNoStorage) {
  struct Case {
    const char* name;
    std::uint64_t failAt;
    int failStatus;
    bool nullRecord;
    std::uint64_t problemMemory;  //!< 0: the public class, one chunk
  };
  constexpr std::uint64_t kRecords = 2000;
  const Case cases[] = {
      {"FailsAtOnce", 0, 2, false, 0},
      {"FailsInTheChunk", 777, 2, false, 0},
      {"FailsInsteadOfTheEnd", kRecords, 3, false, 0},
      {"OtherFailureCode", 1500, 9, false, 0},
      {"NullRecordAtOnce", 0, 2, true, 0},
      {"NullRecordInTheChunk", 1234, 2, true, 0},
      {"FailsAfterRuns", 1100, 2, false, 2000},
      {"FailsInsteadOfTheEndAfterRuns", kRecords, 2, false, 2000},
      {"NullRecordAfterRuns", 901, 2, true, 2000},
  };
  const std::vector<double> values = MakeValues(kRecords, 4, Values::kMixed, 61);
  const std::vector<SortKey> keys = {{2, 1}, {0, -1}};
  for (const Case& c : cases) {
    for (int threads : {1, 2, 6}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      ScriptedInput input(values, 4, c.failAt, c.failStatus, c.nullRecord);
      const InputSortResult result = SortInput(input, 4, keys, threads, c.problemMemory);
      ASSERT_TRUE(result.status.IsError()) << "a failed input passed for its end";
      EXPECT_EQ(result.status.GetCode(), threads == 1 ? kStatusStorageFailed : kStatusWorkerFailed);
      EXPECT_TRUE(result.stats.merges.empty());
      EXPECT_EQ(result.liveStorages, 0u);
      EXPECT_EQ(input.nextWhileInvalid, 0u);
      EXPECT_LE(result.stats.totalRecords, c.failAt);
      if (c.problemMemory != 0) {
        EXPECT_GT(result.createdStorages, 3u) << "no runs were written";
      }
    }
  }
}

}  // namespace
}  // namespace qztest
