// LibrarySort: one run of the library's QZFileSort as the tool makes it, shared by the sort
// command and the demo: the sort over the tool's input iterator, the file storage factory and
// the std::thread factory, with a Statistics record, and the checks of its result.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/ToolStatus.h"
#include "command/ToolStorageFactory.h"
#include "input/InputRecordIter.h"
#include "qzfilesort931r/QZFileSort.h"
#include "qzfilesort931r/QZStdThread.h"

namespace QZSortTool {

struct SortSettings {
  std::vector<QZMath_931::QZFileSort::SortKey> keys;  //!< most significant first
  unsigned width = 0;                                 //!< values per record
  std::uint64_t memoryBytes = 0;                      //!< the memory target
  int threads = 1;                                    //!< the thread number
  unsigned fanIn = 2;                                 //!< the merge fan-in
  //! The records expected, for the estimate of the temporary space; none when unknown.
  std::optional<std::uint64_t> expectedRecords;
  //! When set, asked after a failed sort instead of expectedRecords: the estimate of a
  //! compressed input grows more exact with every block decoded.
  std::function<std::optional<std::uint64_t>()> estimateRecords;
  //! The sort's storage factory; null: the temporary files of the ToolStorageFactory.
  QZCommon_931::IQZTempFileStorageFactory* storageFactory = nullptr;
};

//! What a sort hands back. Holds the sort object, which owns the run storages, so destroy it
//! before the storage factory.
class SortOutcome {
 public:
  SortOutcome();
  ~SortOutcome();
  SortOutcome(const SortOutcome&) = delete;
  SortOutcome& operator=(const SortOutcome&) = delete;

  //! The sorted records; owned here. Null until a sort succeeded.
  QZCommon_931::MultiPassRecordIter* Sorted() { return sorted_.get(); }
  const QZMath_931::QZFileSort::Statistics& Stats() const { return stats_; }
  //! Wall-clock seconds of Sort.
  double Seconds() const { return seconds_; }
  //! The merge fan-in the sort ran with.
  unsigned FanIn() const { return fanIn_; }

 private:
  friend ToolStatus RunLibrarySort(InputRecordIter& input, const SortSettings& settings,
                                   ToolStorageFactory& storages, SortOutcome* outcome);

  QZMath_931::QZFileSort::Statistics stats_;                   //!< filled by the sort
  QZThread_931::QZStdThreadFactory threads_;                   //!< the sort's pools and locks
  std::unique_ptr<QZMath_931::QZFileSort> sort_;               //!< owns the runs
  std::unique_ptr<QZCommon_931::MultiPassRecordIter> sorted_;  //!< detached output
  double seconds_ = 0;                                         //!< wall time of Sort
  unsigned fanIn_ = 2;                                         //!< the sort's merge fan-in
};

//! Sorts `input` into `*outcome`. Fails with the input's own error when the input failed, and
//! with a description of the library's status when the sort failed; checks that the sort read
//! every record the input handed out.
ToolStatus RunLibrarySort(InputRecordIter& input, const SortSettings& settings,
                          ToolStorageFactory& storages, SortOutcome* outcome);

}  // namespace QZSortTool
