// Throughput of one merge group, MainProcess::MergeGroup, in rows per second: two runs of
// kRowsPerRun benchmark records each (BenchRecords.h, keys column 2 ascending, column 7
// descending), whose rows interleave, merged either into one intermediate run (a group that
// leaves runs in the queue) or, as the final group, into the output SortIterator.
// Arguments: final (0 intermediate run, 1 output) and storage (0 memory, 1 real temporary
// files under $TMPDIR). After the timed loop one more merge is read back and compared with the
// sorted records bit for bit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "BenchRecords.h"
#include "facade/MainProcess.h"
#include "merge/RunWriter.h"
#include "merge/SortIterator.h"
#include "merge/TieWord.h"
#include "qzfilesort931r/QZFileStorage.h"
#include "qzfilesort931r/QZMemoryStorage.h"
#include "qzfilesort931r/QZRecordSources.h"
#include "qzfilesort931r/QZStdThread.h"

namespace QZMath_931 {
namespace {

constexpr std::uint64_t kRowsPerRun = 1 << 20;

//! A problem with two runs in its storages, ready to be merged again and again.
struct MergeFixture {
  explicit MergeFixture(bool fileStorage) {
    if (fileStorage) {
      fileFactory = std::make_unique<QZCommon_931::QZFileStorageFactory>();
      factory = fileFactory.get();
    } else {
      memoryFactory = std::make_unique<QZCommon_931::QZMemoryStorageFactory>();
      factory = memoryFactory.get();
    }
    const std::vector<SortKey> keys = {{qzbench::kKeyColumnA, 1}, {qzbench::kKeyColumnB, -1}};
    problem =
        std::make_unique<MainProcess>(input, keys, qzbench::kWidth, *factory, threads, nullptr);
    // Sorted records; record i goes to run i % 2, so the merge alternates between the runs.
    std::vector<qzbench::Record> records(2 * kRowsPerRun);
    qzbench::FillRecords(records[0].data(), 0, records.size(), records.size(), 7,
                         qzbench::KeyOrder::kRandom);
    std::stable_sort(records.begin(), records.end(), qzbench::KeyLess);
    sortedHash = qzbench::HashWords(records[0].data(), records.size() * qzbench::kWidth);
    const ColumnLayout& layout = problem->layout;
    std::vector<double> row(layout.keyCount + 1), payload(layout.payloadCount);
    for (int r = 0; r < 2; ++r) {
      QZCommon_931::IQZTempFileStorage* storage = problem->CreateRunStorage();
      if (storage == nullptr) return;
      int err = -1;
      runs[r] = RunInfo{storage->Tell(&err), storage->Tell(&err), storage, false};
      for (std::uint64_t i = r; i < records.size(); i += 2) {
        GatherColumns(records[i].data(), row.data(), layout.keySegments);
        GatherColumns(records[i].data(), payload.data(), layout.payloadSegments);
        row[layout.keyCount] = StoredTieWord(static_cast<std::uint64_t>(r));
        if (AppendRunValues(runs[r], row.data(), static_cast<std::int32_t>(row.size())).IsError() ||
            AppendRunValues(runs[r], payload.data(), static_cast<std::int32_t>(payload.size()))
                .IsError()) {
          return;
        }
      }
      err = -1;
      if (storage->Close(&err) == 0) return;
    }
    ready = true;
    runBytes = static_cast<std::uint64_t>(runs[0].endOffset + runs[1].endOffset);
  }

