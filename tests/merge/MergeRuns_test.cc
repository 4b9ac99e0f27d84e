// The merge passes over hand-made runs: the shapes of the run queue, the statistics, the
// storages released, and a factory that gives out.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "SortHarness.h"
#include "facade/MainProcess.h"
#include "merge/RunWriter.h"
#include "merge/TieWord.h"

namespace QZMath_931 {
namespace {

//! A memory factory that gives no storage once `remaining` reaches 0.
class LimitedFactory : public QZCommon_931::QZMemoryStorageFactory {
 public:
  QZCommon_931::IQZTempFileStorage* CreateStorage(int* err) override {
    if (remaining == 0) return nullptr;
    if (remaining > 0) --remaining;
    return QZMemoryStorageFactory::CreateStorage(err);
  }
  int remaining = -1;  //!< storages still given; -1 for no limit
};

using Row = std::pair<double, double>;  // key (column 0), payload (column 1)

struct MergeFixture {
  MergeFixture() : MergeFixture(ownFactory) {}
  //! A fixture whose storages come from `external`, which outlives it.
  explicit MergeFixture(LimitedFactory& external)
      : factory(external),
        input(nullptr, 0, 2),
        problem(input, {{0, 1}}, 2, factory, threads, &stats) {
    int err = -1;
    problem.output = std::make_unique<SortIterator>(
        std::unique_ptr<QZCommon_931::IQZTempFileStorage>(factory.CreateStorage(&err)), 2);
  }

  //! Writes a run of `rows` (sorted by key) from chunk `chunk` and queues it at the front, as
  //! chunk loading does.
  void AddRun(const std::vector<Row>& rows, std::uint64_t chunk) {
    QZCommon_931::IQZTempFileStorage* storage = problem.CreateRunStorage();
    ASSERT_NE(storage, nullptr);
    RunInfo run{0, 0, storage, false};
    for (const Row& row : rows) {
      const double key[] = {row.first, StoredTieWord(chunk)};
      ASSERT_TRUE(AppendRunValues(run, key, 2).IsOK());
      ASSERT_TRUE(AppendRunValues(run, &row.second, 1).IsOK());
    }
    int err = -1;
    storage->Close(&err);
    problem.runQueue.push_front(run);
  }

  std::vector<Row> Output() {
    std::vector<double> values = qztest::ReadAll(*problem.output, 2, nullptr);
    std::vector<Row> rows;
    for (std::size_t i = 0; i < values.size(); i += 2) rows.emplace_back(values[i], values[i + 1]);
    return rows;
  }

