// The public sort class: settings, ownership, refused arguments, statuses and statistics.
#include "qzfilesort931r/QZFileSort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

#include "SortHarness.h"

namespace qztest {
namespace {

using QZCommon_931::QZMemoryStorageFactory;

//! A factory that gives no storage at all.
class NoStorageFactory : public QZCommon_931::IQZTempFileStorageFactory {
 public:
  QZCommon_931::IQZTempFileStorage* CreateStorage(int*) override { return nullptr; }
};

//! An input that counts its rewinds and reads.
class CountingInput : public QZCommon_931::MultiPassRecordIter {
 public:
  // The record count is an integer division, so a trailing partial record would be left out: 30
  // values of width 3 give 10 records.
  CountingInput(const std::vector<double>& values, int width)
      : inner(values.data(), values.size() / width, width) {}
  bool IsValid() override { return inner.IsValid(); }
  QZCommon_931::Record* Next() override {
    ++reads;
    return inner.Next();
  }
  int GetStatus() override { return inner.GetStatus(); }
  int Rewind() override {
    ++rewinds;
    return inner.Rewind();
  }
  QZCommon_931::QZMemoryRecordIter inner;
  int rewinds = 0;
  int reads = 0;
};

//! A memory factory whose first storage (the sort's output) reports a failed close, as a
//! buffered storage does when its last flush finds the disk full.
class FailingOutputCloseFactory : public QZMemoryStorageFactory {
 protected:
  QZCommon_931::QZMemoryStorage* MakeStorage(
      std::shared_ptr<QZCommon_931::QZMemoryStorage::Counters> counters) override {
    // The counter is 0 only for the first storage made; later ones close as usual.
    if (made++ != 0) return QZMemoryStorageFactory::MakeStorage(counters);
    struct FailingClose : QZCommon_931::QZMemoryStorage {
      using QZMemoryStorage::QZMemoryStorage;
      // The real close runs first, so the data is complete and only the returned 0, which means
      // failure, differs from a normal storage.
      int Close(int* err) override {
        QZMemoryStorage::Close(err);
        return 0;
      }
    };
    return new FailingClose(counters);
  }
  int made = 0;
};

TEST(QZFileSort, FailedCloseOfTheOutputIsStatus2) {
  const std::vector<double> values = MakeValues(100, 3, Values::kMixed, 13);
  // In both rounds 100 records of 24 bytes fit in one worker's share: 512 MiB with one thread, 8
  // MiB with 64.
  for (int threads : {1, 64}) {
    SCOPED_TRACE(threads);
    FailingOutputCloseFactory factory;
    const SortResult result = SortWithPublicApi(values, 3, {{0, 1}}, threads, factory);
    EXPECT_TRUE(result.status.IsError());
    EXPECT_EQ(result.status.GetCode(), QZMath_931::kStatusStorageFailed);
    // The failure shows in the output's final state as well as in the status of Sort: 2 instead of
    // the 1 that a complete output ends with.
    EXPECT_EQ(result.finalState, 2);
  }
  // An empty input never opens the output, so there is nothing to close.
  FailingOutputCloseFactory factory;
  const SortResult empty = SortWithPublicApi({}, 3, {{0, 1}}, 1, factory);
  EXPECT_TRUE(empty.status.IsOK());
  EXPECT_EQ(empty.finalState, 1);
}

//! A memory factory that keeps what its first storage holds when it is closed.
class FirstStorageCopyFactory : public QZMemoryStorageFactory {
 public:
  std::vector<unsigned char> firstContents;  //!< at the last close of the first storage
  int firstCloses = 0;

