// The sort problem: construction, the two phases of a sort, run storages and parts. The merge
// passes are in merge/MergeRuns.cc.
#include "facade/MainProcess.h"

#include <algorithm>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "facade/SortKeyList.h"
#include "facade/StageTimer.h"
#include "framework/NoThrowAlloc.h"
#include "framework/SolveProblem.h"
#include "framework/Status.h"
#include "rungen/OneThreadSorter.h"

namespace QZMath_931 {

MainProcess::MainProcess(QZCommon_931::MultiPassRecordIter& input, const std::vector<SortKey>& keys,
                         unsigned int recordWidth,
                         QZCommon_931::IQZTempFileStorageFactory& storageFactory,
                         QZThread_931::IQZThreadFactory& threadFactory,
                         QZFileSort::Statistics* statistics)
    : inputIter(input),
      recordWidth(recordWidth),
      storageFactory(storageFactory),
      threadFactory(threadFactory),
      statistics(statistics),
      valid(IsValidSortProblem(keys, recordWidth)) {
  if (valid) {
    sortKeys = NormalizeSortKeys(keys, recordWidth);
    layout = ColumnLayout(sortKeys, recordWidth);
  }
  inputIter.Rewind();
}

MainProcess::~MainProcess() {
  DestroyStorages(retiredStorages);
  DestroyStorages(tempStorages);
}

void MainProcess::DestroyStorages(
    std::vector<std::unique_ptr<QZCommon_931::IQZTempFileStorage>>& storages) {
  for (auto& storage : storages) {
    int err = -1;
    if (storage && storage->IsOpen(&err)) {
      err = -1;
      storage->Close(&err);
    }
    storage.reset();
  }
  storages.clear();
}

QZStatus MainProcess::Sort() {
  if (!valid) return ErrorStatus(kStatusInvalidArgument);
  if (sortStarted) return ErrorStatus(kStatusAlreadySorted);
  sortStarted = true;

  int err = -1;
  std::unique_ptr<QZCommon_931::IQZTempFileStorage> storage(storageFactory.CreateStorage(&err));
  if (!storage) return ErrorStatus(kStatusWriteFailed);
  output =
      std::make_unique<SortIterator>(std::move(storage), static_cast<std::int32_t>(recordWidth));

  std::int32_t runGenerationTicks = 0;
  StageTimer timer(&runGenerationTicks);
  QZStatus status = SolveProblem(*this, threadFactory, threadNumber);
  timer.End();
  if (status.IsError()) return status;
#if defined(__GLIBC__)
  // The workers' chunks are freed, but the allocator keeps most of them mapped in its
  // per-thread arenas; hand them back before the merge takes buffers of its own, so that the
  // process stays within the memory target.
  malloc_trim(0);
#endif
  if (statistics != nullptr) {
    statistics->threadsUsed = threadNumber;
    statistics->runGenerationTicks = runGenerationTicks;
  }
  status = MergeRuns();
  // A buffered storage reports a full disk only when it flushes: close the output now, so that
  // the loss of its last records is an error here and not a short file later.
  if (!status.IsError() && !output->FinishWriting()) status = ErrorStatus(kStatusStorageFailed);
  return status;
}

ProblemPartBase* MainProcess::CreatePart() {
  return NewNoThrow<OneThreadSorter>(*this, sortKeys);
}

QZCommon_931::IQZTempFileStorage* MainProcess::CreateRunStorage() {
  int err = -1;
  std::unique_ptr<QZCommon_931::IQZTempFileStorage> storage(storageFactory.CreateStorage(&err));
  if (!storage) return nullptr;
  err = -1;
  if (storage->Open("wb", &err) == 0) return nullptr;
  tempStorages.push_back(std::move(storage));
  return tempStorages.back().get();
}

void MainProcess::RetireRunStorage(QZCommon_931::IQZTempFileStorage* storage) {
  auto it = std::find_if(tempStorages.begin(), tempStorages.end(),
                         [storage](const auto& held) { return held.get() == storage; });
  if (it == tempStorages.end()) return;
  retiredStorages.push_back(std::move(*it));
  tempStorages.erase(it);
}

void MainProcess::DestroyRunStorage(QZCommon_931::IQZTempFileStorage* storage) {
  auto it = std::find_if(tempStorages.begin(), tempStorages.end(),
                         [storage](const auto& held) { return held.get() == storage; });
  if (it == tempStorages.end()) return;
  int err = -1;
  if ((*it)->IsOpen(&err)) {
    err = -1;
    (*it)->Close(&err);
  }
  tempStorages.erase(it);
}

}  // namespace QZMath_931