  LimitedFactory ownFactory;
  LimitedFactory& factory;
  QZThread_931::QZStdThreadFactory threads;
  QZFileSort::Statistics stats;
  QZCommon_931::QZMemoryRecordIter input;
  MainProcess problem;
};

TEST(MergeRuns, EmptyQueueIsSuccessWithoutAStorage) {
  MergeFixture f;
  const std::uint64_t created = f.factory.Counts().created;
  EXPECT_TRUE(f.problem.MergeRuns().IsOK());
  EXPECT_EQ(f.factory.Counts().created, created);
  EXPECT_TRUE(f.stats.merges.empty());
}

TEST(MergeRuns, OneRunIsCopiedByOneFinalGroup) {
  MergeFixture f;
  f.AddRun({{1, 10}, {2, 20}, {2, 21}}, 0);
  const QZCommon_931::QZStatus status = f.problem.MergeRuns();
  EXPECT_TRUE(status.IsWarning());
  EXPECT_EQ(status.GetCode(), kStatusEndOfRun);
  ASSERT_EQ(f.stats.merges.size(), 1u);
  EXPECT_EQ(f.stats.merges[0].outputBytes, 0u);
  EXPECT_EQ(f.stats.merges[0].runsMerged, 1u);
  EXPECT_EQ(f.Output(), (std::vector<Row>{{1, 10}, {2, 20}, {2, 21}}));
}

TEST(MergeRuns, EqualKeysComeOutInChunkOrder) {
  MergeFixture f;
  f.AddRun({{1, 50}, {3, 51}}, 5);
  f.AddRun({{1, 1500}, {3, 1510}}, 150);  // queued in front, merged first
  EXPECT_EQ(f.problem.MergeRuns().GetCode(), kStatusEndOfRun);
  EXPECT_EQ(f.Output(), (std::vector<Row>{{1, 50}, {1, 1500}, {3, 51}, {3, 1510}}));
  ASSERT_EQ(f.stats.merges.size(), 1u);
  EXPECT_EQ(f.stats.merges[0].runsMerged, 2u);
}

TEST(MergeRuns, ThreeRunsMergeTheFrontPairFirst) {
  MergeFixture f;
  f.AddRun({{5, 0}, {9, 0}}, 0);  // C, at the back
  f.AddRun({{2, 1}, {8, 1}}, 1);  // B
  f.AddRun({{1, 2}, {7, 2}}, 2);  // A, at the front
  EXPECT_EQ(f.problem.MergeRuns().GetCode(), kStatusEndOfRun);
  EXPECT_EQ(f.Output(), (std::vector<Row>{{1, 2}, {2, 1}, {5, 0}, {7, 2}, {8, 1}, {9, 0}}));
  ASSERT_EQ(f.stats.merges.size(), 2u);
  EXPECT_GT(f.stats.merges[0].outputBytes, 0u);  // the bytes of the run D = A + B
  EXPECT_EQ(f.stats.merges[0].runsMerged, 2u);
  EXPECT_EQ(f.stats.merges[1].outputBytes, 0u);
  EXPECT_EQ(f.stats.merges[1].runsMerged, 2u);
  EXPECT_TRUE(f.problem.runQueue.empty());
  // Merged runs are released at once: only the final group's empty output run is left.
  EXPECT_EQ(f.problem.tempStorages.size(), 1u);
}

TEST(MergeRuns, EmptyRunInAGroupLetsTheOtherPass) {
  MergeFixture f;
  f.AddRun({{4, 40}, {6, 60}}, 0);
  f.AddRun({}, 1);
  EXPECT_EQ(f.problem.MergeRuns().GetCode(), kStatusEndOfRun);
  EXPECT_EQ(f.Output(), (std::vector<Row>{{4, 40}, {6, 60}}));
  ASSERT_EQ(f.stats.merges.size(), 1u);
  EXPECT_EQ(f.stats.merges[0].runsMerged, 2u);
}

TEST(MergeRuns, NoStorageForTheFirstGroupIsStatus7) {
  MergeFixture f;
  f.AddRun({{1, 1}}, 0);
  f.AddRun({{2, 2}}, 1);
  f.factory.remaining = 0;
  const QZCommon_931::QZStatus status = f.problem.MergeRuns();
  EXPECT_TRUE(status.IsError());
  EXPECT_EQ(status.GetCode(), kStatusWriteFailed);
  EXPECT_EQ(f.problem.runQueue.size(), 2u);
  EXPECT_TRUE(f.stats.merges.empty());
}

TEST(MergeRuns, FourRunsAndManyRunsAreAllMerged) {
  for (int runs : {4, 5, 37}) {
    SCOPED_TRACE(runs);
    MergeFixture f;
    std::vector<Row> expected;
    for (int r = 0; r < runs; ++r) {
      std::vector<Row> rows;
      for (int i = 0; i < 5; ++i) rows.emplace_back(static_cast<double>(i * 3 + r % 3), r * 10 + i);
      f.AddRun(rows, static_cast<std::uint64_t>(r));
      expected.insert(expected.end(), rows.begin(), rows.end());
    }
    std::stable_sort(expected.begin(), expected.end(),
                     [](const Row& a, const Row& b) { return a.first < b.first; });
    EXPECT_EQ(f.problem.MergeRuns().GetCode(), kStatusEndOfRun);
    EXPECT_EQ(f.Output(), expected);
    EXPECT_EQ(f.stats.merges.size(), static_cast<std::size_t>(runs - 1));
    EXPECT_LE(f.factory.Counts().peakLive, static_cast<std::uint64_t>(runs + 3));
  }
}

//! The bytes of `storage` from offset 0 to its end; the storage is left closed.
std::vector<unsigned char> StorageBytes(QZCommon_931::IQZTempFileStorage& storage) {
  int err = -1;
  if (storage.IsOpen(&err)) storage.Close(&err);
  EXPECT_NE(storage.Open("rb", &err), 0);
  std::vector<unsigned char> bytes;
  unsigned char piece[256];
  for (std::uint64_t n; (n = storage.Read(piece, sizeof piece, &err)) != 0;) {
    bytes.insert(bytes.end(), piece, piece + n);
  }
  storage.Close(&err);
  return bytes;
}

// A group that leaves runs queued passes each row's bytes on as it read them: the run it
// writes must be byte for byte the run that encoding the merged rows gives.
TEST(MergeRuns, IntermediateRunIsTheEncodingOfTheMergedRows) {
  const double missing = QZCommon_931::QZMV::Missing();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Row> a = {{-inf, 1.5}, {-0.0, missing}, {3, 0.0}, {253, nan}, {1e300, 7}};
  const std::vector<Row> b = {{-1, -0.0}, {0.0, 254}, {3, 4.9e-324}, {254, missing}, {inf, 2}};
  MergeFixture f;
  f.AddRun({{0, 0}}, 0);  // stays queued, so the group below is not the last
  f.AddRun(b, 2);
  f.AddRun(a, 1);
  std::vector<RunReader> group;
  group.reserve(2);
  for (int i = 0; i < 2; ++i) {
    group.emplace_back(f.problem.runQueue.front());
    f.problem.runQueue.pop_front();
    ASSERT_TRUE(OpenRunForReading(group.back()).IsOK());
  }
  RunInfo merged{0, 0, f.problem.CreateRunStorage(), false};
  ASSERT_NE(merged.storage, nullptr);
  ASSERT_FALSE(f.problem.MergeGroup(group, merged).IsError());

  // The rows in merge order with their chunk numbers, encoded as chunk loading writes them.
  std::vector<std::pair<Row, std::uint64_t>> rows;
  for (const Row& row : a) rows.push_back({row, 1});
  for (const Row& row : b) rows.push_back({row, 2});
  std::stable_sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) {
    return x.first.first < y.first.first || (x.first.first == y.first.first && x.second < y.second);
  });
  RunInfo expected{0, 0, f.problem.CreateRunStorage(), false};
  ASSERT_NE(expected.storage, nullptr);
  for (const auto& [row, chunk] : rows) {
    const double key[] = {row.first, StoredTieWord(chunk)};
    ASSERT_TRUE(AppendRunValues(expected, key, 2).IsOK());
    ASSERT_TRUE(AppendRunValues(expected, &row.second, 1).IsOK());
  }
  EXPECT_EQ(merged.endOffset, expected.endOffset);
  EXPECT_EQ(StorageBytes(*merged.storage), StorageBytes(*expected.storage));
}

