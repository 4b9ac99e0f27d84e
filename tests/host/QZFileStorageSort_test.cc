// Whole sorts through the file storage, direct and buffered and with direct I/O refused, equal
// the reference sort bit for bit: many runs over small chunks, on one thread and on several,
// two runs at a time and all at once, merged in key ranges on several threads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SortHarness.h"
#include "host/HostTestUtil.h"
#include "qzfilesort931r/QZFileStorage.h"

namespace QZCommon_931 {
namespace {

using qztest::BitEqual;
using qztest::MakeValues;
using qztest::ReferenceSort;
using qztest::SortResult;
using qztest::SortWithProblem;
using qztest::Values;

TEST(QZFileStorageSortTest, SortsEqualTheReferenceInEveryMode) {
  using Refusal = QZFileStorageFactory::DirectRefusal;
  struct Mode {
    const char* name;
    bool direct;
    Refusal refusal;
  };
  const Mode modes[] = {{"Direct", true, Refusal::kNone},
                        {"Buffered", false, Refusal::kNone},
                        {"DirectRefusedAtTransfer", true, Refusal::kAtTransfer}};
  const std::vector<double> values = MakeValues(20000, 7, Values::kMixed, 17);
  const std::vector<qztest::SortKey> keys = {{3, 1}, {0, -1}, {5, 1}};
  const std::vector<double> expected = ReferenceSort(values, 7, keys);
  test::ScratchDir parent;
  for (const Mode& mode : modes) {
    for (int threads : {1, 3}) {
      // Fan-in 2, and one group of every run; on 3 threads groups of any size are merged in
      // key ranges, whose readers share each run's storage and seek before every read.
      for (std::uint32_t fanIn : {2u, 1000u}) {
        SCOPED_TRACE(testing::Message()
                     << mode.name << ", " << threads << " thread(s), fan-in " << fanIn);
        // Small buffers make every run span several of them.
        QZFileStorageFactory factory(parent.Path(), 8192);
        ASSERT_TRUE(factory.IsReady());
        factory.SetDirectIO(mode.direct);
        factory.SetDirectRefusalForTesting(mode.refusal);
        const SortResult result =
            SortWithProblem(values, 7, keys, 60000, threads, factory, fanIn,
                            [](QZMath_931::MainProcess& problem) { problem.minimumSplitRows = 0; });
        ASSERT_FALSE(result.status.IsError()) << result.status.GetCode();
        EXPECT_GT(result.stats.chunks.size(), 10u);
        EXPECT_TRUE(BitEqual(result.output, expected));
        EXPECT_EQ(result.groupsMergedInRanges > 0, threads > 1);
        EXPECT_EQ(factory.Counts().live, 0u);
        EXPECT_EQ(factory.DirectIOFallbacks() > 0, mode.refusal != Refusal::kNone);
      }
    }
  }
}

}  // namespace
}  // namespace QZCommon_931
