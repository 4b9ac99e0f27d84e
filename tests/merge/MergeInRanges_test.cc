// Merge groups split into key ranges that several threads merge side by side: whatever the
// fan-in, index stride and thread number, the output, the status and every figure but the
// ticks must be those of the same sort merged one group at a time on one thread per group.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "SortHarness.h"

namespace qztest {
namespace {

using QZMath_931::kStatusEndOfRun;
using QZMath_931::MainProcess;

std::vector<SortCase> RangeCases() {
  std::vector<SortCase> cases;
  for (std::uint64_t runs : {2, 3, 17, 450}) {
    cases.push_back(
        {"runs" + std::to_string(runs), 1, {{0, 1}}, 100 * runs, Values::kSmallInts, 1600 * 4, 4});
  }
  cases.push_back({"NastyValues", 7, {{0, 1}, {5, -1}}, 1500, Values::kNasty, 8192, 2});
  cases.push_back({"FullDoubles", 10, {{2, 1}, {7, -1}}, 2000, Values::kFull, 16384, 15});
  cases.push_back({"Width20", 20, {{19, -1}, {0, 1}}, 1500, Values::kMixed, 16384, 3});
  cases.push_back({"NoKeys", 6, {}, 700, Values::kSmallInts, 4096, 3});
  cases.push_back({"WideRecord", 3000, {{2999, 1}, {5, -1}}, 60, Values::kMixed, 200000, 3});
  cases.push_back({"OddThreads", 2, {{1, 1}}, 3000, Values::kSmallInts, 4096, 7});
  return cases;
}

//! Sorts `values` with groups merged in key ranges (`split`) or never.
SortResult Sort(const SortCase& c, const std::vector<double>& values, std::uint32_t fanIn,
                std::uint32_t stride, bool split) {
  QZCommon_931::QZMemoryStorageFactory factory;
  SortResult result = SortWithProblem(values, c.width, c.keys, c.memoryTarget, c.threads, factory,
                                      fanIn, [&](MainProcess& problem) {
                                        problem.runIndexStride = stride;
                                        problem.minimumSplitRows = split ? 0 : UINT64_MAX;
                                      });
  EXPECT_EQ(factory.Counts().live, 0u);
  return result;
}

class MergeInRangesTest : public ::testing::TestWithParam<SortCase> {};

TEST_P(MergeInRangesTest, RangesGiveTheOutputAndFiguresOfWholeGroups) {
  const SortCase& c = GetParam();
  const std::vector<double> values = MakeValues(c.records, c.width, c.kind, c.records + 11);
  const std::vector<double> expected = ReferenceSort(values, c.width, c.keys);
  for (std::uint32_t fanIn : {2u, 3u, 16u, static_cast<std::uint32_t>(UINT_MAX)}) {
    const SortResult whole = Sort(c, values, fanIn, 256, false);
    ASSERT_EQ(whole.status.GetCode(), kStatusEndOfRun);
    ASSERT_TRUE(BitEqual(whole.output, expected));
    EXPECT_EQ(whole.groupsMergedInRanges, 0u);
    for (std::uint32_t stride : {1u, 3u, 64u}) {
      SCOPED_TRACE(testing::Message() << "fan-in " << fanIn << ", stride " << stride);
      const SortResult ranges = Sort(c, values, fanIn, stride, true);
      EXPECT_GT(ranges.groupsMergedInRanges, 0u);
      EXPECT_EQ(ranges.status.GetCode(), whole.status.GetCode());
      EXPECT_EQ(ranges.status.IsWarning(), whole.status.IsWarning());
      EXPECT_EQ(ranges.finalState, 1);
      EXPECT_TRUE(BitEqual(ranges.output, expected));
      EXPECT_EQ(ranges.stats.runBytes, whole.stats.runBytes);
      ASSERT_EQ(ranges.stats.merges.size(), whole.stats.merges.size());
      for (std::size_t i = 0; i < whole.stats.merges.size(); ++i) {
        EXPECT_EQ(ranges.stats.merges[i].outputBytes, whole.stats.merges[i].outputBytes) << i;
        EXPECT_EQ(ranges.stats.merges[i].runsMerged, whole.stats.merges[i].runsMerged) << i;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MergeInRangesTest, ::testing::ValuesIn(RangeCases()),
                         [](const auto& info) { return info.param.name; });

// Equal keys in every run: splitters repeat, and ranges cut between the equal rows of one
// chunk must keep them in input order.
TEST(MergeInRanges, EqualKeysKeepInputOrder) {
  std::vector<double> values;
  for (int i = 0; i < 6000; ++i) {
    values.push_back(i % 3 == 0 ? 1.0 : 2.0);
    values.push_back(static_cast<double>(i));
  }
  const SortCase c{"EqualKeys", 2, {{0, -1}}, 6000, Values::kSmallInts, 4096, 5};
  for (std::uint32_t fanIn : {2u, static_cast<std::uint32_t>(UINT_MAX)}) {
    SCOPED_TRACE(fanIn);
    const SortResult ranges = Sort(c, values, fanIn, 2, true);
    EXPECT_GT(ranges.groupsMergedInRanges, 0u);
    EXPECT_TRUE(BitEqual(ranges.output, ReferenceSort(values, 2, {{0, -1}})));
  }
}

// NaN keys make the merge order depend on its steps, so such groups are never split: the
// output is the one of whole groups, bit for bit.
TEST(MergeInRanges, NaNKeysAreNeverSplit) {
  std::vector<double> values = MakeValues(3000, 4, Values::kSmallInts, 5);
  std::mt19937_64 rng(3);
  for (std::size_t i = 0; i < values.size(); i += 3) {
    if (rng() % 5 == 0) values[i] = std::numeric_limits<double>::quiet_NaN();
  }
  const SortCase c{"NaN", 4, {{0, 1}, {1, -1}}, 3000, Values::kSmallInts, 2048 * 4, 4};
  for (std::uint32_t fanIn : {2u, static_cast<std::uint32_t>(UINT_MAX)}) {
    SCOPED_TRACE(fanIn);
    const SortResult whole = Sort(c, values, fanIn, 4, false);
    const SortResult ranges = Sort(c, values, fanIn, 4, true);
    ASSERT_EQ(ranges.status.GetCode(), kStatusEndOfRun);
    EXPECT_EQ(ranges.groupsMergedInRanges, 0u);
    EXPECT_TRUE(BitEqual(ranges.output, whole.output));
  }
}

}  // namespace
}  // namespace qztest