// A run whose key part is padded with empty blocks holds more bytes than its values can take;
// a group that keeps the row's bytes refuses it instead of writing past its buffer.
TEST(MergeRuns, OverlongRowInAnIntermediateGroupIsStatus303) {
  MergeFixture f;
  f.AddRun({{0, 0}}, 0);  // stays queued
  f.AddRun({{2, 2}}, 2);
  QZCommon_931::IQZTempFileStorage* storage = f.problem.CreateRunStorage();
  ASSERT_NE(storage, nullptr);
  RunInfo run{0, 0, storage, false};
  const std::vector<unsigned char> emptyBlocks(64, 0);
  ASSERT_TRUE(AppendRunBytes(run, emptyBlocks.data(), emptyBlocks.size()).IsOK());
  const double key[] = {1, StoredTieWord(1)};
  ASSERT_TRUE(AppendRunValues(run, key, 2).IsOK());
  const double payload = 1;
  ASSERT_TRUE(AppendRunValues(run, &payload, 1).IsOK());
  int err = -1;
  storage->Close(&err);
  f.problem.runQueue.push_front(run);
  const QZCommon_931::QZStatus status = f.problem.MergeRuns();
  EXPECT_TRUE(status.IsError());
  EXPECT_EQ(status.GetCode(), kStatusWorkerFailed);
}

//! Merges `runs` runs of 7 rows with many equal keys on `threads` threads at fan-in `fanIn`,
//! the factory giving `storagesLeft` storages once the runs are made (-1: any number); returns
//! the output, and in the out-parameters the status, the figures and the storage counts once
//! all is destroyed.
std::vector<Row> MergeManyRuns(int runs, int threads, std::uint32_t fanIn, int storagesLeft,
                               QZCommon_931::QZStatus& status,
                               std::vector<QZFileSort::MergeStats>& merges,
                               QZCommon_931::QZStorageCounts& counts) {
  std::vector<Row> output;
  LimitedFactory factory;
  {
    MergeFixture f(factory);
    f.problem.threadNumber = threads;
    f.problem.mergeFanIn = fanIn;
    for (int r = 0; r < runs; ++r) {
      std::vector<Row> rows;
      for (int i = 0; i < 7; ++i)
        rows.emplace_back(static_cast<double>((i * 5 + r) % 4), r * 10 + i);
      std::sort(rows.begin(), rows.end(),
                [](const Row& a, const Row& b) { return a.first < b.first; });
      f.AddRun(rows, static_cast<std::uint64_t>(r));
    }
    f.factory.remaining = storagesLeft;
    status = f.problem.MergeRuns();
    if (!status.IsError()) output = f.Output();
    merges = f.stats.merges;
  }
  counts = factory.Counts();
  return output;
}

