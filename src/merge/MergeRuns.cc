// The merge passes of the sort problem.
//
// The run queue is drained in groups of at most mergeFanIn runs (F, 2 by default) taken from
// its front. A group that leaves runs behind writes an intermediate run in the same format and
// queues it at the back; the group that empties the queue rebuilds full records and appends
// them to the output. With R runs there are ceil((R - 1) / (F - 1)) groups (one for R = 1).
// Rows of two runs never compare equal, because their tie words are the different chunk
// numbers they came from, so equal keys come out in chunk order, which is input order: this
// is what makes the whole sort stable, whatever F is.
//
// Once a group has succeeded, the storages of the runs it consumed are destroyed, so the
// temporary space in use stays about twice the data rather than growing at every level.
//
// With several threads, a queue of n runs with floor(n / F) >= 2 is merged a wave at a time:
// its first floor(n / F) groups of F runs are exactly the groups that the next floor(n / F)
// turns of the one-group loop would take, none of them final and none reading another's
// output, so they run at once and their runs are queued in the same order. Runs, statistics
// and the output are those of the one-group loop; only the order of the storage calls and the
// tick figures differ: a group of a wave counts the processor time of the thread that merged
// it, not the process's clock(), which would count the groups beside it too.
//
// A group that runs alone on several threads (it is not part of a wave, or its wave would
// leave threads idle) is split into key ranges merged side by side (RangeMerge.cc), when the
// runs' indexes allow it; that too gives the same runs, output and figures.
//
// Memory: the merge runs after run generation has freed its chunks, so the readers' buffers
// come out of the memory target: a quarter of it is shared among the readers that merge at
// once (ReadBufferBytes).
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "facade/MainProcess.h"
#include "facade/StageTimer.h"
#include "facade/ThreadCpuTime.h"
#include "framework/LockGuard.h"
#include "framework/NoThrowAlloc.h"
#include "framework/Status.h"
#include "merge/MergeEntry.h"
#include "merge/OutputBatch.h"
#include "merge/RunWriter.h"
#include "merge/TieWord.h"

namespace QZMath_931 {

namespace {

//! The figures of one successful group: `output` is the run it wrote (unused for the final
//! group, which leaves the queue empty).
QZFileSort::MergeStats GroupStats(const RunInfo* output, std::size_t runsMerged,
                                  std::int32_t mergeTicks) {
  QZFileSort::MergeStats stats;
  stats.outputBytes =
      output == nullptr ? 0 : static_cast<std::uint64_t>(output->endOffset - output->startOffset);
  stats.runsMerged = static_cast<std::uint32_t>(runsMerged);
  stats.mergeTicks = mergeTicks;
  return stats;
}

//! A new run storage for a group's output, positioned at its start; its RunInfo in `run`.
//! Status 7 when there is none, 2 when its position cannot be read.
PlainStatus MakeGroupOutput(MainProcess& problem, RunInfo& run) {
  QZCommon_931::IQZTempFileStorage* storage = problem.CreateRunStorage();
  if (storage == nullptr) return ErrorStatus(kStatusWriteFailed);
  int err = -1;
  const std::int64_t start = storage->Tell(&err);
  err = -1;
  const std::int64_t end = storage->Tell(&err);
  run = RunInfo{start, end, storage, false};
  run.index = std::make_shared<RunIndex>(problem.layout.keyCount, problem.runIndexStride);
  if (start < 0 || end < 0) return ErrorStatus(kStatusStorageFailed);
  return PlainStatus();
}

//! One group of a wave: its readers, its output run, and its outcome.
struct WaveGroup {
  std::vector<RunReader> readers;  //!< reserved for the fan-in before the first entry
  RunInfo output;
  QZStatus status;
  std::int32_t mergeTicks = 0;  //!< processor time of the thread that merged it, in ticks
  bool ran = false;             //!< a task took it (groups after a failure are left)
};

//! A task of a wave: takes groups by increasing index until none is left or one has failed.
class WaveTask : public QZThread_931::IQZThreadTask {
 public:
  WaveTask(MainProcess& problem, std::vector<WaveGroup>& groups, std::uint64_t readBufferBytes,
           std::atomic<std::size_t>& next, std::atomic<bool>& failed,
           QZThread_931::IQZLock& storageLock)
      : problem(problem),
        groups(groups),
        readBufferBytes(readBufferBytes),
        next(next),
        failed(failed),
        storageLock(storageLock) {}

