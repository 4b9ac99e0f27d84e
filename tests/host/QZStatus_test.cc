// QZStatus: OK, error and warning are told apart by code and flag.
#include "qzfilesort931r/QZCommon.h"

#include <gtest/gtest.h>

namespace QZCommon_931 {
namespace {

TEST(QZStatusTest, Classification) {
  struct Case {
    long code;
    bool warning;
    bool ok, error;
  };
  // The flag outranks the code: {0, true} is a warning and not OK. Without the flag, 0 is OK and
  // any other code listed, -1 included, is an error, so exactly one of the three answers holds in
  // each row.
  const Case cases[] = {
      {0, false, true, false},  {2, false, false, true},      {303, false, false, true},
      {-1, false, false, true}, {320005, true, false, false}, {0, true, false, false},
  };
  for (const Case& c : cases) {
    QZStatus status(c.code, c.warning);
    EXPECT_EQ(status.IsOK(), c.ok) << c.code << " " << c.warning;
    EXPECT_EQ(status.IsError(), c.error) << c.code << " " << c.warning;
    EXPECT_EQ(status.IsWarning(), c.warning) << c.code << " " << c.warning;
    EXPECT_EQ(status.GetCode(), c.code);
  }
  QZStatus success;
  EXPECT_TRUE(success.IsOK());
  EXPECT_FALSE(success.IsError());
  EXPECT_FALSE(success.IsWarning());
  EXPECT_EQ(success.GetCode(), 0);
  // Assignment must replace code and flag together, turning error 7 into warning 320005.
  QZStatus copy = QZStatus(7, false);
  copy = QZStatus(320005, true);
  EXPECT_TRUE(copy.IsWarning());
  EXPECT_EQ(copy.GetCode(), 320005);
}

}  // namespace
}  // namespace QZCommon_931
