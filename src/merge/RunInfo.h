// RunInfo: the descriptor of one sorted run waiting in the run queue.
#pragma once

#include <cstdint>

#include "qzfilesort931r/QZCommon.h"

namespace QZMath_931 {

//! A run's rows lie in its storage from startOffset up to endOffset; bytes beyond endOffset
//! (left by a failed append) are not part of the run.
struct RunInfo {
  std::int64_t startOffset = 0;  //!< Tell of the storage when the run was begun: 0
  std::int64_t endOffset = 0;    //!< Tell after the last complete append
  QZCommon_931::IQZTempFileStorage* storage = nullptr;  //!< owned by the problem
  bool readOpened = false;  //!< positioned for reading by OpenRunForReading since last closed
};

}  // namespace QZMath_931
