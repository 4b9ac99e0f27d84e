// A merge group split into key ranges that the problem's threads merge side by side.
//
// Without NaN keys RowCompare is a total order in which only rows of one run can compare
// equal (rows of two runs differ in their tie words), and equal rows of a run come out in the
// run's order, so the merged sequence of a group is fixed: by key row, then by place in the
// run. Any row S of a run cuts it in two: the rows that come at or before S, from every run,
// then the rest. Splitters S1 < S2 < ... taken from the runs' sparse indexes cut every run (a
// splitter's own run right after its row, so that equal rows of one run are cut apart too),
// and the group's output is range 0's merge, then range 1's, and so on: exactly what one
// thread gives.
//
// Algorithm:
//  1. Splitters: all index entries of all runs, sorted; P - 1 of them evenly spaced. P is set
//     so that the ranges merging at once hold at most a quarter of the memory target.
//  2. Cuts: for each splitter and run, the first row that sorts after it, found from the last
//     index entry at or before the splitter by reading at most one stride of rows. The cuts
//     of one splitter are found by one task; the tasks run on the problem's threads.
//  3. Ranges: a task takes the next range, merges its slices of the runs into a buffer of
//     exactly the range's bytes (full records for the final group, the rows' encoded bytes
//     otherwise), waits until the range before it has been written, and appends its buffer
//     to the output (or the output run, with its part of the run's index). So at most one
//     buffer per thread is alive, and the output storage is written sequentially. A range
//     whose bytes still exceed twice its share of the memory (the index entries were unevenly
//     spread) waits for its turn first and is merged in pieces of that size, each appended as
//     it fills.
//
// The run storages are shared: every read of a slice seeks first, under the run's lock.
// The first failure stops the tasks; the group reports the failure of the lowest range that
// failed (cuts before ranges), and a group without one the end-of-run warning, as MergeGroup.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "facade/MainProcess.h"
#include "framework/LockGuard.h"
#include "framework/NoThrowAlloc.h"
#include "framework/Status.h"
#include "merge/MergeEntry.h"
#include "merge/RunIndex.h"
#include "merge/RunWriter.h"
#include "rungen/RowCompare.h"

namespace QZMath_931 {

namespace {

//! An index entry that cuts the group: entry `entry` of run `run`, whose key row is `key`.
//! Rows that compare equal belong to one run and keep their order in it, so a splitter sorts
//! after the rows at or before its own row and before all others: equal rows of one run are
//! cut apart at the splitter's row.
struct Splitter {
  const double* key;
  std::size_t run;
  std::size_t entry;
};

//! Where a range begins in one run: the run's row number and the offset of that row.
struct Cut {
  std::uint64_t row = 0;
  std::int64_t offset = 0;
};

//! Bytes of the read buffer of a reader that looks for a cut.
constexpr std::uint64_t kCutReadBytes = 16 * 1024;

//! What the tasks of one split group share.
struct SplitGroup {
  SplitGroup(MainProcess& problem, std::vector<RunReader>& group, RunInfo& outputRun, bool final)
      : problem(problem), group(group), outputRun(outputRun), final(final) {}

  MainProcess& problem;
  std::vector<RunReader>& group;      //!< the runs, opened; their indexes are complete
  RunInfo& outputRun;                 //!< written by the non-final group, one range at a time
  bool final;                         //!< the ranges go to the output
  std::uint64_t readBufferBytes = 0;  //!< of each reader of a range
  //! The most bytes of output a range task buffers: twice the ranges' share of the memory
  //! target divided among the threads, and room for one record or row at least.
  std::uint64_t rangeBufferBytes = 0;
  //! One lock per run, held over each seek and read of its storage.
  std::vector<std::unique_ptr<QZThread_931::IQZLock>> runLocks;
  std::vector<Splitter> splitters;  //!< at most P - 1, ascending
  //! cuts[j][i]: where range j begins in run i; cuts[P][i] is the end of run i.
  std::vector<std::vector<Cut>> cuts;
  std::vector<PlainStatus> cutStatus;    //!< per splitter
  std::vector<PlainStatus> rangeStatus;  //!< per range
  std::atomic<std::size_t> next{0};      //!< the next splitter or range a task takes
  std::atomic<bool> failed{false};       //!< a task has failed: the others stop

