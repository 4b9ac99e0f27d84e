// Running the library's sort over arrays.
#include "ArraySort.h"

#include <cstring>
#include <memory>

#include "qzfilesort931r/QZFileStorage.h"
#include "qzfilesort931r/QZStdThread.h"

namespace QZPython {

using QZMath_931::QZFileSort;

// Sorts one array into another and turns the way the sort ended into an outcome. The input
// iterator fixes the record width, which the storage factory and the sort must share; the storage
// factory hands out the output storage first and draws later ones from the temporaries. Afterwards
// cancellation, a NaN key, the sort's status and the output size are checked in that order.
void RunArraySort(const ArraySortJob& job, const std::atomic<bool>& cancel,
                  ArraySortResult* result) {
  *result = ArraySortResult();
  std::vector<std::uint32_t> keyColumns;
  for (const auto& key : job.keys) keyColumns.push_back(key.column);

  QZCommon_931::QZFileStorageFactory temporaries(job.tempDirectory);
  if (!temporaries.IsReady()) {
    result->outcome = ArraySortResult::Outcome::kNoTempDirectory;
    result->errorNumber = temporaries.LastError();
    result->message = std::strerror(temporaries.LastError());
    return;
  }
  ArrayRecordIter input(job.input, keyColumns, job.nanKeys, &cancel);
  // Same order as the iterator appends the saved keys, so the i-th extra value returns to its own
  // column.
  const std::vector<std::uint32_t> restored =
      job.nanKeys == NanKeys::kMissing ? keyColumns : std::vector<std::uint32_t>();
  ArrayStorageFactory storages(job.output, static_cast<std::uint32_t>(input.RecordWidth()),
                               restored, &temporaries, &cancel);
  QZThread_931::QZStdThreadFactory threads;

  QZCommon_931::QZStatus status;
  {
    // The sort object owns the run storages: it goes before the temporary factory, which
    // removes the private directory.
    QZFileSort sort(input, job.keys, static_cast<unsigned>(input.RecordWidth()), storages, threads,
                    &result->stats);
    sort.SetMemoryTarget(job.memoryBytes);
    sort.SetThreadNumber(job.threads);
    sort.SetMergeFanIn(job.fanIn);
    status = sort.Sort();
    // The output iterator owns the output storage; nothing is read back from it.
    std::unique_ptr<QZCommon_931::MultiPassRecordIter> sorted(sort.DetachSortedIter());
  }
  result->status = status.GetCode();

  const int inputStatus = input.GetStatus();
  // Tested before the sort's status, because a cancel makes storage calls fail and would otherwise
  // be reported as kFailed. The flag is read as well, since a NaN failure hides it from the
  // input's status.
  if (inputStatus == kSourceCancelled || cancel.load()) {
    result->outcome = ArraySortResult::Outcome::kCancelled;
  } else if (inputStatus == kSourceNanKey) {
    result->outcome = ArraySortResult::Outcome::kNanKey;
    result->nanRow = input.NanRow();
    result->nanColumn = input.NanColumn();
  } else if (status.IsError()) {
    result->outcome = ArraySortResult::Outcome::kFailed;
    result->message = "the sort failed with status " + std::to_string(status.GetCode());
  } else if (result->stats.totalRecords != job.input.rows ||
             storages.OutputBytes() !=
                 job.input.rows * static_cast<std::uint64_t>(input.RecordWidth()) * 8) {
    // The expected size counts the saved keys: 1000 rows of 3 columns with one key under kMissing
    // need 1000 x 4 x 8 = 32000 bytes.
    result->outcome = ArraySortResult::Outcome::kFailed;
    result->message = "the sort wrote " + std::to_string(storages.OutputBytes()) +
                      " bytes of output for " + std::to_string(job.input.rows) + " records";
  } else {
    result->outcome = ArraySortResult::Outcome::kSorted;
  }
}

}  // namespace QZPython
