// StageTimer: the scoped processor-time timer that fills the tick fields of the statistics.
#pragma once

#include <cstdint>
#include <ctime>

namespace QZMath_931 {

//! Measures clock() ticks from construction to End() (or destruction, whichever comes first)
//! and stores them in `target` when one is given. The elapsed ticks are taken from the
//! full-width clock() values and saturated into the 32-bit field, so a long sort reports the
//! largest value instead of a wrapped or negative one. One thread.
class StageTimer {
 public:
  explicit StageTimer(std::int32_t* target) : startTicks(std::clock()), target(target) {}
  ~StageTimer() { End(); }
  StageTimer(const StageTimer&) = delete;
  StageTimer& operator=(const StageTimer&) = delete;

  //! Ends the timer and stores the ticks; later calls do nothing.
  void End() {
    if (ended) return;
    ended = true;
    endTicks = std::clock();
    if (target != nullptr) *target = SaturatedTicks(startTicks, endTicks);
  }

  //! end - start clamped to 0 .. INT32_MAX (clock() gives -1 when it cannot tell).
  static std::int32_t SaturatedTicks(std::clock_t start, std::clock_t end) {
    if (start == static_cast<std::clock_t>(-1) || end == static_cast<std::clock_t>(-1) ||
        end <= start) {
      return 0;
    }
    const std::uint64_t elapsed =
        static_cast<std::uint64_t>(end) - static_cast<std::uint64_t>(start);
    return elapsed > static_cast<std::uint64_t>(INT32_MAX) ? INT32_MAX
                                                           : static_cast<std::int32_t>(elapsed);
  }

 private:
  std::clock_t startTicks;    //!< clock() when the timer started
  std::clock_t endTicks = 0;  //!< clock() when it ended
  std::int32_t* target;       //!< where the ticks go; may be null
  bool ended = false;         //!< End() has run
};

}  // namespace QZMath_931