  //! Merges the two runs once; false on an error. With `check`, also reads the output back
  //! (the output records, or the rows of the intermediate run turned back into records) and
  //! compares it with the sorted records bit for bit.
  bool MergeOnce(bool final, bool check) {
    std::vector<RunReader> group;
    group.reserve(2);
    for (const RunInfo& run : runs) {
      group.emplace_back(run);
      if (OpenRunForReading(group.back()).IsError()) return false;
    }
    QZCommon_931::IQZTempFileStorage* storage = problem->CreateRunStorage();
    if (storage == nullptr) return false;
    int err = -1;
    RunInfo outputRun{storage->Tell(&err), storage->Tell(&err), storage, false};
    if (final) {
      problem->output = std::make_unique<SortIterator>(
          std::unique_ptr<QZCommon_931::IQZTempFileStorage>(factory->CreateStorage(&err)),
          qzbench::kWidth);
    } else {
      problem->runQueue.push_back(RunInfo{});  // a group that leaves a run behind
    }
    const QZCommon_931::QZStatus status = problem->MergeGroup(group, outputRun);
    bool ok = !status.IsError();
    if (final) {
      ok = ok && problem->output->FinishWriting() &&
           problem->output->RecordCount() == 2 * kRowsPerRun;
      if (ok && check) ok = OutputMatches(*problem->output);
      problem->output.reset();
    } else {
      problem->runQueue.clear();
      if (ok && check) ok = RunMatches(outputRun);
    }
    problem->DestroyRunStorage(storage);
    return ok;
  }

  //! True when the output iterator hands out exactly the sorted records.
  bool OutputMatches(SortIterator& output) {
    std::uint64_t hash = 0, n = 0;
    output.Rewind();
    while (output.IsValid() && n < 2 * kRowsPerRun) {
      hash = qzbench::HashWords(output.Next()->GetAll(), qzbench::kWidth, hash);
      ++n;
    }
    return n == 2 * kRowsPerRun && !output.IsValid() && output.GetStatus() == SortIterator::kEnd &&
           hash == sortedHash;
  }

  //! True when the rows of `run`, put back together, are exactly the sorted records.
  bool RunMatches(const RunInfo& run) {
    const ColumnLayout& layout = problem->layout;
    RunReader reader(run);
    reader.keyCount = layout.keyCount;
    reader.payloadCount = layout.payloadCount;
    reader.keyBuffer = std::make_unique<double[]>(layout.keyCount + 1);
    reader.payloadBuffer = std::make_unique<double[]>(layout.payloadCount);
    if (OpenRunForReading(reader).IsError()) return false;
    qzbench::Record record;
    std::uint64_t hash = 0, n = 0;
    for (;;) {
      bool end = false;
      if (ReadRunRow(reader, end).IsError()) return false;
      if (end) break;
      ScatterColumns(reader.keyBuffer.get(), record.data(), layout.keySegments);
      ScatterColumns(reader.payloadBuffer.get(), record.data(), layout.payloadSegments);
      hash = qzbench::HashWords(record.data(), qzbench::kWidth, hash);
      ++n;
    }
    return n == 2 * kRowsPerRun && hash == sortedHash;
  }

  std::unique_ptr<QZCommon_931::QZFileStorageFactory> fileFactory;
  std::unique_ptr<QZCommon_931::QZMemoryStorageFactory> memoryFactory;
  QZCommon_931::IQZTempFileStorageFactory* factory = nullptr;
  QZThread_931::QZStdThreadFactory threads;
  QZCommon_931::QZMemoryRecordIter input{nullptr, 0, qzbench::kWidth};
  std::unique_ptr<MainProcess> problem;
  RunInfo runs[2];
  std::uint64_t runBytes = 0;
  std::uint64_t sortedHash = 0;  //!< HashWords of the sorted records
  bool ready = false;            //!< both runs were written
};

void BM_MergeGroup(benchmark::State& state) {
  const bool final = state.range(0) != 0;
  MergeFixture fixture(state.range(1) != 0);
  if (!fixture.ready) {
    state.SkipWithError("could not write the runs");
    return;
  }
  for (auto _ : state) {
    if (!fixture.MergeOnce(final, false)) {
      state.SkipWithError("merge failed");
      break;
    }
  }
  if (!fixture.MergeOnce(final, true)) state.SkipWithError("merge output differs from the sort");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kRowsPerRun));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture.runBytes));
  state.counters["runB/row"] =
      static_cast<double>(fixture.runBytes) / static_cast<double>(2 * kRowsPerRun);
}

BENCHMARK(BM_MergeGroup)
    ->ArgNames({"final", "file"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace QZMath_931

BENCHMARK_MAIN();
