// Counters that the stand-in storage factories keep over all the storages they made, for
// callers that report progress or check that nothing was left behind. Safe to read from any
// thread while storages are in use.
#pragma once

#include <cstdint>

#include "qzfilesort931r/Export.h"

namespace QZCommon_931 {

//! A snapshot of a factory's counters.
struct QZStorageCounts {
  std::uint64_t created = 0;       //!< storages handed out
  std::uint64_t live = 0;          //!< storages handed out and not yet destroyed
  std::uint64_t peakLive = 0;      //!< the largest value of `live` so far
  std::uint64_t bytesWritten = 0;  //!< bytes accepted by Write, over all storages
  std::uint64_t bytesRead = 0;     //!< bytes returned by Read, over all storages
  std::uint64_t liveBytes = 0;     //!< bytes held by the live storages
  std::uint64_t peakLiveBytes = 0; //!< the largest value of `liveBytes` so far
};

}  // namespace QZCommon_931