// Several threads merge a queue of at least two groups' runs a wave of groups at a time, at
// every fan-in; the output and every figure must be those of one group at a time, and a wave
// that cannot get a storage fails as the one-group loop does, leaving nothing behind.
TEST(MergeRuns, WavesOfGroupsGiveWhatOneGroupAtATimeGives) {
  for (std::uint32_t fanIn : {2u, 3u, 5u}) {
    for (int runs : {4, 5, 8, 11, 37}) {
      SCOPED_TRACE(testing::Message() << "fan-in " << fanIn << ", runs " << runs);
      QZCommon_931::QZStatus serialStatus;
      std::vector<QZFileSort::MergeStats> serialMerges;
      QZCommon_931::QZStorageCounts counts;
      const std::vector<Row> serial =
          MergeManyRuns(runs, 1, fanIn, -1, serialStatus, serialMerges, counts);
      ASSERT_EQ(serialStatus.GetCode(), kStatusEndOfRun);
      ASSERT_EQ(serial.size(), static_cast<std::size_t>(runs * 7));
      const int groups = static_cast<int>(qztest::MergeGroupCount(runs, fanIn));
      ASSERT_EQ(serialMerges.size(), static_cast<std::size_t>(groups));
      for (int threads : {2, 3, 8}) {
        SCOPED_TRACE(threads);
        QZCommon_931::QZStatus status;
        std::vector<QZFileSort::MergeStats> merges;
        EXPECT_EQ(MergeManyRuns(runs, threads, fanIn, -1, status, merges, counts), serial);
        EXPECT_EQ(status.GetCode(), kStatusEndOfRun);
        ASSERT_EQ(merges.size(), serialMerges.size());
        for (std::size_t i = 0; i < merges.size(); ++i) {
          EXPECT_EQ(merges[i].outputBytes, serialMerges[i].outputBytes) << i;
          EXPECT_EQ(merges[i].runsMerged, serialMerges[i].runsMerged) << i;
        }
        EXPECT_EQ(counts.live, 0u);
        // Every group needs a storage.
        for (int left : {0, 1, groups / 2, groups - 1}) {
          if (left >= groups) continue;
          SCOPED_TRACE(left);
          const std::vector<Row> none =
              MergeManyRuns(runs, threads, fanIn, left, status, merges, counts);
          EXPECT_TRUE(status.IsError());
          EXPECT_EQ(status.GetCode(), kStatusWriteFailed);
          EXPECT_EQ(counts.live, 0u);
        }
      }
    }
  }
}

// Groups merged side by side count their own threads' processor time, so together they
// cannot have used more than the whole process did during the merge (the process's clock()
// per group would count every group beside it too, several times over on four threads).
TEST(MergeRuns, WaveGroupsCountTheirOwnProcessorTime) {
  MergeFixture f;
  f.problem.threadNumber = 4;
  for (int r = 0; r < 32; ++r) {
    std::vector<Row> rows;
    for (int i = 0; i < 20000; ++i) rows.emplace_back(i * 32 + r, i);
    f.AddRun(rows, static_cast<std::uint64_t>(r));
  }
  const std::clock_t start = std::clock();
  ASSERT_EQ(f.problem.MergeRuns().GetCode(), kStatusEndOfRun);
  const double processTicks = static_cast<double>(std::clock() - start);
  ASSERT_EQ(f.stats.merges.size(), 31u);
  // The waves are the first 28 groups (16, 8 and 4 of them); the last three run alone.
  double waveTicks = 0;
  for (std::size_t i = 0; i < 28; ++i) waveTicks += f.stats.merges[i].mergeTicks;
  EXPECT_GT(waveTicks, 0);
  EXPECT_LE(waveTicks, processTicks * 1.05 + 0.01 * CLOCKS_PER_SEC);
}

}  // namespace
}  // namespace QZMath_931