 protected:
  QZCommon_931::QZMemoryStorage* MakeStorage(
      std::shared_ptr<QZCommon_931::QZMemoryStorage::Counters> counters) override {
    if (made++ != 0) return QZMemoryStorageFactory::MakeStorage(counters);
    struct Copying : QZCommon_931::QZMemoryStorage {
      Copying(std::shared_ptr<Counters> counters, FirstStorageCopyFactory* owner)
          : QZMemoryStorage(std::move(counters)), owner(owner) {}
      int Close(int* err) override {
        // The copy is taken before the base closes, so it does not depend on what closing does to
        // the contents. A later close overwrites it, which leaves the state at the last one.
        owner->firstContents = Contents();
        ++owner->firstCloses;
        return QZMemoryStorage::Close(err);
      }
      // The storage writes into the factory through this pointer, so the factory has to outlive
      // it.
      FirstStorageCopyFactory* owner;
    };
    return new Copying(counters, this);
  }
  int made = 0;
};

TEST(QZFileSort, OutputGoesToTheFirstStorageAsRawRecords) {
  // Callers may give the sort a storage of their own for the output (the tool writes binary
  // output this way): the first storage asked for is the output iterator's, and by the end of
  // Sort it holds the sorted records back to back as raw doubles, whether the input fitted one
  // chunk or was merged from runs.
  struct Case {
    std::uint64_t records;
    int threads;
    bool merged;
  };
  // 1000 records stay in one chunk. 400,000 records of 24 bytes are 9.6 MB, more than the 8 MiB
  // share of one of 64 workers, so they are cut into runs and merged.
  for (const Case& c : {Case{1000, 1, false}, Case{400000, 64, true}}) {
    SCOPED_TRACE(c.records);
    const std::vector<double> values = MakeValues(c.records, 3, Values::kNasty, 14);
    FirstStorageCopyFactory factory;
    const SortResult result = SortWithPublicApi(values, 3, {{1, -1}, {0, 1}}, c.threads, factory);
    ASSERT_FALSE(result.status.IsError());
    EXPECT_EQ(result.stats.merges.empty(), !c.merged);
    const std::vector<double> expected = ReferenceSort(values, 3, {{1, -1}, {0, 1}});
    EXPECT_GE(factory.firstCloses, 1);
    // A mismatch has to stop the test here, because memcmp below reads firstContents.size() bytes
    // from both buffers and would run past the expected data if that were shorter.
    ASSERT_EQ(factory.firstContents.size(), expected.size() * sizeof(double));
    // Bytes are compared because == on doubles takes 0.0 and -0.0 as equal and a NaN as different
    // from itself.
    EXPECT_EQ(
        std::memcmp(factory.firstContents.data(), expected.data(), factory.firstContents.size()),
        0);
  }
}

TEST(QZFileSort, MemoryTargetIsNeverBelowTheMinimum) {
  const std::vector<double> values = MakeValues(10, 2, Values::kSmallInts, 1);
  // The first two settings lie below 0x20000000 bytes, which is 512 MiB, and are raised to it. The
  // third is one byte above the minimum and is kept as set.
  struct Case {
    std::uint64_t set;
    std::uint64_t expected;
  } cases[] = {{0, 0x20000000}, {0x1FFFFFFF, 0x20000000}, {0x20000001, 0x20000001}};
  for (const Case& c : cases) {
    QZMemoryStorageFactory factory;
    const SortResult result = SortWithPublicApi(values, 2, {{0, 1}}, 1, factory, c.set);
    ASSERT_TRUE(result.status.IsOK());
    ASSERT_EQ(result.stats.chunks.size(), 1u);
    // With one thread the share is the whole target, so the chunk's memory size shows which target
    // the sort really used.
    EXPECT_EQ(result.stats.chunks[0].memoryBytes, c.expected);
  }
}

TEST(QZFileSort, ThreadNumberBelowOneSortsOnOneThread) {
  const std::vector<double> values = MakeValues(100, 3, Values::kMixed, 2);
  // The last value is INT_MIN, written as a difference because 2147483648 does not fit in an int.
  for (int threads : {0, -1, -2147483647 - 1}) {
    QZMemoryStorageFactory factory;
    const SortResult result = SortWithPublicApi(values, 3, {{1, 1}}, threads, factory);
    ASSERT_TRUE(result.status.IsOK());
    EXPECT_EQ(result.stats.threadsUsed, 1);
    EXPECT_TRUE(BitEqual(result.output, ReferenceSort(values, 3, {{1, 1}})));
  }
}

TEST(QZFileSort, DetachSortedIterHandsOverOnce) {
  const std::vector<double> values = MakeValues(10, 2, Values::kSmallInts, 3);
  QZCommon_931::QZMemoryRecordIter input(values.data(), 10, 2);
  QZThread_931::QZStdThreadFactory threads;
  QZMemoryStorageFactory factory;
  QZFileSort sort(input, {{0, 1}}, 2, factory, threads, nullptr);
  EXPECT_EQ(sort.DetachSortedIter(), nullptr);
  ASSERT_TRUE(sort.Sort().IsOK());
  // The caller owns the iterator from here on. Being declared after the sort and the factory, it
  // is destroyed before both of them.
  std::unique_ptr<QZCommon_931::MultiPassRecordIter> first(sort.DetachSortedIter());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(sort.DetachSortedIter(), nullptr);
  int state = 0;
  EXPECT_EQ(ReadAll(*first, 2, &state).size(), 20u);
  // A second pass gives the same records.
  EXPECT_EQ(ReadAll(*first, 2, &state).size(), 20u);
  EXPECT_EQ(state, 1);
}

TEST(QZFileSort, UndetachedIteratorIsDestroyedWithTheObject) {
  const std::vector<double> values = MakeValues(25, 2, Values::kSmallInts, 4);
  // The factory is declared outside the block so that its counts can still be read when the sort
  // is gone.
  QZMemoryStorageFactory factory;
  {
    QZCommon_931::QZMemoryRecordIter input(values.data(), 25, 2);
    QZThread_931::QZStdThreadFactory threads;
    QZFileSort sort(input, {{0, 1}}, 2, factory, threads, nullptr);
    ASSERT_TRUE(sort.Sort().IsOK());
    // The sort must still hold a storage here, or the check for 0 after the block would prove
    // nothing.
    EXPECT_GT(factory.Counts().live, 0u);
  }
  EXPECT_EQ(factory.Counts().live, 0u);
}

TEST(QZFileSort, NoOutputStorageIsStatus7WithStatisticsUntouched) {
  const std::vector<double> values = MakeValues(10, 2, Values::kSmallInts, 5);
  NoStorageFactory factory;
  const SortResult result = SortWithPublicApi(values, 2, {{0, 1}}, 1, factory);
  EXPECT_TRUE(result.status.IsError());
  EXPECT_EQ(result.status.GetCode(), QZMath_931::kStatusWriteFailed);
  EXPECT_EQ(result.finalState, -1);
  EXPECT_EQ(result.stats.totalRecords, 0u);
  EXPECT_TRUE(result.stats.chunks.empty());
}

TEST(QZFileSort, RefusedArgumentsFailAtOnceAndTouchNothing) {
  // Columns count from 0, so with width 3 column 3 is the first one out of range. 4000000000 turns
  // negative as a signed 32-bit int, so a signed comparison with the width would let it through.
  // 2^28 columns of 8 bytes make 2^31 bytes, one more than INT_MAX.
  struct Case {
    const char* name;
    unsigned int width;
    std::vector<SortKey> keys;
  } cases[] = {
      {"ColumnAtWidth", 3, {{3, 1}}},
      {"ColumnFarBeyond", 3, {{0, 1}, {4000000000u, -1}}},
      {"WidthZero", 0, {}},
      {"WidthTooLarge", 1u << 28, {{0, 1}}},
  };
  const std::vector<double> values = MakeValues(10, 3, Values::kSmallInts, 6);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingInput input(values, 3);
    QZThread_931::QZStdThreadFactory threads;
    QZMemoryStorageFactory factory;
    QZFileSort::Statistics stats;
    QZFileSort sort(input, c.keys, c.width, factory, threads, &stats);
    const QZStatus status = sort.Sort();
    EXPECT_TRUE(status.IsError());
    EXPECT_EQ(status.GetCode(), QZMath_931::kStatusInvalidArgument);
    // Rewinds are left out of the check, as construction alone already rewinds the input once.
    EXPECT_EQ(input.reads, 0);
    EXPECT_EQ(factory.Counts().created, 0u);
    EXPECT_EQ(stats.totalRecords, 0u);
    EXPECT_EQ(stats.threadsUsed, 0);
    EXPECT_EQ(sort.DetachSortedIter(), nullptr);
  }
}

TEST(QZFileSort, InputIsRewoundAtConstruction) {
  const std::vector<double> values = MakeValues(10, 2, Values::kSmallInts, 7);
  CountingInput input(values, 2);
  QZThread_931::QZStdThreadFactory threads;
  QZMemoryStorageFactory factory;
  // Sort is not called, so the one rewind comes from the constructor. A caller may therefore pass
  // an input it has already read from, and the sort still begins at the first record.
  QZFileSort sort(input, {{0, 1}}, 2, factory, threads, nullptr);
  EXPECT_EQ(input.rewinds, 1);
}

TEST(QZFileSort, SecondSortFailsAndChangesNothing) {
  const std::vector<double> values = MakeValues(15, 2, Values::kSmallInts, 8);
  QZCommon_931::QZMemoryRecordIter input(values.data(), 15, 2);
  QZThread_931::QZStdThreadFactory threads;
  QZMemoryStorageFactory factory;
  QZFileSort::Statistics stats;
  QZFileSort sort(input, {{1, -1}}, 2, factory, threads, &stats);
  ASSERT_TRUE(sort.Sort().IsOK());
  const std::uint64_t created = factory.Counts().created;
  const QZStatus again = sort.Sort();
  EXPECT_EQ(again.GetCode(), QZMath_931::kStatusAlreadySorted);
  EXPECT_TRUE(again.IsError());
  EXPECT_EQ(factory.Counts().created, created);
  EXPECT_EQ(stats.totalRecords, 15u);
  // The refused second call leaves the first result in place, still waiting to be detached.
  std::unique_ptr<QZCommon_931::MultiPassRecordIter> output(sort.DetachSortedIter());
  ASSERT_NE(output, nullptr);
  EXPECT_TRUE(BitEqual(ReadAll(*output, 2, nullptr), ReferenceSort(values, 2, {{1, -1}})));
}

TEST(QZFileSort, RepeatedColumnsKeepOneEntry) {
  // [(1, 0), (2, +1), (1, -1)] orders by column 2 ascending, then column 1 descending.
  std::vector<double> values;
  std::mt19937_64 rng(9);
  // Column 0 holds the input position, so the order of ties can be seen. Columns 1 and 2 take 4
  // values each, which makes at most 16 key pairs for 400 records and so guarantees ties.
  for (int i = 0; i < 400; ++i) {
    values.push_back(static_cast<double>(i));
    values.push_back(static_cast<double>(rng() % 4));
    values.push_back(static_cast<double>(rng() % 4));
  }
  QZMemoryStorageFactory factory;
  // Column 1 takes the place and the direction of its later entry. Keeping the place of its first
  // entry would sort by column 1 before column 2 and fail the comparison.
  const SortResult result = SortWithPublicApi(values, 3, {{1, 0}, {2, 1}, {1, -1}}, 1, factory);
  ASSERT_TRUE(result.status.IsOK());
  EXPECT_TRUE(BitEqual(result.output, ReferenceSort(values, 3, {{2, 1}, {1, -1}})));
}

TEST(QZFileSort, WithoutStatisticsTheSortIsTheSame) {
  const std::vector<double> values = MakeValues(50, 4, Values::kMixed, 10);
  QZCommon_931::QZMemoryRecordIter input(values.data(), 50, 4);
  QZThread_931::QZStdThreadFactory threads;
  QZMemoryStorageFactory factory;
  // The null pointer says that no statistics are wanted, so the sort must not need them for its
  // own work.
  QZFileSort sort(input, {{3, 1}}, 4, factory, threads, nullptr);
  sort.SetThreadNumber(3);
  ASSERT_TRUE(sort.Sort().IsOK());
  std::unique_ptr<QZCommon_931::MultiPassRecordIter> output(sort.DetachSortedIter());
  EXPECT_TRUE(BitEqual(ReadAll(*output, 4, nullptr), ReferenceSort(values, 4, {{3, 1}})));
}

TEST(QZFileSort, OneChunkFillsOneChunkEntryAndNoMerge) {
  const std::vector<double> values = MakeValues(1000, 5, Values::kMixed, 11);
  QZMemoryStorageFactory factory;
  const SortResult result = SortWithPublicApi(values, 5, {{0, 1}, {1, 1}}, 1, factory);
  ASSERT_TRUE(result.status.IsOK());
  EXPECT_EQ(result.stats.totalRecords, 1000u);
  ASSERT_EQ(result.stats.chunks.size(), 1u);
  EXPECT_EQ(result.stats.chunks[0].rows, 1000u);
  EXPECT_TRUE(result.stats.merges.empty());
  // No run is written, as 1000 records of 40 bytes stay far below the 512 MiB share.
  EXPECT_EQ(result.stats.runBytes, 0u);
}

TEST(QZFileSort, ManyThreadsThroughThePublicApiMerge) {
  // 64 workers split the minimum budget into 8 MiB shares: 400,000 records of 3 values
  // (about 50 bytes a record in memory) need several chunks.
  const std::vector<double> values = MakeValues(400000, 3, Values::kFull, 12);
  QZMemoryStorageFactory factory;
  const SortResult result = SortWithPublicApi(values, 3, {{0, -1}}, 64, factory);
  ASSERT_EQ(result.status.GetCode(), QZMath_931::kStatusEndOfRun);
  EXPECT_GE(result.stats.merges.size(), 1u);
  EXPECT_TRUE(BitEqual(result.output, ReferenceSort(values, 3, {{0, -1}})));

  // The merge fan-in: 0 and 1 are taken as 2, the default; UINT_MAX merges all runs at once.
  const std::uint64_t runs = result.stats.chunks.size();
  // 400,000 records of about 50 bytes are some 20 MB, more than two shares of 8 MiB. With fewer
  // than three runs, fan-ins of 2 and 3 would group them alike and the loop would not tell them
  // apart.
  ASSERT_GE(runs, 3u);
  for (unsigned int fanIn : {0u, 1u, 2u, 3u, UINT_MAX}) {
    SCOPED_TRACE(fanIn);
    QZMemoryStorageFactory fanInFactory;
    const SortResult r =
        SortWithPublicApi(values, 3, {{0, -1}}, 64, fanInFactory, 0x20000000, fanIn);
    ASSERT_EQ(r.status.GetCode(), QZMath_931::kStatusEndOfRun);
    EXPECT_TRUE(BitEqual(r.output, result.output));
    // Chunks are cut by the share before any merging, so the fan-in must not change their number.
    ASSERT_EQ(r.stats.chunks.size(), runs);
    const std::uint64_t effective = fanIn < 2 ? 2 : fanIn;
    // With 3 runs, for example, a fan-in of 2 takes 2 merges and a fan-in of 3 takes 1.
    ASSERT_EQ(r.stats.merges.size(), MergeGroupCount(runs, effective));
    // The first merge takes a full group, limited by the number of runs, so UINT_MAX puts them all
    // into one merge.
    EXPECT_EQ(r.stats.merges.front().runsMerged, std::min<std::uint64_t>(effective, runs));
    EXPECT_EQ(r.stats.merges.back().outputBytes, 0u);
  }
}

}  // namespace
}  // namespace qztest