  bool Run() override {
    while (!failed.load()) {
      const std::size_t i = next.fetch_add(1);
      if (i >= groups.size()) break;
      WaveGroup& g = groups[i];
      g.ran = true;
      // Groups run side by side: the group's figure is its own thread's processor time.
      const std::int64_t cpuStart = ThreadCpuNanoseconds();
      try {
        for (RunReader& reader : g.readers) {
          if (g.status.IsError()) break;
          g.status = OpenRunForReading(reader);
        }
        if (!g.status.IsError()) {
          g.status = problem.MergeGroup(g.readers, g.output, false, readBufferBytes);
        }
      } catch (...) {
        // On a pool thread an exception would end the process.
        g.status = ErrorStatus(kStatusWorkerFailed);
      }
      g.mergeTicks = CpuNanosecondsToTicks(ThreadCpuNanoseconds() - cpuStart);
      if (g.status.IsError()) {
        failed.store(true);
      } else {
        LockGuard guard(storageLock);
        for (RunReader& reader : g.readers) problem.DestroyRunStorage(reader.storage);
      }
    }
    return true;
  }

 private:
  MainProcess& problem;
  std::vector<WaveGroup>& groups;
  std::uint64_t readBufferBytes;  //!< of each reader
  std::atomic<std::size_t>& next;
  std::atomic<bool>& failed;
  QZThread_931::IQZLock& storageLock;  //!< around DestroyRunStorage
};

}  // namespace

std::size_t MainProcess::WaveGroupCount() const {
  return threadNumber > 1 ? runQueue.size() / mergeFanIn : 0;
}

std::uint64_t MainProcess::ReadBufferBytes(std::uint64_t readers) const {
  constexpr std::uint64_t kMinimum = 4 * 1024;
  constexpr std::uint64_t kMaximum = 1024 * 1024;
  const std::uint64_t share = memoryTarget / 4 / std::max<std::uint64_t>(readers, 1);
  return std::clamp(share, kMinimum, kMaximum);
}

QZStatus MainProcess::MergeWave() {
  // Storages are made here, in group order, as the one-group loop makes them.
  std::vector<WaveGroup> groups(WaveGroupCount());
  QZStatus madeStatus;
  std::size_t made = 0;
  for (; made < groups.size(); ++made) {
    WaveGroup& g = groups[made];
    madeStatus = MakeGroupOutput(*this, g.output);
    if (madeStatus.IsError()) break;
    g.readers.reserve(mergeFanIn);  // heap entries point into the readers: no reallocation
    for (std::uint32_t r = 0; r < mergeFanIn; ++r) {
      g.readers.emplace_back(runQueue.front());
      runQueue.pop_front();
    }
  }
  groups.resize(made);

  if (!groups.empty()) {
    std::unique_ptr<QZThread_931::IQZLock> storageLock(threadFactory.CreateLock());
    const int poolThreads = static_cast<int>(
        std::min<std::size_t>(groups.size(), static_cast<std::size_t>(threadNumber)));
    std::unique_ptr<QZThread_931::IQZThreadPool> pool(threadFactory.CreateThreadPool(poolThreads));
    if (!storageLock || !pool) return ErrorStatus(kStatusNoResource);
    const std::uint64_t readBufferBytes =
        ReadBufferBytes(std::uint64_t{mergeFanIn} * static_cast<std::uint64_t>(poolThreads));
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::unique_ptr<WaveTask>> tasks;
    std::vector<QZThread_931::IQZThreadTask*> list;
    for (int t = 0; t < poolThreads; ++t) {
      tasks.push_back(
          std::make_unique<WaveTask>(*this, groups, readBufferBytes, next, failed, *storageLock));
      list.push_back(tasks.back().get());
    }
    pool->RunTasks(list);
  }

  for (WaveGroup& g : groups) {
    if (!g.ran) break;  // only after a group that failed
    if (g.status.IsError()) return g.status;
    runQueue.push_back(g.output);
    if (statistics != nullptr) {
      statistics->merges.push_back(GroupStats(&g.output, g.readers.size(), g.mergeTicks));
    }
  }
  return madeStatus;
}

QZStatus MainProcess::MergeRuns() {
  QZStatus status;
  while (!runQueue.empty()) {
    // A wave of fewer groups than threads leaves threads idle: its groups are merged one at a
    // time instead, each in key ranges on every thread, when they can be.
    const std::size_t waveGroups = WaveGroupCount();
    if (waveGroups >= 2 &&
        (waveGroups >= static_cast<std::size_t>(threadNumber) || !NextGroupCanMergeInRanges())) {
      status = MergeWave();
      if (status.IsError()) return status;
      continue;
    }
    std::int32_t mergeTicks = 0;
    StageTimer timer(&mergeTicks);
    std::vector<RunReader> group;
    bool inRanges = false;
    // Heap entries point into the group: no reallocation.
    group.reserve(std::min<std::size_t>(mergeFanIn, runQueue.size()));
    RunInfo outputRun;
    status = MakeGroupOutput(*this, outputRun);
    if (!status.IsError()) {
      QZStatus groupStatus;
      while (!runQueue.empty() && group.size() < mergeFanIn && !groupStatus.IsError()) {
        group.emplace_back(runQueue.front());
        groupStatus = OpenRunForReading(group.back());
        runQueue.pop_front();
      }
      status = groupStatus;
      inRanges = !status.IsError() && CanMergeInRanges(group, runQueue.empty());
      if (inRanges) {
        status = MergeGroupInRanges(group, outputRun, runQueue.empty());
        if (!status.IsError() && !runQueue.empty()) runQueue.push_back(outputRun);
      } else if (!status.IsError()) {
        status = MergeGroup(group, outputRun, runQueue.empty(), ReadBufferBytes(group.size()));
        if (!status.IsError() && !runQueue.empty()) runQueue.push_back(outputRun);
      }
    }
    timer.End();
    if (!status.IsError()) {
      if (statistics != nullptr) {
        statistics->merges.push_back(
            GroupStats(runQueue.empty() ? nullptr : &runQueue.back(), group.size(), mergeTicks));
      }
      for (RunReader& reader : group) {
        // Runs of a group merged in ranges are destroyed by the next such group's threads.
        if (inRanges && !runQueue.empty()) {
          RetireRunStorage(reader.storage);
        } else {
          DestroyRunStorage(reader.storage);
        }
      }
    }
    if (status.IsError()) return status;
  }
  DestroyStorages(retiredStorages);
  return status;
}

QZStatus MainProcess::MergeGroup(std::vector<RunReader>& group, RunInfo& outputRun) {
  return MergeGroup(group, outputRun, runQueue.empty(), ReadBufferBytes(group.size()));
}

QZStatus MainProcess::MergeGroup(std::vector<RunReader>& group, RunInfo& outputRun, bool final,
                                 std::uint64_t readBufferBytes) {
  // A plain status: the loop below tests it twice a row.
  PlainStatus status;
  const std::uint32_t k = layout.keyCount;
  const std::uint32_t p = layout.payloadCount;
  ReaderHeap heap(group.size());

  for (RunReader& reader : group) {
    if (status.IsError()) break;
    reader.keyCount = k;
    reader.payloadCount = p;
    reader.keyBuffer.reset(NewArrayNoThrow<double>(k + 1));
    if (p != 0) reader.payloadBuffer.reset(NewArrayNoThrow<double>(p));
    if (!final) {
      // A group that writes a run passes each row's bytes on as read, instead of encoding
      // the decoded values again.
      reader.rowByteCapacity = RowByteCapacity(k, p);
      reader.rowBytes.reset(NewArrayNoThrow<unsigned char>(reader.rowByteCapacity));
    }
    if (!reader.keyBuffer || (p != 0 && !reader.payloadBuffer) || (!final && !reader.rowBytes)) {
      status = ErrorStatus(kStatusNoResource);
      break;
    }
    status = AttachReadBuffer(reader, readBufferBytes);
    if (status.IsError()) break;
    bool end = false;
    status = ReadRunRow(reader, end);
    if (!status.IsError() && !end) heap.Push(MergeEntry{&reader, &sortKeys});
  }

  std::unique_ptr<OutputBatch> batch;
  std::unique_ptr<RunAppender> run;
  if (!status.IsError() && final) {
    batch.reset(NewNoThrow<OutputBatch>(*output, recordWidth));
    if (!batch || !batch->IsReady()) status = ErrorStatus(kStatusNoResource);
  } else if (!status.IsError()) {
    run.reset(NewNoThrow<RunAppender>(outputRun));
    if (!run || !run->IsReady()) status = ErrorStatus(kStatusNoResource);
  }
  if (!status.IsError()) {
    while (!heap.Empty() && !status.IsError()) {
      const MergeEntry top = heap.Pop();
      RunReader& r = *top.reader;
      if (!final) {
        status = run->Row(r.rowBytes.get(), r.rowByteCount, r.keyBuffer.get());
      } else {
        double* record = batch->Slot();
        ScatterColumns(r.keyBuffer.get(), record, layout.keySegments);
        if (p != 0) ScatterColumns(r.payloadBuffer.get(), record, layout.payloadSegments);
        if (!batch->Add()) status = ErrorStatus(kStatusWriteFailed);
      }
      if (status.IsError()) break;
      bool end = false;
      status = ReadRunRow(r, end);
      if (status.IsError()) break;
      if (!end) heap.Push(top);
    }
  }
  if (!status.IsError() && batch && !batch->Flush()) status = ErrorStatus(kStatusWriteFailed);
  if (!status.IsError() && run) status = run->Flush();

  return CloseOutputRun(outputRun, status);
}

}  // namespace QZMath_931