  //! Storages of runs consumed before this group; the first range task destroys them.
  std::vector<std::unique_ptr<QZCommon_931::IQZTempFileStorage>> retired;
  //! A task has taken `retired`: only that one touches it until the pool returns.
  std::atomic<bool> retiredTaken{false};

  std::mutex turnMutex;
  std::condition_variable turnChanged;
  std::size_t turn = 0;  //!< the range whose buffer is appended next; guarded by turnMutex
};

//! The descriptor of the run that `reader` reads, to make further readers of it.
RunInfo RunOf(const RunReader& reader) {
  RunInfo run(reader.startOffset, reader.endOffset, reader.storage, reader.readOpened);
  run.index = reader.index;
  return run;
}

//! Gives `reader` its row buffers and a read buffer of `bytes`, once for all the slices it
//! reads. `keepBytes`: it also keeps each row's encoded bytes.
PlainStatus AllocateSliceReader(RunReader& reader, const ColumnLayout& layout, bool keepBytes,
                                std::uint64_t bytes) {
  const std::uint32_t k = layout.keyCount;
  const std::uint32_t p = layout.payloadCount;
  reader.readOpened = true;
  reader.keyCount = k;
  reader.payloadCount = p;
  reader.keyBuffer.reset(NewArrayNoThrow<double>(k + 1));
  if (p != 0) reader.payloadBuffer.reset(NewArrayNoThrow<double>(p));
  if (keepBytes) {
    reader.rowByteCapacity = RowByteCapacity(k, p);
    reader.rowBytes.reset(NewArrayNoThrow<unsigned char>(reader.rowByteCapacity));
  }
  if (!reader.keyBuffer || (p != 0 && !reader.payloadBuffer) || (keepBytes && !reader.rowBytes) ||
      !reader.readBuffer.Allocate(bytes)) {
    return ErrorStatus(kStatusNoResource);
  }
  return PlainStatus();
}

//! Points an allocated reader at [start, end) of `run`'s storage, shared under `lock`.
void StartSlice(RunReader& reader, const RunReader& run, std::int64_t start, std::int64_t end,
                QZThread_931::IQZLock& lock) {
  reader.storage = run.storage;
  reader.startOffset = start;
  reader.endOffset = end;
  reader.readBuffer.Share(&lock);
  reader.readBuffer.Reset(reader.storage, start, end);
}

//! The cut of run `i` at `at`: its first row that sorts after the splitter. `reader` is an
//! allocated reader that it may use.
PlainStatus FindCut(SplitGroup& s, std::size_t i, const Splitter& at, RunReader& reader, Cut& cut) {
  const RunReader& run = s.group[i];
  const RunIndex& index = *run.index;
  const std::vector<SortKey>& keys = s.problem.sortKeys;
  const double* splitter = at.key;
  if (i == at.run) {
    // The splitter's own run is cut right after the splitter's row.
    const std::size_t e = at.entry;
    if (e + 1 < index.Entries() && index.EntryRow(e + 1) == index.EntryRow(e) + 1) {
      cut = Cut{index.EntryRow(e + 1), index.EntryOffset(e + 1)};
      return PlainStatus();
    }
    StartSlice(reader, run, index.EntryOffset(e), run.endOffset, *s.runLocks[i]);
    bool end = false;
    const PlainStatus status = ReadRunRow(reader, end);
    if (status.IsError()) return status;
    if (end) return ErrorStatus(kStatusWorkerFailed);  // the entry's row is missing
    cut = Cut{index.EntryRow(e) + 1, reader.readBuffer.Position()};
    return PlainStatus();
  }
  // Other runs hold no row equal to the splitter.
  // The last entry at or before the splitter; none means the run's first row sorts after it.
  std::size_t lo = 0;
  std::size_t hi = index.Entries();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (RowCompare(keys, index.EntryKey(mid), splitter) <= 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == 0) {
    cut = Cut{0, run.startOffset};
    return PlainStatus();
  }
  const std::size_t e = lo - 1;
  if (e + 1 < index.Entries() && index.EntryRow(e + 1) == index.EntryRow(e) + 1) {
    cut = Cut{index.EntryRow(e + 1), index.EntryOffset(e + 1)};
    return PlainStatus();
  }
  StartSlice(reader, run, index.EntryOffset(e), run.endOffset, *s.runLocks[i]);
  PlainStatus status;
  // Row EntryRow(e) sorts at or before the splitter; the cut lies within the next stride.
  std::uint64_t row = index.EntryRow(e);
  for (;;) {
    const std::int64_t offset = reader.readBuffer.Position();
    bool end = false;
    status = ReadRunRow(reader, end);
    if (status.IsError()) return status;
    if (end) {
      cut = Cut{row, run.endOffset};
      return PlainStatus();
    }
    if (RowCompare(keys, reader.keyBuffer.get(), splitter) > 0) {
      cut = Cut{row, offset};
      return PlainStatus();
    }
    ++row;
  }
}

//! Finds the cuts of splitters by increasing index until none is left or a task has failed.
class CutTask : public QZThread_931::IQZThreadTask {
 public:
  explicit CutTask(SplitGroup& s) : s(s), reader(RunInfo()) {}

