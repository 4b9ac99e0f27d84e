// Record: owns `width` doubles, zero at construction, read and written by index.
#include "qzfilesort931r/QZCommon.h"

#include <gtest/gtest.h>

#include "host/HostTestUtil.h"

namespace QZCommon_931 {
namespace {

TEST(RecordTest, HoldsValuesBitForBit) {
  std::vector<double> values = test::NastyValues();
  Record record(static_cast<int>(values.size()));
  ASSERT_EQ(record.GetWidth(), static_cast<int>(values.size()));
  // Comparing bits lets only +0.0 pass, since -0.0 == 0.0 holds although its sign bit is set.
  for (int i = 0; i < record.GetWidth(); ++i) EXPECT_EQ(test::ToBits(record.GetAll()[i]), 0u);
  for (int i = 0; i < record.GetWidth(); ++i) record[i] = values[i];
  for (int i = 0; i < record.GetWidth(); ++i) {
    // A NaN is unequal even to itself, so values are compared as bits here too.
    EXPECT_EQ(test::ToBits(record.GetAll()[i]), test::ToBits(values[i])) << i;
    // Equal addresses show that indexing refers into the GetAll() array and not to a copy.
    EXPECT_EQ(&record[i], record.GetAll() + i);
  }
}

TEST(RecordTest, NonPositiveWidthIsEmpty) {
  // A negative width must not be reported as given: -100 reads back as 0, just as 0 does.
  for (int width : {0, -1, -100}) {
    Record record(width);
    EXPECT_EQ(record.GetWidth(), 0);
    EXPECT_EQ(record.GetAll(), nullptr);
  }
}

}  // namespace
}  // namespace QZCommon_931
