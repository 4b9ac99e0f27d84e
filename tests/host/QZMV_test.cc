// QZMV: the missing value is -DBL_MAX and only its exact bit pattern counts as missing.
#include "qzfilesort931r/QZCommon.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include "host/HostTestUtil.h"

namespace QZCommon_931 {
namespace {

// The pattern is sign bit 1, exponent 0x7FE (the largest finite one) and a mantissa of all ones,
// which is exactly -DBL_MAX.
TEST(QZMVTest, MissingIsLowestFiniteDouble) {
  EXPECT_EQ(test::ToBits(QZMV::Missing()), 0xFFEFFFFFFFFFFFFFull);
  EXPECT_EQ(QZMV::Missing(), -DBL_MAX);
  EXPECT_TRUE(std::isfinite(QZMV::Missing()));
  EXPECT_TRUE(QZMV::IsMissing(QZMV::Missing()));
  EXPECT_TRUE(QZMV::IsMissing(-DBL_MAX));
}

TEST(QZMVTest, NothingElseIsMissing) {
  for (double value : test::NastyValues()) {
    // The expected side comes from the bits, so the list may hold the missing value itself, and
    // NaNs need no special case.
    EXPECT_EQ(QZMV::IsMissing(value), test::ToBits(value) == 0xFFEFFFFFFFFFFFFFull)
        << std::hex << test::ToBits(value);
  }
  // The next value towards zero, negative infinity, DBL_MAX and a NaN; flipping the sign bit gives
  // DBL_MAX again.
  const std::uint64_t neighbours[] = {0xFFEFFFFFFFFFFFFEull, 0xFFF0000000000000ull,
                                      0x7FEFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull,
                                      0xFFEFFFFFFFFFFFFFull ^ (1ull << 63)};
  for (std::uint64_t bits : neighbours) EXPECT_FALSE(QZMV::IsMissing(test::FromBits(bits)));
}

}  // namespace
}  // namespace QZCommon_931
