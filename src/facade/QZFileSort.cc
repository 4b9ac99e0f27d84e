// The exported sort class: a thin owner of the sort problem.
#include "qzfilesort931r/QZFileSort.h"

#include <algorithm>

#include "facade/MainProcess.h"

namespace QZMath_931 {

// Forwards every call to one MainProcess, which the constructor allocates and the destructor
// deletes. The setters only store clamped settings in it, and Sort does the work with whatever is
// stored when it is called.
const char* const QZFileSort::QZFileSortUNIXBinaryCopyrightText =
    "qzfilesort931r external record sort. Copyright (c) 2026 the qzfilesort931r developers.";

QZFileSort::QZFileSort(QZCommon_931::MultiPassRecordIter& input, const std::vector<SortKey>& keys,
                       unsigned int recordWidth,
                       QZCommon_931::IQZTempFileStorageFactory& storageFactory,
                       QZThread_931::IQZThreadFactory& threadFactory, Statistics* statistics)
    : problem(
          new MainProcess(input, keys, recordWidth, storageFactory, threadFactory, statistics)) {}

QZFileSort::~QZFileSort() {
  // Also destroys the run storages still held and an output that was not detached.
  delete problem;
}

void QZFileSort::SetMemoryTarget(std::uint64_t bytes) {
  problem->memoryTarget = std::max(bytes, kMinimumMemoryTarget);
}

void QZFileSort::SetThreadNumber(int threads) {
  // Zero and negative counts become 1, so SolveProblem runs on the calling thread instead of
  // running no task.
  problem->threadNumber = std::max(threads, 1);
}

void QZFileSort::SetMergeFanIn(unsigned int runs) {
  problem->mergeFanIn = std::max(runs, kDefaultMergeFanIn);
}

QZCommon_931::QZStatus QZFileSort::Sort() {
  return problem->Sort();
}

QZCommon_931::MultiPassRecordIter* QZFileSort::DetachSortedIter() {
  // Ownership passes to the caller; a second call returns null.
  return problem->output.release();
}

}  // namespace QZMath_931
