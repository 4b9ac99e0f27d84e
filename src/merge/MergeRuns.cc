// The merge passes of the sort problem.
//
// The run queue is drained in groups of at most two runs taken from its front. A group that
// leaves runs behind writes an intermediate run in the same format and queues it at the back;
// the group that empties the queue rebuilds full records and appends them to the output.
// With R runs there are R - 1 groups (one for R = 1). Rows of two runs never compare equal,
// because their tie words are the different chunk numbers they came from, so equal keys come
// out in chunk order, which is input order: this is what makes the whole sort stable.
//
// Once a group has succeeded, the storages of the runs it consumed are destroyed, so the
// temporary space in use stays about twice the data rather than growing at every level.
#include <cstdint>
#include <cstring>
#include <vector>

#include "facade/MainProcess.h"
#include "facade/StageTimer.h"
#include "framework/NoThrowAlloc.h"
#include "framework/Status.h"
#include "merge/MergeEntry.h"
#include "merge/RunWriter.h"
#include "merge/TieWord.h"

namespace QZMath_931 {

QZStatus MainProcess::MergeRuns() {
  QZStatus status;
  while (!runQueue.empty()) {
    std::int32_t mergeTicks = 0;
    StageTimer timer(&mergeTicks);
    std::vector<RunReader> group;
    group.reserve(2);  // heap entries point into the group: no reallocation
    RunInfo outputRun;
    QZCommon_931::IQZTempFileStorage* storage = CreateRunStorage();
    if (storage == nullptr) {
      status = ErrorStatus(kStatusWriteFailed);
    } else {
      int err = -1;
      const std::int64_t start = storage->Tell(&err);
      err = -1;
      const std::int64_t end = storage->Tell(&err);
      outputRun = RunInfo{start, end, storage, false};
      if (start < 0 || end < 0) status = ErrorStatus(kStatusStorageFailed);
    }
    if (!status.IsError()) {
      QZStatus groupStatus;
      while (!runQueue.empty() && group.size() < 2 && !groupStatus.IsError()) {
        group.emplace_back(runQueue.front());
        groupStatus = OpenRunForReading(group.back());
        runQueue.pop_front();
      }
      status = groupStatus;
      if (!status.IsError()) {
        status = MergeGroup(group, outputRun);
        if (!status.IsError() && !runQueue.empty()) runQueue.push_back(outputRun);
      }
    }
    timer.End();
    if (!status.IsError()) {
      if (statistics != nullptr) {
        QZFileSort::MergeStats stats;
        stats.outputBytes = runQueue.empty()
                                ? 0
                                : static_cast<std::uint64_t>(runQueue.back().endOffset -
                                                             runQueue.back().startOffset);
        stats.runsMerged = static_cast<std::uint32_t>(group.size());
        stats.mergeTicks = mergeTicks;
        statistics->merges.push_back(stats);
      }
      for (RunReader& reader : group) DestroyRunStorage(reader.storage);
    }
    if (status.IsError()) return status;
  }
  return status;
}

QZStatus MainProcess::MergeGroup(std::vector<RunReader>& group, RunInfo& outputRun) {
  QZStatus status;
  const bool final = runQueue.empty();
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
    bool end = false;
    status = ReadRunRow(reader, end);
    if (!status.IsError() && !end) heap.Push(MergeEntry{&reader, &sortKeys});
  }

  if (!status.IsError()) {
    std::vector<double> recordBuffer(final ? recordWidth : 0);
    const int width = static_cast<int>(recordWidth);
    while (!heap.Empty() && !status.IsError()) {
      const MergeEntry top = heap.Pop();
      RunReader& r = *top.reader;
      if (!final) {
        status = AppendRunBytes(outputRun, r.rowBytes.get(), r.rowByteCount);
      } else {
        ScatterColumns(r.keyBuffer.get(), recordBuffer.data(), layout.keySegments);
        if (p != 0)
          ScatterColumns(r.payloadBuffer.get(), recordBuffer.data(), layout.payloadSegments);
        if (!output->AddRecord(recordBuffer.data(), width))
          status = ErrorStatus(kStatusWriteFailed);
      }
      if (status.IsError()) break;
      bool end = false;
      status = ReadRunRow(r, end);
      if (status.IsError()) break;
      if (!end) heap.Push(top);
    }
  }

  int err = -1;
  if (outputRun.storage->IsOpen(&err)) {
    err = -1;
    if (outputRun.storage->Close(&err) == 0 && !status.IsError()) {
      status = ErrorStatus(kStatusStorageFailed);
    }
  }
  outputRun.readOpened = false;
  return status;
}

}  // namespace QZMath_931
