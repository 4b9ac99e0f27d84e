// The stage timer's saturation of long elapsed times.
#include "facade/StageTimer.h"

#include <gtest/gtest.h>

#include <limits>

namespace QZMath_931 {
namespace {

TEST(StageTimer, ElapsedTicksSaturateInsteadOfWrapping) {
  const std::clock_t start = static_cast<std::clock_t>(2147483000);
  EXPECT_EQ(StageTimer::SaturatedTicks(start, start + 500), 500);
  // Past 2^31 microseconds of processor time the 32-bit start and end values would wrap.
  EXPECT_EQ(StageTimer::SaturatedTicks(start, start + 1000), 1000);
  EXPECT_EQ(StageTimer::SaturatedTicks(0, static_cast<std::clock_t>(1) << 40),
            std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(StageTimer::SaturatedTicks(static_cast<std::clock_t>(-1), 100), 0);
  EXPECT_EQ(StageTimer::SaturatedTicks(100, 50), 0);
}

TEST(StageTimer, EndsOnceAndWritesItsTarget) {
  std::int32_t ticks = -5;
  {
    StageTimer timer(&ticks);
    timer.End();
    EXPECT_GE(ticks, 0);
    ticks = -7;
  }
  EXPECT_EQ(ticks, -7);  // the destructor does not end it again
  StageTimer noTarget(nullptr);
  noTarget.End();
}

}  // namespace
}  // namespace QZMath_931