  bool Run() override {
    while (!s.failed.load()) {
      const std::size_t j = s.next.fetch_add(1);
      if (j >= s.splitters.size()) break;
      PlainStatus status;
      try {
        if (!reader.keyBuffer) {
          status = AllocateSliceReader(reader, s.problem.layout, false, kCutReadBytes);
        }
        // Tasks start at different runs, so that they do not queue for the same run's lock.
        const std::size_t runs = s.group.size();
        for (std::size_t n = 0; n < runs && !status.IsError(); ++n) {
          const std::size_t i = (j + n) % runs;
          status = FindCut(s, i, s.splitters[j], reader, s.cuts[j + 1][i]);
        }
      } catch (...) {
        // On a pool thread an exception would end the process.
        status = ErrorStatus(kStatusWorkerFailed);
      }
      s.cutStatus[j] = status;
      if (status.IsError()) s.failed.store(true);
    }
    return true;
  }

 private:
  SplitGroup& s;
  RunReader reader;  //!< reads the rows around the cuts; allocated at the first
};

//! Merges ranges by increasing index and appends each in turn, until none is left or a task
//! has failed.
class RangeTask : public QZThread_931::IQZThreadTask {
 public:
  explicit RangeTask(SplitGroup& s) : s(s) {}

  bool Run() override {
    // One thread frees the runs of the group before while the others merge; the ranges are
    // taken one at a time, so it merges fewer of them.
    if (!s.retiredTaken.exchange(true)) MainProcess::DestroyStorages(s.retired);
    for (;;) {
      const std::size_t j = s.next.fetch_add(1);
      if (j + 1 >= s.cuts.size()) break;
      PlainStatus status;
      if (!s.failed.load()) {
        try {
          status = MergeRange(j);
        } catch (...) {
          status = ErrorStatus(kStatusWorkerFailed);
        }
      }
      s.rangeStatus[j] = status;
      std::unique_lock<std::mutex> lock(s.turnMutex);
      if (status.IsError()) s.failed.store(true);
      s.turn = std::max(s.turn, j + 1);
      s.turnChanged.notify_all();
      if (s.failed.load()) break;
    }
    return true;
  }

 private:
  //! Waits until range j is the next to be appended; false when a task failed meanwhile.
  bool AwaitTurn(std::size_t j) {
    std::unique_lock<std::mutex> lock(s.turnMutex);
    s.turnChanged.wait(lock, [&] { return s.turn == j || s.failed.load(); });
    return !s.failed.load();
  }

