// ArraySort: one sort of a caller's array into a caller's array with the library, as the Python
// module runs it: the input an ArrayRecordIter, the output written in place by an
// ArrayStorageFactory, runs in temporary files of a QZFileStorageFactory, threads from the
// std::thread factory. No Python here: RunArraySort runs on a thread of its own while the
// interpreter waits, and stops early when the cancel flag is set.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ArrayRecordIter.h"
#include "ArrayStorageFactory.h"
#include "qzfilesort931r/QZFileSort.h"

namespace QZPython {

struct ArraySortJob {
  ArrayView input;
  OutputView output;                                  //!< same shape as the input
  std::vector<QZMath_931::QZFileSort::SortKey> keys;  //!< distinct columns, most significant first
  NanKeys nanKeys = NanKeys::kRefuse;
  std::uint64_t memoryBytes = 0;  //!< the memory target
  int threads = 1;                //!< the thread number
  std::string tempDirectory;      //!< empty: $TMPDIR or the system's
  unsigned fanIn = 2;             //!< the merge fan-in
};

//! What became of a sort.
struct ArraySortResult {
  enum class Outcome {
    kSorted,           //!< every record was written to the output
    kNoTempDirectory,  //!< the private temporary directory could not be made (errorNumber)
    kNanKey,           //!< a NaN key was met (nanRow, nanColumn)
    kCancelled,        //!< the cancel flag stopped the sort
    kFailed,           //!< the library reported an error (status) or the output came up short
  };
  Outcome outcome = Outcome::kFailed;
  long status = 0;      //!< the library's status code
  int errorNumber = 0;  //!< errno of kNoTempDirectory
  std::string message;  //!< what failed, for kFailed and kNoTempDirectory
  std::uint64_t nanRow = 0;
  std::uint32_t nanColumn = 0;
  QZMath_931::QZFileSort::Statistics stats;
};

//! Runs the sort of `job`. Every temporary file and the private directory are gone when it
//! returns. Exceptions of the library's bookkeeping (std::bad_alloc) leave it unchanged.
void RunArraySort(const ArraySortJob& job, const std::atomic<bool>& cancel,
                  ArraySortResult* result);

}  // namespace QZPython
