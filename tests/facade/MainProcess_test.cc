// End-to-end sorts through the sort problem, with memory targets small enough to force many
// runs on small data, compared bit for bit with std::stable_sort of the same records.
#include "facade/MainProcess.h"

#include <gtest/gtest.h>

#include <string>

#include "SortHarness.h"
#include "qzfilesort931r/QZFileStorage.h"

namespace qztest {
namespace {

using QZMath_931::kStatusEndOfRun;

// Width 1 with its one column as key has no payload, so a chunk holds exactly
// memoryTarget / threads / 16 records: these cases give exactly the number of runs named.
std::vector<SortCase> ExactRunCases() {
  std::vector<SortCase> cases;
  // The share is 1600 / 1 = 1600 bytes, so a chunk takes 1600 / 16 = 100 records, and 100 * runs
  // records fill exactly that many chunks. Changing the memory target or the thread count here
  // breaks the counts that ExactRunCountsGiveTheirMergeGroups derives from the number of records.
  for (std::uint64_t runs : {1, 2, 3, 4, 5, 450}) {
    cases.push_back(
        {"runs" + std::to_string(runs), 1, {{0, 1}}, 100 * runs, Values::kSmallInts, 1600, 1});
  }
  return cases;
}

// The cases vary how the records meet a worker's share, memoryTarget / threads. In
// RecordLargerThanShare a record is 300 * 8 = 2400 bytes against a share of 1000 / 2 = 500, and a
// chunk must still take one record. In OddThreads 4096 / 3 leaves a remainder.
std::vector<SortCase> ShapeCases() {
  return {
      {"EmptyInput", 4, {{1, 1}}, 0, Values::kMixed, 4096, 1},
      {"OneRecord", 4, {{1, 1}}, 1, Values::kMixed, 4096, 1},
      {"OneChunkDirect", 3, {{0, 1}}, 50, Values::kMixed, 1 << 20, 1},
      {"Width1NoKeys", 1, {}, 500, Values::kMixed, 2048, 1},
      {"NoKeysKeepsInputOrder", 6, {}, 700, Values::kSmallInts, 4096, 3},
      {"AllColumnsKeys", 3, {{2, 1}, {0, -1}, {1, 1}}, 900, Values::kSmallInts, 2048, 2},
      {"Descending", 5, {{4, -1}}, 800, Values::kMixed, 4096, 1},
      {"MixedDirections", 8, {{3, 1}, {6, -1}, {0, 1}}, 1200, Values::kSmallInts, 8192, 8},
      {"RepeatedColumns", 5, {{1, 0}, {2, 1}, {1, -1}, {2, -1}}, 900, Values::kSmallInts, 4096, 3},
      {"ZeroDirectionsOnly", 4, {{1, 0}, {3, 0}}, 600, Values::kSmallInts, 4096, 2},
      {"NastyValuesTwoKeys", 7, {{0, 1}, {5, -1}}, 1500, Values::kNasty, 8192, 2},
      {"FullDoubles", 10, {{2, 1}, {7, -1}}, 2000, Values::kFull, 16384, 15},
      {"Width20ManyRuns", 20, {{19, -1}, {0, 1}}, 1500, Values::kMixed, 16384, 1},
      {"WideRecord", 3000, {{2999, 1}, {5, -1}}, 60, Values::kMixed, 200000, 3},
      {"RecordLargerThanShare", 300, {{1, 1}}, 40, Values::kMixed, 1000, 2},
      {"OddThreads", 2, {{1, 1}}, 3000, Values::kSmallInts, 4096, 3},
      {"ManyThreadsSmallShare", 4, {{0, 1}, {2, 1}}, 2500, Values::kMixed, 16384, 15},
      {"LargeNegativeNumbers", 6, {{0, -1}, {3, 1}}, 1000, Values::kMixed, 4096, 2},
  };
}

class SortOracleTest : public ::testing::TestWithParam<SortCase> {};

TEST_P(SortOracleTest, MatchesStableSortBitForBit) {
  const SortCase& c = GetParam();
  const std::vector<double> values = MakeValues(c.records, c.width, c.kind, c.records + c.width);
  QZCommon_931::QZMemoryStorageFactory factory;
  const SortResult result =
      SortWithProblem(values, c.width, c.keys, c.memoryTarget, c.threads, factory);
  // Only an error stops the case. A sort that merged runs ends with the warning kStatusEndOfRun,
  // and its output is still complete.
  ASSERT_FALSE(result.status.IsError()) << result.status.GetCode();
  EXPECT_EQ(result.finalState, 1);
  EXPECT_TRUE(BitEqual(result.output, ReferenceSort(values, c.width, c.keys)));

  // Statistics agree with what happened.
  const QZFileSort::Statistics& s = result.stats;
  EXPECT_EQ(s.totalRecords, c.records);
  std::uint64_t rows = 0;
  for (const auto& chunk : s.chunks) {
    // An entry without rows is a failure, so the empty input has to leave no chunk entry at all.
    EXPECT_NE(chunk.rows, 0u);
    EXPECT_LE(chunk.rows, chunk.rowCapacity);
    EXPECT_GE(chunk.rowCapacity, 1u);
    // This is an integer division: 4096 bytes on 3 threads give shares of 1365 bytes.
    EXPECT_EQ(chunk.memoryBytes, c.memoryTarget / c.threads);
    rows += chunk.rows;
  }
  EXPECT_EQ(rows, c.records);
  EXPECT_EQ(s.threadsUsed, c.threads);
  if (c.records != 0) {
    EXPECT_EQ(s.recordBytes, 8 * c.width);
  }
  if (s.merges.empty()) {
    // The input fitted in one chunk and went straight to the output.
    EXPECT_TRUE(result.status.IsOK());
    EXPECT_LE(s.chunks.size(), 1u);
    EXPECT_EQ(s.runBytes, 0u);
  } else {
    EXPECT_TRUE(result.status.IsWarning());
    EXPECT_EQ(result.status.GetCode(), kStatusEndOfRun);
    const std::uint64_t runs = s.chunks.size();
    // A merge of two replaces two runs with one, so n runs need n - 1 merges: 5 runs take 4. A
    // single run still needs one merge to reach the output. That happens when the chunk is exactly
    // full, as in runs1 with 100 records and room for 100.
    EXPECT_EQ(s.merges.size(), runs == 1 ? 1 : runs - 1);
    EXPECT_EQ(s.merges.back().outputBytes, 0u);
    EXPECT_GT(s.runBytes, 0u);
  }
  // Every storage the factory handed out is gone once the output is destroyed.
  EXPECT_EQ(factory.Counts().live, 0u);
}

// GoogleTest builds the test names from the returned string, which must be unique within its suite
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(ExactRuns, SortOracleTest, ::testing::ValuesIn(ExactRunCases()),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Shapes, SortOracleTest, ::testing::ValuesIn(ShapeCases()),
                         [](const auto& info) { return info.param.name; });

TEST(SortOracle, ExactRunCountsGiveTheirMergeGroups) {
  for (const SortCase& c : ExactRunCases()) {
    SCOPED_TRACE(c.name);
    const std::vector<double> values = MakeValues(c.records, c.width, c.kind, 7);
    QZCommon_931::QZMemoryStorageFactory factory;
    const SortResult result =
        SortWithProblem(values, c.width, c.keys, c.memoryTarget, c.threads, factory);
    const std::uint64_t runs = c.records / 100;
    ASSERT_EQ(result.stats.chunks.size(), runs);
    ASSERT_EQ(result.stats.merges.size(), runs == 1 ? 1u : runs - 1);
    for (const auto& merge : result.stats.merges) EXPECT_EQ(merge.runsMerged, runs == 1 ? 1u : 2u);
    // The number of storages alive at once stays near the number of runs: merged runs are
    // destroyed as soon as their group succeeds.
    EXPECT_LE(factory.Counts().peakLive, runs + 3);
    EXPECT_EQ(factory.Counts().live, 0u);
  }
}

TEST(SortOracle, RandomShapes) {
  // The fixed seed and plain remainders give the same rounds with every standard library, since
  // the standard fixes this generator's output but not that of its distributions. An extra draw
  // inside the loop changes all later rounds.
  std::mt19937_64 rng(20261223);
  for (int round = 0; round < 40; ++round) {
    const std::uint32_t width = 1 + static_cast<std::uint32_t>(rng() % 12);
    std::vector<SortKey> keys;
    const int keyCount = static_cast<int>(rng() % 5);
    for (int i = 0; i < keyCount; ++i) {
      // Directions run from -2 to 2, so 0 and magnitudes above 1 occur too, and a column may be
      // drawn twice. The braces make the column draw come before the direction draw.
      keys.push_back(
          {static_cast<std::uint32_t>(rng() % width), static_cast<std::int32_t>(rng() % 5) - 2});
    }
    const std::uint64_t records = rng() % 3000;
    const Values kind = static_cast<Values>(rng() % 4);
    // The range is 512 to 40511 bytes. With 9 threads a share can drop to 512 / 9 = 56 bytes, less
    // than one record of 12 values, which is 96 bytes.
    const std::uint64_t memoryTarget = 512 + rng() % 40000;
    const int threads = 1 + static_cast<int>(rng() % 9);
    SCOPED_TRACE("round " + std::to_string(round) + " width " + std::to_string(width) +
                 " records " + std::to_string(records) + " memory " + std::to_string(memoryTarget) +
                 " threads " + std::to_string(threads));
    const std::vector<double> values = MakeValues(records, width, kind, rng());
    QZCommon_931::QZMemoryStorageFactory factory;
    const SortResult result = SortWithProblem(values, width, keys, memoryTarget, threads, factory);
    ASSERT_FALSE(result.status.IsError()) << result.status.GetCode();
    ASSERT_TRUE(BitEqual(result.output, ReferenceSort(values, width, keys)));
    ASSERT_EQ(factory.Counts().live, 0u);
  }
}

TEST(SortOracle, FileStorageManyRuns) {
  const std::vector<double> values = MakeValues(4000, 6, Values::kMixed, 99);
  const std::vector<SortKey> keys = {{2, 1}, {4, -1}};
  QZCommon_931::QZFileStorageFactory factory;
  ASSERT_TRUE(factory.IsReady());
  const SortResult result = SortWithProblem(values, 6, keys, 8192, 4, factory);
  ASSERT_EQ(result.status.GetCode(), kStatusEndOfRun);
  EXPECT_TRUE(BitEqual(result.output, ReferenceSort(values, 6, keys)));
  EXPECT_GT(result.stats.chunks.size(), 10u);
  EXPECT_EQ(factory.Counts().live, 0u);
}

// A NaN compares false with everything, so such keys have no consistent order and there is no
// stable result to compare with. What can be checked is that no record is lost, doubled or
// altered.
TEST(SortOracle, NaNKeysGiveAPermutation) {
  std::vector<double> values = MakeValues(3000, 4, Values::kSmallInts, 5);
  std::mt19937_64 rng(3);
  // A step of 3 through records of 4 values visits columns 0, 3, 2, 1 in turn, so NaNs land in
  // both key columns and in the payload.
  for (std::size_t i = 0; i < values.size(); i += 3) {
    if (rng() % 3 == 0) {
      values[i] = rng() % 2 ? std::numeric_limits<double>::quiet_NaN()
                            : -std::numeric_limits<double>::quiet_NaN();
    }
  }
  for (int threads : {1, 4}) {
    QZCommon_931::QZMemoryStorageFactory factory;
    const SortResult result = SortWithProblem(values, 4, {{0, 1}, {1, -1}}, 2048, threads, factory);
    ASSERT_FALSE(result.status.IsError());
    EXPECT_EQ(RecordMultiset(result.output, 4), RecordMultiset(values, 4));
  }
}

TEST(SortOracle, EqualKeysAcrossChunksKeepInputOrder) {
  // Every record has the same key; the payload holds its input position.
  const std::uint32_t width = 2;
  std::vector<double> values;
  for (int i = 0; i < 5000; ++i) {
    values.push_back(3.0);
    values.push_back(static_cast<double>(i));
  }
  QZCommon_931::QZMemoryStorageFactory factory;
  // The descending direction must not reverse ties. A share of 1024 / 3 = 341 bytes cuts the
  // 80,000 bytes of records into many runs, so ties have to be settled between runs as well as
  // inside them.
  const SortResult result = SortWithProblem(values, width, {{0, -1}}, 1024, 3, factory);
  ASSERT_EQ(result.status.GetCode(), kStatusEndOfRun);
  EXPECT_GT(result.stats.chunks.size(), 100u);
  EXPECT_TRUE(BitEqual(result.output, values));
}

}  // namespace
}  // namespace qztest