  //! Merges range j into a buffer of its own, then appends it once range j - 1 is appended.
  PlainStatus MergeRange(std::size_t j) {
    const std::vector<Cut>& from = s.cuts[j];
    const std::vector<Cut>& to = s.cuts[j + 1];
    const ColumnLayout& layout = s.problem.layout;
    const std::size_t runs = s.group.size();
    std::uint64_t rows = 0;
    std::uint64_t bytes = 0;
    std::uint64_t firstRow = 0;  // of the output run: the rows of the ranges before
    for (std::size_t i = 0; i < runs; ++i) {
      rows += to[i].row - from[i].row;
      bytes += static_cast<std::uint64_t>(to[i].offset - from[i].offset);
      firstRow += from[i].row;
    }
    // The final group's records, or the other groups' row bytes, in a buffer that the task
    // keeps for its later ranges: fresh memory costs more than the merge of a range.
    const std::uint64_t width = s.problem.recordWidth;
    const std::uint64_t recordBytes = width * sizeof(double);
    const std::uint64_t needed =
        std::max<std::uint64_t>(s.final ? rows * recordBytes : bytes, sizeof(double));
    const bool inPieces = needed > s.rangeBufferBytes;
    // The pieces go out as they fill, so this range's turn must have come.
    if (inPieces && !AwaitTurn(j)) return PlainStatus();
    const std::uint64_t wanted = inPieces ? s.rangeBufferBytes : needed;
    if (wanted > capacity) {
      buffer.reset();
      capacity = inPieces ? wanted : wanted + wanted / 4;
      buffer.reset(NewArrayNoThrow<double>((capacity + sizeof(double) - 1) / sizeof(double)));
      if (!buffer) {
        capacity = 0;
        return ErrorStatus(kStatusNoResource);
      }
    }
    double* records = buffer.get();
    unsigned char* rowBytes = reinterpret_cast<unsigned char*>(buffer.get());

    PlainStatus status;
    if (readers.empty()) {
      readers.reserve(runs);  // heap entries point into the readers: no reallocation
      for (std::size_t i = 0; i < runs && !status.IsError(); ++i) {
        readers.emplace_back(RunOf(s.group[i]));
        status = AllocateSliceReader(readers.back(), layout, !s.final, s.readBufferBytes);
      }
      if (status.IsError()) {
        readers.clear();
        return status;
      }
    }
    ReaderHeap heap(runs);
    for (std::size_t i = 0; i < runs && !status.IsError(); ++i) {
      if (to[i].row == from[i].row) continue;
      RunReader& reader = readers[i];
      StartSlice(reader, s.group[i], from[i].offset, to[i].offset, *s.runLocks[i]);
      bool end = false;
      status = ReadRunRow(reader, end);
      if (!status.IsError() && !end) heap.Push(MergeEntry{&reader, &s.problem.sortKeys});
    }
    if (status.IsError()) return status;

    // The buffer holds a piece: pieceRows records, or pieceBytes row bytes indexed by `part`.
    RunIndex part(layout.keyCount, s.problem.runIndexStride, firstRow);
    std::uint64_t written = 0;  // rows
    std::uint64_t filled = 0;   // bytes
    std::uint64_t pieceRows = 0;
    std::uint64_t pieceBytes = 0;
    // Only the task whose turn it is appends: the others wait for turns after j.
    const auto appendPiece = [&]() -> PlainStatus {
      if (s.final) {
        if (!s.problem.output->AddRecords(records, pieceRows)) {
          return ErrorStatus(kStatusWriteFailed);
        }
      } else {
        const std::int64_t base = s.outputRun.endOffset;
        const PlainStatus appended = AppendRunBytes(s.outputRun, rowBytes, pieceBytes);
        if (appended.IsError()) return appended;
        if (s.outputRun.index) s.outputRun.index->AppendPart(part, base);
        part = RunIndex(layout.keyCount, s.problem.runIndexStride, firstRow + written);
      }
      pieceRows = 0;
      pieceBytes = 0;
      return PlainStatus();
    };
    while (!heap.Empty()) {
      const MergeEntry top = heap.Pop();
      RunReader& r = *top.reader;
      if (written == rows) return ErrorStatus(kStatusWorkerFailed);  // more rows than counted
      if (s.final) {
        if ((pieceRows + 1) * recordBytes > capacity) {
          status = appendPiece();
          if (status.IsError()) return status;
        }
        double* record = records + pieceRows * width;
        ScatterColumns(r.keyBuffer.get(), record, layout.keySegments);
        if (layout.payloadCount != 0) {
          ScatterColumns(r.payloadBuffer.get(), record, layout.payloadSegments);
        }
        ++pieceRows;
      } else {
        if (bytes - filled < r.rowByteCount) return ErrorStatus(kStatusWorkerFailed);
        if (pieceBytes + r.rowByteCount > capacity) {
          status = appendPiece();
          if (status.IsError()) return status;
        }
        part.Add(r.keyBuffer.get(), static_cast<std::int64_t>(pieceBytes));
        std::memcpy(rowBytes + pieceBytes, r.rowBytes.get(), r.rowByteCount);
        pieceBytes += r.rowByteCount;
        filled += r.rowByteCount;
      }
      ++written;
      bool end = false;
      status = ReadRunRow(r, end);
      if (status.IsError()) return status;
      if (!end) heap.Push(top);
    }
    if (written != rows || (!s.final && filled != bytes)) return ErrorStatus(kStatusWorkerFailed);

    if (!inPieces && !AwaitTurn(j)) return PlainStatus();
    return appendPiece();
  }

