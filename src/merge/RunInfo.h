// RunInfo: the descriptor of one sorted run waiting in the run queue.
#pragma once

#include <cstdint>
#include <memory>

#include "merge/RunIndex.h"
#include "qzfilesort931r/QZCommon.h"

namespace QZMath_931 {

//! A run's rows lie in its storage from startOffset up to endOffset; bytes beyond endOffset
//! (left by a failed append) are not part of the run.
struct RunInfo {
  RunInfo() = default;
  RunInfo(std::int64_t startOffset, std::int64_t endOffset,
          QZCommon_931::IQZTempFileStorage* storage, bool readOpened)
      : startOffset(startOffset), endOffset(endOffset), storage(storage), readOpened(readOpened) {}

  std::int64_t startOffset = 0;  //!< Tell of the storage when the run was begun: 0
  std::int64_t endOffset = 0;    //!< Tell after the last complete append
  QZCommon_931::IQZTempFileStorage* storage = nullptr;  //!< owned by the problem
  bool readOpened = false;  //!< positioned for reading by OpenRunForReading since last closed
  //! The sparse index of the rows, when the writer kept one (shared by the copies of this
  //! descriptor; complete once the run is).
  std::shared_ptr<RunIndex> index;
};

}  // namespace QZMath_931
