// The chunk sorter: chunk sizing, the run queue it fills, the stored tie words of its runs,
// the direct-output path and a failing input.
#include "rungen/OneThreadSorter.h"

#include <gtest/gtest.h>

#include <set>

#include "SortHarness.h"
#include "facade/MainProcess.h"
#include "framework/NoThrowAlloc.h"
#include "framework/SolveProblem.h"
#include "merge/RunReader.h"

namespace qztest {
namespace {

using QZMath_931::MainProcess;

TEST(OneThreadSorter, FirstChunkIsSizedForUncompressedPayloads) {
  // k = 1, p = 10: a record takes 96 bytes in the first chunk's sizing.
  const std::vector<double> values = MakeValues(10, 11, Values::kSmallInts, 1);
  QZCommon_931::QZMemoryStorageFactory factory;
  const SortResult result = SortWithProblem(values, 11, {{0, 1}}, 0x20000000, 1, factory);
  ASSERT_TRUE(result.status.IsOK());
  ASSERT_EQ(result.stats.chunks.size(), 1u);
  EXPECT_EQ(result.stats.chunks[0].rowCapacity, 0x20000000u / 96);
  EXPECT_EQ(result.stats.chunks[0].memoryBytes, 0x20000000u);
}

TEST(OneThreadSorter, LaterChunksUseTheAveragePayloadSoFar) {
  // Ten small integers compress to 11 bytes: the second chunk expects 11 bytes a record.
  const std::vector<double> values = MakeValues(1000, 11, Values::kSmallInts, 2);
  QZCommon_931::QZMemoryStorageFactory factory;
  const SortResult result = SortWithProblem(values, 11, {{0, 1}}, 9600, 1, factory);
  ASSERT_FALSE(result.status.IsError());
  ASSERT_GE(result.stats.chunks.size(), 2u);
  EXPECT_EQ(result.stats.chunks[0].rowCapacity, 100u);
  EXPECT_EQ(result.stats.chunks[0].rows, 100u);
  EXPECT_EQ(result.stats.chunks[1].rowCapacity, 9600u / 27);
  EXPECT_TRUE(BitEqual(result.output, ReferenceSort(values, 11, {{0, 1}})));
}

TEST(OneThreadSorter, PayloadCapEndsAChunkEarly) {
  // Ten full doubles take 81 bytes; the first chunk caps its payload at 100 x 26 bytes.
  const std::vector<double> values = MakeValues(300, 11, Values::kFull, 3);
  QZCommon_931::QZMemoryStorageFactory factory;
  const SortResult result = SortWithProblem(values, 11, {{0, 1}}, 9600, 1, factory);
  ASSERT_FALSE(result.status.IsError());
  EXPECT_EQ(result.stats.chunks[0].rowCapacity, 100u);
  EXPECT_EQ(result.stats.chunks[0].rows, 33u);
  EXPECT_TRUE(BitEqual(result.output, ReferenceSort(values, 11, {{0, 1}})));
}

TEST(OneThreadSorter, InputOfExactlyOneChunkBecomesOneRun) {
  const std::vector<double> values = MakeValues(100, 1, Values::kFull, 4);
  QZCommon_931::QZMemoryStorageFactory factory;
  const SortResult result = SortWithProblem(values, 1, {{0, -1}}, 1600, 1, factory);
  EXPECT_EQ(result.status.GetCode(), QZMath_931::kStatusEndOfRun);
  ASSERT_EQ(result.stats.chunks.size(), 1u);
  ASSERT_EQ(result.stats.merges.size(), 1u);
  EXPECT_EQ(result.stats.merges[0].runsMerged, 1u);
  EXPECT_TRUE(BitEqual(result.output, ReferenceSort(values, 1, {{0, -1}})));
}

TEST(OneThreadSorter, EmptyInputWritesNothing) {
  QZCommon_931::QZMemoryStorageFactory factory;
  const SortResult result = SortWithProblem({}, 3, {{0, 1}}, 4096, 1, factory);
  EXPECT_TRUE(result.status.IsOK());
  EXPECT_TRUE(result.output.empty());
  EXPECT_EQ(result.finalState, 1);
  EXPECT_TRUE(result.stats.chunks.empty());
  EXPECT_EQ(result.stats.totalRecords, 0u);
}

TEST(OneThreadSorter, RunsAreQueuedLastChunkFirstWithTheirOwnTieWords) {
  const std::vector<double> values = MakeValues(300, 1, Values::kSmallInts, 5);
  QZCommon_931::QZMemoryRecordIter input(values.data(), 300, 1);
  QZThread_931::QZStdThreadFactory threads;
  QZCommon_931::QZMemoryStorageFactory factory;
  MainProcess problem(input, {{0, 1}}, 1, factory, threads, nullptr);
  problem.memoryTarget = 1600;  // 100 records a chunk
  ASSERT_TRUE(QZMath_931::SolveProblem(problem, threads, 1).IsOK());
  ASSERT_EQ(problem.runQueue.size(), 3u);
  std::uint64_t expectedChunk = 2;
  for (const QZMath_931::RunInfo& run : problem.runQueue) {
    QZMath_931::RunReader reader(run);
    reader.keyCount = 1;
    reader.keyBuffer.reset(new double[2]);
    ASSERT_TRUE(QZMath_931::OpenRunForReading(reader).IsOK());
    bool end = false;
    ASSERT_TRUE(QZMath_931::ReadRunRow(reader, end).IsOK());
    EXPECT_EQ(reader.TieWord(), expectedChunk);
    --expectedChunk;
  }
}

//! An input that fails after `good` records, as a source does on a read error.
class FailingInput : public QZCommon_931::MultiPassRecordIter {
 public:
  FailingInput(const std::vector<double>& values, int width, std::uint64_t good)
      : inner(values.data(), values.size() / width, width), good(good) {}
  bool IsValid() override { return given < good && inner.IsValid(); }
  QZCommon_931::Record* Next() override {
    ++given;
    return inner.Next();
  }
  int GetStatus() override { return given >= good ? 2 : inner.GetStatus(); }
  int Rewind() override { return inner.Rewind(); }
  QZCommon_931::QZMemoryRecordIter inner;
  std::uint64_t good;
  std::uint64_t given = 0;
};

TEST(OneThreadSorter, FailingInputIsAnErrorNotTheEnd) {
  const std::vector<double> values = MakeValues(1000, 2, Values::kMixed, 6);
  for (std::uint64_t good : {0, 10, 250, 999}) {
    for (int threads : {1, 3}) {
      SCOPED_TRACE(std::to_string(good) + " records, threads " + std::to_string(threads));
      FailingInput input(values, 2, good);
      QZThread_931::QZStdThreadFactory threadFactory;
      QZCommon_931::QZMemoryStorageFactory factory;
      {
        MainProcess problem(input, {{1, 1}}, 2, factory, threadFactory, nullptr);
        problem.memoryTarget = 4096;
        problem.threadNumber = threads;
        const QZCommon_931::QZStatus status = problem.Sort();
        EXPECT_TRUE(status.IsError());
        EXPECT_EQ(status.GetCode(), threads == 1 ? QZMath_931::kStatusStorageFailed
                                                 : QZMath_931::kStatusWorkerFailed);
      }
      EXPECT_EQ(factory.Counts().live, 0u);
    }
  }
}

// Chunks of one worker reuse the memory of the chunk before: as the records compress better
// and worse, the key-row array is kept, grown or replaced and the payload file's memory kept or
// trimmed. Every chunk still holds what its own sizing allows, in input order, and the output
// equals the reference on one and on several threads.
TEST(OneThreadSorter, ChunksThatReuseMemoryKeepTheirSizing) {
  constexpr std::uint32_t kWidth = 11;
  std::vector<double> values;
  std::uint64_t seed = 60;
  for (Values kind : {Values::kSmallInts, Values::kFull, Values::kNasty, Values::kSmallInts,
                      Values::kFull, Values::kMixed}) {
    const std::vector<double> part = MakeValues(700, kWidth, kind, ++seed);
    values.insert(values.end(), part.begin(), part.end());
  }
  const std::vector<std::vector<SortKey>> keyLists = {{{0, 1}}, {{3, -1}, {0, 1}}, {}};
  for (const std::vector<SortKey>& keys : keyLists) {
    for (int threads : {1, 3}) {
      SCOPED_TRACE(testing::Message() << keys.size() << " keys, " << threads << " threads");
      QZCommon_931::QZMemoryStorageFactory factory;
      const SortResult result = SortWithProblem(values, kWidth, keys, 3 * 9600, threads, factory);
      ASSERT_FALSE(result.status.IsError());
      EXPECT_TRUE(BitEqual(result.output, ReferenceSort(values, kWidth, keys)));
      std::uint64_t rows = 0;
      std::set<std::uint64_t> capacities;
      for (const QZFileSort::ChunkStats& chunk : result.stats.chunks) {
        EXPECT_LE(chunk.rows, chunk.rowCapacity);
        rows += chunk.rows;
        capacities.insert(chunk.rowCapacity);
      }
      EXPECT_EQ(rows, values.size() / kWidth);
      EXPECT_EQ(result.stats.totalRecords, values.size() / kWidth);
      EXPECT_GE(capacities.size(), 3u);  // the chunks really changed size
    }
  }
}

//! What one part gives when it loads, sorts and stores every chunk of `values` on its own, as
//! one of `threadNumber` workers, after PrepareLoad until it is done when `prepare`.
struct PartDrive {
  QZCommon_931::QZStatus status;
  std::vector<QZFileSort::ChunkStats> chunks;
  std::uint64_t runBytes = 0;
  std::vector<std::vector<unsigned char>> runs;  //!< the bytes of each run, in chunk order
  int prepareSteps = 0;                          //!< PrepareLoad calls that returned true
};

PartDrive DriveOnePart(const std::vector<double>& values, std::uint32_t width,
                       std::uint64_t memoryTarget, int threadNumber, bool prepare,
                       long refuseAllocation = 0) {
  PartDrive drive;
  QZCommon_931::QZMemoryRecordIter input(values.data(), values.size() / width,
                                         static_cast<int>(width));
  QZThread_931::QZStdThreadFactory threads;
  QZCommon_931::QZMemoryStorageFactory factory;
  QZFileSort::Statistics stats;
  {
    MainProcess problem(input, {{0, 1}}, width, factory, threads, &stats);
    problem.memoryTarget = memoryTarget;
    problem.threadNumber = threadNumber;
    std::unique_ptr<QZMath_931::ProblemPartBase> part(problem.CreatePart());
    bool moreInput = true;
    while (moreInput && !drive.status.IsError()) {
      if (prepare) {
        if (refuseAllocation != 0) QZMath_931::SetNoThrowAllocationFault(refuseAllocation);
        bool more = true;
        while (more && !drive.status.IsError()) {
          drive.status = part->PrepareLoad(more);
          drive.prepareSteps += more;
        }
        QZMath_931::SetNoThrowAllocationFault(0);
        if (drive.status.IsError()) break;
      }
      drive.status = part->LoadInput(moreInput);
      if (!drive.status.IsError()) drive.status = part->Solve();
      if (!drive.status.IsError()) drive.status = part->StoreResult();
    }
    part.reset();
    for (auto run = problem.runQueue.rbegin(); run != problem.runQueue.rend(); ++run) {
      int err = -1;
      EXPECT_NE(run->storage->Open("rb", &err), 0);
      std::vector<unsigned char> bytes(static_cast<std::size_t>(run->endOffset));
      EXPECT_EQ(run->storage->Read(bytes.data(), bytes.size(), &err), bytes.size());
      drive.runs.push_back(std::move(bytes));
    }
  }
  drive.chunks = stats.chunks;
  drive.runBytes = stats.runBytes;
  return drive;
}

// A worker waiting for the input lock touches the memory its next chunk will likely fill; that
// changes no chunk, no figure and no byte of any run, whatever the records compress to, and it
// touches no more than the worker's share (one step of 1 MiB over, at most) before it is done.
TEST(OneThreadSorter, PreparedMemoryChangesNoChunkAndNoRun) {
  constexpr std::uint32_t kWidth = 11;
  std::vector<double> values;
  std::uint64_t seed = 80;
  for (Values kind : {Values::kFull, Values::kSmallInts, Values::kMixed, Values::kNasty}) {
    const std::vector<double> part = MakeValues(40000, kWidth, kind, ++seed);
    values.insert(values.end(), part.begin(), part.end());
  }
  constexpr std::uint64_t kShare = 3 << 20;
  const PartDrive plain = DriveOnePart(values, kWidth, 3 * kShare, 3, false);
  const PartDrive prepared = DriveOnePart(values, kWidth, 3 * kShare, 3, true);
  ASSERT_TRUE(plain.status.IsOK());
  ASSERT_TRUE(prepared.status.IsOK());
  EXPECT_EQ(plain.prepareSteps, 0);
  EXPECT_GT(prepared.prepareSteps, 0);
  // The first chunk's touching is at most the share; later chunks mostly reuse memory.
  EXPECT_LE(prepared.prepareSteps,
            static_cast<int>(prepared.chunks.size() * (kShare / (1 << 20) + 2)));
  ASSERT_GE(plain.chunks.size(), 4u);
  ASSERT_EQ(prepared.chunks.size(), plain.chunks.size());
  for (std::size_t c = 0; c < plain.chunks.size(); ++c) {
    EXPECT_EQ(prepared.chunks[c].memoryBytes, plain.chunks[c].memoryBytes) << c;
    EXPECT_EQ(prepared.chunks[c].rowCapacity, plain.chunks[c].rowCapacity) << c;
    EXPECT_EQ(prepared.chunks[c].rows, plain.chunks[c].rows) << c;
  }
  EXPECT_EQ(prepared.runBytes, plain.runBytes);
  EXPECT_EQ(prepared.runs, plain.runs);
}

// An allocation refused to the preparation is status 3, as it would be for the load.
TEST(OneThreadSorter, RefusedPreparationFailsTheNextLoad) {
  const std::vector<double> values = MakeValues(20000, 11, Values::kMixed, 90);
  for (long refused : {1, 2, 3}) {
    SCOPED_TRACE(refused);
    const PartDrive drive = DriveOnePart(values, 11, 3 << 22, 3, true, refused);
    EXPECT_EQ(drive.status.GetCode(), QZMath_931::kStatusNoResource);
    EXPECT_TRUE(drive.chunks.empty());
  }
}

}  // namespace
}  // namespace qztest