  SplitGroup& s;
  std::unique_ptr<double[]> buffer;  //!< a range's output; capacity bytes
  std::uint64_t capacity = 0;
  std::vector<RunReader> readers;  //!< one per run of the group, allocated at the first range
};

//! Runs `tasks` on a pool of threads; false when the pool cannot be had.
template <class Task>
bool RunOnPool(QZThread_931::IQZThreadFactory& factory, int threads, SplitGroup& s) {
  std::unique_ptr<QZThread_931::IQZThreadPool> pool(factory.CreateThreadPool(threads));
  if (!pool) return false;
  std::vector<std::unique_ptr<Task>> tasks;
  std::vector<QZThread_931::IQZThreadTask*> list;
  for (int t = 0; t < threads; ++t) {
    tasks.push_back(std::make_unique<Task>(s));
    list.push_back(tasks.back().get());
  }
  pool->RunTasks(list);
  return true;
}

//! The first error of `statuses`, or success.
PlainStatus FirstError(const std::vector<PlainStatus>& statuses) {
  for (const PlainStatus& status : statuses) {
    if (status.IsError()) return status;
  }
  return PlainStatus();
}

}  // namespace

template <class Runs>
std::uint64_t MainProcess::RangeCountOf(const Runs& runs, std::size_t count, bool final) const {
  if (threadNumber <= 1) return 0;
  std::uint64_t rows = 0;
  std::uint64_t runBytes = 0;
  std::uint64_t entries = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const auto& reader = runs[i];
    if (!reader.index || reader.index->HasNaNKey() || reader.index->KeyCount() != layout.keyCount) {
      return 0;
    }
    rows += reader.index->Rows();
    runBytes += static_cast<std::uint64_t>(reader.endOffset - reader.startOffset);
    entries += reader.index->Entries();
  }
  if (rows < minimumSplitRows || rows < 2) return 0;
  // Ranges merge threadNumber at a time, each into a buffer of its output bytes: enough ranges
  // that those buffers hold at most a quarter of the memory target, and at least four per
  // thread, so that the threads finish close together.
  const std::uint64_t threads = static_cast<std::uint64_t>(threadNumber);
  const std::uint64_t outputBytes = final ? rows * recordWidth * sizeof(double) : runBytes;
  const std::uint64_t share = std::max<std::uint64_t>(memoryTarget / 4, 1);
  std::uint64_t ranges = std::max<std::uint64_t>(4 * threads, (outputBytes / share + 1) * threads);
  ranges = std::min<std::uint64_t>(ranges, entries);
  // The cuts take 16 bytes per range and run: beyond kMaximumCuts of them, a group too large
  // for ranges in memory is merged by one thread.
  constexpr std::uint64_t kMaximumCuts = std::uint64_t{1} << 21;
  if ((ranges + 1) * count > kMaximumCuts) return 0;
  return ranges;
}

std::uint64_t MainProcess::RangeCount(const std::vector<RunReader>& group, bool final) const {
  return RangeCountOf(group, group.size(), final);
}

bool MainProcess::NextGroupCanMergeInRanges() const {
  const std::size_t count = std::min<std::size_t>(mergeFanIn, runQueue.size());
  return RangeCountOf(runQueue, count, count == runQueue.size()) >= 2;
}

