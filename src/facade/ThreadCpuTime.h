// The processor time of the calling thread, for the figures of work that runs beside other
// work on several threads, where the process's clock() would count the others too.
#pragma once

#include <cstdint>
#include <ctime>

namespace QZMath_931 {

//! The processor time the calling thread has used so far, in nanoseconds; 0 when the system
//! cannot tell. Any thread.
inline std::int64_t ThreadCpuNanoseconds() {
  timespec now{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return 0;
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

//! `nanoseconds` of processor time in clock() ticks (CLOCKS_PER_SEC a second), clamped to
//! 0 .. INT32_MAX like the other tick figures.
inline std::int32_t CpuNanosecondsToTicks(std::int64_t nanoseconds) {
  if (nanoseconds <= 0) return 0;
  const double ticks =
      static_cast<double>(nanoseconds) * (static_cast<double>(CLOCKS_PER_SEC) / 1e9);
  return ticks >= static_cast<double>(INT32_MAX) ? INT32_MAX : static_cast<std::int32_t>(ticks);
}

}  // namespace QZMath_931