namespace QZMath_931 {
namespace {

//! A memory storage that logs its closes and destruction, and can refuse to open.
class LoggingStorage : public QZCommon_931::QZMemoryStorage {
 public:
  LoggingStorage(std::vector<std::string>& log, int id, bool refuseOpen)
      : log(log), id(id), refuseOpen(refuseOpen) {}
  // Once a base destructor runs, this class's Close can no longer be reached, so close entries
  // come only from calls made before destruction starts.
  ~LoggingStorage() override { log.push_back("destroy" + std::to_string(id)); }
  int Open(const char* mode, int* err) override {
    return refuseOpen ? 0 : QZMemoryStorage::Open(mode, err);
  }
  int Close(int* err) override {
    log.push_back("close" + std::to_string(id));
    return QZMemoryStorage::Close(err);
  }
  std::vector<std::string>& log;
  int id;
  bool refuseOpen;
};

class LoggingFactory : public QZCommon_931::IQZTempFileStorageFactory {
 public:
  // The caller takes ownership. Ids follow the order of creation from 0, so the starting refuseAt
  // of -1 refuses none.
  QZCommon_931::IQZTempFileStorage* CreateStorage(int*) override {
    const int id = made++;
    return new LoggingStorage(log, id, id == refuseAt);
  }
  std::vector<std::string> log;
  int made = 0;
  int refuseAt = -1;
};

// Members are built in this order and destroyed in reverse. The problem stays last because it is
// given the others, and storages it destroys still write to factory.log.
struct ProblemFixture {
  ProblemFixture() : input(nullptr, 0, 1), problem(input, {{0, 1}}, 1, factory, threads, nullptr) {}
  LoggingFactory factory;
  QZThread_931::QZStdThreadFactory threads;
  QZCommon_931::QZMemoryRecordIter input;
  MainProcess problem;
};

TEST(MainProcess, FreshProblemHasItsDefaults) {
  ProblemFixture f;
  EXPECT_EQ(f.problem.memoryTarget, 0x20000000u);
  EXPECT_EQ(f.problem.threadNumber, 1);
  EXPECT_EQ(f.problem.chunkCounter, 0u);
  EXPECT_EQ(f.problem.rowsRead, 0.0);
  EXPECT_EQ(f.problem.payloadBytesRead, 0.0);
  EXPECT_TRUE(f.problem.runQueue.empty());
  EXPECT_TRUE(f.problem.tempStorages.empty());
  EXPECT_EQ(f.problem.output, nullptr);
}

TEST(MainProcess, DestructionClosesOpenStoragesAndDestroysAllInCreationOrder) {
  std::vector<std::string> log;
  {
    LoggingFactory factory;
    QZThread_931::QZStdThreadFactory threads;
    QZCommon_931::QZMemoryRecordIter input(nullptr, 0, 1);
    {
      // The inner scope ends the problem while the factory and its log are alive, and the log is
      // copied out before the factory goes.
      MainProcess problem(input, {}, 1, factory, threads, nullptr);
      for (int i = 0; i < 3; ++i) ASSERT_NE(problem.CreateRunStorage(), nullptr);
      int err = -1;
      // The middle storage is closed by hand and the log then cleared, so what is logged next
      // comes from the problem's destructor alone.
      problem.tempStorages[1]->Close(&err);
      factory.log.clear();
    }
    log = factory.log;
  }
  // Storage 1 is destroyed without a second close, and each storage is finished before the next is
  // touched.
  const std::vector<std::string> expected = {"close0", "destroy0", "destroy1", "close2",
                                             "destroy2"};
  EXPECT_EQ(log, expected);
}

TEST(MainProcess, StorageThatWillNotOpenIsNotKept) {
  ProblemFixture f;
  f.factory.refuseAt = 1;
  ASSERT_NE(f.problem.CreateRunStorage(), nullptr);
  EXPECT_EQ(f.problem.CreateRunStorage(), nullptr);
  EXPECT_EQ(f.problem.tempStorages.size(), 1u);
  // The refused storage is destroyed within the failed call, not left for the problem's
  // destructor.
  EXPECT_EQ(f.factory.log.back(), "destroy1");
  EXPECT_NE(f.problem.CreateRunStorage(), nullptr);
  EXPECT_EQ(f.problem.tempStorages.size(), 2u);
}

// A container that moves its entries as it grows, such as std::vector, would fail here. A
// std::deque keeps references valid when entries are pushed at either end.
TEST(MainProcess, RunQueueEntriesKeepTheirAddresses) {
  ProblemFixture f;
  f.problem.runQueue.push_front(RunInfo{0, 0, nullptr, false});
  const RunInfo* first = &f.problem.runQueue.front();
  for (int i = 0; i < 1000; ++i) {
    f.problem.runQueue.push_front(RunInfo{i, i, nullptr, false});
    f.problem.runQueue.push_back(RunInfo{-i, -i, nullptr, false});
  }
  // The 1000 entries pushed in front shift the first one to index 1000 without moving it in
  // memory.
  EXPECT_EQ(&f.problem.runQueue[1000], first);
  EXPECT_EQ(first->startOffset, 0);
}

}  // namespace
}  // namespace QZMath_931