bool MainProcess::CanMergeInRanges(const std::vector<RunReader>& group, bool final) const {
  return RangeCount(group, final) >= 2;
}

QZStatus MainProcess::MergeGroupInRanges(std::vector<RunReader>& group, RunInfo& outputRun,
                                         bool final) {
  SplitGroup s(*this, group, outputRun, final);
  const int threads = threadNumber;
  ++groupsMergedInRanges;

  // 1. Splitters.
  const std::uint64_t ranges = RangeCount(group, final);
  std::vector<Splitter> entries;
  for (std::size_t i = 0; i < group.size(); ++i) {
    for (std::size_t e = 0; e < group[i].index->Entries(); ++e) {
      entries.push_back(Splitter{group[i].index->EntryKey(e), i, e});
    }
  }
  // Equal key rows come from one run, where the earlier entry sorts first.
  const auto before = [this](const Splitter& a, const Splitter& b) {
    const std::int32_t order = RowCompare(sortKeys, a.key, b.key);
    return order != 0 ? order < 0 : a.entry < b.entry;
  };
  std::sort(entries.begin(), entries.end(), before);
  for (std::uint64_t j = 1; j < ranges; ++j) {
    const Splitter& splitter = entries[j * entries.size() / ranges];
    if (s.splitters.empty() || before(s.splitters.back(), splitter)) {
      s.splitters.push_back(splitter);
    }
  }

  PlainStatus status;
  s.runLocks.resize(group.size());
  for (auto& lock : s.runLocks) {
    lock.reset(threadFactory.CreateLock());
    if (!lock) status = ErrorStatus(kStatusNoResource);
  }
  s.cuts.assign(s.splitters.size() + 2, std::vector<Cut>(group.size()));
  for (std::size_t i = 0; i < group.size(); ++i) {
    s.cuts.front()[i] = Cut{0, group[i].startOffset};
    s.cuts.back()[i] = Cut{group[i].index->Rows(), group[i].endOffset};
  }

  // 2. Cuts.
  if (!status.IsError() && !s.splitters.empty()) {
    s.cutStatus.assign(s.splitters.size(), PlainStatus());
    if (!RunOnPool<CutTask>(threadFactory, threads, s)) status = ErrorStatus(kStatusNoResource);
    if (!status.IsError()) status = FirstError(s.cutStatus);
  }
  for (std::size_t j = 1; !status.IsError() && j < s.cuts.size(); ++j) {
    for (std::size_t i = 0; i < group.size(); ++i) {
      // Ascending splitters give ascending cuts; anything else means the runs are not sorted.
      if (s.cuts[j][i].row < s.cuts[j - 1][i].row) status = ErrorStatus(kStatusWorkerFailed);
    }
  }

  // 3. Ranges.
  if (!status.IsError()) {
    const std::size_t rangeCount = s.cuts.size() - 1;
    s.readBufferBytes = ReadBufferBytes(static_cast<std::uint64_t>(threads) * group.size());
    // Ranges are cut to a quarter of the target over the threads; twice that leaves room for
    // the ranges of distinct keys, which come out near their planned size.
    s.rangeBufferBytes = std::max<std::uint64_t>(
        2 * std::max<std::uint64_t>(memoryTarget / 4, 1) / static_cast<std::uint64_t>(threads),
        final ? std::uint64_t{recordWidth} * sizeof(double)
              : RowByteCapacity(layout.keyCount, layout.payloadCount));
    s.rangeStatus.assign(rangeCount, PlainStatus());
    s.next.store(0);
    s.retired = std::move(retiredStorages);
    retiredStorages.clear();
    const int poolThreads = static_cast<int>(std::min<std::size_t>(rangeCount, threads));
    if (!RunOnPool<RangeTask>(threadFactory, poolThreads, s)) {
      status = ErrorStatus(kStatusNoResource);
    } else {
      status = FirstError(s.rangeStatus);
    }
  }
  // A group that merged every row ends, as MergeGroup does, with the end warning of its last
  // read.
  if (!status.IsError()) status = EndOfRunWarning();
  DestroyStorages(s.retired);  // when no range task ran

  return CloseOutputRun(outputRun, status);
}

}  // namespace QZMath_931
